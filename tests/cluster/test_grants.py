#!/usr/bin/python3
"""The server's PostgreSQL role with only the privileges `kvl-db grants`
prints: `kvl-db check` as that role finds nothing missing (and, before the
grants, names what is missing instead of calling tables absent), and a save
of an update, a delete and an insert is stored with its history, through
the real server connected as that role.

Usage: test_grants.py BUILD_BIN_DIR"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvlcluster as kc  # noqa: E402

CLIENT = "0000000001"


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def kvl_db(bindir, *args):
    return subprocess.run([os.path.join(bindir, "kvl-db")] + list(args), capture_output=True, text=True,
                          timeout=60, env=kc.clean_env())


def main():
    bindir = sys.argv[1]
    if not kc.pg_bin():
        print("SKIP: no PostgreSQL server binaries")
        return 77
    root = kc.scratch("kvl-grants.")
    procs = kc.Processes()
    try:
        pg = kc.Postgres(root, "a", 20000 + (os.getpid() % 20000), procs)
        pg.initdb()
        pg.start()
        kc.make_company(pg, os.path.join(bindir, "kvl-db"))
        pg.sql("CREATE ROLE kvl_app LOGIN; CREATE ROLE kvl_desk LOGIN;"
               " REVOKE ALL ON DATABASE company FROM PUBLIC;"
               " GRANT CONNECT ON DATABASE company TO kvl_app, kvl_desk")
        as_app = "host=%s port=%d user=kvl_app dbname=company" % (pg.dir, pg.port)

        before = kvl_db(bindir, "--pg", as_app, "check")
        check(before.returncode == 1, "check without grants: %d %s" % (before.returncode, before.stdout))
        check("não existe" not in before.stdout, "a table without grants reported as missing:\n" + before.stdout)
        check("kvl-db grants" in before.stdout, before.stdout)

        grants = kvl_db(bindir, "grants")
        check(grants.returncode == 0, grants.stderr)
        print(grants.stdout)
        pg.sql(grants.stdout, db="company")

        after = kvl_db(bindir, "--pg", as_app, "check")
        check(after.returncode == 0, "check with the grants:\n%s%s" % (after.stdout, after.stderr))

        server = kc.AppServer(os.path.join(bindir, "kvl-appserver"), as_app, procs, ["--threads", "1"]).start()
        desk = kc.Client("127.0.0.1", server.port)
        fields, rows = kc.rows_of(desk.call("GetParamDescCli", CLIENT))
        names = [f["name"] for f in fields]
        pct, code = names.index("VRPEPADESKVL"), names.index("CDPADESCKVLV")
        changed = list(rows[0])
        changed[pct] = 7.75
        again = list(rows[1])
        again[code] = "*"
        again[pct] = 8.5
        delta = {"fields": fields, "changes": [
            {"op": "update", "old": rows[0], "new": changed},
            {"op": "delete", "old": rows[1]},
            {"op": "insert", "new": again}]}
        result = desk.call("SetParamDesc", delta)
        check(result.get("ok"), "a save with the printed grants: %s" % result)
        stored = pg.sql("SELECT string_agg(VRPEPADESKVL::text, ',' ORDER BY VRPEPADESKVL) FROM PADESCKVL"
                        " WHERE CDCLIENTE = '%s' AND VRPEPADESKVL IN (7.75, 8.5)" % CLIENT, db="company")
        check(stored == "7.75,8.5", "stored: %r" % stored)
        history = int(pg.sql("SELECT count(*) FROM HISTDESCKVL WHERE CDCLIENTE = '%s'" % CLIENT, db="company"))
        check(history == 3, "history rows: %d" % history)
        page = desk.call("GetHistorico", CLIENT, "", "", "", obj="KVL07311.rdmHistDesc")
        check(page.get("ok"), "history read: %s" % page)
        status, body = desk.get("/ready")
        check(status == 200, "/ready as the server's role: %s %s" % (status, body))
        print("ok: check, save, history and /ready with the printed grants only")
        return 0
    finally:
        procs.end_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
