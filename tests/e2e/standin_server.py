#!/usr/bin/env python3
"""Stand-in for the program's media server, for proving the harness.

It behaves like `mirrorserve` from the outside: prints its full
"/mirror/<id>" URL as the first line of its output and serves until SIGTERM.
GET /mirror/<id> answers 200 with the live screen response's headers and no
Content-Length, then sends a prepared MPEG-2 transport stream paced at its own
play rate (after a short burst), the way a live encoder produces it, and ends
the body by closing the connection. HEAD sends the head only. Anything else
is 404. Each request is appended as one JSON line to --request-log.
"""

import argparse
import json
import os
import secrets
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TS_PACKET = 188
CHUNK = TS_PACKET * 70  # ~13 KB per write

LIVE_HEADERS = [
    ("Content-type", "video/vnd.dlna.mpeg-tts"),
    ("contentFeatures.dlna.org", "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000"),
    ("Cache-Control", "no-store, no-cache, must-revalidate"),
    ("Accept-Ranges", "none"),
    ("transferMode.dlna.org", "Streaming"),
    ("Connection", "close"),
]
LOGGED_HEADERS = ("User-Agent", "Range", "getcontentFeatures.dlna.org", "transferMode.dlna.org",
                  "Icy-MetaData", "Connection")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "skyvane-standin/1"
    sys_version = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def _record(self, **extra):
        entry = {
            "time": time.time(),
            "client": self.client_address[0],
            "method": self.command,
            "path": self.path[:512],
            "headers": {h: self.headers.get(h)[:256] for h in LOGGED_HEADERS if self.headers.get(h)},
        }
        entry.update(extra)
        self.server.record(entry)

    def _head(self):
        if self.path != self.server.mirror_path:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return False
        self.send_response(200)
        for name, value in LIVE_HEADERS:
            self.send_header(name, value)
        self.end_headers()
        self.close_connection = True
        return True

    def do_HEAD(self):
        found = self._head()
        self._record(status=200 if found else 404, sent=0, end="head")

    def do_GET(self):
        if not self._head():
            self._record(status=404, sent=0, end="not found")
            return
        self._record(status=200, sent=0, end="started")
        sent, end = self._stream()
        self._record(status=200, sent=sent, end=end)

    def _stream(self):
        srv = self.server
        rate = srv.byte_rate
        start = time.monotonic()
        sent = 0
        try:
            with open(srv.ts_path, "rb") as f:
                while not srv.stopping.is_set():
                    block = f.read(CHUNK)
                    if not block:
                        return sent, "end of stream"
                    if srv.stall_bytes is not None and sent >= srv.stall_bytes:
                        # A stalled source: the connection stays open, no data.
                        srv.stopping.wait()
                        break
                    # Live pacing: never further ahead of the play clock
                    # than the initial burst.
                    ahead = (sent - srv.burst_bytes) / rate - (time.monotonic() - start)
                    if ahead > 0 and srv.stopping.wait(ahead):
                        break
                    self.wfile.write(block)
                    sent += len(block)
            return sent, "server stopping"
        except (BrokenPipeError, ConnectionResetError, socket.timeout) as e:
            return sent, "client closed (%s)" % type(e).__name__


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, ts_path, duration, burst, log_path, stall_after=None):
        super().__init__(addr, Handler)
        self.ts_path = ts_path
        size = os.path.getsize(ts_path)
        self.byte_rate = size / duration
        self.burst_bytes = self.byte_rate * burst
        self.stall_bytes = None if stall_after is None else self.byte_rate * stall_after
        self.mirror_path = "/mirror/" + secrets.token_hex(20)
        self.stopping = threading.Event()
        self._log_lock = threading.Lock()
        self._log = open(log_path, "a", buffering=1) if log_path else None

    def record(self, entry):
        if self._log:
            with self._log_lock:
                self._log.write(json.dumps(entry) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bind", required=True, help="IPv4 address to listen on")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--ts", required=True, help="MPEG-2 transport stream to serve")
    ap.add_argument("--duration", type=float, required=True, help="play time of --ts in seconds")
    ap.add_argument("--burst", type=float, default=1.0, help="seconds sent ahead at once")
    ap.add_argument("--stall-after", type=float,
                    help="stop sending after this many seconds of stream, keeping the connection open")
    ap.add_argument("--request-log", help="file receiving one JSON line per request")
    a = ap.parse_args()

    srv = Server((a.bind, a.port), a.ts, a.duration, a.burst, a.request_log, a.stall_after)

    def stop(signum, frame):
        srv.stopping.set()
        threading.Thread(target=srv.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    host, port = srv.server_address[:2]
    print("http://%s:%d%s" % (host, port, srv.mirror_path), flush=True)
    srv.serve_forever(poll_interval=0.2)
    srv.server_close()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
