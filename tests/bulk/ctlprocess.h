#pragma once

// kvl-ctl run as a process by the bulk suites: where it is, and what it left.

#include "tests/support/testserver.h"

#include <QFileInfo>
#include <QProcess>
#include <QString>

namespace kvl::test {

inline QString CtlExecutable()
{
    return QFileInfo(AppServerProcess::Executable()).absolutePath() + QStringLiteral("/kvl-ctl");
}

struct CtlRun {
    int Exit = -1; // -1: it did not end by itself
    QString Out, Err;
};

// Waits for the started kvl-ctl; one that does not end within timeoutMs is killed.
inline CtlRun FinishCtl(QProcess& p, int timeoutMs)
{
    CtlRun r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.Err = QStringLiteral("kvl-ctl did not finish");
        return r;
    }
    r.Exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = QString::fromUtf8(p.readAllStandardOutput());
    r.Err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace kvl::test
