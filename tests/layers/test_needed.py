#!/usr/bin/python3
"""The shared libraries a program loads, read from the ELF NEEDED entries of
the program and of every library they name, found as the loader finds them
(the build's bin folder first, then the system's cache): kvl-users, a tool
that edits a text file, loads no database library; kvl-appserver, which
opens the company database, loads all three, which shows the reading sees
what it looks for (the Firebird client counts as a database library too)."""

import re
import subprocess
import sys
from pathlib import Path

DATABASE = re.compile(r"^lib(soci_|pq\.|sqlite3\.|fbclient\.)")


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", str(path)], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def system_cache():
    out = subprocess.run(["/sbin/ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        # The 64-bit entries: "libc6,x86-64", "libc6,AArch64".
        if m and "64" in m.group(2):
            found.setdefault(m.group(1), m.group(3))
    return found


def closure(program, bindir, cache):
    seen, todo = {}, [program]
    while todo:
        for name in needed(todo.pop()):
            if name in seen:
                continue
            local = bindir / name
            where = local if local.exists() else cache.get(name)
            seen[name] = where
            if where:
                todo.append(where)
    return seen


def main():
    bindir = Path(sys.argv[1])
    cache = system_cache()
    failures = []
    for program, wanted in (("kvl-users", False), ("kvl-appserver", True)):
        libs = closure(bindir / program, bindir, cache)
        unresolved = [n for n, w in libs.items() if not w]
        if unresolved:
            failures.append(f"{program}: not found: {', '.join(unresolved)}")
        database = sorted(n for n in libs if DATABASE.match(n))
        kinds = {DATABASE.match(n).group(1) for n in database}
        print(f"{program}: {len(libs)} libraries, database ones: {', '.join(database) or 'none'}")
        if wanted and not {"soci_", "pq.", "sqlite3."} <= kinds:
            failures.append(f"{program} should load SOCI, libpq and SQLite: {database}")
        if not wanted and database:
            failures.append(f"{program} loads database libraries: {', '.join(database)}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
