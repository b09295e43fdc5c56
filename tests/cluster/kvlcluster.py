"""Pieces the failover and cluster tests share: throwaway PostgreSQL servers,
kvl-appserver processes, and a JSON-RPC client speaking the desks' protocol.

Every process started here is recorded in a Processes list that the caller
ends in a finally/atexit, whatever happened; every wait is bounded."""

import http.client
import json
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

PARAM = "KVL07310.rdmParamDesc"
UNKNOWN_MESSAGE = "Não foi possível confirmar a gravação. Recarregue a lista antes de repetir."


def pg_bin():
    roots = sorted(d for d in os.listdir("/usr/lib/postgresql") if d.isdigit()) if os.path.isdir(
        "/usr/lib/postgresql") else []
    return os.path.join("/usr/lib/postgresql", roots[-1], "bin") if roots else None


def _as_postgres():
    """initdb and postgres refuse root: run them as the postgres user then."""
    if os.geteuid() != 0:
        return {}
    pw = pwd.getpwnam("postgres")

    def demote():
        os.setgid(pw.pw_gid)
        os.setuid(pw.pw_uid)
    return {"preexec_fn": demote}


def clean_env():
    """No settings file of the machine or the user: only what the test says."""
    env = {k: v for k, v in os.environ.items() if k not in ("KVL_CONFIG", "KVL_DB_PASSWORD")}
    env["XDG_CONFIG_HOME"] = "/nonexistent"
    return env


def wait_for(what, predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))


class Processes:
    """Everything started, ended at the end in reverse order."""

    def __init__(self):
        self.items = []

    def add(self, proc):
        self.items.append(proc)
        return proc

    def end_all(self):
        for p in reversed(self.items):
            if p.poll() is None:
                try:
                    p.kill()
                except OSError:
                    pass
        for p in self.items:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


class Postgres:
    """One PostgreSQL server in a folder of its own, on a Unix socket there."""

    def __init__(self, root, name, port, procs):
        self.bin = pg_bin()
        self.dir = os.path.join(root, name)
        self.data = os.path.join(self.dir, "data")
        self.port = port
        self.procs = procs
        self.proc = None
        os.makedirs(self.dir, exist_ok=True)
        if os.geteuid() == 0:
            shutil.chown(root, "postgres")
            shutil.chown(self.dir, "postgres")

    def _run(self, *args, check=True, timeout=60):
        return subprocess.run(list(args), check=check, timeout=timeout, capture_output=True, text=True,
                              **_as_postgres())

    def initdb(self, settings=()):
        self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-A", "trust", "-U", "postgres", "-E",
                  "UTF8", "--locale", "C.UTF-8")
        self.configure(["listen_addresses = ''", "unix_socket_directories = '%s'" % self.dir,
                        "port = %d" % self.port, "wal_level = replica", "max_wal_senders = 5",
                        "fsync = off", "hot_standby = on"] + list(settings))

    def configure(self, lines):
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a") as f:
            for line in lines:
                f.write(line + "\n")

    def standby_of(self, primary):
        """A streaming standby made from a base backup of primary."""
        self._run(os.path.join(self.bin, "pg_basebackup"), "-D", self.data, "-h", primary.dir, "-p",
                  str(primary.port), "-U", "postgres", "-R", "-X", "stream", "-c", "fast", timeout=120)
        self.configure(["unix_socket_directories = '%s'" % self.dir, "port = %d" % self.port])

    def start(self):
        log = open(os.path.join(self.dir, "log"), "a")
        self.proc = self.procs.add(subprocess.Popen([os.path.join(self.bin, "postgres"), "-D", self.data],
                                                    stdout=log, stderr=log, **_as_postgres()))
        wait_for("PostgreSQL on %s" % self.dir, self.ready, 30)

    def ready(self):
        r = subprocess.run([os.path.join(self.bin, "pg_isready"), "-q", "-h", self.dir, "-p", str(self.port)],
                           timeout=10)
        return r.returncode == 0

    def kill9(self):
        """The postmaster killed outright, as a machine that dies; its children follow."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        # Backends notice the postmaster's death by themselves; give them a moment.
        wait_for("backends of %s gone" % self.dir, lambda: not self._backends_left(), 15)

    def _backends_left(self):
        # Children of the killed postmaster (reparented, same parent id gone):
        # any process whose command line still names this data folder's server.
        pid = self.proc.pid if self.proc else -1
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                return True
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def promote(self):
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "promote")
        wait_for("promotion of %s" % self.dir, lambda: self.sql("SELECT pg_is_in_recovery()") == "f", 30)

    def conninfo(self, db="postgres"):
        return "host=%s port=%d user=postgres dbname=%s" % (self.dir, self.port, db)

    def sql(self, query, db="postgres", timeout=30):
        r = self._run(os.path.join(self.bin, "psql"), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                      self.dir, "-p", str(self.port), "-U", "postgres", "-d", db, "-c", query, timeout=timeout)
        return r.stdout.strip()


class AppServer:
    def __init__(self, exe, conninfo, procs, extra=()):
        self.exe = exe
        self.conninfo = conninfo
        self.procs = procs
        self.extra = list(extra)
        self.proc = None
        self.port = None

    def start(self, port=0):
        args = [self.exe, "--pg", self.conninfo, "--port", str(port or 0)] + self.extra
        env = clean_env()
        self.proc = self.procs.add(subprocess.Popen(args, stdout=subprocess.PIPE, stderr=None, text=True,
                                                    env=env))
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            raise AssertionError("kvl-appserver did not start: %r" % line)
        self.port = int(line.strip().rsplit(":", 1)[1])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Client:
    """One desk's connection: keep-alive HTTP/1.1, JSON-RPC 2.0."""

    def __init__(self, host, port, timeout=30.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.conn = None
        self.next_id = 0

    def _conn(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        return self.conn

    def get(self, path):
        c = self._conn()
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, json.loads(r.read() or b"null")
        except Exception:
            self.close()
            raise

    def call(self, method, *params, obj=PARAM):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": list(params)})
        c = self._conn()
        try:
            c.request("POST", "/rpc/" + obj, body=body.encode(), headers={"Content-Type": "application/json"})
            r = c.getresponse()
            answer = json.loads(r.read())
        except Exception:
            self.close()
            raise
        if "error" in answer:
            raise AssertionError("JSON-RPC error: %s" % answer["error"])
        return answer["result"]

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def rows_of(result):
    """A GetParamDescCli result as (fields, rows)."""
    if not result.get("ok"):
        raise AssertionError("refused: %s" % result.get("message"))
    packet = result["data"]
    return [f for f in packet["fields"]], packet["rows"]


def update_delta(fields, old, new):
    return {"fields": fields, "changes": [{"op": "update", "old": old, "new": new}]}


def make_company(pg, kvl_db, db="company"):
    """The company database with the fixed test set, made by kvl-db."""
    pg.sql("CREATE DATABASE %s" % db)
    env = clean_env()
    for command in ("init", "fixture"):
        r = subprocess.run([kvl_db, "--pg", pg.conninfo(db), command], timeout=120, env=env,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("kvl-db %s: %s%s" % (command, r.stdout, r.stderr))


def scratch(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir="/tmp")
