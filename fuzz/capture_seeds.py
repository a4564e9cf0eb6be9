#!/usr/bin/env python3
"""Captures the real peers' answers the fuzz seeds were cut from: run as root
(it makes a namespace pair with tests/e2e/netns.py), it starts gmediarender
and Rygel (with its playbin renderer) in the TV namespace and saves, in the
folder given (default ./captured):

- their SOAP answers to GetTransportInfo, GetMediaInfo, GetPositionInfo
  (idle and playing), GetProtocolInfo, GetVolume, GetMute and a failing Seek
  (seeds of fuzz_upnp_values; the DIDL-Lite inside TrackMetaData and Rygel's
  Browse Result are seeds of fuzz_didl_reader);
- the request heads GStreamer's souphttpsrc (inside gmediarender), curl and
  Rygel send a media server (seeds of fuzz_proxy_http_head).

Nothing leaves the namespace pair."""
import os, sys, time, socket, threading, subprocess
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Workdir, log, wait_until
from netns import NamespacePair
from television import GMediaRender
import upnp, mediaserver

OUT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "captured")
os.makedirs(OUT, exist_ok=True)

def raw_soap(url, st, action, args=()):
    body_args = "".join("<%s>%s</%s>" % (k, upnp.escape(str(v)), k) for k, v in args)
    env = ('<?xml version="1.0" encoding="utf-8"?>'
           '<s:Envelope xmlns:s="%s" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
           '<s:Body><u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>'
           % (upnp.SOAP_ENV, action, st, body_args, action)).encode()
    h = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (st, action)}
    status, headers, data = upnp.http_request(url, "POST", env, h, 10.0)
    return status, data

heads = []
def head_server(sock):
    while True:
        try:
            c, _ = sock.accept()
        except OSError:
            return
        c.settimeout(5)
        buf = b""
        try:
            while b"\r\n\r\n" not in buf:
                d = c.recv(4096)
                if not d: break
                buf += d
        except OSError:
            pass
        heads.append(buf.split(b"\r\n\r\n")[0] + b"\r\n\r\n")
        try:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 188000\r\n\r\n" + (b"\x47" + b"\x1f\xff\x10" + b"\xff" * 184) * 1000)
        except OSError:
            pass
        c.close()

