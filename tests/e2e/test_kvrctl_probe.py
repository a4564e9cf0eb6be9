#!/usr/bin/env python3
"""`kvrctl probe URL` in the server namespace against lighttpd in the
television namespace (another host, as the probe sees it): the JSON it
prints for a temporary redirection, a permanent one, a QuickTime reference
movie (followed in Ostrel, reported as it is in Vantrel), a short QuickTime
file, an HTML page, and its failures (file URL, closed port).

The probe goes through the proxy's target policy: a URL on this machine
(loopback, the server namespace's own address, localhost) and a redirection
that leads there are refused before any request. A local service listening
on 0.0.0.0 in the server namespace, which would answer with a secret page,
sees no connection, and no page text reaches the probe's log."""

import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Skip, check, log, main, require_tools, terminate, wait_until  # noqa: E402
from netns import Listener, NamespacePair  # noqa: E402

SOURCE_PORT = 18941
LISTENER_PORT = 18942
CLOSED_PORT = 18943
SECRET = b"SECRET-ADMIN-PAGE token=7c41e9"
LOCAL_PAGE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
              % (len(SECRET) + 13)) + b"<html>" + SECRET + b"</html>"


class Probe:
    def __init__(self, pair, wd, kvrctl):
        self.pair, self.wd, self.kvrctl = pair, wd, kvrctl
        self.home = wd.file("home")
        self.count = 0

    def __call__(self, url, *extra):
        """Runs one probe; its exit status, its JSON and its log (stderr)."""
        self.count += 1
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                   XDG_STATE_HOME=os.path.join(self.home, ".local/state"))
        os.makedirs(self.home, exist_ok=True)
        # Exit 1 comes with an "error" in the JSON, which the cases check.
        r = self.pair.run(self.pair.srv, [self.kvrctl, "probe", *extra, url], timeout=90,
                          capture_output=True, env=env, expect=(1,))
        with open(self.wd.file("probe-%02d.log" % self.count), "wb") as f:
            f.write(b"$ kvrctl probe %s %s\n" % (" ".join(extra).encode(), url.encode()) + r.stderr)
        lines = r.stdout.decode().strip().splitlines()
        check(len(lines) == 1, "probe %s prints one line (%r)" % (url, r.stdout[:200]))
        return r.returncode, json.loads(lines[0]), r.stderr


def write_site(root, base):
    os.makedirs(root)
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
    with open(os.path.join(root, "page.html"), "wb") as f:
        f.write(b"<html><body>" + SECRET + b"</body></html>\n")


def start_lighttpd(pair, wd, root):
    """lighttpd on the television's address; its redirections lead back to
    this machine (the server namespace) as a hostile site's would."""
    local = "http://127.0.0.1:%d" % LISTENER_PORT
    own = "http://%s:%d" % (pair.srv_addr, LISTENER_PORT)
    conf = wd.file("lighttpd.conf")
    with open(conf, "w") as f:
        f.write('server.document-root = "%s"\nserver.bind = "%s"\nserver.port = %d\n'
                % (root, pair.tv_addr, SOURCE_PORT))
        f.write('server.errorlog = "%s"\n' % wd.file("lighttpd-error.log"))
        f.write('server.modules = ("mod_redirect")\n')
        f.write('url.redirect = ("^/temp/(.*)$" => "/$1", "^/perm/(.*)$" => "/temp/$1", '
                '"^/to-loopback/(.*)$" => "%s/$1", "^/to-own/(.*)$" => "%s/$1", '
                '"^/to-localhost/(.*)$" => "http://localhost:%d/$1")\n' % (local, own, LISTENER_PORT))
        f.write('$HTTP["url"] =~ "^/perm/" { url.redirect-code = 301 } else { url.redirect-code = 302 }\n')
        f.write('mimetype.assign = (".mp4" => "video/mp4", ".mov" => "video/quicktime", ".html" => "text/html")\n')
    out = open(wd.file("lighttpd.log"), "ab")
    proc = pair.popen(pair.tv, ["lighttpd", "-D", "-f", conf], stdout=out, stderr=subprocess.STDOUT)

    def answers():
        r = pair.run(pair.srv, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                                "http://%s:%d/movie.mp4" % (pair.tv_addr, SOURCE_PORT)],
                     timeout=10, capture_output=True)
        return r.stdout.strip() == b"200"
    wait_until(answers, 10, 0.1, "lighttpd in the television namespace")
    return proc


