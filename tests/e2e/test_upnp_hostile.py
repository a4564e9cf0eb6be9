#!/usr/bin/env python3
"""Discovery (`kvrctl discover`) next to a set that misbehaves on every
scanned port, in its SSDP answers and in its services (hostile_set.py),
with a plain gmediarender beside it:

- its plain description and gmediarender are found; gmediarender plays
  afterwards (its own GetTransportInfo and GetPositionInfo);
- a description larger than 64 KiB, one behind a redirect and one whose UDN
  is not a UUID are refused; a port that never answers holds nothing up;
- LOCATIONs on loopback, outside the subnet or over https are never fetched;
- a root device that is not a renderer is read once over several
  search ticks;
- sets whose SCPD or control URLs point at loopback, at our own address, at
  another subnet or use https are not listed, and listeners on those
  targets see no connection;
- an SCPD answered with a 302 to our loopback is not followed; an SCPD or a
  SOAP answer of 100 MiB (streamed, or declared) is cut at the cap: those
  sets are listed (without volume control), the set took only a sliver of
  the body, and kvrctl's memory stays flat (RSS growth under 5 MB);
- a SOAP answer that trickles for ever ends at the whole-request deadline
  as a time-out.
"""

import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Failure, check, check_figure, main, read_json_lines, terminate  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair, _ip  # noqa: E402
from servers import StandInServer  # noqa: E402
from television import GMediaRender  # noqa: E402
import upnp  # noqa: E402

OUTSIDE = "10.77.77.1"
HUGE = 100 * 1024 * 1024
# What a set may get rid of before we hang up: the cap plus what the two
# sides' socket buffers hold (a few hundred KiB seen; far below the body).
SLIVER = 4 * 1024 * 1024


