"""HLS sources for the relay tests: ffmpeg makes the media (`-f hls`, 2 s
segments), lighttpd serves them on the television namespace's address (the
relay fetches only from other hosts, never from its own machine), and
`kvrctl hls` in the server namespace relays a playlist URL under
"/hls/<id>"."""

import os
import re
import subprocess
import time

from harness import Failure, log, Process, Skip, Started, terminate, wait_until
from servers import ServerUnderTest

SEGMENT_SECONDS = 2
HLS_URL_RE = re.compile(r"^http://(\d+\.\d+\.\d+\.\d+):(\d+)(/hls/[0-9a-f]{40})$")


def _ffmpeg(argv, timeout=180):
    argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *argv]
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=timeout)
    if r.returncode != 0:
        raise Failure("ffmpeg failed: %s" % r.stdout.decode(errors="replace")[-800:])


def _sources(seconds, size="320x240"):
    return ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % size,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds)]


VIDEO = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         "-g", "50", "-keyint_min", "50", "-sc_threshold", "0"]
AUDIO = ["-c:a", "aac", "-b:a", "96k"]


def make_vod(root, seconds=12):
    """root/vod/index.m3u8: an ended media playlist."""
    os.makedirs(os.path.join(root, "vod"), exist_ok=True)
    _ffmpeg([*_sources(seconds), *VIDEO, *AUDIO, "-f", "hls", "-hls_time", str(SEGMENT_SECONDS),
             "-hls_playlist_type", "vod",
             "-hls_segment_filename", os.path.join(root, "vod", "seg%03d.ts"),
             os.path.join(root, "vod", "index.m3u8")])
    return "vod/index.m3u8"


def make_multivariant(root, seconds=8):
    """root/mv/master.m3u8: two variants, 640x360 at about 1.4 Mbit/s and
    320x180 at about 0.4 Mbit/s."""
    os.makedirs(os.path.join(root, "mv"), exist_ok=True)
    _ffmpeg([*_sources(seconds, "640x360"),
             "-filter_complex", "[0:v]split=2[a][b];[b]scale=320:180[bs]",
             "-map", "[a]", "-map", "[bs]", "-map", "1:a", "-map", "1:a",
             *VIDEO, "-b:v:0", "1200k", "-b:v:1", "300k", "-c:a", "aac", "-b:a", "64k",
             "-f", "hls", "-hls_time", str(SEGMENT_SECONDS), "-hls_playlist_type", "vod",
             "-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,a:0 v:1,a:1",
             "-hls_segment_filename", os.path.join(root, "mv", "v%v_%03d.ts"),
             os.path.join(root, "mv", "v%v.m3u8")])
    return "mv/master.m3u8"


class LiveSource:
    """ffmpeg writing a live sliding window (5 segments, old ones deleted)
    in real time into root/live/index.m3u8."""

    def __init__(self, root, workdir, seconds=90):
        self.dir = os.path.join(root, "live")
        self.wd = workdir
        self.seconds = seconds
        self.proc = None

    def start(self, ready_segments=3):
        os.makedirs(self.dir, exist_ok=True)
        argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-re",
                *_sources(self.seconds), *VIDEO, *AUDIO,
                "-f", "hls", "-hls_time", str(SEGMENT_SECONDS), "-hls_list_size", "5",
                "-hls_flags", "delete_segments",
                "-hls_segment_filename", os.path.join(self.dir, "seg%05d.ts"),
                os.path.join(self.dir, "index.m3u8")]
        self._log = open(self.wd.file("ffmpeg-live.log"), "ab")
        self.proc = Process(argv, stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        playlist = os.path.join(self.dir, "index.m3u8")

        def segments():
            try:
                with open(playlist) as f:
                    return f.read().count("#EXTINF") >= ready_segments
            except FileNotFoundError:
                return False
        wait_until(segments, 30, 0.2, "the live playlist to list %d segments" % ready_segments)
        log("live source: %s" % open(playlist).read().replace("\n", " | "))
        return "live/index.m3u8"

    def stop(self):
        if self.proc:
            terminate(self.proc, "ffmpeg-live")
            self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class Lighttpd(Started):
    """lighttpd serving `root` on <tv address>:<port> inside the television
    namespace: a web server on another host, as the relay sees it."""

    def __init__(self, pair, workdir, root, port=18931):
        self.pair, self.wd, self.root, self.port = pair, workdir, root, port
        self.proc = None

    def start(self):
        conf = self.wd.file("lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.bind = "%s"\nserver.port = %d\n'
                    'server.errorlog = "%s"\n'
                    'mimetype.assign = (".m3u8" => "application/vnd.apple.mpegurl", ".ts" => "video/mp2t")\n'
                    % (self.root, self.pair.tv_addr, self.port, self.wd.file("lighttpd-error.log")))
        self._log = open(self.wd.file("lighttpd.log"), "ab")
        self.proc = self.pair.popen(self.pair.tv, ["lighttpd", "-D", "-f", conf],
                                    stdout=self._log, stderr=subprocess.STDOUT)

        def answers():
            r = self.pair.run(self.pair.srv, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                              "--max-time", "2", self.url("")], timeout=10,
                              capture_output=True)
            return r.stdout.strip() in (b"200", b"403", b"404")
        wait_until(answers, 10, 0.2, "lighttpd to answer")
        return self

    def url(self, path):
        return "http://%s:%d/%s" % (self.pair.tv_addr, self.port, path)

    def stop(self):
        if self.proc:
            terminate(self.proc, "lighttpd")
            self._log.close()



class KvrctlHls(ServerUnderTest):
    """`kvrctl hls <playlist URL> --interface srv0` in the server namespace."""

    name = "kvrctl-hls"
    url_re = HLS_URL_RE

    def __init__(self, pair, workdir, playlist_url, name=None, expect=()):
        super().__init__(pair, workdir, expect)
        self.binary = os.environ.get("SKYVANE_E2E_KVRCTL", "build/bin/kvrctl")
        self.playlist_url = playlist_url
        if name:
            self.name = name

    def prepare(self):
        if not os.access(self.binary, os.X_OK):
            raise Skip("%s is not built" % self.binary)

    def command(self):
        return [self.binary, "hls", self.playlist_url, "--interface", self.pair.SRV_IF, "--port", "0"]


def relay_errors(pair, url, seconds, timeout):
    """ffmpeg reads the relayed stream for at most `seconds` (or to its end)
    inside the server namespace, demuxing and decoding everything. Returns
    (its warnings and errors, the duration it read in seconds, exit code)."""
    argv = ["ffmpeg", "-hide_banner", "-nostdin", "-v", "warning", "-rw_timeout", "15000000",
            "-i", url, "-t", str(seconds), "-f", "null", "-"]
    r = pair.run(pair.srv, argv, timeout=timeout, capture_output=True)
    text = r.stderr.decode(errors="replace")
    return text, r.returncode
