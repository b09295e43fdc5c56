#!/usr/bin/python3
"""kvl-desk in a real X window, read back through the accessibility bus.

Starts a display of its own, opens the desk on a folder holding a screen
module that fails and one that works, with --open on the failing one, then:
the error box names the screen and its failure; after OK the desk is still
there with its title and menus; the working screen opens from the Telas menu.
Screenshots go to the folder given. Exits 77 (skipped) when Xvfb, xdotool,
the accessibility bus or pyatspi are missing.

Usage: desk_xvfb.py KVL_DESK MODULES_DIR SCREENSHOT_DIR
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
ATSPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def wait_for(what, probe, timeout=30.0, step=0.25):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = probe()
        if found:
            return found
        time.sleep(step)
    fail("timed out waiting for " + what)


def free_display():
    for n in range(77, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    return None


class Processes:
    """What this run started, each ended by its own process id."""

    def __init__(self):
        self.pids = []

    def add(self, pid):
        self.pids.append(pid)

    def stop(self):
        for pid in reversed(self.pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        for pid in reversed(self.pids):
            while time.monotonic() < deadline:
                try:
                    if os.waitpid(pid, os.WNOHANG)[0]:
                        break
                except ChildProcessError:
                    break  # not our child (the bus daemon): gone or reaped elsewhere
                time.sleep(0.05)
            else:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def walk(node, depth=0, limit=12):
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def desk_application(pyatspi):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "kvl-desk":
            return app
    return None


def find(pyatspi, role, predicate):
    app = desk_application(pyatspi)
    for node in walk(app):
        try:
            if node.getRole() == role and predicate(node):
                return node
        except Exception:
            continue
    return None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("press", "click", "Press", "SetFocus", "toggle"):
            action.doAction(i)
            return
    action.doAction(0)


def shot(folder, name):
    subprocess.run(["import", "-window", "root", os.path.join(folder, name)], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    desk, modules_dir, shots = sys.argv[1:4]
    for tool in ("Xvfb", "xdotool", "dbus-launch", "import"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return SKIP
    if not os.access(ATSPI_LAUNCHER, os.X_OK):
        print("SKIP: the accessibility bus is not installed")
        return SKIP
    display = free_display()
    if display is None:
        print("SKIP: no free display number")
        return SKIP
    os.makedirs(shots, exist_ok=True)

    started = Processes()
    work = tempfile.mkdtemp(prefix="kvl-desk-xvfb-")
    try:
        xvfb = subprocess.Popen(["Xvfb", ":%d" % display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.add(xvfb.pid)
        wait_for("the display", lambda: os.path.exists("/tmp/.X11-unix/X%d" % display), 15)
        os.environ["DISPLAY"] = ":%d" % display
        bus = subprocess.run(["dbus-launch", "--sh-syntax"], capture_output=True, text=True, check=True).stdout
        for line in bus.splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                value = value.rstrip(";").strip("'")
                if key == "DBUS_SESSION_BUS_ADDRESS":
                    os.environ[key] = value
                elif key == "DBUS_SESSION_BUS_PID":
                    started.add(int(value))
        launcher = subprocess.Popen([ATSPI_LAUNCHER, "--launch-immediately"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.add(launcher.pid)
        time.sleep(1.0)
        try:
            import pyatspi  # after the session bus is known
        except ImportError:
            print("SKIP: pyatspi is not installed")
            return SKIP

        database = os.path.join(work, "empresa.db")
        open(database, "wb").close()  # an empty file is an empty SQLite database
        folder = os.path.join(work, "modulos")
        os.makedirs(folder)
        for code in ("99900", "99901"):
            shutil.copy(os.path.join(modules_dir, "libPkg_kvl%s.so" % code), folder)
        config = os.path.join(work, "kvl.ini")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[database]\ndriver = sqlite3\nname = %s\n[appserver]\nhost = 127.0.0.1\nport = 7398\n"
                    "[desk]\nmodules = %s\n" % (database, folder))

        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.pop("KVL_TEST_MARKER", None)
        app = subprocess.Popen([desk, "--config", config, "--open", "KVL99901"], env=env)
        started.add(app.pid)

        # 1. The failing screen: one clear box.
        alert = wait_for("the error box", lambda: find(pyatspi, pyatspi.ROLE_ALERT, lambda n: True), 40)
        texts = [n.name for n in walk(alert) if n.getRole() == pyatspi.ROLE_LABEL]
        message = " ".join(texts)
        print("error box:", message, flush=True)
        if "KVL99901" not in message or "Falha ao preparar a tela de teste." not in message:
            fail("the error box does not say which screen failed and why: %r" % message)
        shot(shots, "desk_modulo_com_falha.png")
        ok = [n for n in walk(alert) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
        if not ok:
            fail("the error box has no button")
        press(ok[0])
        wait_for("the error box to close", lambda: find(pyatspi, pyatspi.ROLE_ALERT, lambda n: True) is None, 15)

        # 2. The desk goes on: its frame, title and menus.
        if app.poll() is not None:
            fail("the desk ended after the failing screen (code %s)" % app.returncode)
        frame = wait_for("the desk's frame", lambda: find(
            pyatspi, pyatspi.ROLE_FRAME, lambda n: n.name.startswith("KVL — SQLite ")), 15)
        if "servidor 127.0.0.1:7398" not in frame.name:
            fail("the title does not name the server: %r" % frame.name)
        menus = [n.name for n in walk(frame) if n.getRole() in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_MENU)]
        for wanted in ("Telas", "Janela", "Sair"):
            if wanted not in menus:
                fail("menu %s is missing: %r" % (wanted, menus))

        # 3. The working screen, from the Telas menu, as a user opens it.
        windows = subprocess.run(["xdotool", "search", "--name", "^KVL — "], capture_output=True, text=True).stdout
        if not windows.split():
            fail("xdotool does not find the desk's window")
        # No window manager: give the window the keyboard focus directly.
        subprocess.run(["xdotool", "windowfocus", "--sync", windows.split()[0]], check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+t"], check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        wait_for("the screen opened from the menu", lambda: find(
            pyatspi, pyatspi.ROLE_INTERNAL_FRAME, lambda n: "Tela de teste" in n.name) or find(
            pyatspi, pyatspi.ROLE_FRAME, lambda n: n.name == "Tela de teste"), 20)
        shot(shots, "desk_tela_aberta.png")
        if app.poll() is not None:
            fail("the desk ended while opening a screen")
        print("PASS: error box, desk goes on, screen opens from the menu", flush=True)
        return 0
    finally:
        started.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
