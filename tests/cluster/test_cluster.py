#!/usr/bin/python3
"""Several servers behind HAProxy over a PostgreSQL pair that Patroni fails
over by itself, on machines made of network namespaces, while desks save;
faults one after another; then a checker of what was acknowledged against
the database.

Machines (10.77.0.x, a bridge in a namespace of its own): etcd; db1, db2
(Patroni and PostgreSQL, synchronous mode); app1..app3 (kvl-appserver with
TLS and a token, reaching the primary through a libpq multi-host string);
lb (HAProxy with packaging/haproxy/kvl-appserver.cfg, TLS passed through,
checks on /ready); desk (the load drivers, speaking HTTPS and JSON-RPC).

Each desk writes the rows of a client of its own; every percentage it
writes is unique in the run, so a row names the save that wrote it. A
desk's save is acknowledged ({"ok":true}), refused ({"ok":false} with
another message: not stored), or of unknown outcome (the message that says
so, or no answer). After a save of unknown outcome, and after any failure,
the desk reloads before its next change, as the message asks.

The checker: every acknowledged save stored exactly once (the history holds
one row for it, and the row's chain is unbroken), every refused save not
stored, every unknown at most once; the history's last value of each row is
the table's; every load showed what the database held (the desk's own last
stored value: nobody else writes its client). Per fault: seconds from the
fault until saves succeed again.

Before the faults, 500 desks' own database connections (each reading the
catalogue, as a desk does) are held open while the servers save:
max_connections sized as docs/operations.md says lets every one in.

Usage: test_cluster.py BUILD_BIN_DIR SOURCE_DIR"""

import ctypes
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvlcluster as kc  # noqa: E402
import netlab  # noqa: E402

# setns(2) for one thread (os.setns is newer than Debian's Python).
LIBC = ctypes.CDLL("libc.so.6", use_errno=True)
CLONE_NEWNET = 0x40000000

DESKS = 8
CLOCK_SERVER = "app3"
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
RUN_LIMIT_S = 480  # the whole run stops by itself well inside CTest's limit
TOKEN = "t" * 43
UNKNOWN = kc.UNKNOWN_MESSAGE
T0 = time.monotonic()


def say(text):
    print("%6.1f s  %s" % (time.monotonic() - T0, text), flush=True)


def need(*programs):
    return [p for p in programs if not shutil.which(p)]


