#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kvl::test {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A real kvl-appserver process on a free loopback port. Started with the
// given arguments plus "--listen 127.0.0.1 --port 0" (unless given), it is
// ready once it has printed its "listening" line. The destructor stops it;
// should the test die first, the server gets SIGTERM (so the thread that
// starts it must live as long as it does: the test's main thread).
class AppServerProcess {
public:
    AppServerProcess() = default;
    ~AppServerProcess();
    AppServerProcess(const AppServerProcess&) = delete;
    AppServerProcess& operator=(const AppServerProcess&) = delete;

    // False, with Error() saying why, when it exits or stays silent first.
    bool Start(const QStringList& args, const EnvChanges& env = {}, int timeoutMs = 15000);

    QString Host() const { return m_host; }
    int Port() const noexcept { return m_port; }
    pid_t Pid() const noexcept { return m_pid; }
    bool Running();

    // SIGTERM, then SIGKILL after timeoutMs. The exit status as Wait gives it.
    int Stop(int timeoutMs = 10000);
    void Kill(); // SIGKILL, then reaped
    // Exit code, 128 + signal when killed, -1 while it still runs after timeoutMs.
    int Wait(int timeoutMs);

    // What it wrote on stderr so far, and why Start failed.
    QString Output() const;
    QString Error() const { return m_error; }
    QString Address() const { return m_host + QLatin1Char(':') + QString::number(m_port); }

    // The kvl-appserver next to the tests, or $KVL_APPSERVER.
    static QString Executable();

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    int m_exitStatus = -1;
    QString m_host;
    int m_port = 0;
    QString m_error;
    std::string m_stderrPath;
};

} // namespace kvl::test
