/*
 * Runs wanlink.sh to bring a link up, change it and take it down, and keeps the names the script
 * prints. Enter hands the link to servers started later through two environment variables of this
 * process, so one link at most is entered at a time; Leave clears them.
 */
#include "tests/support/wanlink.h"

#include <QProcess>
#include <QStringList>

#ifndef KVL_SOURCE_DIR
#error "KVL_SOURCE_DIR must name the source tree"
#endif

namespace kvl::test {

namespace {

QString run(const QStringList& args, QString* error)
{
    QProcess p;
    p.start(WanLink::Script(), args);
    // A script that cannot start, takes over 20 seconds, crashes or exits non-zero sets *error and
    // gives an empty text. The kill ends one that is still running.
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("wanlink.sh %1: %2%3")
                     .arg(args.join(u' '), QString::fromUtf8(p.readAllStandardError()).trimmed(),
                          p.error() == QProcess::FailedToStart ? QStringLiteral("cannot run") : QString());
        p.kill();
        p.waitForFinished(1000);
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

QString WanLink::Script()
{
    return QStringLiteral(KVL_SOURCE_DIR "/tests/support/wanlink.sh");
}

WanLink::WanLink(int rttMs, int mbit)
{
    const QString out = run({"up", QString::number(rttMs), QString::number(mbit)}, &m_error);
    // Expects pairs such as "ns=a far=b near=c", in whatever order; other keys are skipped.
    for (const QString& part : out.split(u' ', Qt::SkipEmptyParts)) {
        const QString key = part.section(u'=', 0, 0), value = part.section(u'=', 1);
        if (key == u"ns")
            m_ns = value;
        else if (key == u"far")
            m_far = value;
        else if (key == u"near")
            m_near = value;
    }
    if (m_error.isEmpty() && (m_ns.isEmpty() || m_far.isEmpty()))
        m_error = QStringLiteral("wanlink.sh up said: ") + out;
}

WanLink::~WanLink()
{
    if (m_ns.isEmpty())
        return;
    // Cleared first, so that no server started later is sent into a namespace that is gone.
    Leave();
    QString ignored;
    run({"down", m_ns}, &ignored);
}

bool WanLink::Set(int rttMs, int mbit)
{
    m_error.clear();
    run({"set", m_ns, QString::number(rttMs), QString::number(mbit)}, &m_error);
    return m_error.isEmpty();
}

void WanLink::Enter() const
{
    qputenv("KVL_TEST_NETNS", m_ns.toUtf8());
    qputenv("KVL_TEST_LISTEN", m_far.toUtf8());
}

void WanLink::Leave()
{
    qunsetenv("KVL_TEST_NETNS");
    qunsetenv("KVL_TEST_LISTEN");
}

} // namespace kvl::test
