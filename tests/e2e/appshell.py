"""The menu-bar programs on a private X display with a tray host, driven
through the real tray icon and menu (xdotool), with screenshots of what the
user sees. The display runs on the local socket only (-nolisten tcp); a
program under test reaches nothing but loopback and the namespaces the test
made."""

import os
import re
import shutil
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from harness import check, Failure, log, Process, require_tools, Started, terminate, wait_until
from xdisplay import Xvfb


class LocalHost:
    """Runs commands on this machine's own namespace, for parts of a test
    that need no network of their own (the X display and its tray)."""
    srv = None

    def popen(self, ns, argv, **kw):
        return Process(argv, **kw)


def screenshot_dir():
    """Screenshots are kept beside the test logs in the build folder."""
    d = os.path.join(os.getcwd(), "e2e-screenshots")
    os.makedirs(d, exist_ok=True)
    return d


class TrayDesktop:
    """Xvfb plus trayer (an XEmbed tray host)."""

    def __init__(self, wd, pair=None, size="1280x720x24", tray=True, panel=None):
        require_tools("Xvfb", "trayer", "xdotool", "xwininfo", "import")
        self.wd = wd
        self.tray = tray  # False: a desktop with no tray host at all
        self.panel = panel  # the panel's colour ("0x202020"); None: the tray host's own
        self.host = pair or LocalHost()
        self.xvfb = Xvfb(self.host, wd, size)
        self.trayer = None
        self.display = None

    def __enter__(self):
        self.display = self.xvfb.start()
        if not self.tray:
            log("desktop without a tray host on %s" % self.display)
            return self
        self._trayer_log = open(self.wd.file("trayer.log"), "ab")
        # trayer paints its tint only in its "transparent" mode; alpha 0
        # makes the tint opaque.
        colour = (["--transparent", "true", "--alpha", "0", "--tint", self.panel] if self.panel else
                  ["--transparent", "false", "--tint", "0xdddddd"])
        self.trayer = Process(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "24"] + colour,
            env=self.env(), stdout=self._trayer_log, stderr=subprocess.STDOUT)
        wait_until(lambda: self.windows("trayer", 1, 1), 10, 0.1, "the tray host's panel")
        log("tray host runs on %s" % self.display)
        return self

    def __exit__(self, *exc):
        if self.trayer is not None:
            terminate(self.trayer, "trayer")
            self._trayer_log.close()
        self.xvfb.stop()
        return False

    def env(self, extra=None):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QT_QPA_PLATFORM", None)
        if extra:
            env.update(extra)
        return env

    def xdotool(self, *args, check_rc=False):
        r = subprocess.run(["xdotool"] + list(args), env=self.env(), capture_output=True, text=True, timeout=10)
        if check_rc and r.returncode != 0:
            raise Failure("xdotool %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def geometry(self, wid):
        r = subprocess.run(["xwininfo", "-id", str(wid)], env=self.env(), capture_output=True, text=True,
                           timeout=10)
        g = {}
        for line in r.stdout.splitlines():
            line = line.strip()
            for key, name in (("Absolute upper-left X:", "x"), ("Absolute upper-left Y:", "y"),
                              ("Width:", "w"), ("Height:", "h")):
                if line.startswith(key):
                    g[name] = int(line.split(":")[1])
            if line.startswith("Map State:"):
                g["mapped"] = "IsViewable" in line
            if line.startswith("Override Redirect State:"):
                g["override"] = line.split(":")[1].strip() == "yes"
        return g

    def windows(self, wm_class, min_w=0, min_h=0, max_w=100000, max_h=100000, name=None):
        """Visible windows of a class (and name), with their geometry."""
        args = ["search", "--onlyvisible", "--class", wm_class]
        if name is not None:
            args = ["search", "--onlyvisible", "--name", name]
        out = []
        for wid in self.xdotool(*args).split():
            g = self.geometry(wid)
            if g.get("mapped") and min_w <= g.get("w", 0) <= max_w and min_h <= g.get("h", 0) <= max_h:
                g["id"] = wid
                out.append(g)
        return out

    def tray_icon(self, wm_class, timeout=10):
        """The program's icon embedded in the tray (a small window of its class
        inside the panel at the top)."""
        def find():
            icons = [w for w in self.windows(wm_class, 8, 8, 64, 64) if w["y"] < 30]
            return icons[0] if icons else None
        return wait_until(find, timeout, 0.1, "the %s tray icon" % wm_class)

    def menus(self, wm_class):
        """The program's pop-up menus on screen: override-redirect windows
        (no window manager places them) of menu size at the top, where the
        tray icon is."""
        return [w for w in self.windows(wm_class, 100, 100) if w.get("override") and w["y"] < 80]

    def open_menu(self, wm_class, timeout=5):
        """Clicks the tray icon and returns the menu once it is on screen.

        A menu closed just before (Escape, or an item chosen) stays on screen
        until the program has handled that, which can take a while on a busy
        machine; Qt shows the same window again for the next popup, so the
        click waits until the previous menu is gone: a click on a menu that
        is still open only closes it, and a menu that is open already cannot
        be told from the one the click was meant to open."""
        icon = self.tray_icon(wm_class)
        wait_until(lambda: not self.menus(wm_class), timeout, 0.05, "the previous %s menu to close" % wm_class)
        self.xdotool("mousemove", str(icon["x"] + icon["w"] // 2), str(icon["y"] + icon["h"] // 2),
                     "click", "1", check_rc=True)

        def menu():
            found = self.menus(wm_class)
            return found[0] if found else None
        return wait_until(menu, timeout, 0.1, "the %s menu to open" % wm_class)

    def focus(self, window):
        """Gives a window the keyboard (there is no window manager to do it)."""
        self.xdotool("windowfocus", "--sync", str(window["id"]), check_rc=True)

    def keys(self, *keys):
        for k in keys:
            self.xdotool("key", k, check_rc=True)
            time.sleep(0.15)

    def type(self, text):
        self.xdotool("type", "--delay", "20", text, check_rc=True)

    def screenshot(self, name, crop=None):
        """The whole screen, or the part `crop` = (x, y, w, h) of it."""
        path = os.path.join(screenshot_dir(), name)
        argv = ["import", "-window", "root"]
        if crop:
            argv += ["-crop", "%dx%d+%d+%d" % (crop[2], crop[3], crop[0], crop[1])]
        subprocess.run(argv + [path], env=self.env(), timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(os.path.exists(path) and os.path.getsize(path) > 0, "screenshot kept: %s" % path)
        return path


class ShellProgram(Started):
    """One of the two programs with a private home and settings, on the
    desktop's display."""

    def __init__(self, desktop, binary, edition, wd, settings=None, pair=None, extra_env=None):
        self.desktop = desktop
        self.binary = binary
        self.edition = edition  # "Ostrel" or "Vantrel"
        self.wd = wd
        self.pair = pair
        self.home = wd.file("home-" + edition.lower())
        os.makedirs(os.path.join(self.home, "config", edition), exist_ok=True)
        with open(os.path.join(self.home, "config", edition, edition + ".ini"), "w") as f:
            f.write("[General]\n")
            for k, v in (settings or {}).items():
                f.write("%s=%s\n" % (k, v))
        self.log_path = wd.file(edition.lower() + ".log")
        self.extra_env = extra_env or {}
        self.proc = None

    def start(self):
        self._log = open(self.log_path, "ab")
        argv = [self.binary]
        env = self.environment()
        if self.pair is not None:
            self.proc = self.pair.popen(self.pair.srv, argv, env=env, stdout=self._log, stderr=subprocess.STDOUT)
        else:
            self.proc = Process(argv, env=env, stdout=self._log, stderr=subprocess.STDOUT)
        wait_until(lambda: self._started(), 15, 0.1, "%s to start" % self.edition)
        log("%s started (pid %d)" % (self.edition, self.proc.pid))
        return self

    def environment(self):
        """The program's environment: its private home, settings and runtime
        folder on the desktop's display."""
        env = self.desktop.env({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            # A private runtime folder: the one-copy lock lives there, so
            # tests running side by side do not see each other's programs.
            "XDG_RUNTIME_DIR": self.runtime_dir(),
        })
        env.update(self.extra_env)
        return env

    def runtime_dir(self):
        d = os.path.join(self.home, "runtime")
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o700)
        return d

    def _started(self):
        if self.proc.poll() is not None:
            raise Failure("%s exited with %s at start" % (self.edition, self.proc.returncode))
        return ("%s started" % self.edition) in self.output()

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def trace(self, prefix):
        """The texts of the program's trace lines with this prefix
        (SKYVANE_TRACE_MENU: "devices", "status"), in order."""
        out = []
        for line in self.output().splitlines():
            m = re.search(r"(?:^|\] |info: )%s: (.*)$" % re.escape(prefix), line)
            if m:
                out.append(m.group(1))
        return out

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end within %.1fs" % (self.edition, timeout))

    def stop(self):
        terminate(self.proc, self.edition)
        if self.proc is not None:
            self._log.close()



class LogServer:
    """A log collection endpoint on loopback: records every upload and
    answers with the status set in `status`."""

    def __init__(self):
        self.uploads = []
        self.status = 200
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                outer.uploads.append({"path": parts.path, "query": parse_qs(parts.query), "body": body})
                self.send_response(outer.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


def require_display_tools():
    require_tools("Xvfb", "trayer", "xdotool", "xwininfo", "import")
    if shutil.which("trayer") is None:
        raise Failure("trayer missing")


class PulseServer:
    """A private PulseAudio daemon with one ordinary output ("Speakers"),
    reached through its own runtime folder; `name` tells two of them in one
    test apart."""

    def __init__(self, wd, name=None):
        require_tools("pulseaudio", "pactl")
        self.wd = wd
        self.suffix = suffix = "-" + name if name else ""
        self.runtime = wd.file("pulse-runtime" + suffix)
        self.home = wd.file("pulse-home" + suffix)
        self.proc = None
        os.makedirs(self.runtime, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        os.makedirs(self.home, exist_ok=True)

    def env(self, base=None):
        env = dict(base or os.environ)
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["PULSE_RUNTIME_PATH"] = os.path.join(self.runtime, "pulse")
        env.pop("PULSE_SERVER", None)
        return env

    def __enter__(self):
        env = self.env()
        env["HOME"] = self.home
        # In the foreground, a child of the test: it ends with the test
        # however the test ends (a daemon would outlive a killed test).
        self._log = open(self.wd.file("pulseaudio%s.log" % self.suffix), "ab")
        self.proc = Process(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                             "--load=module-native-protocol-unix",
                             "--load=module-null-sink sink_name=Speakers sink_properties=device.description=Speakers"],
                            env=env, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)

        def answers():
            if self.proc.poll() is not None:
                raise Failure("pulseaudio did not start (exit %s)" % self.proc.returncode)
            return self.default_sink() == "Speakers"
        try:
            wait_until(answers, 10, 0.1, "pulseaudio to answer")
        except BaseException:
            self.__exit__()
            raise
        log("private PulseAudio runs in %s" % self.runtime)
        return self

    def pactl(self, *args):
        r = subprocess.run(["pactl"] + list(args), env=self.env(), capture_output=True, text=True, timeout=10)
        return r.stdout.strip() if r.returncode == 0 else None

    def default_sink(self):
        return self.pactl("get-default-sink")

    def sinks(self):
        out = self.pactl("list", "short", "sinks") or ""
        return [line.split("\t")[1] for line in out.splitlines() if "\t" in line]

    def __exit__(self, *exc):
        if self.proc is not None:
            terminate(self.proc, "pulseaudio")
            self.proc = None
            self._log.close()
        return False