class Desk(threading.Thread):
    """One desk: load its client, change one row's percentage, save, load
    again; every answer recorded."""

    def __init__(self, number, client, lb_ip, ca, stop):
        super().__init__(daemon=True)
        self.number, self.client, self.lb_ip, self.ca, self.stop = number, client, lb_ip, ca, stop
        self.counter = 0
        self.saves = []  # (t, code, old, new, outcome)
        self.stale = []
        self.conn = None
        self.known = {}  # code -> value the database must hold
        self.uncertain = {}  # code -> values of unknown outcome since the row's last acknowledged save

    def connect(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        self.conn = http.client.HTTPSConnection(self.lb_ip, 7310, timeout=8, context=ctx)

    def call(self, method, *params):
        if self.conn is None:
            self.connect()
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
        try:
            self.conn.request("POST", "/rpc/" + kc.PARAM, body=body.encode(),
                              headers={"Content-Type": "application/json", "Authorization": "Bearer " + TOKEN})
            r = self.conn.getresponse()
            data = r.read()
        except Exception:
            self.conn.close()
            self.conn = None
            raise
        if r.status != 200:
            raise OSError("HTTP %d" % r.status)
        answer = json.loads(data)
        if "error" in answer:
            raise OSError("JSON-RPC %s" % answer["error"])
        return answer["result"]

    def stamp(self):
        self.counter += 1
        return (self.number * 100000 + self.counter) / 1e6

    def load(self):
        result = self.call("GetParamDescCli", self.client)
        if not result.get("ok"):
            raise OSError(result.get("message"))
        fields, rows = kc.rows_of(result)
        names = [f["name"] for f in fields]
        pct, code = names.index("VRPEPADESKVL"), names.index("CDPADESCKVLV")
        for row in rows:
            c, v = row[code], row[pct]
            # A save of unknown outcome may land later than the reload
            # after it (its commit waited on a standby): until the next
            # acknowledged save of the row (which its lock would have held
            # back), any of them may show.
            pending = self.uncertain.get(c, set())
            if c in self.known and v != self.known[c] and v not in pending:
                self.stale.append((time.monotonic(), c, v, self.known[c]))
            self.known[c] = v
        return fields, rows, pct, code

    def run(self):
        fields = rows = None
        i = 0
        while not self.stop.is_set():
            try:
                if rows is None:
                    fields, rows, pct, code = self.load()
                row = rows[i % len(rows)]
                i += 1
                new = list(row)
                new[pct] = self.stamp()
                delta = {"fields": fields, "changes": [{"op": "update", "old": row, "new": new}]}
            except Exception:
                rows = None
                time.sleep(0.2)
                continue
            t = time.monotonic()
            try:
                result = self.call("SetParamDesc", delta)
                if result.get("ok"):
                    outcome = "acked"
                elif result.get("message") == UNKNOWN:
                    outcome = "unknown"
                else:
                    outcome = "refused"
            except Exception:
                outcome = "unknown"  # sent, no answer: it may be stored
            self.saves.append((t, row[code], row[pct], new[pct], outcome))
            if outcome == "acked":
                self.known[row[code]] = new[pct]
                self.uncertain.pop(row[code], None)
                rows[(i - 1) % len(rows)] = new
            else:
                if outcome == "unknown":
                    self.uncertain.setdefault(row[code], set()).add(new[pct])
                rows = None  # reload before the next change, as the message asks
                time.sleep(0.1)


class Cluster:
    def __init__(self, bindir, srcdir, root, procs):
        self.bindir, self.srcdir, self.root, self.procs = bindir, srcdir, root, procs
        self.lab = netlab.Lab()
        self.pg_bin = kc.pg_bin()
        self.servers = {}
        self.patroni = {}

    def spawn(self, machine, args, log, user=None, env=None):
        cmd = self.lab.cmd(machine, (["runuser", "-u", user, "--"] if user else []) + list(args))
        out = open(os.path.join(self.root, log), "a")
        return self.procs.add(subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env,
                                               start_new_session=True))

    def machines(self):
        self.lab.start()
        for name, n in (("etcd", 5), ("db1", 11), ("db2", 12), ("app1", 21), ("app2", 22), ("app3", 23),
                        ("lb", 30), ("desk", 40)):
            self.lab.add(name, n)

    def pki(self):
        d = os.path.join(self.root, "tls")
        os.makedirs(d)
        ips = ",".join("IP:" + self.lab.ip(m) for m in ("app1", "app2", "app3", "lb"))
        steps = [
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", "ca.key",
             "-out", "ca.crt", "-subj", "/CN=kvl cluster test", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=kvl-appserver"],
        ]
        for s in steps:
            netlab.run(*s, cwd=d)
        with open(os.path.join(d, "ext"), "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % ips)
        netlab.run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                   "-CAcreateserial", "-days", "2", "-sha256", "-extfile", "ext", "-out", "server.crt", cwd=d)
        os.chmod(os.path.join(d, "server.key"), 0o600)
        self.tls = d

    def etcd(self):
        ip = self.lab.ip("etcd")
        data = os.path.join(self.root, "etcd")
        self.spawn("etcd", ["etcd", "--name", "e1", "--data-dir", data, "--listen-client-urls",
                            "http://%s:2379" % ip, "--advertise-client-urls", "http://%s:2379" % ip,
                            "--listen-peer-urls", "http://%s:2380" % ip, "--initial-advertise-peer-urls",
                            "http://%s:2380" % ip, "--initial-cluster", "e1=http://%s:2380" % ip, "--enable-v2=true"],
                   "etcd.log")

    def patroni_config(self, name):
        ip = self.lab.ip(name)
        d = os.path.join(self.root, name)
        os.makedirs(d)
        shutil.chown(d, "postgres")
        cfg = """scope: kvl
name: %(name)s
restapi:
  listen: %(ip)s:8008
  connect_address: %(ip)s:8008
etcd:
  host: %(etcd)s:2379
bootstrap:
  dcs:
    ttl: 10
    loop_wait: 1
    retry_timeout: 4
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      remove_data_directory_on_rewind_failure: true
      remove_data_directory_on_diverged_timelines: true
      parameters:
        # docs/operations.md: servers x (workers + 1) + desks + some; here
        # three servers on this machine's cores and 500 desks.
        max_connections: 600
        wal_level: replica
        hot_standby: "on"
        wal_log_hints: "on"
        max_wal_senders: 10
        max_replication_slots: 10
        wal_keep_size: 256MB
  initdb:
    - encoding: UTF8
    - locale: C.UTF-8
  pg_hba:
    - local all all trust
    - host all all 10.77.0.0/24 trust
    - host replication all 10.77.0.0/24 trust
postgresql:
  listen: %(ip)s:5432
  connect_address: %(ip)s:5432
  data_dir: %(dir)s/data
  bin_dir: %(bin)s
  # A node that comes back and cannot rewind copies the primary anew: at
  # once, not after a spread checkpoint.
  basebackup:
    - checkpoint: fast
  pgpass: %(dir)s/pgpass
  authentication:
    superuser: {username: postgres}
    replication: {username: postgres}
    rewind: {username: postgres}
  parameters:
    unix_socket_directories: '%(dir)s'
tags: {}
""" % {"name": name, "ip": ip, "etcd": self.lab.ip("etcd"), "dir": d, "bin": self.pg_bin}
        path = os.path.join(d, "patroni.yml")
        with open(path, "w") as f:
            f.write(cfg)
        return path

    def start_patroni(self, name):
        self.patroni[name] = self.spawn(name, ["env", "PYTHONUNBUFFERED=1", "patroni",
                                               os.path.join(self.root, name, "patroni.yml")],
                                        name + ".log", user="postgres")

    def rest(self, name, path="/patroni"):
        try:
            out = subprocess.run(self.lab.cmd("desk", [sys.executable, "-c", (
                "import urllib.request,sys;"
                "r=urllib.request.urlopen('http://%s:8008%s',timeout=2);print(r.read().decode())") %
                (self.lab.ip(name), path)]), capture_output=True, text=True, timeout=10)
            return json.loads(out.stdout) if out.returncode == 0 and out.stdout.strip() else None
        except (subprocess.TimeoutExpired, ValueError):
            return None

    def primary(self):
        for name in ("db1", "db2"):
            s = self.rest(name)
            if s and s.get("role") in ("master", "primary") and s.get("state") == "running":
                return name
        return None

    def wait_sync(self, timeout, required=True):
        """True once the standby is synchronous again. A node that has to
        copy the primary anew (its rewind failed) may take longer: when not
        required the run goes on without it, Patroni keeps the primary
        writable meanwhile, and no later fault needs the standby."""
        t = time.monotonic()
        try:
            kc.wait_for("the pair synchronous again", self.sync_ready, timeout, step=0.5)
        except AssertionError:
            print(json.dumps(self.rest("db1", "/cluster") or self.rest("db2", "/cluster")), flush=True)
            if required:
                raise
            say("the standby is not synchronous yet after %d s; going on" % timeout)
            return None
        say("synchronous pair: primary %s" % self.primary())
        return round(time.monotonic() - t, 1)

    def sync_ready(self):
        s = self.rest(self.primary() or "db1", "/cluster")
        return bool(s) and any(m.get("role") == "sync_standby" and m.get("state") in ("running", "streaming")
                               for m in s.get("members", []))

    def psql(self, machine, dsn, sql, timeout=30):
        return netlab.run(*self.lab.cmd(machine, [os.path.join(self.pg_bin, "psql"), "-X", "-A", "-t", "-q", "-v",
                                                  "ON_ERROR_STOP=1", dsn, "-c", sql]), timeout=timeout).stdout.strip()

    def dsn(self, user="postgres", db="company"):
        return ("host=%s,%s port=5432,5432 user=%s dbname=%s target_session_attrs=read-write connect_timeout=2"
                % (self.lab.ip("db1"), self.lab.ip("db2"), user, db))

    def company(self):
        self.psql("app1", self.dsn(db="postgres"), "CREATE DATABASE company")
        env = kc.clean_env()
        kvl_db = os.path.join(self.bindir, "kvl-db")
        for args in (["init"], ["sample", "--clients", str(DESKS + 2), "--rows-per-client", "4"]):
            netlab.run(*self.lab.cmd("app1", [kvl_db, "--pg", self.dsn()] + args), env=env, timeout=120)
        grants = netlab.run(kvl_db, "grants", env=env).stdout
        self.psql("app1", self.dsn(), "CREATE ROLE kvl_app LOGIN; CREATE ROLE kvl_desk LOGIN;"
                  " GRANT CONNECT ON DATABASE company TO kvl_app, kvl_desk;"
                  + grants)

    def clock_file(self, name):
        return os.path.join(self.root, "clock-" + name)

    def set_clock(self, name, offset):
        with open(self.clock_file(name), "w") as f:
            f.write(offset + "\n")

    def start_server(self, name):
        env = kc.clean_env()
        env["KVL_APPSERVER_TOKEN"] = TOKEN
        if name == CLOCK_SERVER and os.path.exists(FAKETIME):
            # Its wall clock can jump (the file says by how much); its
            # monotonic clock, which the deadlines use, goes on as a real one.
            if not os.path.exists(self.clock_file(name)):
                self.set_clock(name, "+0")
            env.update(LD_PRELOAD=FAKETIME, FAKETIME_TIMESTAMP_FILE=self.clock_file(name), FAKETIME_NO_CACHE="1",
                       FAKETIME_DONT_FAKE_MONOTONIC="1")
        self.servers[name] = self.spawn(name, [
            os.path.join(self.bindir, "kvl-appserver"), "--pg", self.dsn("kvl_app"), "--listen", "0.0.0.0",
            "--port", "7310", "--tls-cert", os.path.join(self.tls, "server.crt"), "--tls-key",
            os.path.join(self.tls, "server.key"), "--db-deadline", "4000"], name + ".log", env=env)

    def start_lb(self):
        env = dict(os.environ, KVL_LISTEN="%s:7310" % self.lab.ip("lb"),
                   KVL_CA_FILE=os.path.join(self.tls, "ca.crt"), KVL_TOKEN_HEADER="Bearer " + TOKEN)
        for i in (1, 2, 3):
            env["KVL_APP%d" % i] = "%s:7310" % self.lab.ip("app%d" % i)
        cfg = os.path.join(self.srcdir, "packaging", "haproxy", "kvl-appserver.cfg")
        self.lb = self.spawn("lb", ["haproxy", "-db", "-f", cfg], "haproxy.log", env=env)

    def postmaster_pid(self, name):
        with open(os.path.join(self.root, name, "data", "postmaster.pid")) as f:
            return int(f.readline())