def save(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    log("saved %s (%d bytes)" % (name, len(data)))

def renderer_calls(prefix, dev, pair, media_url):
    avt = dev.control_url(upnp.AVTRANSPORT)
    try:
        rc = dev.control_url("urn:schemas-upnp-org:service:RenderingControl:1")
    except Exception: rc = None
    cm = dev.control_url("urn:schemas-upnp-org:service:ConnectionManager:1")
    with pair.server_side():
        for action, args in [("GetTransportInfo", ()), ("GetMediaInfo", ()), ("GetPositionInfo", ())]:
            s, d = raw_soap(avt[0], avt[1], action, (("InstanceID", 0),) + args); save("%s-%s-idle.xml" % (prefix, action), d)
        s, d = raw_soap(cm[0], cm[1], "GetProtocolInfo"); save("%s-GetProtocolInfo.xml" % prefix, d)
        if rc:
            s, d = raw_soap(rc[0], rc[1], "GetVolume", (("InstanceID", 0), ("Channel", "Master"))); save("%s-GetVolume.xml" % prefix, d)
            s, d = raw_soap(rc[0], rc[1], "GetMute", (("InstanceID", 0), ("Channel", "Master"))); save("%s-GetMute.xml" % prefix, d)
        s, d = raw_soap(avt[0], avt[1], "SetAVTransportURI", (("InstanceID", 0), ("CurrentURI", media_url), ("CurrentURIMetaData", upnp.didl_lite(media_url, title="Skyvane & <capture>"))))
        log("SetAVTransportURI %s %r" % (s, d[:200]))
        s, d = raw_soap(avt[0], avt[1], "Play", (("InstanceID", 0), ("Speed", "1")))
        log("Play %s" % s)
        time.sleep(2)
        for action in ("GetTransportInfo", "GetMediaInfo", "GetPositionInfo"):
            s, d = raw_soap(avt[0], avt[1], action, (("InstanceID", 0),)); save("%s-%s-playing.xml" % (prefix, action), d)
        s, d = raw_soap(avt[0], avt[1], "Seek", (("InstanceID", 0), ("Unit", "REL_TIME"), ("Target", "99:00:00")))
        save("%s-Seek-fault.xml" % prefix, d)
        raw_soap(avt[0], avt[1], "Stop", (("InstanceID", 0),))

def main():
    wd = Workdir()
    with NamespacePair() as pair:
        with pair.server_side():
            srv = socket.socket()
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            srv.bind((pair.srv_addr, 0)); srv.listen(16)
        port = srv.getsockname()[1]
        threading.Thread(target=head_server, args=(srv,), daemon=True).start()
        media_url = "http://%s:%d/media/clip.ts?token=a%%20b&x=1" % (pair.srv_addr, port)
        with GMediaRender(pair, wd) as tv:
            with pair.server_side():
                s, h, d = upnp.http_request(tv.description_url)
            dev = upnp.Device(tv.description_url, upnp.parse_xml(d))
            renderer_calls("gmediarender", dev, pair, media_url)
        # curl from the tv side
        pair.run(pair.tv, ["curl", "-s", "-o", "/dev/null", "-r", "1000-", "-H", "Icy-MetaData: 1", media_url], timeout=10)
        pair.run(pair.tv, ["curl", "-s", "-I", "-o", "/dev/null", media_url], timeout=10)
        # rygel with its renderer plugin
        media = wd.file("media"); mediaserver.make_media(media)
        home = wd.file("rygel-home")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_")) and k not in ("HOME", "DISPLAY")}
        env["HOME"] = home
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
            env[var] = os.path.join(home, sub); os.makedirs(env[var], exist_ok=True)
        conf = mediaserver.RYGEL_CONF.format(interface=pair.TV_IF, title="Skyvane Capture", media=media).replace("[Playbin]\nenabled=false", "[Playbin]\nenabled=true\naudio-sink=fakesink\nvideo-sink=fakesink")
        open(os.path.join(env["XDG_CONFIG_HOME"], "rygel.conf"), "w").write(conf)
        out = open(wd.file("rygel.log"), "ab")
        proc = pair.popen(pair.tv, ["rygel", "--network-interface", pair.TV_IF, "--disallow-upload", "--disallow-deletion", "--disable-plugin", "Tracker3", "--disable-plugin", "Tracker", "--disable-plugin", "MPRIS", "--disable-plugin", "External", "--disable-plugin", "LMS", "--log-level", "*:4"], env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            found = {}
            def find():
                with pair.server_side():
                    for a in upnp.msearch(pair.srv_addr, st="upnp:rootdevice", timeout=2):
                        found[a.get("location")] = a
                locs = [l for l in found if l]
                return locs if len(locs) >= 1 else None
            wait_until(find, 30, what="rygel")
            time.sleep(3)
            with pair.server_side():
                for a in upnp.msearch(pair.srv_addr, st="ssdp:all", timeout=3):
                    found[a.get("location")] = a
            for loc in set(found):
                if not loc: continue
                with pair.server_side():
                    s, h, d = upnp.http_request(loc)
                dev = upnp.Device(loc, upnp.parse_xml(d))
                log("device %s %s" % (dev.device_type, loc))
                if "MediaRenderer" in dev.device_type:
                    renderer_calls("rygel", dev, pair, media_url)
                elif "MediaServer" in dev.device_type:
                    cd = dev.control_url(mediaserver.CONTENT_DIRECTORY)
                    cm = dev.control_url(mediaserver.CONNECTION_MANAGER)
                    with pair.server_side():
                        s, d = raw_soap(cm[0], cm[1], "GetProtocolInfo"); save("rygel-server-GetProtocolInfo.xml", d)
                        time.sleep(3)
                        s, d = raw_soap(cd[0], cd[1], "Browse", (("ObjectID", "0"), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 10), ("SortCriteria", "")))
                        save("rygel-Browse-root.xml", d)
        finally:
            proc.terminate(); proc.wait(5)
        srv.close()
        for i, h in enumerate(heads):
            save("head-%02d.txt" % i, h)
    wd.remove()


if __name__ == "__main__":
    main()
