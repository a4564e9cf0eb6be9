#!/usr/bin/env python3
"""Discovery follows a change of network (`kvrctl discover`, the SDK's own
discovery service):

- without a setting the SDK chooses our side of the pair (`srv0`: not a
  wireless, en or eth name) by itself;
- the set is found on the first subnet;
- then our host and the set move to another subnet (a new DHCP lease, a
  roam): our address on the television side changes while discovery runs;
- the set, answering on the new subnet only, is found there, with its new
  host; the set of the old subnet left the list first.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, read_text  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair, _ip  # noqa: E402
from television import GMediaRender  # noqa: E402


def move(ns, ifname, old, new):
    """The new address first, then the old one goes: the interface is never
    without one, as with a lease that changes."""
    _ip("-n", ns, "addr", "add", new + "/24", "dev", ifname)
    _ip("-n", ns, "addr", "del", old + "/24", "dev", ifname)
    _ip("-n", ns, "route", "replace", "239.0.0.0/8", "dev", ifname)


def found_at(host):
    return lambda e: e.get("event") == "added" and e.get("host") == host


def test(wd):
    with NamespacePair() as pair:
        old_tv, old_srv = pair.tv_addr, pair.srv_addr

        # No interface named: the only up, private, non-loopback one is ours.
        code, events = run(pair, wd, "sdk", "--seconds", "2", home=wd.file("home-auto"), name="kvrctl-auto",
                           timeout=30)
        check(code == 0, "kvrctl sdk exits 0 (%r)" % code)
        chosen = "Found WiFi network interface %s with ip %s" % (pair.SRV_IF, old_srv)
        check(chosen in read_text(wd.file("kvrctl-auto.log")), "the SDK chose %s by itself" % pair.SRV_IF)
        check(7 not in [e.get("status") for e in events], "no 'network lost' status: %s" % events)

        n = old_tv.split(".")[2]
        new_tv, new_srv = "10.232.%s.1" % n, "10.232.%s.2" % n
        udn = "uuid:" + GMediaRender.UUID
        tv = GMediaRender(pair, wd).start()
        k = Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "45",
                   home=wd.file("home"), name="kvrctl-discover").start()
        try:
            first = k.wait_for(found_at(old_tv), 15, "the set on the first subnet")
            check(first["udn"] == udn, "the set found on %s: %s" % (old_tv, first))

            # The set goes off, both sides move to another subnet, the set
            # comes back there.
            tv.stop()
            os.remove(tv.logfile)
            move(pair.srv, pair.SRV_IF, old_srv, new_srv)
            move(pair.tv, pair.TV_IF, old_tv, new_tv)
            pair.tv_addr, pair.srv_addr = new_tv, new_srv
            log("moved: the set to %s, our host to %s" % (new_tv, new_srv))
            tv = GMediaRender(pair, wd).start()

            again = k.wait_for(found_at(new_tv), 30, "the set found on the new subnet")
            check(again["udn"] == udn, "the same set found again at %s: %s" % (new_tv, again))
            removed = [e for e in k.events if e.get("event") == "removed" and e.get("host") == old_tv]
            check(removed and removed[0]["t"] <= again["t"],
                  "the set of the old subnet left the list before: %s" % removed)
        finally:
            k.stop()
            tv.stop()
        log("network change: found on %s, then on %s after the move" % (old_tv, new_tv))


if __name__ == "__main__":
    sys.exit(main(test))
