#!/usr/bin/env python3
"""gmediarender plays a remote MP4 through the media proxy. The remote is
lighttpd in the television namespace; the proxy (kvrctl proxy-serve) runs in
the server namespace and serves only the television. Before playing: the
proxy refuses a peer that is not a renderer, the scheme/host path form and a
token whose target is a loopback service of its own namespace (which never
sees a request); a Range request comes back as 206 with the right bytes."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, require_tools  # noqa: E402
from mediaserver import make_movie  # noqa: E402
from netns import NamespacePair  # noqa: E402
from proxyserver import Lighttpd, ProxyServe  # noqa: E402
from scenario import play_on_television  # noqa: E402
from television import GMediaRender  # noqa: E402

REMOTE_PORT = 8000
SECRET_PORT = 8765


def curl(pair, ns, url, *extra):
    """Status line and body of a curl run inside namespace ns."""
    r = pair.run(ns, ["curl", "-s", "-m", "10", "-D", "-", "-o", "/dev/stderr", *extra, url],
                 timeout=15, capture_output=True)
    head = r.stdout.decode("latin-1")
    return head.split("\r\n", 1)[0], r.stderr


def test(wd):
    require_tools("gmediarender", "ffmpeg", "lighttpd", "curl", "python3")
    root = wd.file("www")
    os.makedirs(root, exist_ok=True)
    movie = os.path.join(root, "movie.mp4")
    make_movie(movie, seconds=30)
    with open(movie, "rb") as f:
        data = f.read()
    secret_dir = wd.file("secret")
    os.makedirs(secret_dir, exist_ok=True)
    with open(os.path.join(secret_dir, "secret.txt"), "w") as f:
        f.write("loopback only\n")

    with NamespacePair() as pair:
        remote = "http://%s:%d/movie.mp4" % (pair.tv_addr, REMOTE_PORT)
        secret = "http://127.0.0.1:%d/secret.txt" % SECRET_PORT
        secret_log = open(wd.file("secret-server.log"), "wb")
        # A service on the server namespace's loopback that the proxy must never reach.
        secret_server = pair.popen(pair.srv, ["python3", "-m", "http.server", str(SECRET_PORT),
                                              "--bind", "127.0.0.1", "--directory", secret_dir],
                                   stdout=secret_log, stderr=subprocess.STDOUT)
        try:
            with Lighttpd(pair, pair.tv, pair.tv_addr, REMOTE_PORT, root, wd) as remote_server, \
                    ProxyServe(pair, wd, [remote, secret], [pair.tv_addr]) as proxy, \
                    GMediaRender(pair, wd) as tv:
                movie_url, secret_url = proxy.urls
                status, _ = curl(pair, pair.srv, movie_url)
                check(" 403 " in status + " ", "a peer that is not a renderer gets 403 (%s)" % status)
                status, _ = curl(pair, pair.tv, "http://%s:%d/http/127.0.0.1:%d/secret.txt"
                                 % (pair.srv_addr, proxy.port, SECRET_PORT))
                check(" 404 " in status + " ", "the scheme/host path form gets 404 (%s)" % status)
                status, _ = curl(pair, pair.tv, secret_url)
                check(" 403 " in status + " ", "a token for a loopback target gets 403 (%s)" % status)
                time.sleep(0.5)
                secret_log.flush()
                with open(wd.file("secret-server.log"), "rb") as f:
                    seen = f.read()
                check(b"GET" not in seen, "the loopback service saw no request")

                status, body = curl(pair, pair.tv, movie_url, "-r", "1000-1999")
                check(" 206 " in status + " " and body == data[1000:2000],
                      "a Range request through the proxy: %s, %d bytes, the right ones" % (status, len(body)))

                play_on_television(pair, proxy, tv, watch_seconds=10)

                remote_server.stop()
                lines = [l for l in remote_server.log_lines() if "/movie.mp4" in l]
                check(lines, "lighttpd logged the requests for the movie")
                log("lighttpd saw:\n  " + "\n  ".join(lines))
                check(all(l.startswith(pair.srv_addr + " ") for l in lines),
                      "every remote request came from the proxy (%s)" % pair.srv_addr)
                check(all("AppleCoreMedia/1.0.0.9A334" in l for l in lines),
                      "with the proxy's media-player user agent")
        finally:
            secret_server.terminate()
            secret_server.wait(5)
            secret_log.close()


if __name__ == "__main__":
    sys.exit(main(test))
