#!/usr/bin/env python3
"""The media proxy continuing a remote download after a pause (curl reads
slowly, so the proxy's queue fills and the download is paused and resumed
with a Range) or after a stall (restarted with a Range), against a small
source server in the television namespace whose continuations go wrong:

- /endless.mp4 sends its body without a length and then stalls instead of
  closing; asked for a range at or past its end it answers 416. The proxy
  takes that as the end: curl gets every byte, in order.
- /norange.mp4 answers every request, ranges included, with 200 and the
  whole resource. The resume cannot continue: curl still gets every byte the
  proxy had received before it (the bytes up to the resume position), in
  order, and then the connection closes.

curl runs in the television namespace (the proxy serves renderers only)."""

import os
import re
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
SIZE = 32 * 1024 * 1024
RATE = "4M"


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
                if self.path == "/endless.mp4":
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


def test(wd):
    require_tools("curl")
    data = os.urandom(SIZE)
    with NamespacePair() as pair:
        source = Source(pair, data)
        base = "http://%s:%d" % (pair.tv_addr, SOURCE_PORT)
        try:
            with ProxyServe(pair, wd, [base + "/endless.mp4", base + "/norange.mp4"], [pair.tv_addr]) as proxy:
                endless_url, norange_url = proxy.urls

                code, status, body = curl(pair, wd, endless_url, "endless", RATE)
                log("endless: curl %d, status %s, %d bytes; source saw %s"
                    % (code, status, len(body), [r for r in source.requests if r[0] == "/endless.mp4"]))
                ranged = [r for r in source.requests if r[0] == "/endless.mp4" and r[1]]
                check(ranged, "the proxy continued /endless.mp4 with a range (%s)" % ranged)
                check(ranged[-1][2] == 416, "the last continuation was answered 416 at the end (%s)" % ranged[-1:])
                check(code == 0 and status == "200" and len(body) == SIZE and body == data,
                      "after the 416 at the end curl got every byte in order (%d of %d, curl %d)"
                      % (len(body), SIZE, code))

                log_path = wd.file(proxy.name + ".log")
                before = os.path.getsize(log_path)
                code, status, body = curl(pair, wd, norange_url, "norange", RATE)
                time.sleep(0.5)
                with open(log_path, "rb") as f:
                    f.seek(before)
                    text = f.read().decode("utf-8", "replace")
                resumes = [int(m) for m in re.findall(r"Resuming download\. Range: bytes=(\d+)-", text)]
                log("norange: curl %d, %d bytes; resumes at %s" % (code, len(body), resumes))
                check(resumes, "the proxy paused and resumed /norange.mp4")
                check(len(body) == resumes[-1] and body == data[:len(body)],
                      "after the 200 on the resume curl got every byte before the resume position, in order "
                      "(%d bytes, resumed at %d)" % (len(body), resumes[-1]))
                check("did not resume at byte %d (status 200)" % resumes[-1] in text,
                      "the proxy logged why it closed")
        finally:
            source.close()


if __name__ == "__main__":
    sys.exit(main(test))
