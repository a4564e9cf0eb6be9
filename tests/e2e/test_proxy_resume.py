#!/usr/bin/env python3
"""The media proxy continuing a remote download after a pause (the
television reads slower than the source sends, so the proxy's queue fills
and the download is paused and resumed with a Range) or after a stall
(restarted with a Range), against a small source server in the television
namespace whose continuations go wrong:

- /endless.mp4 sends its body without a length and then stalls instead of
  closing; asked for a range at or past its end it answers 416. The proxy
  takes that as the end: the television gets every byte, in order.
  /endless-short.mp4 is the same below the proxy's pause threshold.
- /norange.mp4 answers every request, ranges included, with 200 and the
  whole resource. The resume cannot continue: the television still gets
  every byte the proxy had received before it (the bytes up to the resume position), in
  order, and then the connection closes.

The television runs in the television namespace (the proxy serves renderers
only): curl (--limit-rate), and slow readers with a small receive buffer
(64 KiB; about 2.5 MB/s, and 0.5 MB/s for the short resource). curl's
receive buffer grows to many megabytes, so whatever the proxy still queues
fits into the sockets at once and a close that does not wait for the queue
goes unnoticed; the small-buffer readers leave those bytes in the proxy's
own queue, where such a close loses them."""

import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, require_tools  # noqa: E402
from netns import NamespacePair  # noqa: E402
from proxyserver import ProxyServe  # noqa: E402

SOURCE_PORT = 8001
# Well above what the proxy queues before it pauses (8 MiB) plus what the
# sockets on the way buffer.
SIZE = 24 * 1024 * 1024
RATE = "4M"
SLOW_RATE = 2.5e6
# Below the pause threshold: sent at once, then the source stalls; a very
# slow television still has most of it queued when the restart meets 416.
SHORT_SIZE = 7 * 1024 * 1024
VERY_SLOW_RATE = 0.5e6


class Source:
    def __init__(self, pair, data):
        self.data = data
        self.requests = []  # (path, Range field or None, status)
        self.release = threading.Event()
        source = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def stall(self):
                source.release.wait(120)
                self.close_connection = True

            def write(self, data):
                try:
                    view = memoryview(data)
                    for at in range(0, len(view), 65536):
                        self.wfile.write(view[at:at + 65536])
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
                    return False
                return True

            def do_GET(self):
                rng = self.headers.get("Range")
                start = None
                if rng:
                    m = re.match(r"bytes=(\d+)-", rng)
                    start = int(m.group(1)) if m else None
                data = source.data
                if self.path == "/endless-short.mp4":
                    data = data[:SHORT_SIZE]
                if self.path in ("/endless.mp4", "/endless-short.mp4"):
                    if start is not None and start >= len(data):
                        source.requests.append((self.path, rng, 416))
                        self.send_response(416)
                        self.send_header("Content-Range", "bytes */%d" % len(data))
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    status = 206 if start is not None else 200
                    source.requests.append((self.path, rng, status))
                    self.send_response(status)
                    self.send_header("Content-Type", "video/mp4")
                    if start is not None:
                        self.send_header("Content-Range", "bytes %d-%d/*" % (start, len(data) - 1))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    if self.write(data[start or 0:]):
                        self.stall()
                elif self.path == "/norange.mp4":
                    source.requests.append((self.path, rng, 200))
                    self.send_response(200)
                    self.send_header("Content-Type", "video/mp4")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.write(data)
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()

        with pair.inside(pair.tv):
            self.server = ThreadingHTTPServer((pair.tv_addr, SOURCE_PORT), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def curl(pair, wd, url, name, rate):
    body = wd.file(name + ".body")
    r = pair.run(pair.tv, ["curl", "-sS", "--noproxy", "*", "--limit-rate", rate, "-m", "90",
                           "-o", body, "-w", "%{http_code}", url], timeout=110, capture_output=True)
    with open(body, "rb") as f:
        data = f.read()
    return r.returncode, r.stdout.decode().strip(), data


def slow_television(pair, url, rate, timeout=90):
    """GET with a 64 KiB receive buffer, read at about `rate` bytes per
    second until the proxy closes. Returns (status line, body)."""
    m = re.match(r"http://([\d.]+):(\d+)(/.*)$", url)
    with pair.inside(pair.tv):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.connect((m.group(1), int(m.group(2))))
    s.settimeout(10)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: slow-tv\r\n\r\n"
               % (m.group(3), m.group(1), m.group(2))).encode())
    raw = bytearray()
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        raw += chunk
        ahead = len(raw) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    s.close()
    end = raw.find(b"\r\n\r\n")
    return bytes(raw[:raw.find(b"\r\n")]).decode("latin-1"), bytes(raw[end + 4:])


