"""A second real television: Kodi's UPnP renderer inside the TV namespace.

    with Kodi(pair, wd) as kodi:              # Xvfb, PulseAudio and Kodi
        kodi.description_url                  # http://<tv addr>:1791/
        Front(pair, wd, kodi, "samsung")      # dressed as a maker's set
        kodi.events()                         # its log: (wall time, text)
        kodi.rpc("Player.GetActivePlayers")   # JSON-RPC inside the namespace
        kodi.screen_clock()                   # what its screen shows

Kodi runs with a fresh home folder each time (KODI_DATA under the scratch
folder) holding only what the test needs: the UPnP renderer on
(`services.upnp`, `services.upnprenderer`) with a fixed UUID and port,
zeroconf and WS-Discovery off, debug logging. It draws on its own Xvfb in
the TV namespace (Mesa's llvmpipe: CPU-heavy, so these tests run alone) and
plays sound into its own PulseAudio null sink. JSON-RPC answers on TCP
127.0.0.1:9090 of the TV namespace only.

What we saw of it (Kodi 20.1, Platinum UPnP 1.0.5.13, FFmpeg 5.1):

- The renderer is up about 5 s after start; its description is `/` on port
  1791, the AVTransport control URL `/AVTransport/<uuid>/control.xml`.
- Play makes it fetch the URL twice: a short request for the MIME type
  (CCurlFile::GetMimeType), then the player's own (CFileCache::Open). The
  player probes a live transport stream for about 0.5 s, opens it again and
  goes on where the data is: the IDR picture it probed is gone, and the
  video stream stays "Unsupported stream 0. Stream disabled." (sound only)
  until the next IDR picture ("CDVDDemuxFFmpeg::Read() stream change",
  then "Creating video codec").
- It starts no picture from an intra-refresh recovery point: with periodic
  intra refresh and no IDR after the probe it played sound only.
- Its first picture reaches the renderer ("CRenderManager::Configure -
  change configuration") about 0.5 s after the codec opens (frame-threaded
  decoding). It starts playing on a small cache; when that runs dry in the
  first seconds it stops to fill a larger one (caching state 1 for about
  8 s, then 0), as with any live source.
- With its audio output on "best match" it reopened the sink when playback
  started; on a busy machine (pinned to two cores) that left its audio
  clock 0.6 to 0.8 s off, and catching up drained the small start cache
  about 3 s into playback, every other run. A fixed 44.1 kHz output keeps
  the sink as it is: the start is then clean.
- A live source that sends nothing for about 6 s is taken as ended ("source
  read didn't return any data! Hit eof(?)"): it stops playing.
"""

import glob
import json
import os
import re
import socket
import subprocess
import time

from appshell import PulseServer
from clockread import painted_ms
from harness import Failure, log, require_tools, Started, terminate, wait_until
from xdisplay import Xvfb
import upnp

LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) T:\d+\s+(\w+) <\w+>: (.*)$")

SETTINGS = """<settings version="2">
    <setting id="services.upnp">true</setting>
    <setting id="services.upnprenderer">true</setting>
    <setting id="services.upnpserver">false</setting>
    <setting id="services.zeroconf">false</setting>
    <setting id="services.wsdiscovery">false</setting>
    <setting id="services.airplay">false</setting>
    <setting id="services.esenabled">true</setting>
    <setting id="services.esallinterfaces">false</setting>
    <setting id="services.devicename">{name}</setting>
    <setting id="lookandfeel.enablerssfeeds">false</setting>
    <setting id="audiooutput.guisoundmode">0</setting>
    <setting id="audiooutput.config">1</setting><!-- fixed: the sink is not reopened at play -->
    <setting id="audiooutput.samplerate">44100</setting>
</settings>
"""

UPNP_SERVER = """<upnpserver>
    <UUIDRenderer>{uuid}</UUIDRenderer>
    <PortRenderer>{port}</PortRenderer>
</upnpserver>
"""