def check(cluster, desks, faults):
    """The verdict from the desks' ledgers and the database."""
    history = {}
    out = cluster.psql("app1", cluster.dsn(), "SELECT CDCLIENTE, CDPADESCKVLV, VRPEPADESKVLANT, VRPEPADESKVLNOV"
                       " FROM HISTDESCKVL WHERE IDOPERHIST = 'A' ORDER BY IDHISTDESC", timeout=60)
    for line in out.splitlines():
        client, code, old, new = line.split("|")
        history.setdefault((client, code), []).append((float(old), float(new)))
    table = {}
    for line in cluster.psql("app1", cluster.dsn(), "SELECT CDCLIENTE, CDPADESCKVLV, VRPEPADESKVL FROM PADESCKVL",
                             timeout=60).splitlines():
        client, code, value = line.split("|")
        table[(client, code)] = float(value)
    stored = {}
    for rows in history.values():
        for _, new in rows:
            stored[new] = stored.get(new, 0) + 1
    verdict = {"acknowledged": 0, "refused": 0, "unknown": 0, "unknown_stored": 0, "lost": 0, "duplicated": 0,
               "refused_stored": 0, "history_mismatch": 0, "broken_chain": 0, "stale_loads": 0}
    details = []
    for d in desks:
        verdict["stale_loads"] += len(d.stale)
        details += ["stale load: desk %d at %.1f s, row %s showed %s, the database held %s"
                    % (d.number, s[0] - T0, s[1], s[2], s[3]) for s in d.stale[:3]]
        for t, code, old, new, outcome in d.saves:
            n = stored.get(new, 0)
            if outcome == "acked":
                verdict["acknowledged"] += 1
                if n == 0:
                    verdict["lost"] += 1
                    details.append("lost: desk %d row %s value %s" % (d.number, code, new))
            elif outcome == "refused":
                verdict["refused"] += 1
                if n:
                    verdict["refused_stored"] += 1
                    details.append("refused but stored: desk %d value %s" % (d.number, new))
            else:
                verdict["unknown"] += 1
                verdict["unknown_stored"] += 1 if n else 0
            if n > 1:
                verdict["duplicated"] += 1
                details.append("stored %d times: desk %d value %s" % (n, d.number, new))
    for key, rows in history.items():
        for (_, prev), (old, _) in zip(rows, rows[1:]):
            if prev != old:
                verdict["broken_chain"] += 1
        if key in table and rows[-1][1] != table[key]:
            verdict["history_mismatch"] += 1
            details.append("history %s ends at %s, the table holds %s" % (key, rows[-1][1], table[key]))
    # Seconds from each fault until saves succeed again.
    acks = sorted(t for d in desks for t, _, _, _, o in d.saves if o == "acked")
    for f in faults:
        after = [t for t in acks if t >= f["at"]]
        # Unavailable: the longest gap between acknowledged saves in the fault's window.
        window = [f["at"]] + [t for t in after if t <= f["until"]]
        gaps = [b - a for a, b in zip(window, window[1:])]
        f["unavailable_s"] = round(max(gaps) if gaps else (f["until"] - f["at"]), 2)
        f["acked_in_window"] = len(window) - 1
    return verdict, details