def check_found(probe, base):
    rc, j, _ = probe(base + "/temp/movie.mp4")
    log(json.dumps(j))
    check(rc == 0 and j["finalURL"] == base + "/movie.mp4" and j["temporary"] is True
          and j["contentType"] == "video/mp4" and j["status"] == 200 and j["referenceMovie"] is None,
          "a 302 is followed; the destination is temporary")
    rc, j, _ = probe(base + "/perm/movie.mp4")
    check(rc == 0 and j["finalURL"] == base + "/movie.mp4" and j["temporary"] is True,
          "301 then 302: the flag tells of the last redirection")

    rc, j, _ = probe(base + "/ref.mov")
    log(json.dumps(j))
    check(rc == 0 and j["finalURL"] == base + "/movie.mp4" and j["contentType"] == "video/mp4"
          and j["referenceMovie"] == {"isReferenceMovie": True, "referenceURL": base + "/movie.mp4"},
          "Ostrel follows a QuickTime reference movie")
    rc, j, _ = probe(base + "/ref.mov", "--edition", "vantrel")
    check(rc == 0 and j["finalURL"] == base + "/ref.mov" and j["contentType"] == "video/quicktime"
          and j["referenceMovie"] is None, "Vantrel reports the QuickTime URL as it is")
    rc, j, _ = probe(base + "/short.mov")
    check(rc == 0 and j["finalURL"] == base + "/short.mov"
          and j["referenceMovie"] == {"isReferenceMovie": False, "referenceURL": None},
          "a QuickTime file too short for a reference is not one")

    # A page is read, never logged: its size and content type are.
    rc, j, err = probe(base + "/page.html")
    check(rc == 0 and j["contentType"] == "text/html" and j["finalURL"] == base + "/page.html",
          "an HTML page is found (%s)" % j)
    check(SECRET not in err and b"<html>" not in err, "the page's text is not in the probe's log")
    check(b"redirect follower payload: " in err and b"text/html" in err,
          "the log tells the page's size and content type")


def check_failures(probe, pair):
    rc, j, _ = probe("file:///etc/passwd")
    check(rc == 1 and "error" in j and "finalURL" not in j and j["error"]["refused"] is True
          and j["error"]["thisMachine"] is False, "a file URL is refused (%s)" % j.get("error"))
    rc, j, _ = probe("http://%s:%d/" % (pair.tv_addr, CLOSED_PORT))
    check(rc == 1 and "error" in j and j["error"]["refused"] is False,
          "a closed port is a failure (%s)" % j.get("error"))


def check_refused(probe, pair, base, listener):
    cases = [
        ("loopback", "http://127.0.0.1:%d/admin" % LISTENER_PORT),
        ("own address", "http://%s:%d/admin" % (pair.srv_addr, LISTENER_PORT)),
        ("localhost", "http://localhost:%d/admin" % LISTENER_PORT),
        ("a redirection to loopback", base + "/to-loopback/admin"),
        ("a redirection to the own address", base + "/to-own/admin"),
        ("a redirection to localhost", base + "/to-localhost/admin"),
    ]
    for name, url in cases:
        rc, j, err = probe(url)
        log("%s: %s" % (name, json.dumps(j)))
        error = j.get("error") or {}
        check(rc == 1 and "finalURL" not in j and error.get("refused") is True and error.get("thisMachine") is True,
              "%s is refused as this machine (%s)" % (name, error))
        check(SECRET not in err, "%s: the local page is not in the log" % name)
    check(not listener.seen, "the local service (127.0.0.1 and %s) saw no connection (%s)"
          % (pair.srv_addr, listener.seen))


def test(wd):
    require_tools("lighttpd", "curl")
    kvrctl = os.environ.get("SKYVANE_E2E_KVRCTL", "")
    if not os.access(kvrctl, os.X_OK):
        raise Skip("kvrctl is not built")
    with NamespacePair() as pair:
        base = "http://%s:%d" % (pair.tv_addr, SOURCE_PORT)
        root = wd.file("www")
        write_site(root, base)
        server = start_lighttpd(pair, wd, root)
        listener = Listener(pair, pair.srv, LISTENER_PORT, reply=LOCAL_PAGE)
        try:
            probe = Probe(pair, wd, kvrctl)
            check_found(probe, base)
            check_failures(probe, pair)
            check_refused(probe, pair, base, listener)
        finally:
            listener.close()
            terminate(server, "lighttpd", 5)


if __name__ == "__main__":
    sys.exit(main(test))
