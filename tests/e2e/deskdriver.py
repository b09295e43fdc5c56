"""Drives the real kvl-desk in an X display of its own, as a user would.

Starts a fixture database, the real kvl-appserver and kvl-desk under Xvfb,
types and clicks with xdotool, reads back what the window shows through the
accessibility bus, and keeps a screenshot of every step.
"""

import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

try:
    import pyatspi  # Debian's python3-pyatspi
except ImportError:  # pragma: no cover - reported by the caller
    pyatspi = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise RuntimeError("no free X display")


class Failure(Exception):
    pass


def firebird_server():
    """KVL_TEST_FB taken apart: host, port, dir, user, password_file."""
    return dict(part.split("=", 1) for part in os.environ.get("KVL_TEST_FB", "").split() if "=" in part)


class Desk:
    def __init__(self, bindir, shots, engine="sqlite3", pg=None, tls=False, wan=None):
        self.bindir = bindir
        self.tls = tls
        self.wan = wan  # (round trip ms, Mbit/s): the server behind a delayed link
        self.link = None
        self.shots = shots
        self.engine = engine
        self.pg = pg
        self.work = tempfile.mkdtemp(prefix="kvl-e2e-")
        self.procs = []
        self.step = 0
        self.env = dict(os.environ)
        self.server = None
        self.desk = None
        self.pgname = None
        os.makedirs(shots, exist_ok=True)

    # --- processes

    def _spawn(self, args, env=None, log=None, **kw):
        out = open(log, "w") if log else subprocess.DEVNULL
        p = subprocess.Popen(args, env=env or self.env, stdout=out, stderr=subprocess.STDOUT, **kw)
        self.procs.append(p)
        return p

    def database_args(self):
        if self.engine == "postgresql":
            return ["--pg", self.pg_conn]
        if self.engine == "firebird":
            return ["--config", self.fb_ini]
        return ["--database", self.dbfile]

    def firebird_section(self):
        fb = self.fb
        return (f"[database]\ndriver=firebird\nhost={fb['host']}\nport={fb['port']}\nname={self.dbfile}\n"
                f"user={fb['user']}\npassword_file={fb['password_file']}\n")

    def start(self):
        if self.engine == "postgresql":
            self.pgname = f"kvl_e2e_{os.getpid()}_{int(time.time())}"
            self.psql_admin(f"CREATE DATABASE {self.pgname}")
            self.pg_conn = " ".join(p for p in self.pg.split() if not p.startswith("dbname=")) + f" dbname={self.pgname}"
        elif self.engine == "firebird":
            self.fb = firebird_server()
            self.dbfile = os.path.join(self.fb["dir"], f"kvl_e2e_{os.getpid()}_{int(time.time())}.fdb")
            self.fb_ini = os.path.join(self.work, "database.ini")
            with open(self.fb_ini, "w") as f:
                f.write(self.firebird_section())
        else:
            self.dbfile = os.path.join(self.work, "company.db")
        subprocess.run([f"{self.bindir}/kvl-db", *self.database_args(), "fixture"], check=True,
                       stdout=subprocess.DEVNULL)
        self.port = free_port()
        self.host = "127.0.0.1"
        if self.wan:
            self.start_link()
        if self.tls:
            self.make_certificates()
        self.start_server()

        config = os.path.join(self.work, "kvl.ini")
        with open(config, "w") as f:
            if self.engine == "postgresql":
                f.write(f"[database]\ndriver=postgresql\nconnection={self.pg_conn}\n")
            elif self.engine == "firebird":
                f.write(self.firebird_section())
            else:
                f.write(f"[database]\ndriver=sqlite3\nname={self.dbfile}\n")
            f.write(f"[appserver]\nhost={self.host}\nport={self.port}\n")
            if self.tls:
                f.write(f"tls=true\ntls_ca_file={self.ca_file}\n")

        display = free_display()
        self.env["DISPLAY"] = f":{display}"
        self._spawn(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"])
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                break
            time.sleep(0.05)
        bus = subprocess.run(["dbus-launch", "--sh-syntax"], env=self.env, capture_output=True, text=True,
                             check=True).stdout
        for line in bus.splitlines():
            if line.startswith("DBUS_SESSION_BUS_ADDRESS="):
                self.env["DBUS_SESSION_BUS_ADDRESS"] = line.split("=", 1)[1].rstrip(";").strip("'")
            if line.startswith("DBUS_SESSION_BUS_PID="):
                self.dbus_pid = int(line.split("=", 1)[1].rstrip(";"))
        os.environ.update({k: self.env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})
        launcher = "/usr/libexec/at-spi-bus-launcher"
        if os.path.exists(launcher):
            self._spawn([launcher, "--launch-immediately"])
            time.sleep(0.5)
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.env["QT_QPA_PLATFORM"] = "xcb"
        self.env.pop("QT_QPA_PLATFORMTHEME", None)
        self.config = config

    def make_certificates(self):
        """An office's CA and a server certificate for loopback, made for this run."""
        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=self.work, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days",
                "30", "-subj", "/CN=Autoridade do escritorio", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(os.path.join(self.work, "server.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                "/CN=server")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "server.crt", "-days", "30", "-sha256", "-extfile", "server.ext")
        os.chmod(os.path.join(self.work, "server.key"), 0o600)
        self.ca_file = os.path.join(self.work, "ca.crt")

    def start_link(self):
        """A network namespace behind a delayed, rate-limited link (tests/support/wanlink.sh);
        the server runs there, beyond loopback, so it needs a token."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "wanlink.sh")
        out = subprocess.run([script, "up", str(self.wan[0]), str(self.wan[1])], check=True, capture_output=True,
                             text=True).stdout.split()
        self.link = dict(part.split("=", 1) for part in out)
        self.link["script"] = script
        self.host = self.link["far"]
        self.env["KVL_APPSERVER_TOKEN"] = os.urandom(16).hex()

    def start_server(self):
        log = os.path.join(self.work, "appserver.log")
        tls = []
        if self.tls:
            tls = ["--tls-cert", os.path.join(self.work, "server.crt"), "--tls-key",
                   os.path.join(self.work, "server.key")]
        where = []
        if self.link:
            where = ["ip", "netns", "exec", self.link["ns"]]
            tls += ["--listen", self.host] + ([] if self.tls else ["--allow-plaintext"])
        self.server = self._spawn([*where, f"{self.bindir}/kvl-appserver", *self.database_args(), "--port",
                                   str(self.port), "--verbose", *tls], log=log)
        for _ in range(200):
            with open(log) as f:
                if "listening" in f.read():
                    return
            if self.server.poll() is not None:
                raise Failure("kvl-appserver did not start: " + open(log).read())
            time.sleep(0.05)
        raise Failure("kvl-appserver did not start in time")

    def stop_server(self):
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(10)

    def open_desk(self, *args):
        self.desk = self._spawn([f"{self.bindir}/kvl-desk", "--config", self.config, *args],
                                log=os.path.join(self.work, "desk.log"))
        self.wait(lambda: self.window_id("KVL") is not None, 20, "the desk's window")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if getattr(self, "dbus_pid", None):
            try:
                os.kill(self.dbus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if self.pgname:
            self.psql_admin(f"DROP DATABASE IF EXISTS {self.pgname} WITH (FORCE)")
        if self.engine == "firebird" and getattr(self, "dbfile", None) and os.path.exists(self.dbfile):
            os.remove(self.dbfile)
        if self.link:
            subprocess.run([self.link["script"], "down", self.link["ns"]], check=False)
        shutil.rmtree(self.work, ignore_errors=True)

    # --- the database, as the server sees it

    def psql_admin(self, sql):
        subprocess.run(["psql", self.pg, "-v", "ON_ERROR_STOP=1", "-qc", sql], check=True,
                       stdout=subprocess.DEVNULL)

    def sql(self, query):
        if self.engine == "postgresql":
            out = subprocess.run(["psql", self.pg_conn, "-At", "-F", "\t", "-c", query], check=True,
                                 capture_output=True, text=True).stdout
            return [tuple(line.split("\t")) for line in out.splitlines() if line]
        if self.engine == "firebird":
            return self.isql(query)
        with sqlite3.connect(self.dbfile) as c:
            return [tuple("" if v is None else str(v) for v in row) for row in c.execute(query)]

    def isql(self, query):
        """Firebird's own client, as a person would use it: one block of
        "NAME value" lines per row; the password through the environment."""
        fb = self.fb
        env = dict(os.environ, ISC_USER=fb["user"], ISC_PASSWORD=open(fb["password_file"]).read().strip())
        script = f"SET LIST ON;\n{query};\nCOMMIT;\n"
        out = subprocess.run(["isql-fb", "-q", "-b", "-ch", "UTF8", f"{fb['host']}/{fb['port']}:{self.dbfile}"],
                             input=script, env=env, check=True, capture_output=True, text=True).stdout
        rows, block = [], []
        for line in out.splitlines() + [""]:
            if line.strip():
                block.append(line)
                continue
            if block:
                # The name, its padding, the value (its own leading blanks are lost).
                values = [(l.split(None, 1) + [""])[1].strip() for l in block]
                rows.append(tuple("" if v == "<null>" else v for v in values))
                block = []
        return rows

    # --- keys, clicks and screenshots

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def window_id(self, name):
        r = subprocess.run(["xdotool", "search", "--name", name], env=self.env, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def activate(self):
        wid = self.window_id("KVL")
        if wid:
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def key(self, *keys):
        for k in keys:
            self.xdo("key", "--clearmodifiers", k)
            time.sleep(0.15)
        self.settle()

    def type(self, text):
        self.xdo("type", "--delay", "40", text)
        self.settle()

    def settle(self, seconds=0.4):
        time.sleep(seconds)

    def shot(self, name):
        self.step += 1
        path = os.path.join(self.shots, f"{self.step:02d}-{name}.png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def wait(self, predicate, timeout, what):
        end = time.time() + timeout
        while time.time() < end:
            try:
                if predicate():
                    return
            except Exception:  # the tree changes under us while windows open
                pass
            time.sleep(0.2)
        self.shot("timeout")
        raise Failure(f"waited {timeout}s for {what}")

    # --- what the window shows

    def app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.name and "kvl-desk" in a.name:
                return a
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None:
                return a
        return None

    def walk(self, node=None, depth=0):
        node = node or self.app()
        if node is None or depth > 40:
            return
        yield node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                yield from self.walk(child, depth + 1)

    def find(self, role, name=None):
        for n in self.walk():
            if n.getRoleName() == role and (name is None or n.name == name):
                return n
        return None

    def text_of(self, name):
        node = self.find("text", name)
        if node is None:
            raise Failure(f"no text field named {name!r}")
        t = node.queryText()
        return t.getText(0, -1)

    def alert_text(self):
        for n in self.walk():
            if n.getRoleName() in ("alert", "dialog"):
                texts = [c.name for c in self.walk(n) if c.getRoleName() == "label" and c.name]
                if texts:
                    return " ".join(texts)
        return None

    def grid_rows(self, name="Descontos"):
        table = self.find("table", name)
        if table is None:
            return []
        t = table.queryTable()
        rows = []
        for r in range(t.nRows):
            cells = []
            for c in range(t.nColumns):
                cell = t.getAccessibleAt(r, c)
                cells.append(cell.name if cell is not None else "")
            rows.append(cells)
        return rows


def run(main, tls=False, wan=None):
    """Runs a test function main(desk) with the arguments CTest gives;
    tls: the desk and the server speak TLS with certificates made for the run;
    wan: (round trip ms, Mbit/s) of a delayed link between them (needs root and vde2)."""
    if pyatspi is None:
        print("python3-pyatspi is missing")
        sys.exit(1)
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        print("Xvfb or xdotool is missing")
        sys.exit(1)
    bindir, shots, engine = sys.argv[1], sys.argv[2], sys.argv[3]
    pg = os.environ.get("KVL_TEST_PG")
    if engine == "postgresql" and not pg:
        print("KVL_TEST_PG is not set: skipped")
        sys.exit(77)
    if engine == "firebird" and not firebird_server():
        print("KVL_TEST_FB is not set: no Firebird server, skipped")
        sys.exit(77)
    if wan and (os.geteuid() != 0 or shutil.which("wirefilter") is None):
        print("a delayed link needs root and vde2 (wirefilter): skipped")
        sys.exit(77)
    desk = Desk(bindir, shots, engine, pg, tls, wan)
    try:
        desk.start()
        main(desk)
        print("e2e path passed; screenshots in", shots)
    except Exception as e:
        desk.shot("failure")
        print("FAILED:", e)
        for log in ("desk.log", "appserver.log"):
            p = os.path.join(desk.work, log)
            if os.path.exists(p):
                print(f"--- {log}\n" + open(p).read()[-3000:])
        raise
    finally:
        desk.stop()


def _extents(node):
    comp = node.queryComponent()
    e = comp.getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def click_node(desk, node):
    x, y, w, h = _extents(node)
    desk.xdo("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
    desk.xdo("click", "1")
    desk.settle()


Desk.click_node = click_node


def click(desk, role, name):
    node = desk.find(role, name)
    if node is None:
        raise Failure(f"nothing to click: {role} {name!r}")
    desk.click_node(node)


Desk.click = click


def has_frame(desk, name):
    return desk.find("frame", name) is not None


Desk.has_frame = has_frame


def dismiss_alert(desk, expect=None, timeout=10, another_follows=False):
    """Waits for a message box, checks its text and presses Enter on it.
    another_follows: the answer brings the next box (a refusal after a
    confirmation), so wait for that text to go rather than for no box."""
    seen = {}

    def shown():
        seen["text"] = desk.alert_text()
        return seen["text"] is not None

    desk.wait(shown, timeout, f"a message box{' with ' + repr(expect) if expect else ''}")
    desk.shot("message")
    if expect is not None and expect not in seen["text"]:
        raise Failure(f"message box says {seen['text']!r}, expected {expect!r}")
    desk.key("Return")
    if another_follows:
        desk.wait(lambda: desk.alert_text() != seen["text"], timeout, "the message box to close")
    else:
        desk.wait(lambda: desk.alert_text() is None, timeout, "the message box to close")
    return seen["text"]


Desk.dismiss_alert = dismiss_alert
