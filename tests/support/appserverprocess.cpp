/*
 * Launches the kvl-appserver program as a child process for tests and manages it until it has
 * exited. Start forks and executes it, then reads its stdout pipe until the line with the
 * listening address arrives, which supplies the host and port. Stderr goes to a temporary file
 * that Output reads back for error messages. Running does the reaping and records the exit status,
 * so Wait, Stop and Kill all rely on it to notice that the child has gone.
 */
#include "tests/support/appserverprocess.h"

#include <QFile>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

#ifndef KVL_BIN_DIR
#error "KVL_BIN_DIR must name the folder of the programs"
#endif

namespace kvl::test {

namespace {

using Clock = std::chrono::steady_clock;

// Folds a wait status into one number, as shells do: exit code 3 gives 3, death by SIGTERM (15)
// gives 128 + 15 = 143.
int decodeStatus(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

} // namespace

QString AppServerProcess::Executable()
{
    const QString fromEnv = qEnvironmentVariable("KVL_APPSERVER");
    return fromEnv.isEmpty() ? QStringLiteral(KVL_BIN_DIR "/kvl-appserver") : fromEnv;
}

AppServerProcess::~AppServerProcess()
{
    // The server has to be stopped before its stderr file is unlinked.
    Stop();
    if (!m_stderrPath.empty()) {
        ::unlink(m_stderrPath.c_str());
    }
}

// Returns true only once the server has announced its address; otherwise m_error holds the reason.
// The timeout covers the wait for that announcement, not the setup before it.
bool AppServerProcess::Start(const QStringList& args, const EnvChanges& env, int timeoutMs)
{
    Stop();
    m_error.clear();
    m_exitStatus = -1;
    QStringList all = args;
    // A far side of a WanLink: the server runs in its namespace, on its address.
    const QString netns = qEnvironmentVariable("KVL_TEST_NETNS");
    if (!all.contains(QStringLiteral("--listen"))) {
        const QString listen = qEnvironmentVariable("KVL_TEST_LISTEN");
        all << QStringLiteral("--listen") << (listen.isEmpty() ? QStringLiteral("127.0.0.1") : listen);
    }
    if (!all.contains(QStringLiteral("--port"))) {
        // Port 0 lets the kernel pick a free port, so servers can run side by side; the real
        // number comes from the announcement.
        all << QStringLiteral("--port") << QStringLiteral("0");
    }
    const std::string exe = Executable().toStdString();
    std::vector<std::string> argStore{exe};
    for (const QString& a : all) {
        argStore.push_back(a.toStdString());
    }
    // The pointers refer into argStore, so it must be complete by now: growing it later could move
    // the strings.
    std::vector<char*> argv;
    for (std::string& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The child's environment, made before fork: only async-signal-safe calls
    // may follow fork in a threaded process.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        // Every variable named in env is left out of the inherited copy. Those with a value are
        // added back below, and those without one stay unset in the child.
        for (const auto& change : env) {
            changed = changed || change.first == name;
        }
        if (!changed) {
            envStore.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) {
            envStore.push_back(name + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    if (m_stderrPath.empty()) {
        char path[] = "/tmp/kvl-appserver-stderr.XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) {
            m_error = QStringLiteral("mkstemp failed");
            return false;
        }
        ::close(fd);
        m_stderrPath = path;
    }
    // The file is reused by later starts, and truncating it keeps Output to the latest run.
    // Close-on-exec applies to this descriptor, not to the dup2 copy the child keeps as stderr.
    const int errFd = ::open(m_stderrPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int out[2];
    if (errFd < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe failed");
        return false;
    }
    int nsFd = -1;
    if (!netns.isEmpty()) {
        nsFd = ::open(("/run/netns/" + netns.toStdString()).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) {
            m_error = QStringLiteral("no network namespace ") + netns;
            return false;
        }
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = QStringLiteral("fork failed");
        return false;
    }
    if (pid == 0) {
        // A test that dies (a crash, a ctest time-out) takes its servers with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come, so the
        // child checks that it still has the same parent.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::execve(exe.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. The text lands in the stderr file, so Start reports it
        // along with status 127.
        static const char kFailed[] = "cannot run kvl-appserver\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(errFd);
    if (nsFd >= 0) {
        ::close(nsFd);
    }
    m_pid = pid;
    m_stdout = out[0];

    // Wait for "kvl-appserver listening on HOST:PORT".
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string seen;
    static const std::string kReady = "kvl-appserver listening on ";
    for (;;) {
        const std::size_t at = seen.find(kReady);
        // A read may end in the middle of the line, so nothing is parsed before the newline;
        // otherwise a port could be cut short.
        const std::size_t eol = at == std::string::npos ? std::string::npos : seen.find('\n', at);
        if (eol != std::string::npos) {
            const std::string address = seen.substr(at + kReady.size(), eol - at - kReady.size());
            const std::size_t colon = address.rfind(':');
            m_host = QString::fromStdString(address.substr(0, colon));
            m_port = std::atoi(address.c_str() + colon + 1);
            return true;
        }
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            m_error = QStringLiteral("kvl-appserver did not say it listens: ") + Output();
            Stop();
            return false;
        }
        pollfd p{m_stdout, POLLIN, 0};
        // Waiting at most 200 ms at a time lets the loop check regularly that the child is alive.
        // Data that was read goes back to the parser first, ahead of that check.
        if (::poll(&p, 1, int(std::min<long long>(left, 200))) > 0) {
            char buf[512];
            const ssize_t n = ::read(m_stdout, buf, sizeof buf);
            if (n > 0) {
                seen.append(buf, std::size_t(n));
                continue;
            }
        }
        if (!Running()) {
            m_error = QStringLiteral("kvl-appserver exited with %1: %2").arg(m_exitStatus).arg(Output());
            return false;
        }
    }
}

// Not a pure query: the call that finds the child dead also reaps it, stores its status and closes
// the pipe.
bool AppServerProcess::Running()
{
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_exitStatus = decodeStatus(status);
        // Once reaped, the pid may be reused by the system, so it is forgotten and no later signal
        // can hit another process.
        m_pid = -1;
        if (m_stdout >= 0) {
            ::close(m_stdout);
            m_stdout = -1;
        }
        return false;
    }
    return r == 0;
}

// Polls every 5 ms and returns -1 if the child is still running at the deadline; the child is left
// alone.
int AppServerProcess::Wait(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Running()) {
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_exitStatus;
}

// Asks with SIGTERM first and turns to SIGKILL after timeoutMs. With no child running it just
// returns the last recorded status, so repeated calls do no harm.
int AppServerProcess::Stop(int timeoutMs)
{
    if (!Running()) {
        return m_exitStatus;
    }
    ::kill(m_pid, SIGTERM);
    if (Wait(timeoutMs) < 0) {
        Kill();
    }
    return m_exitStatus;
}

void AppServerProcess::Kill()
{
    if (!Running()) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    // Waiting here reaps the killed child and fills in m_exitStatus, which Stop returns.
    Wait(10000);
}

// Reads the whole file afresh on each call, so it works while the server runs and after it has
// exited. An unopenable file gives an empty string.
QString AppServerProcess::Output() const
{
    QFile f(QString::fromStdString(m_stderrPath));
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(f.readAll());
}

} // namespace kvl::test
