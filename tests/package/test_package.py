#!/usr/bin/python3
"""The Debian packages, built, read back and run from an unpacked root.

Builds the packages with CPack into a temporary folder, checks their control
data and contents with dpkg-deb, unpacks them with dpkg-deb -x (nothing is
installed on the machine) and from that root: every program's --help, a
database made by kvl-db, kvl-appserver on a free loopback port answering
/health and GetParamDesc and telling systemd it is ready, the desk opening the
discount screen under Xvfb. Then systemd-analyze verify, desktop-file-validate
and lintian.

Usage: test_package.py BUILD_DIR SOURCE_DIR
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BUILD, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

# Lintian tags left as they are, each justified in docs/operations.md.
LINTIAN_ACCEPTED = [
    "initial-upload-closes-no-bugs",  # packages of the office, never uploaded to Debian
]

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


work = tempfile.mkdtemp(prefix="kvl-package-")
root = os.path.join(work, "root")
out = os.path.join(work, "packages")
os.makedirs(root)


def build_packages():
    started = time.monotonic()
    r = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out])
    if r.returncode != 0:
        print(r.stdout[-4000:], r.stderr[-4000:])
        sys.exit("cpack failed")
    debs = {}
    for name in os.listdir(out):
        if name.endswith(".deb"):
            debs[name.split("_")[0]] = os.path.join(out, name)
    print(f"cpack: {sorted(debs)} in {time.monotonic() - started:.1f} s", flush=True)
    return debs


def field(deb, name):
    return run(["dpkg-deb", "--field", deb, name]).stdout.strip()


def contents(deb):
    lines = run(["dpkg-deb", "--contents", deb], check=True).stdout.splitlines()
    return [line.split()[5].removeprefix(".") for line in lines if not line.startswith("d")]


def check_metadata(debs):
    version = None
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        version = re.search(r"project\(kvl VERSION ([0-9.]+)", f.read()).group(1)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(sorted(debs) == ["kvl-appserver", "kvl-common", "kvl-ctl", "kvl-db", "kvl-desk"],
          f"five packages: {sorted(debs)}")
    # Each description as cmake/Install.cmake writes it: the synopsis, then
    # the long text's lines, each with the one leading space of the format.
    for name, synopsis, phrase in [
            ("kvl-common", "shared libraries of the KVL office system", "kvl-ctl share."),
            ("kvl-appserver", "application server of the KVL office screens", "kvl-appserver under a system user"),
            ("kvl-db", "database tool of the KVL office system", "database, on SQLite or PostgreSQL."),
            ("kvl-desk", "desk of the KVL office system, with its screens",
             'KVL07310 "Desconto por Cliente": the discount each client gets on a'),
            ("kvl-ctl", "bulk work on the KVL discount rows", "a command-line tool without a display")]:
        lines = field(debs[name], "Description").splitlines() if name in debs else [""]
        body = [line.strip() for line in lines[1:]]
        check(lines[0] == synopsis and any(phrase in line for line in body) and not any(re.search(r";\S", line) for line in lines),
              f"{name}: description as written ({lines})")
    for name, deb in debs.items():
        check(field(deb, "Package") == name, f"{name}: Package")
        check(field(deb, "Version").startswith(version), f"{name}: Version {field(deb, 'Version')}")
        check(field(deb, "Architecture") == arch, f"{name}: Architecture {arch}")
        check(len(field(deb, "Description").splitlines()) > 1, f"{name}: a long description")
        if name != "kvl-common":
            depends = field(deb, "Depends")
            check(re.search(r"kvl-common \(= " + re.escape(version), depends) is not None,
                  f"{name}: depends on kvl-common of its own version ({depends})")
    # Runtime dependencies found by dpkg-shlibdeps in the libraries the programs use.
    for name, lib in [("kvl-common", "libqt6core6"), ("kvl-common", "libsoci-core"),
                      ("kvl-appserver", "libsystemd0"), ("kvl-desk", "libqt6widgets6"),
                      ("kvl-desk", "libqt6svg6"), ("kvl-desk", "fonts-liberation2")]:
        check(lib in field(debs[name], "Depends"), f"{name}: depends on {lib}")
    # A server-only machine installs kvl-ctl without the widgets.
    check("libqt6widgets6" not in field(debs["kvl-ctl"], "Depends") and "libqt6gui6" not in field(debs["kvl-ctl"], "Depends"),
          f"kvl-ctl: no Qt Widgets or Gui ({field(debs['kvl-ctl'], 'Depends')})")
    info = run(["dpkg-deb", "--info", debs["kvl-appserver"]]).stdout
    for script in ("postinst", "prerm", "postrm", "conffiles"):
        check(re.search(rf"\b{script}\b", info) is not None, f"kvl-appserver: control holds {script}")
    ctl = os.path.join(work, "control-appserver")
    run(["dpkg-deb", "--control", debs["kvl-appserver"], ctl], check=True)
    conffiles = []
    if os.path.exists(os.path.join(ctl, "conffiles")):
        with open(os.path.join(ctl, "conffiles")) as f:
            conffiles = f.read().split()
    check(conffiles == ["/etc/kvl/kvl.ini"], f"kvl-appserver: conffiles {conffiles}")


def check_contents(debs):
    files = {name: contents(deb) for name, deb in debs.items()}
    for name, listing in files.items():
        print(f"--- {name}\n  " + "\n  ".join(listing), flush=True)
    pkglib = next((os.path.dirname(p) for p in files["kvl-common"] if p.endswith("/libplatform_data.so")), None)
    if not check(pkglib is not None and re.fullmatch(r"/usr/lib(/[^/]+)?/kvl", pkglib) is not None,
                 f"private library folder {pkglib}"):
        return None
    expected = {
        "kvl-common": [f"{pkglib}/libplatform_data.so", f"{pkglib}/libplatform_db.so", f"{pkglib}/libplatform_net.so"],
        "kvl-ctl": ["/usr/bin/kvl-ctl", "/usr/share/man/man1/kvl-ctl.1.gz"],
        "kvl-appserver": ["/usr/bin/kvl-appserver", "/usr/share/man/man1/kvl-appserver.1.gz",
                          "/lib/systemd/system/kvl-appserver.service", "/lib/systemd/system/kvl-appserver@.service",
                          "/usr/lib/sysusers.d/kvl-appserver.conf", "/usr/lib/tmpfiles.d/kvl-appserver.conf",
                          "/etc/kvl/kvl.ini", "/usr/bin/kvl-users", "/usr/share/man/man1/kvl-users.1.gz"],
        "kvl-db": ["/usr/bin/kvl-db", "/usr/share/man/man1/kvl-db.1.gz"],
        "kvl-desk": ["/usr/bin/kvl-desk", "/usr/share/man/man1/kvl-desk.1.gz", f"{pkglib}/lib_crv.so",
                     f"{pkglib}/lib_frm.so", f"{pkglib}/libplatform_ui.so",
                     f"{pkglib}/modules/libPkg_kvl07310.so", f"{pkglib}/modules/libPkg_kvl07311.so", f"{pkglib}/modules/libPkg_kvl07312.so",
                     "/usr/share/applications/kvl-desk.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/kvl-desk.svg"],
    }
    for name, paths in expected.items():
        missing = [p for p in paths if p not in files[name]]
        check(not missing, f"{name}: holds {len(paths)} expected files (missing: {missing})")
        check(f"/usr/share/doc/{name}/copyright" in files[name], f"{name}: copyright file")
    # Nothing of the build, the tests or the benchmarks slips in; no file is in two packages.
    every = [p for listing in files.values() for p in listing]
    strays = [p for p in every if re.search(r"tst_|bench_|fuzz_|kvl-soak|/include/|\.a$", p)]
    check(not strays, f"no test, benchmark or static file ({strays})")
    check(len(every) == len(set(every)), "no file in two packages")
    return pkglib


def unpack(debs):
    for deb in debs.values():
        run(["dpkg-deb", "-x", deb, root], check=True)


def check_relocatable(pkglib):
    """Run paths are relative, and every library resolves inside the root."""
    binaries = ["/usr/bin/kvl-appserver", "/usr/bin/kvl-db", "/usr/bin/kvl-desk",
                f"{pkglib}/modules/libPkg_kvl07310.so", f"{pkglib}/lib_crv.so"]
    for b in binaries:
        dyn = run(["readelf", "-d", root + b]).stdout
        paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dyn)
        check(len(paths) == 1 and all(p.startswith("$ORIGIN") for p in paths[0].split(":")),
              f"{b}: run path {paths}")
        ldd = run(["ldd", root + b]).stdout
        ours = re.findall(r"(lib(?:platform_\w+|_crv|_frm)\.so) => (\S+)", ldd)
        check(bool(ours) and all(path.startswith(root) for _, path in ours) and "not found" not in ldd,
              f"{b}: the project's libraries from the unpacked root ({len(ours)})")


def check_help():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for program in ("kvl-appserver", "kvl-db", "kvl-desk", "kvl-users", "kvl-ctl"):
        r = run([f"{root}/usr/bin/{program}", "--help"], env=env, timeout=20)
        check(r.returncode == 0 and program in r.stdout and "--config" in r.stdout,
              f"{program} --help (exit {r.returncode}, {len(r.stdout)} characters)")


def check_server():
    bindir = f"{root}/usr/bin"
    db = os.path.join(work, "company.db")
    r = run([f"{bindir}/kvl-db", "--database", db, "fixture"], timeout=60)
    check(r.returncode == 0, f"kvl-db fixture: exit {r.returncode} {r.stderr[-300:]}")
    r = run([f"{bindir}/kvl-db", "--database", db, "check"], timeout=60)
    check(r.returncode == 0, f"kvl-db check: exit {r.returncode} {r.stderr[-300:]}")

    config = os.path.join(work, "server.ini")
    port = free_port()
    with open(config, "w") as f:
        f.write(f"[database]\ndriver = sqlite3\nname = {db}\n[appserver]\nlisten = 127.0.0.1\nport = {port}\n"
                "threads = 2\n")
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(10)
    log = open(os.path.join(work, "appserver.log"), "w")
    server = subprocess.Popen([f"{bindir}/kvl-appserver", "--config", config], stdout=log, stderr=subprocess.STDOUT,
                              env=dict(os.environ, NOTIFY_SOCKET=notify_path))
    try:
        try:
            message = notify.recv(4096).decode()
        except socket.timeout:
            message = ""
        check("READY=1" in message.split("\n"), f"kvl-appserver tells systemd it is ready ({message!r})")
        with open(log.name) as f:
            check(f"listening on 127.0.0.1:{port}" in f.read(), "kvl-appserver listens on the configured port")
        base = f"http://127.0.0.1:{port}"
        with urllib.request.urlopen(base + "/health", timeout=10) as answer:
            health = json.loads(answer.read())
            check(answer.status == 200 and health.get("status") == "ok", f"/health: {answer.status} {health}")
        request = urllib.request.Request(
            base + "/rpc/KVL07310.rdmParamDesc",
            data=json.dumps({"jsonrpc": "2.0", "id": 1, "method": "GetParamDesc", "params": []}).encode(),
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            result = json.loads(answer.read()).get("result", {})
        fields = [f["name"] for f in result.get("data", {}).get("fields", [])]
        check(result.get("ok") is True and "CDGRPRODRELORCA" in fields and result["data"]["rows"],
              f"GetParamDesc answered with the parameters ({fields})")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            code = server.wait(15)
        except subprocess.TimeoutExpired:
            server.kill()
            code = server.wait()
        notify.close()
        log.close()
    check(code == 0, f"kvl-appserver stops on SIGTERM with status 0 (got {code})")


def ensure_user(name):
    """The server's system user, as the package's sysusers file makes it."""
    import pwd
    try:
        return pwd.getpwnam(name)
    except KeyError:
        run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
             "/usr/sbin/nologin", "--user-group", name], check=True)
        return pwd.getpwnam(name)


def check_rotation():
    """docs/operations.md's token rotation, as root, while the unpacked server runs as kvl."""
    if os.geteuid() != 0:
        print("skip  the token rotation runs as root (CI does)")
        return
    import grp
    kvl = ensure_user("kvl")
    bindir = f"{root}/usr/bin"
    os.chmod(work, 0o755)
    # /etc/kvl and /var/lib/kvl as the package's tmpfiles make them.
    etc = os.path.join(work, "etc-kvl")
    var = os.path.join(work, "var-lib-kvl")
    os.makedirs(etc)
    os.makedirs(var)
    os.chown(etc, 0, kvl.pw_gid)
    os.chmod(etc, 0o750)
    db = os.path.join(var, "company.db")
    r = run([f"{bindir}/kvl-db", "--database", db, "fixture"], timeout=60)
    check(r.returncode == 0, f"rotation: kvl-db fixture {r.stderr[-300:]}")
    for path in (var, db):
        os.chown(path, kvl.pw_uid, kvl.pw_gid)
    os.chmod(var, 0o750)
    users = os.path.join(etc, "users")

    def kvl_users(*args, user=None):
        extra = {"user": user, "group": user, "extra_groups": []} if user else {}
        return run([f"{bindir}/kvl-users", "--arquivo", users, *args], timeout=20, **extra)

    r = kvl_users("adicionar", "ana", "--direito", "edicao")
    ana = r.stdout.strip()
    check(r.returncode == 0 and len(ana) == 43, f"rotation: root adds ana (exit {r.returncode}) {r.stderr.strip()}")
    config = os.path.join(etc, "kvl.ini")
    port = free_port()
    with open(config, "w") as f:
        f.write(f"[database]\ndriver = sqlite3\nname = {db}\n[appserver]\nlisten = 127.0.0.1\nport = {port}\n"
                f"threads = 2\nusers_file = {users}\n")
    os.chown(config, 0, kvl.pw_gid)
    os.chmod(config, 0o640)
    log = open(os.path.join(work, "rotation.log"), "w")
    server = subprocess.Popen([f"{bindir}/kvl-appserver", "--config", config], stdout=log, stderr=subprocess.STDOUT,
                              user="kvl", group="kvl", extra_groups=[])
    base = f"http://127.0.0.1:{port}"

    def call(token):
        request = urllib.request.Request(
            base + "/rpc/KVL07310.rdmParamDesc",
            data=json.dumps({"jsonrpc": "2.0", "id": 1, "method": "GetParamDesc", "params": []}).encode(),
            headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, json.loads(answer.read()).get("result", {}).get("ok")
        except urllib.error.HTTPError as e:
            return e.code, None
        except (urllib.error.URLError, ConnectionError):
            return None, None

    def within(token, answer, seconds=5):
        """The token's answer once it is `answer`: the server looks at the file once a second."""
        deadline = time.monotonic() + seconds
        got = call(token)
        while got != answer and time.monotonic() < deadline:
            time.sleep(0.1)
            got = call(token)
        return got

    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "listening" not in open(log.name).read() and server.poll() is None:
            time.sleep(0.1)
        check(call(ana) == (200, True), "rotation: the server, running as kvl, serves ana")
        r = kvl_users("renovar", "ana")
        new = r.stdout.strip()
        check(r.returncode == 0 and len(new) == 43 and new != ana,
              f"rotation: root renews ana's token (exit {r.returncode}) {r.stderr.strip()}")
        r = kvl_users("adicionar", "leo")
        leo = r.stdout.strip()
        check(r.returncode == 0, f"rotation: root adds leo {r.stderr.strip()}")
        state = os.stat(users)
        check(state.st_uid == 0 and state.st_gid == kvl.pw_gid and oct(state.st_mode & 0o777) == "0o640",
              f"rotation: the users file stays root:kvl 0640 ({state.st_uid}:{state.st_gid} "
              f"{oct(state.st_mode & 0o777)})")
        check(within(new, (200, True)) == (200, True), "rotation: the new token is served within seconds")
        check(call(new) == (200, True), "rotation: the next request with the new token is served")
        check(call(ana)[0] == 401, "rotation: the old token is refused")
        check(within(leo, (200, True)) == (200, True), "rotation: the user added meanwhile is served")
        r = kvl_users("renovar", "ana", user="kvl")
        check(r.returncode == 1 and "rode como root" in r.stderr,
              f"rotation: as kvl, kvl-users refuses and says how (exit {r.returncode}) {r.stderr.strip()}")
        check(call(new) == (200, True), "rotation: the refused run changed nothing")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()
    if failures:
        print(open(log.name).read()[-2000:])


def check_desk():
    import deskdriver

    if deskdriver.pyatspi is None or shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        check(False, "the desk step needs Xvfb, xdotool and python3-pyatspi")
        return
    # No [desk] modules in its settings: the unpacked desk must find the
    # installed modules folder by itself.
    desk = deskdriver.Desk(f"{root}/usr/bin", os.path.join(BUILD, "package-screenshots"))
    try:
        desk.start()
        desk.open_desk("--open", "KVL07310")
        desk.wait(lambda: desk.has_frame("Desconto por Cliente"), 30, "the discount screen")
        desk.shot("screen")
        check(True, "the unpacked desk shows Desconto por Cliente")
    except Exception as e:  # noqa: BLE001 - reported as the step's failure
        desk.shot("failure")
        logfile = os.path.join(desk.work, "desk.log")
        check(False, f"the unpacked desk shows the screen: {e}; "
              + (open(logfile).read()[-2000:] if os.path.exists(logfile) else ""))
    finally:
        desk.stop()


def check_system_files():
    unit = f"{root}/lib/systemd/system/kvl-appserver.service"
    if shutil.which("systemd-analyze"):
        for u in (unit, f"{root}/lib/systemd/system/kvl-appserver@.service"):
            # The machine's own units with this one, its program taken from the root.
            copy = os.path.join(work, os.path.basename(u))
            with open(u) as f, open(copy, "w") as c:
                c.write(f.read().replace("ExecStart=/usr/bin/", f"ExecStart={root}/usr/bin/"))
            r = run(["systemd-analyze", "verify", "--man=no", copy], timeout=60)
            problems = [line for line in (r.stdout + r.stderr).splitlines() if line.strip()]
            check(r.returncode == 0 and not problems, f"systemd-analyze verify {os.path.basename(u)} {problems}")
    else:
        print("skip  systemd-analyze is not installed")
    with open(unit) as f:
        text = f.read()
    for line in ("Type=notify", "User=kvl", "ProtectSystem=strict", "NoNewPrivileges=yes", "PrivateTmp=yes",
                 "ReadWritePaths=/var/lib/kvl", "Restart=on-failure", "RestartPreventExitStatus=2",
                 "ExecStart=/usr/bin/kvl-appserver --config "
                 "/etc/kvl/kvl.ini"):
        check(line in text.splitlines(), f"unit: {line}")
    # What the postinst does, done in the unpacked root instead of the machine.
    if shutil.which("systemd-sysusers") and shutil.which("systemd-tmpfiles"):
        r = run(["systemd-sysusers", f"--root={root}", f"{root}/usr/lib/sysusers.d/kvl-appserver.conf"])
        passwd = open(f"{root}/etc/passwd").read() if os.path.exists(f"{root}/etc/passwd") else ""
        user = next((line.split(":") for line in passwd.splitlines() if line.startswith("kvl:")), None)
        check(r.returncode == 0 and user is not None and user[5] == "/var/lib/kvl" and int(user[2]) < 1000,
              f"sysusers: the system user kvl ({user}) {r.stderr.strip()}")
        r = run(["systemd-tmpfiles", f"--root={root}", "--create", f"{root}/usr/lib/tmpfiles.d/kvl-appserver.conf"])
        state = os.stat(f"{root}/var/lib/kvl") if os.path.isdir(f"{root}/var/lib/kvl") else None
        check(r.returncode == 0 and state is not None and oct(state.st_mode & 0o777) == "0o750"
              and user is not None and state.st_uid == int(user[2]),
              f"tmpfiles: /var/lib/kvl 0750 owned by kvl {r.stderr.strip()}")
        conf = os.stat(f"{root}/etc/kvl")
        check(oct(conf.st_mode & 0o777) == "0o750" and user is not None and conf.st_gid == int(user[3]),
              "tmpfiles: /etc/kvl 0750 with group kvl")
    r = run(["desktop-file-validate", f"{root}/usr/share/applications/kvl-desk.desktop"])
    check(r.returncode == 0 and not r.stdout.strip(), f"desktop-file-validate {r.stdout.strip()}")


def check_lintian(debs):
    if not shutil.which("lintian"):
        check(False, "lintian is not installed")
        return
    r = run(["lintian", "--no-tag-display-limit", "--fail-on", "error,warning", "--suppress-tags",
             ",".join(LINTIAN_ACCEPTED), *sorted(debs.values())], timeout=180)
    print("lintian:\n" + (r.stdout.strip() or "(no tags)"), flush=True)
    check(r.returncode == 0, f"lintian: no error or warning beyond the accepted tags (exit {r.returncode})")


try:
    debs = build_packages()
    check_metadata(debs)
    pkglib = check_contents(debs)
    unpack(debs)
    if pkglib:
        check_relocatable(pkglib)
    check_help()
    check_server()
    check_rotation()
    check_system_files()
    check_desk()
    check_lintian(debs)
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} check(s) failed:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("package: every check passed")
