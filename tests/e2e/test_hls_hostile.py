#!/usr/bin/env python3
"""The HLS relay against hostile and broken sources. A small HTTP server in
the television namespace (another host, as the relay sees it) serves
playlists made from ffmpeg's segments; `kvrctl hls` runs in the server
namespace.

- Playlists whose segments, variant or redirections point at 127.0.0.1 or
  at the server namespace's own address, and a playlist URL on 127.0.0.1
  itself: a listener on those addresses inside the server namespace sees no
  connection.
- A segment server that goes silent in the middle of a segment: the relay
  gives the segment up after its no-data time-out and goes on with the next
  one (the playlist is ended, so no reload is needed to find it); curl reads
  the relay to its end, and the server saw every later segment asked for.
- A segment server that trickles a byte every 9 s (never quiet for the 10 s
  no-data time-out): the relay gives the segment up at its whole-download
  deadline (three times its 2 s duration, at least 10 s), closes that
  connection and goes on with the next segment.
- A playlist server that trickles a byte every 4 s (never quiet for the 5 s
  no-data time-out): the open fails at the playlist deadline (15 s) and
  `kvrctl hls` exits with its error; the server sees the connection closed.
"""

import os
import select
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, require_tools, wait_until  # noqa: E402
from hlssource import KvrctlHls, make_vod  # noqa: E402
from netns import Listener, NamespacePair  # noqa: E402
from streamcheck import _curl  # noqa: E402

SOURCE_PORT = 18932
LISTENER_PORT = 18933
# KVRHLSStreamReader::kSegmentNoDataTimeout
NO_DATA_TIMEOUT = 10.0
# KVRHLSStreamReader::segmentDeadline for the 2 s segments ffmpeg makes
SEGMENT_DEADLINE = 10.0
# KVRHLSClientContext::kPlaylistLoadDeadline
PLAYLIST_DEADLINE = 15.0
# Trickles: one byte just inside each no-data time-out.
SEGMENT_TRICKLE = 9.0
PLAYLIST_TRICKLE = 4.0
# Slack for a loaded machine.
SLACK = 4.0


