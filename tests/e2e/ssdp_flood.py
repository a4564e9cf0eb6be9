#!/usr/bin/env python3
"""An SSDP flood from several addresses, for the discovery tests. Run in the
TV namespace:

    ssdp_flood.py --addresses A1,A2,... --count N --log FILE [--port P]
                  [--rate R] [--interval S]

It announces N distinct root devices (ssdp:alive, NT upnp:rootdevice, USN
uuid:flood-<address>-<i>), spread evenly over the addresses and sent from
each address's own socket, R announcements a second (default 500). Every
LOCATION is http://<address>:<P>/d/<i>.xml on the announcing address, where
an HTTP server answers any request by trickling its answer (status line,
head and a description) one byte every S seconds (default 2), for ever.

Prints "READY" once the servers listen, "SENT <n>" when every announcement
is out. The log gets one JSON line per connection as it opens and closes
({"open"|"close": address, "path": ..., "wall": ...}) and, at every change,
the most connections open at once: {"peak": total, "peak_per_host": n}.
"""

import argparse
import json
import select
import socket
import socketserver
import struct
import sys
import threading
import time

GROUP, SSDP_PORT = "239.255.255.250", 1900

p = argparse.ArgumentParser()
p.add_argument("--addresses", required=True)
p.add_argument("--count", type=int, default=3000)
p.add_argument("--port", type=int, default=18200)
p.add_argument("--rate", type=float, default=500.0)
p.add_argument("--interval", type=float, default=2.0)
p.add_argument("--log", required=True)
ARGS = p.parse_args()
ADDRESSES = ARGS.addresses.split(",")
LOCK = threading.Lock()
OPEN = {a: 0 for a in ADDRESSES}
PEAK = {"total": 0, "per_host": 0}


def record(entry):
    entry["wall"] = round(time.time(), 6)
    with open(ARGS.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def answer(address, path):
    udn = "flood-%s-%s" % (address, path.rsplit("/", 1)[-1].split(".")[0])
    body = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
            "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
            "</deviceType><friendlyName>Flood</friendlyName><UDN>uuid:%s</UDN></device></root>" % udn).encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


class Trickle(socketserver.BaseRequestHandler):
    def handle(self):
        address = self.server.server_address[0]
        self.request.settimeout(5)
        try:
            head = self.request.recv(4096).decode("latin-1", "replace")
        except OSError:
            return
        path = head.split(" ")[1] if head.count(" ") >= 2 else "?"
        with LOCK:
            OPEN[address] += 1
            total = sum(OPEN.values())
            changed = total > PEAK["total"] or OPEN[address] > PEAK["per_host"]
            PEAK["total"] = max(PEAK["total"], total)
            PEAK["per_host"] = max(PEAK["per_host"], OPEN[address])
            record({"open": address, "path": path})
            if changed:
                record({"peak": PEAK["total"], "peak_per_host": PEAK["per_host"]})
        try:
            for byte in answer(address, path):
                self.request.sendall(bytes([byte]))
                # Wait out the interval, but see at once when the reader
                # hangs up (the open count must not lag behind).
                if select.select([self.request], [], [], ARGS.interval)[0] and not self.request.recv(4096):
                    break
        except OSError:
            pass
        finally:
            with LOCK:
                OPEN[address] -= 1
                record({"close": address, "path": path})


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def announce():
    senders = []
    for a in ADDRESSES:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.bind((a, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        senders.append((a, s))
    gap = 1.0 / ARGS.rate if ARGS.rate > 0 else 0.0
    start = time.monotonic()
    for i in range(ARGS.count):
        address, sock = senders[i % len(senders)]
        msg = ("NOTIFY * HTTP/1.1\r\nHOST: %s:%d\r\nCACHE-CONTROL: max-age=1800\r\n"
               "LOCATION: http://%s:%d/d/%d.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
               "SERVER: Linux UPnP/1.0 Flood/1\r\nUSN: uuid:flood-%s-%d::upnp:rootdevice\r\n\r\n"
               % (GROUP, SSDP_PORT, address, ARGS.port, i, address, i))
        sock.sendto(msg.encode(), (GROUP, SSDP_PORT))
        wait = start + (i + 1) * gap - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    record({"sent": ARGS.count})
    print("SENT %d" % ARGS.count, flush=True)


for a in ADDRESSES:
    threading.Thread(target=Server((a, ARGS.port), Trickle).serve_forever, daemon=True).start()
print("READY", flush=True)
for line in sys.stdin:
    if line.strip() == "GO":
        announce()
while True:
    time.sleep(3600)