def resume_positions(text):
    return [int(m) for m in re.findall(r"Resuming download\. Range: bytes=(\d+)-", text)]


def test(wd):
    require_tools("curl")
    data = os.urandom(SIZE)
    with NamespacePair() as pair:
        # The television's receive buffer stays at most 2 MiB, as a set's
        # would. A namespace takes this machine's limits, which may let the
        # kernel take most of a 24 MiB body as fast as the proxy sends it,
        # and then the proxy's queue never fills for curl.
        r = pair.run(pair.tv, ["sysctl", "-q", "-w", "net.ipv4.tcp_rmem=4096 131072 2097152"], timeout=10)
        check(r.returncode == 0, "the television's receive buffer is bounded to 2 MiB")
        source = Source(pair, data)
        base = "http://%s:%d" % (pair.tv_addr, SOURCE_PORT)
        try:
            with ProxyServe(pair, wd, [base + "/endless.mp4", base + "/norange.mp4", base + "/endless-short.mp4"],
                            [pair.tv_addr]) as proxy:
                endless_url, norange_url, short_url = proxy.urls
                log_path = wd.file(proxy.name + ".log")
                source.requests.clear()
                _, body = slow_television(pair, short_url, VERY_SLOW_RATE)
                log("very slow television, endless-short: %d bytes; source saw %s" % (len(body), source.requests))
                ranged = [r for r in source.requests if r[1]]
                check(ranged and ranged[-1][2] == 416,
                      "very slow television: the stalled download was restarted and met 416 at the end (%s)" % ranged)
                check(len(body) == SHORT_SIZE and body == data[:SHORT_SIZE],
                      "very slow television: it got every byte in order (%d of %d)" % (len(body), SHORT_SIZE))

                televisions = (
                    ("curl", lambda url, name: curl(pair, wd, url, name, RATE)),
                    ("slow television", lambda url, name: slow_television(pair, url, SLOW_RATE)),
                )
                for tv_name, television in televisions:
                    source.requests.clear()
                    result = television(endless_url, "endless")
                    body = result[-1]
                    log("%s, endless: %d bytes; source saw %s" % (tv_name, len(body), source.requests))
                    ranged = [r for r in source.requests if r[1]]
                    check(ranged, "%s: the proxy continued /endless.mp4 with a range" % tv_name)
                    check(ranged[-1][2] == 416, "%s: the last continuation was answered 416 at the end (%s)"
                          % (tv_name, ranged[-1:]))
                    check(len(body) == SIZE and body == data,
                          "%s: after the 416 at the end the television got every byte in order (%d of %d)"
                          % (tv_name, len(body), SIZE))

                    before = os.path.getsize(log_path)
                    result = television(norange_url, "norange")
                    body = result[-1]
                    time.sleep(0.5)
                    with open(log_path, "rb") as f:
                        f.seek(before)
                        text = f.read().decode("utf-8", "replace")
                    resumes = resume_positions(text)
                    log("%s, norange: %d bytes; resumes at %s" % (tv_name, len(body), resumes))
                    check(resumes, "%s: the proxy paused and resumed /norange.mp4" % tv_name)
                    check(len(body) == resumes[-1] and body == data[:len(body)],
                          "%s: after the 200 on the resume the television got every byte before the resume "
                          "position, in order (%d bytes, resumed at %d)" % (tv_name, len(body), resumes[-1]))
                    check("did not resume at byte %d (status 200)" % resumes[-1] in text,
                          "%s: the proxy logged why it closed" % tv_name)

        finally:
            source.close()


if __name__ == "__main__":
    sys.exit(main(test))
