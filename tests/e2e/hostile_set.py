#!/usr/bin/env python3
"""A set that misbehaves on every scanned port, for the discovery tests.
Run in the TV namespace: hostile_set.py ADDRESS LOGFILE [OWN OUTSIDE], with
OWN the address of the side under test and OUTSIDE an address of this set
outside the shared subnet. Ports:

  37904 /MediaRenderer1.xml  a plain valid description (the control: found)
  56634 /                    the same description padded past 64 KiB
  55000 /dmr/ddd.xml         302 to a valid description on the same server
  52323 /dmr.xml             a UDN that is not a UUID ("uuid:../../evil")
  10184 /                    accepts and never answers

It also answers every M-SEARCH with LOCATIONs that must never be fetched
(loopback, outside the subnet, https) and, when OWN and OUTSIDE are given,
with valid descriptions on port 18100 whose services misbehave:

  /svc-loopback.xml  SCPD and control URLs on 127.0.0.1:18080
  /svc-own.xml       ... on OWN:18081 (the address of the side under test)
  /svc-outside.xml   ... on OUTSIDE:18082 (this set, another subnet)
  /svc-https.xml     ... https on ADDRESS:18443
  /scpd-302.xml      RenderingControl SCPD answers 302 to 127.0.0.1:18080
  /scpd-huge.xml     RenderingControl SCPD streams 100 MiB (no length)
  /scpd-long.xml     RenderingControl SCPD declares 100 MiB
  /soap-huge.xml     every SOAP answer streams 100 MiB (no length)
  /soap-trickle.xml  every SOAP answer trickles one byte each 0.5 s, for ever
  /gateway.xml       a root device that is not a renderer

Connections to 18082 and 18443 are logged ({"trap": port}); a streamed
body logs how much of it was taken ({"sent": bytes}).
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
OWN = sys.argv[3] if len(sys.argv) > 3 else None
OUTSIDE = sys.argv[4] if len(sys.argv) > 4 else None
LOCK = threading.Lock()
HUGE = 100 * 1024 * 1024
SVC_PORT = 18100

SERVICES = "".join(
    "<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:%s</serviceId><SCPDURL>/%s.xml</SCPDURL>"
    "<controlURL>/%s/control</controlURL><eventSubURL>/%s/event</eventSubURL></service>" % (s, s, s, s, s)
    for s in ("AVTransport", "RenderingControl", "ConnectionManager"))


def description(udn, padding=0, services=SERVICES):
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion>%s<device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
            "<friendlyName>Hostile %s</friendlyName><manufacturer>Nobody</manufacturer>"
            "<modelName>Hostile</modelName><UDN>uuid:%s</UDN><serviceList>%s</serviceList>"
            "</device></root>" % ("<!--%s-->" % ("x" * padding) if padding else "", udn, udn, services)).encode()


def services(scpd, control, rc_scpd=None):
    """The three services with the given URL prefixes (the RenderingControl
    SCPD may be set apart)."""
    return "".join(
        "<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:%s</serviceId><SCPDURL>%s</SCPDURL>"
        "<controlURL>%s</controlURL><eventSubURL>/%s/event</eventSubURL></service>"
        % (s, s, (rc_scpd if rc_scpd and s == "RenderingControl" else scpd + "/%s.xml" % s),
           control + "/%s/control" % s, s)
        for s in ("AVTransport", "RenderingControl", "ConnectionManager"))


RC_SCPD = ('<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major>'
           "<minor>0</minor></specVersion><serviceStateTable><stateVariable sendEvents='no'><name>Volume</name>"
           "<dataType>ui2</dataType><allowedValueRange><minimum>0</minimum><maximum>100</maximum>"
           "</allowedValueRange></stateVariable></serviceStateTable></scpd>").encode()

# path on SVC_PORT -> (udn, services)
SVC_SETS = {}
if OWN and OUTSIDE:
    SVC_SETS = {
        "/svc-loopback.xml": ("hostile-svc-loopback", services("http://127.0.0.1:18080", "http://127.0.0.1:18080")),
        "/svc-own.xml": ("hostile-svc-own", services("http://%s:18081" % OWN, "http://%s:18081" % OWN)),
        "/svc-outside.xml": ("hostile-svc-outside",
                             services("http://%s:18082" % OUTSIDE, "http://%s:18082" % OUTSIDE)),
        "/svc-https.xml": ("hostile-svc-https", services("https://%s:18443" % ADDRESS, "https://%s:18443" % ADDRESS)),
        "/scpd-302.xml": ("hostile-scpd-302", services("/plain", "/plain", rc_scpd="/scpd-redirect")),
        "/scpd-huge.xml": ("hostile-scpd-huge", services("/plain", "/plain", rc_scpd="/scpd-endless")),
        "/scpd-long.xml": ("hostile-scpd-long", services("/plain", "/plain", rc_scpd="/scpd-declared")),
        "/soap-huge.xml": ("hostile-soap-huge", services("/plain", "/endless")),
        "/soap-trickle.xml": ("hostile-soap-trickle", services("/plain", "/trickle")),
        "/gateway.xml": ("hostile-gateway", None),
    }
GATEWAY = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
           "<minor>0</minor></specVersion><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>Hostile gateway</friendlyName><UDN>uuid:hostile-gateway</UDN></device></root>").encode()


def record(entry):
    with LOCK, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """Logs nothing; send() answers with a body and its length."""

    def log_message(self, *a):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def handler_for(port):
    class Handler(QuietHandler):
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


class SvcHandler(QuietHandler):
    """Port 18100: the sets whose services misbehave."""

    def stream(self, path, declared=None):
        """100 MiB at about 10 MiB/s, without a length unless one is declared."""
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        if declared:
            self.send_header("Content-Length", str(declared))
        self.end_headers()
        chunk = b"<!--" + b"x" * (64 * 1024 - 7) + b"-->"
        sent = 0
        try:
            self.wfile.write(b'<?xml version="1.0"?>')
            while sent < HUGE:
                self.wfile.write(chunk)
                sent += len(chunk)
                time.sleep(0.006)
        except OSError:
            pass
        record({"port": SVC_PORT, "path": path, "sent": sent})
        self.close_connection = True

    def trickle(self, path):
        """A valid answer's head, then one byte every half second, for ever
        (never idle long enough for an idle time-out)."""
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.end_headers()
        sent = 0
        try:
            self.wfile.write(b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">')
            while sent < 3600:
                self.wfile.write(b" ")
                self.wfile.flush()
                sent += 1
                time.sleep(0.5)
        except OSError:
            pass
        record({"port": SVC_PORT, "path": path, "trickled": sent})
        self.close_connection = True

    def do_GET(self):
        record({"port": SVC_PORT, "path": self.path})
        if self.path == "/gateway.xml":
            self.send(200, GATEWAY, [("Content-Type", "text/xml")])
        elif self.path in SVC_SETS:
            udn, svc = SVC_SETS[self.path]
            self.send(200, description(udn, services=svc), [("Content-Type", "text/xml")])
        elif self.path == "/scpd-redirect":
            self.send(302, headers=[("Location", "http://127.0.0.1:18080/scpd.xml")])
        elif self.path == "/scpd-endless":
            self.stream(self.path)
        elif self.path == "/scpd-declared":
            self.stream(self.path, declared=HUGE)
        elif self.path.startswith("/plain/"):
            self.send(200, RC_SCPD, [("Content-Type", "text/xml")])
        else:
            self.send(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(min(length, 1 << 20))
        action = (self.headers.get("SOAPACTION") or "").strip('"')
        record({"port": SVC_PORT, "path": self.path, "method": "POST", "soapaction": action})
        if self.path.startswith("/endless/"):
            self.stream(self.path)
            return
        if self.path.startswith("/trickle/"):
            self.trickle(self.path)
            return
        service, _, name = action.partition("#")
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                '<u:%sResponse xmlns:u="%s"></u:%sResponse></s:Body></s:Envelope>' % (name, service, name))
        self.send(200, body.encode(), [("Content-Type", 'text/xml; charset="utf-8"')])


def trap(address, port):
    """Logs every connection to address:port (nothing may ever come)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(16)
    while True:
        c, peer = s.accept()
        record({"trap": port, "peer": peer[0]})
        c.close()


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
    locations += [(udn, "http://%s:%d%s" % (ADDRESS, SVC_PORT, path)) for path, (udn, _) in SVC_SETS.items()]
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
if SVC_SETS:
    threading.Thread(target=Server((ADDRESS, SVC_PORT), SvcHandler).serve_forever, daemon=True).start()
    threading.Thread(target=trap, args=(OUTSIDE, 18082), daemon=True).start()
threading.Thread(target=trap, args=(ADDRESS, 18443), daemon=True).start()
threading.Thread(target=ssdp, daemon=True).start()
print("READY", flush=True)
while True:
    time.sleep(3600)