def kodi_binary():
    for path in sorted(glob.glob("/usr/lib/*/kodi/kodi.bin")) + ["/usr/lib/kodi/kodi.bin"]:
        if os.access(path, os.X_OK):
            return path
    return None


class Kodi(Started):
    UUID = "0a6a3b1e-3c8f-4f5e-9d2a-1c0d4b5e6f70"
    NAME = "Skyvane E2E Kodi"
    PORT = 1791
    RPC_PORT = 9090

    def __init__(self, pair, wd, size="640x360x24"):
        self.pair = pair
        self.wd = wd
        self.size = size
        self.home = wd.file("kodi-home")
        self.log_path = os.path.join(self.home, "temp", "kodi.log")
        self.description_url = "http://%s:%d/" % (pair.tv_addr, self.PORT)
        self.proc = None
        self.xvfb = None
        self.pulse = None
        self._events = []      # parsed so far
        self._log_offset = 0   # bytes of the log parsed so far
        self._partial = b""    # a last line not yet ended

    # -- life cycle ----------------------------------------------------------
    def start(self, timeout=60.0):
        require_tools("kodi", "Xvfb", "pulseaudio", "ffmpeg")
        binary = kodi_binary()
        if binary is None:
            raise Failure("kodi is installed but kodi.bin was not found")
        try:
            return self._start(binary, timeout)
        except BaseException:
            self.stop()
            raise

    def _start(self, binary, timeout):
        userdata = os.path.join(self.home, "userdata")
        os.makedirs(userdata)
        with open(os.path.join(userdata, "guisettings.xml"), "w") as f:
            f.write(SETTINGS.format(name=self.NAME))
        with open(os.path.join(userdata, "upnpserver.xml"), "w") as f:
            f.write(UPNP_SERVER.format(uuid=self.UUID, port=self.PORT))
        # Its log among the test's logs (printed when a test fails).
        os.symlink(self.log_path, self.wd.file("kodi.log"))

        self.pulse = PulseServer(self.wd, name="kodi").__enter__()
        self.xvfb = Xvfb(self.pair, self.wd, self.size, ns=self.pair.tv)
        self.xvfb.start()
        env = self.pulse.env()
        env.update({"HOME": self.home, "KODI_DATA": self.home, "DISPLAY": self.xvfb.display,
                    "KODI_AE_SINK": "PULSE", "LP_NUM_THREADS": "1"})
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(k, None)
        self._out = open(self.wd.file("kodi.out.log"), "ab")
        log("starting Kodi in %s on %s" % (self.pair.tv, self.xvfb.display))
        started = time.monotonic()
        self.proc = self.pair.popen(self.pair.tv, [binary, "--standalone", "--windowing=x11", "--debug"],
                                    env=env, stdout=self._out, stderr=subprocess.STDOUT)

        def answers():
            if self.proc.poll() is not None:
                raise Failure("Kodi exited with %s" % self.proc.returncode)
            with self.pair.server_side():
                try:
                    return upnp.http_request(self.description_url, timeout=1.0)[0] == 200
                except OSError:
                    return False
        wait_until(answers, timeout, 0.25, "Kodi's renderer to answer at %s" % self.description_url)
        log("Kodi's renderer answers at %s after %.1f s" % (self.description_url, time.monotonic() - started))
        return self

    def stop(self):
        if self.proc is not None:
            terminate(self.proc, "Kodi", timeout=10.0)
            self._out.close()
            self.proc = None
        if self.xvfb is not None:
            self.xvfb.stop()
            self.xvfb = None
        if self.pulse is not None:
            self.pulse.__exit__(None, None, None)
            self.pulse = None


    # -- what it says --------------------------------------------------------
    def events(self):
        """Its log as (wall-clock seconds, level, text), in order. Lines that
        continue a message have no stamp and are left out. The log is read
        on from where the last call stopped (a debug log grows fast, and the
        tests ask often while Kodi needs the CPU)."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self._log_offset)
                data = f.read()
        except FileNotFoundError:
            return list(self._events)
        self._log_offset += len(data)
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        for raw in lines:
            m = LOG_LINE.match(raw.decode("utf-8", "replace"))
            if m:
                t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000.0
                self._events.append((t, m.group(3), m.group(4)))
        return list(self._events)

    def first_event(self, pattern, after=0.0):
        """(time, text) of the first log line at or after `after` whose text
        matches the regular expression, or None."""
        rx = re.compile(pattern)
        for t, _, text in self.events():
            if t >= after and rx.search(text):
                return t, text
        return None

    def caching_states(self, after=0.0):
        """(time, state) of its video player's cache: 2 and 1 while it fills
        its cache, 0 when it plays."""
        out = []
        for t, _, text in self.events():
            m = re.search(r"CVideoPlayer::SetCaching - caching state (\d+)", text)
            if m and t >= after:
                out.append((t, int(m.group(1))))
        return out

    def rpc(self, method, params=None, timeout=10.0):
        """One JSON-RPC call over TCP inside the TV namespace; its result.
        Notifications Kodi sends on the same connection are skipped."""
        request = {"jsonrpc": "2.0", "id": 1, "method": method}
        if params is not None:
            request["params"] = params
        with self.pair.inside(self.pair.tv):
            s = socket.create_connection(("127.0.0.1", self.RPC_PORT), timeout=timeout)
        try:
            s.sendall(json.dumps(request).encode())
            data = b""
            decoder = json.JSONDecoder()
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                data += chunk
                if len(data) > 1024 * 1024:
                    raise Failure("Kodi's JSON-RPC answer is larger than 1 MiB")
                # Whole objects, one after another: notifications, then ours.
                text = data.decode("utf-8", "replace")
                while True:
                    text = text.lstrip()
                    try:
                        answer, end = decoder.raw_decode(text)
                    except ValueError:
                        break
                    text = text[end:]
                    if isinstance(answer, dict) and answer.get("id") == 1:
                        if "error" in answer:
                            raise Failure("Kodi's %s answered an error: %s" % (method, answer["error"]))
                        return answer.get("result")
                data = text.encode("utf-8")
            raise Failure("no JSON-RPC answer from Kodi to %s" % method)
        finally:
            s.close()

    def video_player(self):
        """Kodi's video player: {"time": s, "speed": n, "video": {...}} or None."""
        players = self.rpc("Player.GetActivePlayers") or []
        video = [p for p in players if p.get("type") == "video"]
        if not video:
            return None
        props = self.rpc("Player.GetProperties", {"playerid": video[0]["playerid"],
                                                  "properties": ["time", "speed", "currentvideostream"]})
        t = props.get("time") or {}
        seconds = t.get("hours", 0) * 3600 + t.get("minutes", 0) * 60 + t.get("seconds", 0) + \
            t.get("milliseconds", 0) / 1000.0
        return {"time": seconds, "speed": props.get("speed"), "video": props.get("currentvideostream") or {}}

    def screen_gray(self):
        """Kodi's whole screen now, as 8-bit grey: (bytes, width, height)."""
        w, h = (int(v) for v in self.size.split("x")[:2])
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h),
                            "-i", self.xvfb.display, "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                           capture_output=True, timeout=20)
        if r.returncode != 0 or len(r.stdout) != w * h:
            raise Failure("could not grab Kodi's screen: %s" % r.stderr.decode(errors="replace").strip())
        return r.stdout, w, h

    def screen_clock(self):
        """(wall seconds, painted milliseconds or None): the wall clock that
        bench/lag/clockpaint painted on the mirrored screen, as Kodi shows it.
        The time is when the grab had ended, so it is never before the
        picture was on Kodi's screen."""
        frame, w, h = self.screen_gray()
        return time.time(), painted_ms(frame, w, h)