class Trap:
    """Counts connections to address:port inside the server namespace."""

    def __init__(self, pair, address, port):
        self.hits = []
        with pair.server_side():
            self.sock = socket.socket()
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((address, port))
            self.sock.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, peer = self.sock.accept()
            except OSError:
                return
            self.hits.append(peer)
            c.close()

    def close(self):
        self.sock.close()


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def test(wd):
    with NamespacePair() as pair, StandInServer(pair, wd) as server, GMediaRender(pair, wd) as tv:
        # Another subnet, reachable on the link: the TV side owns an address
        # there and our side has a route to it.
        _ip("-n", pair.tv, "addr", "add", OUTSIDE + "/24", "dev", pair.TV_IF)
        _ip("-n", pair.srv, "route", "add", "10.77.77.0/24", "dev", pair.SRV_IF)
        log_path = wd.file("hostile-requests.jsonl")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_set.py")
        hostile = pair.popen(pair.tv, [sys.executable, script, pair.tv_addr, log_path, pair.srv_addr, OUTSIDE],
                             stdout=subprocess.PIPE)
        traps = []
        try:
            if not hostile.stdout.readline().startswith(b"READY"):
                raise Failure("the hostile set did not start")
            loopback = Trap(pair, "127.0.0.1", 18080)
            own = Trap(pair, pair.srv_addr, 18081)
            traps = [loopback, own]

            peak = {"base": None, "max": 0}
            with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "15") as k:
                control = k.wait_for(lambda e: e.get("udn") == "uuid:hostile-control", 6, "the control set")
                check(control["via"] in ("scan", "search"), "the plain description is found (%s)" % control["via"])
                # The baseline is taken once discovery is under way (the
                # 100 MiB bodies take about ten seconds each to send).
                peak["base"] = rss_kb(k.proc.pid)

                def sample():
                    while k.proc is not None and k.proc.poll() is None:
                        v = rss_kb(k.proc.pid)
                        if v:
                            peak["max"] = max(peak["max"], v)
                        time.sleep(0.1)
                threading.Thread(target=sample, daemon=True).start()
                k.wait(30)
                events = list(k.events)
            for t in traps:
                t.close()

            udns = sorted(e["udn"] for e in events if e.get("event") == "added")
            expected = sorted(["uuid:hostile-control", "uuid:" + tv.UUID, "uuid:hostile-scpd-302",
                               "uuid:hostile-scpd-huge", "uuid:hostile-scpd-long", "uuid:hostile-soap-huge",
                               "uuid:hostile-soap-trickle"])
            check(udns == expected, "only the sets whose URLs stay on the set are listed (%s)" % udns)
            asked = read_json_lines(log_path)
            paths = {(r.get("port"), r.get("path")) for r in asked}
            check({(56634, "/"), (55000, "/dmr/ddd.xml"), (52323, "/dmr.xml"), (10184, "/")} <= paths,
                  "the scan did reach every port (%s)" % sorted(p for p in paths if p[0] not in (None, 18100)))
            check((55000, "/real.xml") not in paths, "the redirect of a description was not followed")
            for name in ("svc-loopback", "svc-own", "svc-outside", "svc-https"):
                check((18100, "/%s.xml" % name) in paths, "the %s description was read" % name)
            check((18100, "/scpd-redirect") in paths, "the SCPD behind a 302 was asked for")
            gateway = [r for r in asked if r.get("path") == "/gateway.xml"]
            check(len(gateway) == 1, "a root device that is not a renderer is read once, not at every search "
                  "tick (%d reads)" % len(gateway))
            check(not loopback.hits, "nothing reached our loopback (%s)" % loopback.hits)
            check(not own.hits, "nothing reached our own address (%s)" % own.hits)
            trapped = [r for r in asked if "trap" in r]
            check(not trapped, "nothing reached the other subnet or the https port (%s)" % trapped)
            sent = {r["path"]: r["sent"] for r in asked if "sent" in r}
            for path in ("/scpd-endless", "/scpd-declared"):
                check(path in sent and sent[path] < SLIVER,
                      "the 100 MiB SCPD %s was cut short (%s bytes taken)" % (path, sent.get(path)))
            soap = [v for p, v in sent.items() if p.startswith("/endless/")]
            check(soap and all(v < SLIVER for v in soap),
                  "the 100 MiB SOAP answers were cut short (%s bytes taken)" % soap)
            growth_mb = (peak["max"] - peak["base"]) / 1024.0
            check(peak["base"], "kvrctl's memory was measured")
            check_figure(growth_mb < 5,
                         "kvrctl's memory stayed flat: RSS %d kB at the start, at most %d kB (+%.1f MB)"
                         % (peak["base"], peak["max"], growth_mb))

            # gmediarender beside the hostile set still plays.
            metadata = wd.file("metadata.xml")
            with open(metadata, "w") as f:
                f.write(upnp.didl_lite(server.url))
            code, events = run(pair, wd, "upnp-action", "--interface", pair.SRV_IF, "--location",
                               tv.description_url, "SetAVTransportURI=%s|%s" % (server.url, metadata), "Play",
                               "Wait=3", "GetTransportInfo", "GetPositionInfo", "Stop", timeout=60,
                               name="kvrctl-play")
            check(code == 0, "upnp-action ran every step on gmediarender")
            acts = {}
            for e in events:
                if "action" in e:
                    acts.setdefault(e["action"], e)
            state = acts.get("GetTransportInfo", {})
            pos = acts.get("GetPositionInfo", {})
            check(state.get("state") == "PLAYING", "gmediarender reports PLAYING (%s)" % state)
            check(pos.get("trackURI") == server.url and pos.get("position", 0) > 0,
                  "gmediarender's own position moves on our stream (%s)" % pos)

            # An answer that trickles for ever (never idle) ends at the
            # whole-request deadline (the HTTP time-out, 3 s here) as a time-out.
            code, events = run(pair, wd, "upnp-action", "--interface", pair.SRV_IF, "--location",
                               "http://%s:18100/soap-trickle.xml" % pair.tv_addr, "--timeout", "3",
                               "GetTransportInfo", timeout=40, name="kvrctl-trickle")
            e = [e for e in events if e.get("action") == "GetTransportInfo"]
            check(e and e[0]["event"] == "timeout" and e[0]["code"] == -20014 and e[0]["t"] < 10,
                  "a trickling answer times the action out at the deadline (%s)" % e)
        finally:
            for t in traps:
                t.close()
            terminate(hostile, "hostile set")


if __name__ == "__main__":
    sys.exit(main(test))
