"""The media proxy under test (build/bin/kvrctl proxy-serve) in the server
namespace, and a remote web server (lighttpd) in the television namespace:
the proxy fetches from a host that is neither loopback nor its own."""

import os
import re
import subprocess
import threading

from harness import Failure, Skip, log, require_tools, terminate, wait_until
from servers import ServerUnderTest

PROXY_URL_RE = re.compile(r"^http://(\d+\.\d+\.\d+\.\d+):(\d+)(/proxy/[0-9a-f]{32}(\.\w+)?)$")


class ProxyServe(ServerUnderTest):
    """`kvrctl proxy-serve`: one proxy URL per remote URL, the first is
    `url`; `urls` has them all."""

    name = "proxy"

    def __init__(self, pair, workdir, remote_urls, renderers):
        super().__init__(pair, workdir)
        self.binary = os.environ.get("SKYVANE_E2E_KVRCTL", "")
        if not os.access(self.binary, os.X_OK):
            raise Skip("kvrctl is not built (SKYVANE_E2E_KVRCTL=%r)" % self.binary)
        self.remote_urls = list(remote_urls)
        self.renderers = list(renderers)
        self.urls = []

    def command(self):
        argv = [self.binary, "proxy-serve", "--ip", self.pair.srv_addr]
        for r in self.renderers:
            argv += ["--renderer", r]
        return argv + self.remote_urls

    def _start(self):
        argv = self.command()
        log("starting %s in %s: %s" % (self.name, self.pair.srv, " ".join(argv)))
        self._err = open(self.wd.file(self.name + ".log"), "ab")
        self.proc = self.pair.popen(self.pair.srv, argv, stdout=subprocess.PIPE, stderr=self._err,
                                    expect=self.expect)
        for _ in self.remote_urls:
            line = self._first_line()
            m = PROXY_URL_RE.match(line)
            if not m:
                raise Failure("proxy-serve printed %r, not a /proxy/<token> URL" % line)
            if m.group(1) != self.pair.srv_addr:
                raise Failure("the proxy URL names %s, not %s" % (m.group(1), self.pair.srv_addr))
            self.urls.append(line)
        m = PROXY_URL_RE.match(self.urls[0])
        self.url, self.port, self.path = self.urls[0], int(m.group(2)), m.group(3)
        self._reader = threading.Thread(target=self._read_rest, daemon=True)
        self._reader.start()
        log("proxy serves %s" % ", ".join(self.urls))
        return self.url


    def requests(self):
        """The requests the proxy logged: client, method and path of each."""
        try:
            with open(self.wd.file(self.name + ".log"), "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return []
        found = []
        for m in re.finditer(r"Request from (\S+):\n(\S+) (\S+) HTTP/", text):
            found.append({"client": m.group(1), "method": m.group(2), "path": m.group(3)})
        return found


class Lighttpd:
    """lighttpd serving `root` on address:port inside namespace `ns`, with an
    access log of "<client> <request line> <status> [<Range>] <User-Agent>"."""

    def __init__(self, pair, ns, address, port, root, workdir):
        require_tools("lighttpd")
        self.pair, self.ns, self.address, self.port, self.root, self.wd = pair, ns, address, port, root, workdir
        self.access = workdir.file("lighttpd-access.log")
        self.proc = None

    def __enter__(self):
        conf = self.wd.file("lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\n' % self.root)
            f.write('server.bind = "%s"\nserver.port = %d\n' % (self.address, self.port))
            f.write('server.errorlog = "%s"\n' % self.wd.file("lighttpd-error.log"))
            f.write('server.modules = ("mod_accesslog")\n')
            f.write('accesslog.filename = "%s"\n' % self.access)
            f.write('accesslog.format = "%h %r %>s [%{Range}i] %{User-Agent}i"\n')
            f.write('mimetype.assign = (".mp4" => "video/mp4", ".txt" => "text/plain")\n')
        self.proc = self.pair.popen(self.ns, ["lighttpd", "-D", "-f", conf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = "http://%s:%d/" % (self.address, self.port)

        def answers():
            r = self.pair.run(self.ns, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url],
                              timeout=5, capture_output=True, text=True)
            return r.stdout.strip() in ("200", "403", "404")
        wait_until(answers, 10, 0.1, "lighttpd to answer on %s" % url)
        return self

    def log_lines(self):
        try:
            with open(self.access) as f:
                return [line.rstrip("\n") for line in f]
        except OSError:
            return []

    def stop(self):
        """Stops the server; its access log is complete afterwards (lighttpd
        writes it in batches)."""
        if self.proc is not None and self.proc.poll() is None:
            terminate(self.proc, "lighttpd", 5)

    def __exit__(self, *exc):
        self.stop()
        return False
