#!/usr/bin/python3
"""tools/run-desk.sh (./dev run) with its port taken by another listener.

The run must stop with the server's own message and a failure status, never
say the server started nor go on to open the desk.

Usage: test_dev_run.py BUILD_DIR SOURCE_DIR
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

BUILD, SOURCE = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


work = tempfile.mkdtemp(prefix="kvl-dev-run-")
holder = socket.socket()
try:
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    data = os.path.join(work, "kvl")
    os.makedirs(data)
    # The database the run would make, made small beforehand.
    subprocess.run([f"{BUILD}/bin/kvl-db", "--database", os.path.join(data, "company.db"), "fixture"], check=True,
                   capture_output=True, timeout=60)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(XDG_DATA_HOME=work, KVL_RUN_PORT=str(port))
    r = subprocess.run([f"{SOURCE}/tools/run-desk.sh", BUILD], capture_output=True, text=True, env=env, timeout=60)
    said = r.stdout + r.stderr
    print(said)
    check(r.returncode != 0, f"the run fails (exit {r.returncode})")
    check(f"não foi possível escutar em 127.0.0.1:{port}" in said, "the server's own message is shown")
    check("started" not in said and "listening on" not in said, "nothing says the server started")
    check(not os.path.exists(os.path.join(data, "screenshot.png")), "the desk was not opened")
finally:
    holder.close()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print("dev run: every check passed")