class Source:
    """The HLS source in the television namespace. Routes:
    /vod/<file>          ffmpeg's VOD playlist and segments
    /silent.m3u8         that VOD playlist with segment 2 at /silent/seg002.ts,
                         which sends its head and half its body, then nothing
    /local.m3u8          segments on 127.0.0.1, on the server's own address
                         and behind a redirection to 127.0.0.1
    /variant-local.m3u8  a multivariant playlist whose variant is on 127.0.0.1
    /redirect/<path>     302 to http://127.0.0.1:<listener port>/<path>
    /trickle.m3u8        the VOD playlist with segment 2 at /trickle/seg002.ts,
                         which sends its head and half its body, then a byte
                         every SEGMENT_TRICKLE seconds
    /trickling.m3u8      a playlist whose head and first line come at once,
                         then a byte every PLAYLIST_TRICKLE seconds
    Every request is recorded with its time; a trickle records when the
    client closed its connection (`closed[path]`)."""

    def __init__(self, pair, root, port):
        self.pair, self.root, self.port = pair, root, port
        self.requests = []  # (monotonic time, path)
        self.release = threading.Event()
        source = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def send_body(self, body, ctype, status=200, headers=()):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def trickle(self, path, data, first, interval):
                """Sends `first` bytes at once, then one byte per `interval`
                seconds until the client closes the connection (or the test
                ends); records when it closed."""
                at = 0
                try:
                    self.wfile.write(data[:first])
                    self.wfile.flush()
                    log("source: %s sent %d of %d bytes; trickling" % (path, first, len(data)))
                    at, due = first, time.monotonic() + interval
                    while at < len(data) and not source.release.is_set():
                        # The client sends nothing more: readable means closed.
                        readable, _, _ = select.select([self.connection], [], [], 0.2)
                        if readable and not self.connection.recv(1):
                            raise ConnectionResetError("end of stream")
                        if time.monotonic() >= due:
                            self.wfile.write(data[at:at + 1])
                            self.wfile.flush()
                            at, due = at + 1, due + interval
                except OSError as e:
                    source.closed[path] = time.monotonic()
                    log("source: %s closed by the client after %d bytes (%s)" % (path, at, e))
                self.close_connection = True

            def do_GET(self):
                source.requests.append((time.monotonic(), self.path))
                log("source: GET %s" % self.path)
                path = self.path
                if path.startswith("/redirect/"):
                    target = "http://127.0.0.1:%d/%s" % (LISTENER_PORT, path[len("/redirect/"):])
                    self.send_body(b"", "text/plain", 302, [("Location", target)])
                elif path == "/silent.m3u8":
                    text = source.vod_playlist().replace("/vod/seg002.ts", "/silent/seg002.ts")
                    self.send_body(text.encode(), "application/vnd.apple.mpegurl")
                elif path == "/local.m3u8":
                    lines = ["#EXTM3U", "#EXT-X-TARGETDURATION:2", "#EXT-X-VERSION:3"]
                    for url in ("http://127.0.0.1:%d/a.ts" % LISTENER_PORT,
                                "http://%s:%d/b.ts" % (source.pair.srv_addr, LISTENER_PORT),
                                "http://localhost:%d/c.ts" % LISTENER_PORT,
                                "/redirect/d.ts"):
                        lines += ["#EXTINF:2.0,", url]
                    lines.append("#EXT-X-ENDLIST")
                    self.send_body(("\n".join(lines) + "\n").encode(), "application/vnd.apple.mpegurl")
                elif path == "/variant-local.m3u8":
                    text = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n"
                            "http://127.0.0.1:%d/v.m3u8\n" % LISTENER_PORT)
                    self.send_body(text.encode(), "application/vnd.apple.mpegurl")
                elif path == "/trickle.m3u8":
                    text = source.vod_playlist().replace("/vod/seg002.ts", "/trickle/seg002.ts")
                    self.send_body(text.encode(), "application/vnd.apple.mpegurl")
                elif path == "/trickling.m3u8":
                    text = source.vod_playlist().encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/vnd.apple.mpegurl")
                    self.send_header("Content-Length", str(len(text)))
                    self.end_headers()
                    self.trickle(path, text, len(b"#EXTM3U\n"), PLAYLIST_TRICKLE)
                elif path.startswith("/trickle/"):
                    with open(os.path.join(source.root, "vod", os.path.basename(path)), "rb") as f:
                        data = f.read()
                    self.send_response(200)
                    self.send_header("Content-Type", "video/mp2t")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.trickle(path, data, len(data) // 2, SEGMENT_TRICKLE)
                elif path.startswith("/silent/"):
                    with open(os.path.join(source.root, "vod", os.path.basename(path)), "rb") as f:
                        data = f.read()
                    self.send_response(200)
                    self.send_header("Content-Type", "video/mp2t")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[:len(data) // 2 + 50])
                    self.wfile.flush()
                    source.silent_since = time.monotonic()
                    log("source: %s went silent after %d of %d bytes" % (path, len(data) // 2 + 50, len(data)))
                    source.release.wait(120)
                    self.close_connection = True
                elif path.startswith("/vod/"):
                    try:
                        with open(os.path.join(source.root, "vod", os.path.basename(path)), "rb") as f:
                            data = f.read()
                    except OSError:
                        self.send_body(b"not found", "text/plain", 404)
                        return
                    ctype = "application/vnd.apple.mpegurl" if path.endswith(".m3u8") else "video/mp2t"
                    self.send_body(data, ctype)
                else:
                    self.send_body(b"not found", "text/plain", 404)

        with pair.inside(pair.tv):
            self.server = ThreadingHTTPServer((pair.tv_addr, port), Handler)
        self.server.daemon_threads = True
        self.silent_since = None
        self.closed = {}  # path -> when the client closed a trickle
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def vod_playlist(self):
        with open(os.path.join(self.root, "vod", "index.m3u8")) as f:
            text = f.read()
        # Absolute paths, so the same text works under another name.
        return "\n".join("/vod/" + l if l and not l.startswith("#") else l for l in text.splitlines()) + "\n"

    def url(self, path):
        return "http://%s:%d%s" % (self.pair.tv_addr, self.port, path)

    def paths(self):
        return [p for _, p in self.requests]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def check_refused_targets(pair, wd, source, listener):
    # Every segment points at this machine: each is refused (a few attempts
    # each, then skipped), so the ended playlist ends the relay with nothing.
    with KvrctlHls(pair, wd, source.url("/local.m3u8"), name="kvrctl-hls-local") as relay:
        body = wd.file("local-relay.ts")
        r = _curl(pair, ["-o", body, "--max-time", "30", relay.url], timeout=45)
        data = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read()
        size = len(data)
        real = [i for i in range(0, len(data) - len(data) % 192, 192)
                if data[i + 4] == 0x47 and ((data[i + 5] & 0x1F) << 8 | data[i + 6]) != 0x1FFF]
        check(r.returncode == 0, "a playlist of refused segments ends the relay (curl %d, %d bytes)"
              % (r.returncode, size))
        check(not real, "no media packet came from the refused segments (%d)" % len(real))
    check("/redirect/d.ts" in source.paths(), "the redirecting segment's first hop was asked for")

    # A variant on 127.0.0.1, and a playlist URL on 127.0.0.1 itself: the
    # open fails.
    for name, url in (("variant", source.url("/variant-local.m3u8")),
                      ("playlist", "http://127.0.0.1:%d/index.m3u8" % LISTENER_PORT)):
        relay = KvrctlHls(pair, wd, url, name="kvrctl-hls-" + name, expect=(1,))
        relay.start()
        try:
            wait_until(lambda: relay.proc.poll() is not None, 20, 0.1, "kvrctl hls to give up the %s" % name)
        finally:
            code = relay.stop()
        with open(wd.file(relay.name + ".log"), errors="replace") as f:
            text = f.read()
        check(code == 1 and "cannot open the playlist" in text,
              "a %s on 127.0.0.1 fails the open (status %s)" % (name, code))
    time.sleep(0.5)
    check(not listener.seen, "the listener on 127.0.0.1 and %s saw no connection (%s)"
          % (pair.srv_addr, listener.seen))


def check_silent_segment(pair, wd, source):
    with KvrctlHls(pair, wd, source.url("/silent.m3u8"), name="kvrctl-hls-silent") as relay:
        body = wd.file("silent-relay.ts")
        r = _curl(pair, ["-o", body, "--max-time", "90", relay.url], timeout=110)
        check(r.returncode == 0, "the relay of a playlist with a silent segment still ends (curl %d)" % r.returncode)
    paths = source.paths()
    log("source saw: %s" % paths)
    segs = [p for p in paths if p.endswith(".ts")]
    check("/silent/seg002.ts" in segs, "the silent segment was asked for")
    after = segs[segs.index("/silent/seg002.ts") + 1:]
    check(after[:1] == ["/vod/seg003.ts"], "the next segment asked for after it is seg003 (%s)" % after[:3])
    check(all(p in after for p in ("/vod/seg003.ts", "/vod/seg004.ts", "/vod/seg005.ts")),
          "every later segment was asked for (%s)" % after)
    t3 = next(t for t, p in source.requests if p == "/vod/seg003.ts")
    gap = t3 - source.silent_since
    check(gap <= NO_DATA_TIMEOUT + 3.0,
          "seg003 was asked for %.1f s after seg002 went silent (time-out %.0f s)" % (gap, NO_DATA_TIMEOUT))
    check(os.path.getsize(body) > 0 and os.path.getsize(body) % 192 == 0,
          "the relayed body is whole 192-byte packets (%d bytes)" % os.path.getsize(body))


def check_trickling_segment(pair, wd, source):
    with KvrctlHls(pair, wd, source.url("/trickle.m3u8"), name="kvrctl-hls-trickle") as relay:
        body = wd.file("trickle-relay.ts")
        r = _curl(pair, ["-o", body, "--max-time", "90", relay.url], timeout=110)
        check(r.returncode == 0, "the relay of a playlist with a trickling segment still ends (curl %d)"
              % r.returncode)
    segs = [(t, p) for t, p in source.requests if p.endswith(".ts")]
    log("source saw: %s" % [p for _, p in segs])
    paths = [p for _, p in segs]
    check("/trickle/seg002.ts" in paths, "the trickling segment was asked for")
    after = paths[paths.index("/trickle/seg002.ts") + 1:]
    check(after[:1] == ["/vod/seg003.ts"], "the next segment asked for after it is seg003 (%s)" % after[:3])
    check(all(p in after for p in ("/vod/seg003.ts", "/vod/seg004.ts", "/vod/seg005.ts")),
          "every later segment was asked for (%s)" % after)
    t2 = next(t for t, p in segs if p == "/trickle/seg002.ts")
    t3 = next(t for t, p in segs if p == "/vod/seg003.ts" and t > t2)
    check(SEGMENT_DEADLINE - 1.0 <= t3 - t2 <= SEGMENT_DEADLINE + SLACK,
          "seg003 was asked for %.1f s after the trickling seg002 (deadline %.0f s, trickle every %.0f s)"
          % (t3 - t2, SEGMENT_DEADLINE, SEGMENT_TRICKLE))
    closed = source.closed.get("/trickle/seg002.ts")
    check(closed is not None and closed - t2 <= SEGMENT_DEADLINE + SLACK,
          "the trickling segment's connection was closed %s s after its request"
          % (None if closed is None else "%.1f" % (closed - t2)))
    check(os.path.getsize(body) > 0 and os.path.getsize(body) % 192 == 0,
          "the relayed body is whole 192-byte packets (%d bytes)" % os.path.getsize(body))


def check_trickling_playlist(pair, wd, source):
    relay = KvrctlHls(pair, wd, source.url("/trickling.m3u8"), name="kvrctl-hls-trickling-playlist",
                      expect=(1,))
    started = time.monotonic()
    relay.start()
    try:
        wait_until(lambda: relay.proc.poll() is not None, PLAYLIST_DEADLINE + 30, 0.1,
                   "kvrctl hls to give up the trickling playlist")
    finally:
        code = relay.stop()
    took = time.monotonic() - started
    with open(wd.file(relay.name + ".log"), errors="replace") as f:
        text = f.read()
    check(code == 1 and "cannot open the playlist" in text,
          "a playlist trickling a byte every %.0f s fails the open (status %s)" % (PLAYLIST_TRICKLE, code))
    t0 = next(t for t, p in source.requests if p == "/trickling.m3u8")
    closed = source.closed.get("/trickling.m3u8")
    check(closed is not None and PLAYLIST_DEADLINE - 1.0 <= closed - t0 <= PLAYLIST_DEADLINE + SLACK,
          "the playlist's connection was closed %s s after its request (deadline %.0f s)"
          % (None if closed is None else "%.1f" % (closed - t0), PLAYLIST_DEADLINE))
    check(took <= PLAYLIST_DEADLINE + 2 * SLACK, "kvrctl hls gave up after %.1f s" % took)


def test(wd):
    require_tools("ffmpeg", "curl")
    root = wd.file("www")
    os.makedirs(root, exist_ok=True)
    make_vod(root)
    with NamespacePair() as pair:
        listener = Listener(pair, pair.srv, LISTENER_PORT)
        source = Source(pair, root, SOURCE_PORT)
        try:
            check_refused_targets(pair, wd, source, listener)
            check_silent_segment(pair, wd, source)
            check_trickling_segment(pair, wd, source)
            check_trickling_playlist(pair, wd, source)
        finally:
            source.close()
            listener.close()


if __name__ == "__main__":
    sys.exit(main(test))
