#!/usr/bin/env python3
"""The SDK start-up and the devices-and-media facade, with `kvrctl` as the
host program (its delegate prints statuses and alerts, and the facade's
property changes are printed as they happen):

- with a network the statuses are 0, 8, 9 in this order, and "deviceCount"
  rises when gmediarender dressed as a Samsung set is found;
- without a network (the server's link down) they are 8 and 9 and the
  services run; when the link comes up the status stays 9 and discovery
  starts: the set is found; the link going down sets 7, up again 9;
- port 8080 held by another process: the start still ends in 9, and the
  host is told by an SDK alert (type 1) naming the port;
- `kvrctl play ... mirror` plays through `playMedia:onDevice:` with
  "mirror://OurScreen": the set fetches "/mirror/<id>" from our server,
  "transportState" reaches 1 (playing) and "trackPosition" advances.
"""

import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, read_text  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair, _ip  # noqa: E402
from television import GMediaRender  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

PLAY_SECONDS = 12


def statuses(events):
    return [e["status"] for e in events if e.get("event") == "status"]


def properties(events, name):
    return [e for e in events if e.get("event") == "property" and e.get("name") == name]


def test(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x:
        with Front(pair, wd, tv, "samsung") as samsung:
            # With a network.
            with Kvrctl(pair, wd, "sdk", "--interface", pair.SRV_IF, "--seconds", "8",
                        home=wd.file("home-sdk"), name="kvrctl-sdk") as k:
                k.wait_for(lambda e: e.get("event") == "property" and e.get("name") == "deviceCount"
                           and e.get("value", 0) >= 1, 8, "deviceCount rising")
                code = k.wait(15)
                events = list(k.events)
            check(code == 0, "kvrctl sdk exits 0 (%r)" % code)
            check(statuses(events)[:3] == [0, 8, 9], "statuses 0, 8, 9 in order: %s" % statuses(events))
            started = [e for e in events if e.get("event") == "started"]
            check(started and started[0]["status"] == 9 and started[0]["servicesError"] is None,
                  "the services all run: %s" % started)
            counts = [e["value"] for e in properties(events, "deviceCount")]
            check(counts and max(counts) >= 1, "deviceCount rises: %s" % counts)
            check(not [e for e in events if e.get("event") == "alert"], "no alert during a clean start")

            # Without a network: the server's link is down at the start and
            # comes up while the SDK runs.
            _ip("-n", pair.srv, "link", "set", pair.SRV_IF, "down")
            k = Kvrctl(pair, wd, "sdk", "--interface", pair.SRV_IF, "--seconds", "14", home=wd.file("home-nonet"), name="kvrctl-nonet").start()
            try:
                k.wait_for(lambda e: e.get("event") == "started", 10, "the end of the start")
                _ip("-n", pair.srv, "link", "set", pair.SRV_IF, "up")
                _ip("-n", pair.srv, "route", "replace", "239.0.0.0/8", "dev", pair.SRV_IF)
                k.wait_for(lambda e: e.get("event") == "property" and e.get("name") == "deviceCount"
                           and e.get("value", 0) >= 1, 12, "the set found once the network came")
                # Losing the network sets 7; its return brings 9 back.
                _ip("-n", pair.srv, "link", "set", pair.SRV_IF, "down")
                k.wait_for(lambda e: e.get("event") == "status" and e.get("status") == 7, 5, "status 7")
                _ip("-n", pair.srv, "link", "set", pair.SRV_IF, "up")
                _ip("-n", pair.srv, "route", "replace", "239.0.0.0/8", "dev", pair.SRV_IF)
                k.wait_for(lambda e: e.get("event") == "status" and e.get("status") == 9
                           and e["t"] > max(x["t"] for x in k.events if x.get("status") == 7), 5,
                           "status 9 after the network returned")
                code = k.wait(20)
            finally:
                k.stop()
                _ip("-n", pair.srv, "link", "set", pair.SRV_IF, "up", check=False)
                _ip("-n", pair.srv, "route", "replace", "239.0.0.0/8", "dev", pair.SRV_IF, check=False)
            events = list(k.events)
            check(statuses(events)[:2] == [8, 9], "without a network the statuses are 8, 9: %s" % statuses(events))
            check(statuses(events) == [8, 9, 9, 7, 9],
                  "the network's arrival keeps 9, its loss sets 7 and its return 9: %s" % statuses(events))
            started = [e for e in events if e.get("event") == "started"]
            check(started and started[0]["servicesError"] is None, "the services ran without a network: %s" % started)

            # Port 8080 held by another process of the server's namespace.
            with pair.server_side():
                holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("0.0.0.0", 8080))
                holder.listen(1)
                code, events = run(pair, wd, "sdk", "--interface", pair.SRV_IF, "--seconds", "3",
                                   home=wd.file("home-busy"), name="kvrctl-busy", timeout=30)
            finally:
                holder.close()
            check(code == 0, "kvrctl sdk exits 0 with the port held (%r)" % code)
            check(statuses(events)[:3] == [0, 8, 9], "the codes stay 0, 8, 9: %s" % statuses(events))
            alerts = [e for e in events if e.get("event") == "alert"]
            check(len(alerts) == 1 and alerts[0]["type"] == 1 and "8080" in alerts[0]["message"],
                  "the host is told that the media server did not start: %s" % alerts)
            started = [e for e in events if e.get("event") == "started"]
            check(started and "8080" in (started[0]["servicesError"] or ""), "the start reports it: %s" % started)

            # Playback of the live screen through the facade.
            k = Kvrctl(pair, wd, "play", "--interface", pair.SRV_IF, "--device", samsung.maker["name"],
                       "--seconds", str(PLAY_SECONDS), "mirror", "--display", x.display, "--preset", "0",
                       home=wd.file("home-play"), name="kvrctl-play").start()
            try:
                code = k.wait(PLAY_SECONDS + 45)
            finally:
                k.stop()
            events = list(k.events)
            check(code == 0, "kvrctl play exits 0 (%r); lines: %s" % (code, events[-8:]))
            check(statuses(events)[:3] == [0, 8, 9], "play starts the SDK: %s" % statuses(events))
            states = [e["value"] for e in properties(events, "transportState")]
            check(1 in states, "transportState reaches 1 (playing): %s" % states)
            positions = [e["value"] for e in properties(events, "trackPosition")]
            check(len(positions) >= 3 and positions[-1] - positions[0] >= PLAY_SECONDS // 2,
                  "trackPosition advances while the set plays: %s" % positions)
            served = read_text(wd.file("kvrctl-play.log"))
            check("GET /mirror/" in served, "the set fetched /mirror/<id> from our server")
            gets = [r for r in samsung.requests() if r.get("method") == "POST"
                    and "SetAVTransportURI" in r.get("soapaction", "")]
            check(gets and any("/mirror/" in r.get("body", "") for r in gets),
                  "the set was handed a /mirror/<id> URL")
            log("facade: statuses, deviceCount, the 8080 report and mirror playback all seen")


if __name__ == "__main__":
    sys.exit(main(test))
