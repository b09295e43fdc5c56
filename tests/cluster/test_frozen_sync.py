#!/usr/bin/python3
"""A synchronous cluster that freezes: the primary waits for a standby that
is not there (a promoted standby still naming itself, a standby that died),
so every commit waits for ever.

- A save answers within the deadline that its outcome is unknown, and a read
  made meanwhile is served: no worker hangs.
- /health and /ready say "degraded" with the reason while writes do not
  commit, and come back by themselves once they do.
- A save whose connection dies during its commit (a server with no deadline,
  its backend ended by the database) gets the same message, not "try again".

Usage: test_frozen_sync.py BUILD_BIN_DIR"""

import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvlcluster as kc  # noqa: E402

CLIENT = "0000000001"
DEADLINE_MS = 2000


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def percent_column(fields):
    return [f["name"] for f in fields].index("VRPEPADESKVL")


def saved(desk, fields, row, value):
    new = list(row)
    new[percent_column(fields)] = value
    return desk.call("SetParamDesc", kc.update_delta(fields, row, new)), new


def main():
    bindir = sys.argv[1]
    if not kc.pg_bin():
        print("SKIP: no PostgreSQL server binaries")
        return 77
    root = kc.scratch("kvl-frozen-sync.")
    procs = kc.Processes()
    port = 20000 + (os.getpid() % 20000)
    try:
        pg = kc.Postgres(root, "a", port, procs)
        pg.initdb()
        pg.start()
        kc.make_company(pg, os.path.join(bindir, "kvl-db"))
        conninfo = pg.conninfo("company") + " connect_timeout=2"
        exe = os.path.join(bindir, "kvl-appserver")
        server = kc.AppServer(exe, conninfo, procs, ["--threads", "2", "--db-deadline", str(DEADLINE_MS)]).start()
        desk, other = kc.Client("127.0.0.1", server.port), kc.Client("127.0.0.1", server.port)
        fields, rows = kc.rows_of(desk.call("GetParamDescCli", CLIENT))
        row = rows[0]
        status, body = desk.get("/ready")
        check(status == 200 and body["status"] == "ready", "ready before the freeze: %s %s" % (status, body))

        # The standby it waits for is not there.
        pg.sql("ALTER SYSTEM SET synchronous_standby_names = 'ghost'")
        pg.sql("SELECT pg_reload_conf()")
        time.sleep(0.3)

        status, body = desk.get("/ready")
        check(status == 503 and body.get("status") == "degraded", "/ready while frozen: %s %s" % (status, body))
        print("/ready while frozen: %s" % body)

        outcome = {}

        def save():
            t = time.monotonic()
            outcome["result"], _ = saved(desk, fields, row, 44.5)
            outcome["seconds"] = time.monotonic() - t
        writer = threading.Thread(target=save)
        writer.start()
        time.sleep(0.3)
        t = time.monotonic()
        _, read = kc.rows_of(other.call("GetParamDescCli", CLIENT))
        read_seconds = time.monotonic() - t
        writer.join(timeout=DEADLINE_MS / 1000 + 20)
        check(not writer.is_alive(), "the save never answered")
        check(read_seconds < DEADLINE_MS / 1000, "a read waited %.1f s behind a frozen commit" % read_seconds)
        result = outcome["result"]
        print("save while frozen: %.1f s, %s" % (outcome["seconds"], result))
        check(not result.get("ok") and result.get("message") == kc.UNKNOWN_MESSAGE,
              "the save's answer: %s" % result)
        check(outcome["seconds"] < DEADLINE_MS / 1000 + 5, "answered after %.1f s" % outcome["seconds"])

        status, body = other.get("/health")
        check(status == 503 and body.get("status") == "degraded", "/health while frozen: %s %s" % (status, body))
        print("/health while frozen: %s" % body)

        # A connection that dies during its commit: a server without deadline,
        # whose backend the database ends while it waits.
        bare = kc.AppServer(exe, conninfo + " application_name=kvl-bare", procs, ["--threads", "1", "--db-deadline", "0"]).start()
        third = kc.Client("127.0.0.1", bare.port)
        fields3, rows3 = kc.rows_of(third.call("GetParamDescCli", CLIENT))
        died = {}

        def waiting():
            return int(pg.sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
                              " AND application_name = 'kvl-bare'", db="company"))

        def dying_save():
            died["result"], _ = saved(third, fields3, rows3[1], 55.5)
        # The cut save's backend still waits, holding its client's lock.
        pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'",
               db="company")
        dying = threading.Thread(target=dying_save)
        dying.start()
        kc.wait_for("a commit waiting for the standby", lambda: waiting() >= 1, 10)
        pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
               " AND application_name = 'kvl-bare'", db="company")
        dying.join(timeout=20)
        check(not dying.is_alive(), "the dying save never answered")
        print("save whose connection died in its commit: %s" % died["result"])
        check(not died["result"].get("ok") and died["result"].get("message") == kc.UNKNOWN_MESSAGE,
              "the dying save's answer: %s" % died["result"])

        # The standby requirement lifted: writes commit, health comes back alone.
        pg.sql("ALTER SYSTEM RESET synchronous_standby_names")
        pg.sql("SELECT pg_reload_conf()")
        kc.wait_for("/health back to 200", lambda: other.get("/health")[0] == 200, 15)
        kc.wait_for("/ready back to 200", lambda: other.get("/ready")[0] == 200, 15)
        _, now = kc.rows_of(desk.call("GetParamDescCli", CLIENT))
        result, _ = saved(desk, fields, now[0], 66.25)
        check(result.get("ok"), "a save after the freeze: %s" % result)
        print("ok: answered within the deadline, degraded while frozen, back by itself")
        return 0
    finally:
        procs.end_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
