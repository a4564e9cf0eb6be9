#!/usr/bin/env python3
"""A set that misbehaves on every scanned port, for the discovery tests.
Run in the TV namespace: hostile_set.py ADDRESS LOGFILE. Ports:

  37904 /MediaRenderer1.xml  a plain valid description (the control: found)
  56634 /                    the same description padded past 64 KiB
  55000 /dmr/ddd.xml         302 to a valid description on the same server
  52323 /dmr.xml             a UDN that is not a UUID ("uuid:../../evil")
  10184 /                    accepts and never answers

It also answers every M-SEARCH with LOCATIONs that must never be fetched:
loopback, outside the subnet, https.
"""

import http.server
import json
import socket
import socketserver
import struct
import sys
import threading
import time

ADDRESS, LOG = sys.argv[1], sys.argv[2]
LOCK = threading.Lock()

SERVICES = "".join(
    "<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:%s</serviceId><SCPDURL>/%s.xml</SCPDURL>"
    "<controlURL>/%s/control</controlURL><eventSubURL>/%s/event</eventSubURL></service>" % (s, s, s, s, s)
    for s in ("AVTransport", "RenderingControl", "ConnectionManager"))


def description(udn, padding=0):
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion>%s<device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
            "<friendlyName>Hostile %s</friendlyName><manufacturer>Nobody</manufacturer>"
            "<modelName>Hostile</modelName><UDN>uuid:%s</UDN><serviceList>%s</serviceList>"
            "</device></root>" % ("<!--%s-->" % ("x" * padding) if padding else "", udn, udn, SERVICES)).encode()


def record(entry):
    with LOCK, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def handler_for(port):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def send(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            record({"port": port, "path": self.path})
            if port == 10184:
                time.sleep(3600)
            elif port == 37904 and self.path == "/MediaRenderer1.xml":
                self.send(200, description("hostile-control"))
            elif port == 56634 and self.path == "/":
                self.send(200, description("hostile-big", padding=70 * 1024))
            elif port == 55000 and self.path == "/dmr/ddd.xml":
                self.send(302, headers=[("Location", "http://%s:55000/real.xml" % ADDRESS)])
            elif port == 55000 and self.path == "/real.xml":
                self.send(200, description("hostile-redirect"))
            elif port == 52323 and self.path == "/dmr.xml":
                self.send(200, description("../../evil"))
            else:
                self.send(404)
    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def ssdp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(ADDRESS)))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((ADDRESS, 0))
    locations = [("hostile-loopback", "http://127.0.0.1:18080/d.xml"),
                 ("hostile-outside", "http://10.99.99.99:18080/d.xml"),
                 ("hostile-https", "https://%s:18443/d.xml" % ADDRESS)]
    while True:
        data, peer = s.recvfrom(8192)
        if not data.startswith(b"M-SEARCH"):
            continue
        for udn, location in locations:
            for st in ("upnp:rootdevice", "urn:schemas-upnp-org:device:MediaRenderer:1"):
                msg = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: %s\r\n"
                       "SERVER: Linux UPnP/1.0 Hostile/1\r\nST: %s\r\nUSN: uuid:%s::%s\r\n\r\n"
                       % (location, st, udn, st))
                out.sendto(msg.encode(), peer)


for port in (37904, 56634, 55000, 52323, 10184):
    threading.Thread(target=Server((ADDRESS, port), handler_for(port)).serve_forever, daemon=True).start()
threading.Thread(target=ssdp, daemon=True).start()
print("READY", flush=True)
while True:
    time.sleep(3600)
