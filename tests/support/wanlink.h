#pragma once

#include <QString>

namespace kvl::test {

// A delayed, rate-limited link to a network namespace of the test's own
// (tests/support/wanlink.sh: two VDE switches and a wirefilter), removed when
// this goes. A server started with Enter() set (AppServerProcess reads
// KVL_TEST_NETNS) runs on the far side and listens on FarAddress(); this
// process stays on the near side. Needs root and vde2: Ok() says whether the
// link is up, Error() why not.
class WanLink {
public:
    WanLink(int rttMs, int mbit);
    ~WanLink();
    WanLink(const WanLink&) = delete;
    WanLink& operator=(const WanLink&) = delete;

    bool Ok() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }
    QString Namespace() const { return m_ns; }
    QString FarAddress() const { return m_far; }
    QString NearAddress() const { return m_near; }

    // Another round trip and rate for the same link; connections stay open.
    bool Set(int rttMs, int mbit);

    // Servers started from now on (AppServerProcess) run on the far side.
    void Enter() const;
    static void Leave();

    // The script, found next to the tests' sources.
    static QString Script();

private:
    QString m_error, m_ns, m_far, m_near;
};

} // namespace kvl::test
