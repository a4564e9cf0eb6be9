"""A minimal UPnP control point: SSDP M-SEARCH, device description, and
plain SOAP calls to AVTransport. Call these inside a namespace of the pair
(`NamespacePair.inside`) so their sockets live there.

Everything received is treated as hostile: sizes are capped and XML with a
DTD or entity declaration is refused before parsing.
"""

import http.client
import socket
import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

SSDP_ADDR = ("239.255.255.250", 1900)
MEDIA_RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
AVTRANSPORT = "urn:schemas-upnp-org:service:AVTransport:1"
MAX_SSDP = 8 * 1024
MAX_XML = 256 * 1024
DEVICE_NS = "{urn:schemas-upnp-org:device-1-0}"
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"


class UpnpError(Exception):
    pass


class SoapFault(UpnpError):
    def __init__(self, action, code, description, status):
        super().__init__("%s failed: HTTP %d, UPnP error %s %s" % (action, status, code, description))
        self.code = code
        self.description = description


def parse_xml(data):
    if len(data) > MAX_XML:
        raise UpnpError("XML reply larger than %d bytes" % MAX_XML)
    upper = data.upper()
    if b"<!DOCTYPE" in upper or b"<!ENTITY" in upper:
        raise UpnpError("XML reply with a DTD refused")
    return ET.fromstring(data)


# -- SSDP --------------------------------------------------------------------
def msearch(local_addr, st=MEDIA_RENDERER, timeout=5.0, mx=1, want=None):
    """Sends M-SEARCH from `local_addr` and collects the answers as dicts of
    lower-cased header names (plus 'from'). Returns early once `want(answer)`
    is true for one of them."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((local_addr, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local_addr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        msg = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
               "MX: %d\r\nST: %s\r\n\r\n" % (mx, st)).encode()
        answers = []
        deadline = time.monotonic() + timeout
        next_send = 0.0
        while True:
            now = time.monotonic()
            if now >= deadline:
                return answers
            if now >= next_send:  # UDP may be lost: ask again every second
                s.sendto(msg, SSDP_ADDR)
                next_send = now + 1.0
            s.settimeout(max(0.01, min(deadline, next_send) - now))
            try:
                data, peer = s.recvfrom(MAX_SSDP)
            except socket.timeout:
                continue
            answer = parse_ssdp(data)
            if answer is None:
                continue
            answer["from"] = peer[0]
            answers.append(answer)
            if want and want(answer):
                return answers
    finally:
        s.close()


def parse_ssdp(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    lines = text.split("\r\n")
    if not lines or not lines[0].startswith("HTTP/1.1 200"):
        return None
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return headers


# -- HTTP --------------------------------------------------------------------
def http_request(url, method="GET", body=None, headers=None, timeout=5.0, max_bytes=MAX_XML):
    u = urllib.parse.urlsplit(url)
    if u.scheme != "http" or not u.hostname:
        raise UpnpError("not an http URL: %r" % url)
    conn = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=timeout)
    try:
        path = u.path or "/"
        if u.query:
            path += "?" + u.query
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read(max_bytes + 1)
        if len(data) > max_bytes:
            raise UpnpError("reply from %s larger than %d bytes" % (url, max_bytes))
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data
    finally:
        conn.close()


class Device:
    """What the harness needs of a device description."""

    def __init__(self, location, root):
        dev = root.find(DEVICE_NS + "device")
        if dev is None:
            raise UpnpError("description without a device element")
        base = (root.findtext(DEVICE_NS + "URLBase") or "").strip() or location
        self.location = location
        self.device_type = (dev.findtext(DEVICE_NS + "deviceType") or "").strip()
        self.friendly_name = (dev.findtext(DEVICE_NS + "friendlyName") or "").strip()
        self.udn = (dev.findtext(DEVICE_NS + "UDN") or "").strip()
        self.services = {}
        for svc in dev.iter(DEVICE_NS + "service"):
            st = (svc.findtext(DEVICE_NS + "serviceType") or "").strip()
            ctl = (svc.findtext(DEVICE_NS + "controlURL") or "").strip()
            if st and ctl:
                self.services[st] = urllib.parse.urljoin(base, ctl)

    @classmethod
    def fetch(cls, location, timeout=5.0):
        status, _, data = http_request(location, timeout=timeout)
        if status != 200:
            raise UpnpError("description %s answered %d" % (location, status))
        return cls(location, parse_xml(data))

    def control_url(self, service_type):
        for st, url in self.services.items():
            # a newer version of the service answers the older actions too
            if st.rsplit(":", 1)[0] == service_type.rsplit(":", 1)[0]:
                return url, st
        raise UpnpError("%s offers no %s" % (self.friendly_name, service_type))


# -- SOAP --------------------------------------------------------------------
def soap_call(control_url, service_type, action, args=(), timeout=10.0):
    """Sends one action and returns its out arguments as a dict."""
    body_args = "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in args)
    envelope = ('<?xml version="1.0" encoding="utf-8"?>'
                '<s:Envelope xmlns:s="%s" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
                '<s:Body><u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>'
                % (SOAP_ENV, action, service_type, body_args, action)).encode("utf-8")
    headers = {"Content-Type": 'text/xml; charset="utf-8"',
               "SOAPACTION": '"%s#%s"' % (service_type, action)}
    status, _, data = http_request(control_url, "POST", envelope, headers, timeout)
    root = parse_xml(data) if data.strip() else None
    body = root.find("{%s}Body" % SOAP_ENV) if root is not None else None
    if status != 200 or body is None or len(body) == 0:
        code = desc = None
        if body is not None:
            for el in body.iter():
                if el.tag.endswith("errorCode"):
                    code = (el.text or "").strip()
                elif el.tag.endswith("errorDescription"):
                    desc = (el.text or "").strip()
        raise SoapFault(action, code, desc, status)
    reply = body[0]
    if not reply.tag.endswith(action + "Response"):
        raise UpnpError("%s answered with %s" % (action, reply.tag))
    return {child.tag.split("}")[-1]: (child.text or "") for child in reply}


def didl_lite(url, title="Skyvane end-to-end", mime="video/vnd.dlna.mpeg-tts",
              features="DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000"):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" '
            'xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/">'
            '<item id="0" parentID="-1" restricted="1">'
            '<dc:title>%s</dc:title><upnp:class>object.item.videoItem</upnp:class>'
            '<res protocolInfo="http-get:*:%s:%s">%s</res></item></DIDL-Lite>'
            % (escape(title), escape(mime), escape(features), escape(url)))


def hms_seconds(text):
    """'H:MM:SS' or 'H:MM:SS.fff' (or 'NOT_IMPLEMENTED') -> seconds or None."""
    parts = (text or "").strip().split(":")
    if len(parts) != 3:
        return None
    try:
        h, m, s = int(parts[0]), int(parts[1]), float(parts[2])
    except ValueError:
        return None
    return h * 3600 + m * 60 + s


class AVTransport:
    def __init__(self, device):
        self.url, self.service_type = device.control_url(AVTRANSPORT)

    def call(self, action, *args):
        return soap_call(self.url, self.service_type, action, (("InstanceID", 0),) + args)

    def set_uri(self, uri, metadata):
        return self.call("SetAVTransportURI", ("CurrentURI", uri), ("CurrentURIMetaData", metadata))

    def play(self):
        return self.call("Play", ("Speed", "1"))

    def stop(self):
        return self.call("Stop")

    def transport_info(self):
        return self.call("GetTransportInfo")

    def position_info(self):
        return self.call("GetPositionInfo")

    def media_info(self):
        return self.call("GetMediaInfo")