def main():
    bindir, srcdir = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("SKIP: the cluster test makes network namespaces: run as root")
        return 77
    missing = need("patroni", "etcd", "haproxy", "nft", "ip", "openssl", "runuser", "faketime")
    if missing or not kc.pg_bin():
        print("SKIP: missing %s" % (", ".join(missing) or "PostgreSQL"))
        return 77
    root = kc.scratch("kvl-cluster.")
    os.chmod(root, 0o755)
    procs = kc.Processes()
    cluster = Cluster(bindir, srcdir, root, procs)
    stop = threading.Event()
    alarm = threading.Timer(RUN_LIMIT_S, lambda: os.kill(os.getpid(), signal.SIGTERM))
    alarm.daemon = True
    alarm.start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped: the run passed %d s" % RUN_LIMIT_S))
    try:
        cluster.machines()
        cluster.pki()
        say("machines and certificates")
        cluster.etcd()
        for name in ("db1", "db2"):
            cluster.patroni_config(name)
        cluster.start_patroni("db1")
        kc.wait_for("a Patroni primary", cluster.primary, 90, step=0.5)
        cluster.start_patroni("db2")
        kc.wait_for("a synchronous standby", cluster.sync_ready, 120, step=0.5)
        say("PostgreSQL pair up, primary %s" % cluster.primary())
        cluster.company()
        for name in ("app1", "app2", "app3"):
            cluster.start_server(name)
        cluster.start_lb()
        say("servers and HAProxy started")

        ca = os.path.join(cluster.tls, "ca.crt")
        clients = ["%010d" % (i + 1) for i in range(DESKS)]

        # The load drivers run in the desk machine: this script re-enters
        # itself there (a namespace is per process).
        return drive(cluster, clients, ca, stop)
    finally:
        stop.set()
        alarm.cancel()
        procs.end_all()
        cluster.lab.stop()
        if os.environ.get("KVL_CLUSTER_KEEP"):
            print("kept: %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)


def drive(cluster, clients, ca, stop):
    # The desks' sockets must live in the desk namespace: enter it for this
    # process's threads (setns applies to the calling thread; the desks
    # are started from it and inherit nothing, so they enter it themselves).
    ns_path = "/run/netns/" + cluster.lab.ns("desk")
    lb_ip = cluster.lab.ip("lb")

    def in_desk_ns(target):
        def run():
            fd = os.open(ns_path, os.O_RDONLY)
            try:
                if LIBC.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            target()
        return run

    kc.wait_for("HAProxy serving", lambda: lb_ready(in_desk_ns, lb_ip, ca), 60, step=0.5)
    desks = [Desk(i + 1, c, lb_ip, ca, stop) for i, c in enumerate(clients)]
    for d in desks:
        d.run = in_desk_ns(d.run)
        d.start()
    say("%d desks saving" % len(desks))
    faults = []

    def fault(name, inject, heal, hold=8, settle=12):
        f = {"name": name, "at": time.monotonic(), "from_s": round(time.monotonic() - T0, 1)}
        say("fault: " + name)
        inject()
        time.sleep(hold)
        heal()
        time.sleep(settle)
        f["until"] = time.monotonic()
        faults.append(f)

    time.sleep(3)
    # 500 desks' own connections to the primary, each reading the catalogue,
    # held while the servers go on saving: max_connections as the docs size it.
    opened, refused = [], []

    def open_desks():
        ip = cluster.lab.ip(cluster.primary())
        for _ in range(500):
            try:
                opened.append(pg_connection(ip, "kvl_desk", "company", DESK_READS))
            except OSError as e:
                refused.append(str(e))
    t = threading.Thread(target=in_desk_ns(open_desks))
    acks_before = sum(1 for d in desks for s in d.saves if s[4] == "acked")
    t.start()
    t.join(120)
    time.sleep(5)
    acks_during = sum(1 for d in desks for s in d.saves if s[4] == "acked") - acks_before
    say("desk connections: %d open, %d refused; %d saves acknowledged meanwhile"
        % (len(opened), len(refused), acks_during))
    for c in opened:
        c.close()
    desk_connections = {"open": len(opened), "refused": len(refused), "first_refusal": refused[:1],
                        "saves_meanwhile": acks_during}
    fault("kill -9 of a server",
          lambda: os.killpg(cluster.servers["app1"].pid, signal.SIGKILL),
          lambda: cluster.start_server("app1"))
    p = cluster.primary()
    fault("kill -9 of the primary's postmaster (%s)" % p,
          lambda: os.kill(cluster.postmaster_pid(p), signal.SIGKILL), lambda: None, hold=10)
    cluster.wait_sync(90)
    p = cluster.primary()
    fault("partition of the primary (%s) from the rest" % p,
          lambda: cluster.lab.cut(p), lambda: cluster.lab.heal(p), hold=25, settle=15)
    standby_back = cluster.wait_sync(90, required=False)
    fault("partition of a server (app2) from the database",
          lambda: cluster.lab.cut("app2", ["db1", "db2"]), lambda: cluster.lab.heal("app2"), hold=12)
    fault("partition of the desks from HAProxy during saves",
          lambda: cluster.lab.cut("desk", ["lb"]), lambda: cluster.lab.heal("desk"), hold=6)
    if os.path.exists(FAKETIME):
        fault("clock of a server (%s) one hour back, then forward again" % CLOCK_SERVER,
              lambda: cluster.set_clock(CLOCK_SERVER, "-3600"), lambda: cluster.set_clock(CLOCK_SERVER, "+0"),
              hold=8, settle=5)
    stop.set()
    for d in desks:
        d.join(timeout=15)
    say("load stopped; checking")
    verdict, details = check(cluster, desks, faults)
    report = dict(verdict)
    report["desk_connections"] = desk_connections
    report["old_primary_synchronous_again_s"] = standby_back
    report["faults"] = [{"fault": f["name"], "from_s": f["from_s"], "unavailable_s": f["unavailable_s"],
                         "acked": f["acked_in_window"]}
                        for f in faults]
    print(json.dumps(report, ensure_ascii=False, indent=1))
    for line in details[:20]:
        print("  " + line)
    bad = (verdict["lost"] or verdict["duplicated"] or verdict["refused_stored"] or verdict["history_mismatch"]
           or verdict["broken_chain"] or verdict["stale_loads"] or verdict["acknowledged"] == 0
           or desk_connections["open"] != 500 or desk_connections["saves_meanwhile"] == 0)
    if bad:
        print("FAIL")
        return 1
    print("ok")
    return 0


def pg_connection(ip, user, db, queries):
    """A desk's own database connection, in PostgreSQL's wire protocol
    (trust authentication): opened, the queries run, left open. None with
    the server's refusal when it does not let it in."""
    import socket
    import struct
    s = socket.create_connection((ip, 5432), timeout=10)
    params = b"user\0" + user.encode() + b"\0database\0" + db.encode() + b"\0application_name\0kvl-desk\0\0"
    s.sendall(struct.pack("!ii", 8 + len(params), 196608) + params)

    def messages_until_ready():
        buf = b""
        while True:
            while len(buf) < 5 or len(buf) < 1 + struct.unpack("!i", buf[1:5])[0]:
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed by the server")
                buf += chunk
            kind, length = buf[:1], struct.unpack("!i", buf[1:5])[0]
            body, buf = buf[5:1 + length], buf[1 + length:]
            if kind == b"E":
                raise OSError(body.decode(errors="replace"))
            if kind == b"Z":
                return
    messages_until_ready()
    for q in queries:
        data = q.encode() + b"\0"
        s.sendall(b"Q" + struct.pack("!i", 4 + len(data)) + data)
        messages_until_ready()
    return s


# What a desk reads over its own connection (the catalogue and the clients).
DESK_READS = ["SELECT CDCLIENTE, NRINSJURCLIE, NMFANTCLIE FROM CLIENTE ORDER BY CDCLIENTE LIMIT 50",
              "SELECT CDGRUPPROD, NMGRUPPROD FROM GRUPPROD", "SELECT CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD FROM SUBGRUPPROD",
              "SELECT CDPRODUTO, CDARVPROD, NMPRODUTO FROM PRODUTO LIMIT 50", "SELECT DSPICTURE FROM PICTURE"]


def lb_ready(in_ns, lb_ip, ca):
    ok = []

    def probe():
        try:
            ctx = ssl.create_default_context(cafile=ca)
            c = http.client.HTTPSConnection(lb_ip, 7310, timeout=3, context=ctx)
            c.request("GET", "/ready", headers={"Authorization": "Bearer " + TOKEN})
            ok.append(c.getresponse().status == 200)
            c.close()
        except Exception:
            ok.append(False)
    t = threading.Thread(target=in_ns(probe))
    t.start()
    t.join(10)
    return bool(ok and ok[0])


if __name__ == "__main__":
    sys.exit(main())
