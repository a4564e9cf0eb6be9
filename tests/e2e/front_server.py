#!/usr/bin/env python3
"""The television front, as a process of its own inside the TV namespace (so
a test can SIGSTOP, SIGINT or SIGKILL it like a set). It serves a maker's
description for gmediarender -- manufacturer, model, port and path of that
maker, its own UDN -- answers SSDP itself, and relays every other request
(SOAP control, SCPDs, events, icons) to gmediarender unchanged. Run by
`front.Front`; see there for the switches.

SIGINT/SIGTERM: ssdp:byebye for every announced target, then exit.
"""

import argparse
import http.client
import http.server
import json
import os
import random
import re
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import xml.sax.saxutils

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
MAX_BODY = 1024 * 1024
FAULT = ('<?xml version="1.0" encoding="utf-8"?>'
         '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
         's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
         '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
         '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>')


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--backend", required=True, help="gmediarender's description URL")
    p.add_argument("--address", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--path", required=True, help="description path, with its leading /")
    p.add_argument("--uuid", required=True)
    p.add_argument("--manufacturer", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--friendly-name", required=True)
    p.add_argument("--no-ssdp", action="store_true")
    p.add_argument("--fault-play", type=int, default=0)
    p.add_argument("--fault-description", default="Transition not available")
    p.add_argument("--hold-play", action="store_true", help="never answer Play (the connection stays open)")
    p.add_argument("--max-age", type=int, default=1800)
    p.add_argument("--answer-delay", type=float, default=0.0)
    p.add_argument("--answer-only", action="append", default=[],
                   help="answer only M-SEARCH for this ST (repeatable); default: every target")
    p.add_argument("--log", required=True, help="JSON lines: one per request")
    return p.parse_args()


ARGS = parse_args()
LOG_LOCK = threading.Lock()
BACKEND = urllib.parse.urlsplit(ARGS.backend)
LOCATION = "http://%s:%d%s" % (ARGS.address, ARGS.port, ARGS.path)
TARGETS = None  # (nt, usn) pairs, filled from the description


def record(entry):
    entry["wall"] = round(time.time(), 6)  # when it reached the set (wall clock)
    with LOG_LOCK, open(ARGS.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def backend_request(method, path, headers, body):
    conn = http.client.HTTPConnection(BACKEND.hostname, BACKEND.port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read(MAX_BODY + 1)[:MAX_BODY]
        return r.status, r.getheaders(), data
    finally:
        conn.close()


def description():
    status, _, data = backend_request("GET", BACKEND.path, {}, None)
    if status != 200:
        raise RuntimeError("backend description: HTTP %d" % status)
    text = data.decode("utf-8")

    def swap(tag, value, text, count=1):
        return re.sub(r"<%s>[^<]*</%s>" % (tag, tag), "<%s>%s</%s>" % (tag, value, tag), text, count=count)
    text = swap("manufacturer", ARGS.manufacturer, text)
    text = swap("modelName", ARGS.model, text)
    text = swap("friendlyName", ARGS.friendly_name, text)
    text = swap("UDN", "uuid:" + ARGS.uuid, text)
    # Everything is reached through the front: relative URLs, our own base.
    text = re.sub(r"<URLBase>[^<]*</URLBase>", "<URLBase>http://%s:%d/</URLBase>" % (ARGS.address, ARGS.port), text)
    return text.encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(min(n, MAX_BODY)) if n else None

    def _send(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            if k.lower() not in ("content-length", "connection", "transfer-encoding", "date", "server"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Server", "Linux/6 UPnP/1.0 SkyvaneFront/1.0")
        self.end_headers()
        self.wfile.write(body)

    def _relay(self):
        body = self._body()
        soapaction = self.headers.get("SOAPACTION", "")
        record({"method": self.command, "path": self.path, "soapaction": soapaction, "time": time.time(),
                "user_agent": self.headers.get("User-Agent", ""),
                "body": body.decode("utf-8", "replace") if body else ""})
        if self.command == "GET" and self.path == ARGS.path:
            self._send(200, [("Content-Type", 'text/xml; charset="utf-8"')], description())
            return
        if ARGS.hold_play and self.command == "POST" and soapaction.strip('"').endswith("#Play"):
            threading.Event().wait()  # until the front ends
            return
        if ARGS.fault_play and self.command == "POST" and soapaction.strip('"').endswith("#Play"):
            fault = (FAULT % (ARGS.fault_play, xml.sax.saxutils.escape(ARGS.fault_description))).encode()
            self._send(500, [("Content-Type", 'text/xml; charset="utf-8"')], fault)
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        status, rheaders, data = backend_request(self.command, self.path, headers, body)
        self._send(status, rheaders, data)

    do_GET = do_POST = do_HEAD = do_SUBSCRIBE = do_UNSUBSCRIBE = _relay


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def ssdp_targets(desc):
    types = [("upnp:rootdevice", "uuid:%s::upnp:rootdevice" % ARGS.uuid),
             ("uuid:" + ARGS.uuid, "uuid:" + ARGS.uuid)]
    for t in re.findall(r"<(?:deviceType|serviceType)>([^<]+)</", desc.decode()):
        types.append((t, "uuid:%s::%s" % (ARGS.uuid, t)))
    return types


def notify(sock, nts):
    for nt, usn in TARGETS:
        msg = ("NOTIFY * HTTP/1.1\r\nHOST: %s:%d\r\nCACHE-CONTROL: max-age=%d\r\nLOCATION: %s\r\n"
               "NT: %s\r\nNTS: %s\r\nSERVER: Linux/6 UPnP/1.0 SkyvaneFront/1.0\r\nUSN: %s\r\n\r\n"
               % (SSDP_GROUP, SSDP_PORT, ARGS.max_age, LOCATION, nt, nts, usn))
        sock.sendto(msg.encode(), (SSDP_GROUP, SSDP_PORT))


def ssdp_loop(listen, send):
    while True:
        data, peer = listen.recvfrom(8192)
        head = data.decode("utf-8", "replace").split("\r\n")
        if not head or not head[0].startswith("M-SEARCH"):
            continue
        fields = {}
        for line in head[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                fields[k.strip().upper()] = v.strip()
        st = fields.get("ST", "")
        record({"method": "M-SEARCH", "st": st, "mx": fields.get("MX", ""), "from": peer[0], "user_agent": fields.get("USER-AGENT", ""), "time": time.time()})
        matches = [(nt, usn) for nt, usn in TARGETS if st in ("ssdp:all", nt)
                   and (not ARGS.answer_only or st in ARGS.answer_only)]
        if ARGS.answer_delay:
            time.sleep(ARGS.answer_delay)
        for nt, usn in matches:
            msg = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nEXT:\r\nLOCATION: %s\r\n"
                   "SERVER: Linux/6 UPnP/1.0 SkyvaneFront/1.0\r\nST: %s\r\nUSN: %s\r\n\r\n"
                   % (ARGS.max_age, LOCATION, nt, usn))
            send.sendto(msg.encode(), peer)


def main():
    global TARGETS
    desc = description()
    TARGETS = ssdp_targets(desc)
    send = None

    # Installed before the set can be seen at all, so a set that is found and
    # told to stop at once still says goodbye.
    def bye(signum, frame):
        if send is not None:
            notify(send, "ssdp:byebye")
        record({"method": "BYEBYE"})
        os._exit(0)
    signal.signal(signal.SIGINT, bye)
    signal.signal(signal.SIGTERM, bye)
    # Python runs handlers on the main thread only, and a signal the kernel
    # hands to a worker thread does not wake the main thread's sleep: the
    # workers start with the signals blocked, so they always reach it.
    stop_signals = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)

    server = Server((ARGS.address, ARGS.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if not ARGS.no_ssdp:
        listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        listen.bind(("", SSDP_PORT))
        listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(ARGS.address)))
        send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        send.bind((ARGS.address, 0))
        send.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ARGS.address))
        send.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        threading.Thread(target=ssdp_loop, args=(listen, send), daemon=True).start()
        if not ARGS.answer_only:
            notify(send, "ssdp:alive")

    signal.pthread_sigmask(signal.SIG_UNBLOCK, stop_signals)
    print("READY %s" % LOCATION, flush=True)
    while True:
        time.sleep(max(1.0, ARGS.max_age / 3.0))
        if send is not None and not ARGS.answer_only:
            notify(send, "ssdp:alive")


if __name__ == "__main__":
    main()
