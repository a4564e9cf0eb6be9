#!/usr/bin/env python3
"""`kvrctl probe URL` against lighttpd on loopback: the JSON it prints for a
temporary redirection, a permanent one, a QuickTime reference movie (followed
in Ostrel, reported as it is in Vantrel), a short QuickTime file, and its
failures (file URL, closed port)."""

import json
import os
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Skip, check, log, main, require_tools, terminate, wait_until  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(kvrctl, url, *extra):
    r = subprocess.run([kvrctl, "probe", *extra, url], capture_output=True, timeout=60)
    lines = r.stdout.decode().strip().splitlines()
    check(len(lines) == 1, "probe %s prints one line (%r)" % (url, r.stdout[:200]))
    return r.returncode, json.loads(lines[0])


def test(wd):
    require_tools("lighttpd")
    kvrctl = os.environ.get("SKYVANE_E2E_KVRCTL", "")
    if not os.access(kvrctl, os.X_OK):
        raise Skip("kvrctl is not built")
    root = wd.file("www")
    os.makedirs(root)
    port = free_port()
    base = "http://127.0.0.1:%d" % port
    with open(os.path.join(root, "movie.mp4"), "wb") as f:
        f.write(b"\0" * 4096)
    target = (base + "/movie.mp4").encode()
    header = bytearray(44)
    header[12:16] = b"rmra"
    header[36:40] = b"url "
    header[40:44] = struct.pack(">I", len(target))
    with open(os.path.join(root, "ref.mov"), "wb") as f:
        f.write(bytes(header) + target)
    with open(os.path.join(root, "short.mov"), "wb") as f:
        f.write(bytes(header[:30]))
    conf = wd.file("lighttpd.conf")
    with open(conf, "w") as f:
        f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n' % (root, port))
        f.write('server.errorlog = "%s"\n' % wd.file("lighttpd-error.log"))
        f.write('server.modules = ("mod_redirect")\n')
        f.write('url.redirect = ("^/temp/(.*)$" => "/$1", "^/perm/(.*)$" => "/temp/$1")\n')
        f.write('$HTTP["url"] =~ "^/perm/" { url.redirect-code = 301 } else { url.redirect-code = 302 }\n')
        f.write('mimetype.assign = (".mp4" => "video/mp4", ".mov" => "video/quicktime")\n')
    server = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def up():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_until(up, 10, 0.05, "lighttpd on %s" % base)

        rc, j = probe(kvrctl, base + "/temp/movie.mp4")
        log(json.dumps(j))
        check(rc == 0 and j["finalURL"] == base + "/movie.mp4" and j["temporary"] is True
              and j["contentType"] == "video/mp4" and j["status"] == 200 and j["referenceMovie"] is None,
              "a 302 is followed; the destination is temporary")
        rc, j = probe(kvrctl, base + "/perm/movie.mp4")
        check(rc == 0 and j["finalURL"] == base + "/movie.mp4" and j["temporary"] is True,
              "301 then 302: the flag tells of the last redirection")

        rc, j = probe(kvrctl, base + "/ref.mov")
        log(json.dumps(j))
        check(rc == 0 and j["finalURL"] == base + "/movie.mp4" and j["contentType"] == "video/mp4"
              and j["referenceMovie"] == {"isReferenceMovie": True, "referenceURL": base + "/movie.mp4"},
              "Ostrel follows a QuickTime reference movie")
        rc, j = probe(kvrctl, base + "/ref.mov", "--edition", "vantrel")
        check(rc == 0 and j["finalURL"] == base + "/ref.mov" and j["contentType"] == "video/quicktime"
              and j["referenceMovie"] is None, "Vantrel reports the QuickTime URL as it is")
        rc, j = probe(kvrctl, base + "/short.mov")
        check(rc == 0 and j["finalURL"] == base + "/short.mov"
              and j["referenceMovie"] == {"isReferenceMovie": False, "referenceURL": None},
              "a QuickTime file too short for a reference is not one")

        rc, j = probe(kvrctl, "file:///etc/passwd")
        check(rc == 1 and "error" in j and "finalURL" not in j, "a file URL is refused (%s)" % j.get("error"))
        rc, j = probe(kvrctl, "http://127.0.0.1:%d/" % free_port())
        check(rc == 1 and "error" in j, "a closed port is a failure (%s)" % j.get("error"))
    finally:
        terminate(server, "lighttpd", 5)


if __name__ == "__main__":
    sys.exit(main(test))
