"""The server under test, started in the server namespace.

A server is any program that prints its full "/mirror/<id>" URL on the first
line of its standard output and serves until SIGTERM. `StandInServer` is the
harness's own (standin_server.py with a transport stream made by ffmpeg);
`MirrorServe` is the program's developer tool build/bin/mirrorserve. Pick one
with `make_server()` (SKYVANE_E2E_SERVER=standin|mirrorserve).
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time

from harness import terminate, Failure, Skip, log, read_json_lines, require_tools
from xdisplay import Xvfb

HERE = os.path.dirname(os.path.abspath(__file__))
URL_RE = re.compile(r"^http://(\d+\.\d+\.\d+\.\d+):(\d+)(/mirror/[0-9a-f]{40})$")
# mirrorserve's log: a stamped line ("2026-01-31 12:00:00.123 mirrorserve[...] ...
# : request") followed by the request line itself.
LOG_STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) ")


class ServerUnderTest:
    """Base: subclasses give `name` and `command()`; start() returns the URL."""

    name = "server"
    first_line_timeout = 15.0
    url_re = URL_RE  # what the first output line must be

    def __init__(self, pair, workdir, expect=()):
        self.pair = pair
        self.wd = workdir
        self.expect = tuple(expect)  # exit codes the test expects besides 0
        self.proc = None
        self.url = None
        self.lines = []  # its standard output after the URL line
        self._reader = None

    def command(self):
        raise NotImplementedError

    def prepare(self):
        """Work done before start (outside the timing of the scenario)."""

    def start(self):
        try:
            return self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        self.prepare()
        argv = self.command()
        log("starting %s in %s: %s" % (self.name, self.pair.srv, " ".join(argv)))
        self._err = open(self.wd.file(self.name + ".log"), "ab")
        self.proc = self.pair.popen(self.pair.srv, argv, stdout=subprocess.PIPE, stderr=self._err,
                                    expect=self.expect)
        first = self._first_line()
        m = self.url_re.match(first)
        if not m:
            raise Failure("%s's first output line is not a %s URL: %r" % (self.name, self.url_re.pattern, first))
        if m.group(1) != self.pair.srv_addr:
            raise Failure("%s serves on %s, not on the server namespace's address %s"
                          % (self.name, m.group(1), self.pair.srv_addr))
        self.url = first
        self.port = int(m.group(2))
        self.path = m.group(3)
        self._reader = threading.Thread(target=self._read_rest, daemon=True)
        self._reader.start()
        log("%s serves %s" % (self.name, self.url))
        return self.url

    def _first_line(self):
        box = []
        t = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(self.first_line_timeout)
        if not box:
            raise Failure("%s printed nothing within %.0fs" % (self.name, self.first_line_timeout))
        line = box[0].decode("utf-8", "replace").strip()
        if not line and self.proc.poll() is not None:
            raise Failure("%s exited with %s before printing its URL" % (self.name, self.proc.returncode))
        return line

    def _read_rest(self):
        with open(self.wd.file(self.name + ".out.log"), "ab") as out:
            for raw in self.proc.stdout:
                out.write(raw)
                out.flush()
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def stop(self, timeout=10.0):
        """SIGTERM, then SIGKILL after `timeout`; returns the exit code."""
        if self.proc is None:
            return None
        terminate(self.proc, self.name, timeout)
        if self._reader:
            self._reader.join(2)
        self._err.close()
        return self.proc.returncode

    def requests(self):
        """The requests the server saw, as dicts (client, method, path, ...),
        or None when this server keeps no such record."""
        return None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class StandInServer(ServerUnderTest):
    name = "standin"
    DURATION = 30

    def __init__(self, pair, workdir, stall_after=None):
        super().__init__(pair, workdir)
        self.stall_after = stall_after

    def prepare(self):
        require_tools("ffmpeg")
        self.ts = self.wd.file("standin.ts")
        if not os.path.exists(self.ts):
            make_test_stream(self.ts, self.DURATION)
        self.request_log = self.wd.file("standin-requests.jsonl")

    def command(self):
        return [sys.executable, os.path.join(HERE, "standin_server.py"),
                "--bind", self.pair.srv_addr, "--port", "8080",
                "--ts", self.ts, "--duration", str(self.DURATION),
                "--request-log", self.request_log] + (
                    ["--stall-after", str(self.stall_after)] if self.stall_after is not None else [])

    def requests(self):
        return read_json_lines(self.request_log)


class MirrorServe(ServerUnderTest):
    """build/bin/mirrorserve, launched in the server namespace and bound to
    its veth end. It captures `display` (":N"); without one it gets its own
    Xvfb, started in the server namespace too."""

    name = "mirrorserve"
    first_line_timeout = 30.0

    def __init__(self, pair, workdir, binary, display=None, preset=0, edition="ostrel",
                 audio="silence"):
        super().__init__(pair, workdir)
        self.binary = binary
        self.display = display
        self.preset = preset
        self.edition = edition
        self.audio = audio
        self.xvfb = None

    def prepare(self):
        if not os.access(self.binary, os.X_OK):
            raise Skip("%s is not built" % self.binary)
        if not self.display:
            self.xvfb = Xvfb(self.pair, self.wd)
            self.display = self.xvfb.start()

    def command(self):
        return [self.binary, "--display", self.display, "--preset", str(self.preset),
                "--edition", self.edition, "--interface", self.pair.SRV_IF,
                "--audio", self.audio]

    def stop(self, timeout=10.0):
        try:
            return super().stop(timeout)
        finally:
            if self.xvfb:
                self.xvfb.stop()

    def get_times(self, prefix="/mirror/"):
        """Wall-clock times (seconds since the epoch, to the millisecond) of
        the GETs of paths starting with `prefix`, from its log, in order."""
        out, stamp = [], None
        try:
            with open(self.wd.file(self.name + ".log"), errors="replace") as f:
                for line in f:
                    m = LOG_STAMP.match(line)
                    if m:
                        stamp = (time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
                                 + int(m.group(2)) / 1000.0)
                    elif line.startswith("GET " + prefix) and stamp is not None:
                        out.append(stamp)
        except FileNotFoundError:
            pass
        return out


def make_test_stream(path, seconds):
    """A transport stream like the program's: H.264 (yuv420p) + AAC."""
    def encode(vcodec):
        argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                "-f", "lavfi", "-i", "testsrc=size=640x360:rate=24",
                "-f", "lavfi", "-i", "sine=frequency=1000",
                "-t", str(seconds), *vcodec, "-c:a", "aac", "-f", "mpegts", path]
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=120)

    t0 = time.monotonic()
    r = encode(["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"])
    if r.returncode != 0:
        log("libx264 unavailable (%s); using mpeg2video" % r.stdout.decode(errors="replace").strip()[:200])
        r = encode(["-c:v", "mpeg2video", "-pix_fmt", "yuv420p"])
    if r.returncode != 0:
        raise Failure("ffmpeg could not make the test stream: %s" % r.stdout.decode(errors="replace"))
    log("test stream %s: %d bytes, %ds, made in %.1fs"
        % (os.path.basename(path), os.path.getsize(path), seconds, time.monotonic() - t0))


def make_server(pair, workdir, kind=None):
    """The server chosen by SKYVANE_E2E_SERVER (default: the stand-in).
    For mirrorserve: SKYVANE_E2E_MIRRORSERVE (its path; CTest sets it to
    this build's bin/mirrorserve), SKYVANE_E2E_DISPLAY (an X display to
    capture; default: a private Xvfb), SKYVANE_E2E_PRESET, SKYVANE_E2E_EDITION
    and SKYVANE_E2E_AUDIO."""
    kind = kind or os.environ.get("SKYVANE_E2E_SERVER", "standin")
    if kind == "standin":
        return StandInServer(pair, workdir)
    if kind == "mirrorserve":
        binary = os.environ.get("SKYVANE_E2E_MIRRORSERVE", "build/bin/mirrorserve")
        return MirrorServe(pair, workdir, binary, os.environ.get("SKYVANE_E2E_DISPLAY") or None,
                           preset=int(os.environ.get("SKYVANE_E2E_PRESET", "0")),
                           edition=os.environ.get("SKYVANE_E2E_EDITION", "ostrel"),
                           audio=os.environ.get("SKYVANE_E2E_AUDIO", "silence"))
    raise Skip("unknown SKYVANE_E2E_SERVER %r" % kind)
