#!/usr/bin/python3
"""The answer cache across an asynchronous failover.

A primary and an asynchronous standby; one kvl-appserver reaching whichever
is writable through a libpq multi-host string. A change acknowledged just
before the primary dies never reached the standby (asynchronous replication
allows that), and the next change on the promoted standby brings the
client's version back to the number the cached answer carries. The load
after it must show what the promoted standby holds, not the cached answer.

Usage: test_failover_cache.py BUILD_BIN_DIR"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvlcluster as kc  # noqa: E402

CLIENT = "0000000001"


def percent_column(fields):
    return [f["name"] for f in fields].index("VRPEPADESKVL")


def load(client):
    return kc.rows_of(client.call("GetParamDescCli", CLIENT))


def save_percent(client, fields, row, value):
    col = percent_column(fields)
    new = list(row)
    new[col] = value
    result = client.call("SetParamDesc", kc.update_delta(fields, row, new))
    if not result.get("ok"):
        raise AssertionError("save refused: %s" % result.get("message"))
    return new


def stored_percent(pg, code):
    return float(pg.sql("SELECT VRPEPADESKVL FROM PADESCKVL WHERE CDCLIENTE = '%s' AND CDPADESCKVLV = '%s'"
                        % (CLIENT, code), db="company"))


T0 = time.monotonic()


def step(text):
    print("%6.1f s  %s" % (time.monotonic() - T0, text), flush=True)


def main():
    bindir = sys.argv[1]
    if not kc.pg_bin():
        print("SKIP: no PostgreSQL server binaries")
        return 77
    root = kc.scratch("kvl-failover-cache.")
    procs = kc.Processes()
    base = 20000 + (os.getpid() % 20000)
    try:
        a = kc.Postgres(root, "a", base, procs)
        b = kc.Postgres(root, "b", base + 1, procs)
        a.initdb()
        a.start()
        kc.make_company(a, os.path.join(bindir, "kvl-db"))
        step("standby")
        b.standby_of(a)
        b.start()

        both = "host=%s,%s port=%d,%d user=postgres dbname=company target_session_attrs=read-write" % (
            a.dir, b.dir, a.port, b.port)
        server = kc.AppServer(os.path.join(bindir, "kvl-appserver"), both, procs, ["--threads", "1"]).start()
        desk = kc.Client("127.0.0.1", server.port)

        fields, rows = load(desk)
        assert rows, "the fixture's client has discount rows"
        code_col = [f["name"] for f in fields].index("CDPADESCKVLV")
        row = rows[0]
        code = row[code_col]

        # 1: replicated to the standby.
        row1 = save_percent(desk, fields, row, 11.25)
        lsn = a.sql("SELECT pg_current_wal_lsn()")
        kc.wait_for("the standby to replay the first change",
                    lambda: b.sql("SELECT pg_last_wal_replay_lsn() >= '%s'" % lsn) == "t", 30)
        step("replicated")
        # 2: acknowledged by the primary alone; the standby is gone meanwhile.
        b.stop()
        save_percent(desk, fields, row1, 22.5)
        step("change 2 saved")
        _, cached = load(desk)
        assert cached[0][percent_column(fields)] == 22.5, cached[0]
        _, cached = load(desk)  # now served from the cache

        # The primary dies; the standby, which never saw change 2, takes over.
        step("primary killed")
        a.kill9()
        b.start()
        step("promoted")
        b.promote()

        # 3: on the promoted standby, from what it holds (11.25).
        deadline = time.monotonic() + 30
        while True:
            try:
                save_percent(desk, fields, row1, 33.75)
                break
            except (AssertionError, OSError) as e:
                if time.monotonic() > deadline:
                    raise AssertionError("no save on the promoted standby: %s" % e)
                time.sleep(0.2)
        step("change 3 saved")
        held = stored_percent(b, code)
        assert held == 33.75, held
        _, after = load(desk)
        shown = after[0][percent_column(fields)]
        if shown != held:
            print("FAIL: the load after the failover showed %s; the database holds %s" % (shown, held))
            return 1
        print("ok: the load after the failover shows %s, as the promoted standby holds" % shown)
        return 0
    finally:
        procs.end_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
