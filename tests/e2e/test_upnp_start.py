#!/usr/bin/env python3
"""Discovery always starts (`kvrctl discover`, the SDK's own service
manager), next to plain gmediarender:

- every TCP port of the server namespace's (narrowed) local port range is
  held by other sockets for the first 8 s: discovery starts all the same,
  and the set is listed once the ports are free again (the control point
  serves nothing, so no TCP port of its own is needed);
- every TCP and UDP port of that range is held for the first 8 s, so the
  SSDP sockets cannot be made: the start fails, the service manager tries
  again with a growing pause (each attempt logged), and the set is listed
  soon after the ports are free;
- three runs started one right after the other (no pause between them)
  each list the set.
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, read_text  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

PORTS = (40000, 40199)  # the server namespace's local port range in this test
HOLD = 8.0


class PortHolder:
    """Binds every port of the range (TCP listening, and UDP when asked) in
    the server namespace, as other programs' sockets would, until released."""

    def __init__(self, pair, udp=False):
        self.socks = []
        kinds = [socket.SOCK_STREAM] + ([socket.SOCK_DGRAM] if udp else [])
        with pair.server_side():
            for port in range(PORTS[0], PORTS[1] + 1):
                for kind in kinds:
                    s = socket.socket(socket.AF_INET, kind)
                    try:
                        s.bind(("0.0.0.0", port))
                        if kind == socket.SOCK_STREAM:
                            s.listen(1)
                    except OSError:
                        s.close()
                        continue
                    self.socks.append(s)
        log("holding %d ports of %d-%d (%s)" % (len(self.socks), PORTS[0], PORTS[1], "TCP and UDP" if udp else "TCP"))

    def release_after(self, seconds):
        def release():
            time.sleep(seconds)
            self.release()
        threading.Thread(target=release, daemon=True).start()

    def release(self):
        for s in self.socks:
            s.close()
        if self.socks:
            log("released the held ports")
        self.socks = []


def listed(udn):
    return lambda e: e.get("event") == "added" and e.get("udn") == "uuid:" + udn


def test(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv:
        pair.run(pair.srv, ["sh", "-c", "echo %d %d > /proc/sys/net/ipv4/ip_local_port_range" % PORTS], timeout=10,
                 check=True)
        got = pair.run(pair.srv, ["cat", "/proc/sys/net/ipv4/ip_local_port_range"], timeout=10,
                       capture_output=True, text=True).stdout.split()
        check([int(v) for v in got] == list(PORTS), "the server namespace's local port range is %s" % got)

        # Only TCP held: the SSDP sockets can be made, the set's description
        # only fetched once the ports are free.
        holder = PortHolder(pair)
        try:
            with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "40",
                        home=wd.file("home-tcp"), name="kvrctl-tcp") as k:
                holder.release_after(HOLD)
                e = k.wait_for(listed(tv.UUID), 35, "the set with every TCP port held at the start")
                check(e["t"] >= HOLD - 0.5, "the set was fetched only once the ports were free (%.1f s)" % e["t"])
                log("tcp ports held %.0f s: the set listed after %.1f s" % (HOLD, e["t"]))
        finally:
            holder.release()

        # TCP and UDP held: the start itself fails and is tried again.
        holder = PortHolder(pair, udp=True)
        try:
            with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "45",
                        home=wd.file("home-udp"), name="kvrctl-udp") as k:
                holder.release_after(HOLD)
                e = k.wait_for(listed(tv.UUID), 40, "the set once discovery could start")
                # Attempts after pauses of 1, 2, 4 and 8 s (at 0, 1, 3, 7 and
                # 15 s): the first after the release comes at most one pause
                # of 8 s after it, and the first search 1 s after the start.
                check(e["t"] < HOLD + 8 + 1 + 8, "the set is listed within the retry time (%.1f s)" % e["t"])
                log("tcp and udp ports held %.0f s: the set listed after %.1f s" % (HOLD, e["t"]))
                k.stop()
            text = read_text(wd.file("kvrctl-udp.log"))
            attempts = text.count("discovery start, attempt")
            check(attempts >= 3, "each start attempt is logged (%d attempts)" % attempts)
            check("next attempt in 1 s" in text and "next attempt in 2 s" in text and "next attempt in 4 s" in text,
                  "the pause between attempts doubles")
        finally:
            holder.release()

        # One run right after the other, as a user restarting the program.
        for i in range(3):
            code, events = run(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "3",
                               home=wd.file("home-again"), name="kvrctl-again-%d" % i, timeout=30)
            found = [e for e in events if listed(tv.UUID)(e)]
            check(code == 0 and len(found) == 1, "run %d right after the previous one lists the set (%r, %s)"
                  % (i + 1, code, [e.get("event") for e in events]))


if __name__ == "__main__":
    sys.exit(main(test))
