#!/usr/bin/env python3
"""Media served by this computer, played on a set that takes remote media
through the SDK's proxy (gmediarender dressed as a Samsung set; sets need
the proxy unless the maker's service says otherwise), through
`kvrctl play` in the server namespace:

- a host application's URL on the server namespace's own address (another
  port): the URL probe refuses it before any request;
- a URL of our own media server (port 8080, which the probe may reach; a
  picture the program carries): the
  probe finds it, and the proxy check refuses it before the set is handed a
  proxy URL that could only answer 403.

Either way the run fails at once with the playback alert and a reason the
user can act on ("… is served by this computer …"), the set is never sent
SetAVTransportURI, the proxy sees no request, and the local service sees no
connection."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, read_text  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import Listener, NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

LISTENER_PORT = 18951
PAGE = (b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 4\r\nConnection: close\r\n\r\nmp4!")


def play(pair, wd, samsung, url, name):
    k = Kvrctl(pair, wd, "play", "--interface", pair.SRV_IF, "--device", "uuid:" + samsung.uuid,
               "--seconds", "5", url, home=wd.file("home-" + name), name=name, expect=(1,)).start()
    try:
        code = k.wait(60)
    finally:
        k.stop()
    alerts = [e for e in k.events if e.get("event") == "alert"]
    log("%s: exit %r, alerts %s" % (name, code, alerts))
    return code, alerts, read_text(wd.file(name + ".log"))


def test(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv:
        listener = Listener(pair, pair.srv, LISTENER_PORT, reply=PAGE)
        try:
            with Front(pair, wd, tv, "samsung") as samsung:
                cases = [
                    ("kvrctl-own-address", "http://%s:%d/movie.mp4" % (pair.srv_addr, LISTENER_PORT),
                     "is only handed media from other servers"),
                    ("kvrctl-own-server", "http://%s:8080/_bundle/photo-default.png" % pair.srv_addr,
                     "plays media through the proxy, which does not fetch from this computer"),
                ]
                for name, url, why in cases:
                    code, alerts, out = play(pair, wd, samsung, url, name)
                    check(code == 1 and "playback failed (error 6)" in out,
                          "%s: the run fails with the playback error (exit %r)" % (name, code))
                    check(len(alerts) == 1 and alerts[0].get("type") == 1
                          and alerts[0].get("title") == "Media on this computer"
                          and "The media at %s is served by this computer" % pair.srv_addr in alerts[0].get("message", "")
                          and why in alerts[0].get("message", ""),
                          "%s: one playback alert names the reason (%s)" % (name, alerts))
                    sent = samsung.soap_bodies("SetAVTransportURI")
                    check(not sent, "%s: the set was never handed a URL (%s)" % (name, sent))
                    check("/proxy/" not in out, "%s: no proxy URL was made or asked for" % name)
                    if name == "kvrctl-own-server":
                        check("The proxy would refuse" in out, "%s: the proxy check refused it" % name)
            check(not listener.seen, "the local service on %s saw no connection (%s)" % (pair.srv_addr, listener.seen))
        finally:
            listener.close()


if __name__ == "__main__":
    sys.exit(main(test))
