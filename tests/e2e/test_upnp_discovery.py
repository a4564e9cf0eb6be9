#!/usr/bin/env python3
"""Discovery as the SDK runs it (`kvrctl discover`) against gmediarender,
plain and dressed as two makers' sets:

- every set is found and reported once with its maker, model, location and
  host; the sets that answer SSDP were asked with both search targets and
  every request carries DLNADOC/1.50 in its User-Agent;
- a set that does not answer SSDP is found by the port scan alone, within a
  few seconds; the scan never connects to our own address;
- a second run with the same settings finds the remembered set by inspection
  before its (delayed) search answer could arrive;
- bad options exit 2, an interface without an IPv4 address exits 1.
"""

import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, main  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

MR = "urn:schemas-upnp-org:device:MediaRenderer:1"


class OwnAddressWatch:
    """Listens on our own address on the scanned ports and counts connections."""

    def __init__(self, pair, ports=(52235, 56634, 37904)):
        self.accepted = []
        self.socks = []
        with pair.server_side():
            for port in ports:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((pair.srv_addr, port))
                s.listen(16)
                self.socks.append(s)
                threading.Thread(target=self._accept, args=(s, port), daemon=True).start()

    def _accept(self, s, port):
        while True:
            try:
                c, peer = s.accept()
            except OSError:
                return
            self.accepted.append((port, peer))
            c.close()

    def close(self):
        for s in self.socks:
            s.close()


def added(events, udn):
    return [e for e in events if e.get("event") == "added" and e.get("udn") == "uuid:" + udn]


def test(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv:
        # Options first: nothing needs to be found for these.
        code, _ = run(pair, wd, "discover", "--seconds", "1", name="kvrctl-usage", expect=(2,))
        check(code == 2, "discover without --interface exits 2")
        code, _ = run(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "x", name="kvrctl-usage2", expect=(2,))
        check(code == 2, "discover with a bad --seconds exits 2")
        code, _ = run(pair, wd, "discover", "--interface", "nosuch0", "--seconds", "1", name="kvrctl-noip", expect=(1,))
        check(code == 1, "discover on an interface without an IPv4 address exits 1")

        watch = OwnAddressWatch(pair)
        home = wd.file("home")
        with Front(pair, wd, tv, "samsung") as samsung, Front(pair, wd, tv, "lg", answer_ssdp=False) as lg:
            with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "8", home=home) as k:
                scan = k.wait_for(lambda e: e.get("udn") == "uuid:" + lg.uuid, 6, "the LG set found by the scan")
                check(scan["via"] == "scan" and scan["t"] < 4.0,
                      "the set that does not answer SSDP is found by the port scan alone (%.2f s)" % scan["t"])
                check(scan["manufacturer"] == "LG Electronics" and scan["model"] == "LG TV"
                      and scan["location"] == lg.description_url and scan["host"] == pair.tv_addr,
                      "its maker, model, location and host are reported")
                code = k.wait(20)
                events = list(k.events)
            check(code == 0, "discover exits 0 after --seconds")
            for name, udn in (("gmediarender", tv.UUID), ("Samsung", samsung.uuid), ("LG", lg.uuid)):
                check(len(added(events, udn)) == 1, "%s reported once as added" % name)
            s = added(events, samsung.uuid)[0]
            check(s["manufacturer"] == "Samsung Electronics" and s["model"] == "UE46F6400"
                  and s["location"] == samsung.description_url and s["host"] == pair.tv_addr
                  and s["name"] == "[TV] Skyvane E2E Samsung",
                  "the Samsung set: maker, model, name, location :52235/dmr/SamsungMRDesc.xml, host")
            g = added(events, tv.UUID)[0]
            check(g["via"] == "search" and g["model"] == "gmediarender", "plain gmediarender found by search")
            check(not [e for e in events if e.get("event") == "removed"], "nothing reported as removed")

            reqs = samsung.requests()
            sts = {r["st"] for r in reqs if r["method"] == "M-SEARCH"}
            check({MR, "upnp:rootdevice"} <= sts, "M-SEARCH for MediaRenderer:1 and upnp:rootdevice (%s)" % sts)
            agents = {r["user_agent"] for r in reqs}
            check(agents and all("DLNADOC/1.50" in a for a in agents),
                  "SSDP and HTTP requests carry DLNADOC/1.50 (%s)" % agents)
            check(any(r["method"] == "GET" and r["path"] == "/MediaRenderer1.xml" for r in lg.requests()),
                  "the scan fetched the LG description at its own path")
            watch.close()
            check(not watch.accepted, "the scan never connected to our own address (%s)" % watch.accepted)

        # Each search target finds a set on its own: two sets on a port the
        # scan does not probe, each answering only one target.
        with Front(pair, wd, tv, "samsung", port=18001, answer_only=[MR]) as by_type, \
                Front(pair, wd, tv, "lg", port=18002, answer_only=["upnp:rootdevice"]) as by_root:
            code, events = run(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "3",
                               home=wd.file("home-targets"), name="kvrctl-targets")
            for name, front in (("MediaRenderer:1", by_type), ("upnp:rootdevice", by_root)):
                found = added(events, front.uuid)
                check(len(found) == 1 and found[0]["via"] == "search",
                      "a set answering only %s is found by search" % name)

        # The next start inspects the remembered sets at once; the Samsung
        # set now answers M-SEARCH only after 1.5 s.
        with Front(pair, wd, tv, "samsung", answer_delay=1.5) as samsung:
            with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "3", home=home,
                        name="kvrctl-second") as k:
                e = k.wait_for(lambda e: e.get("udn") == "uuid:" + samsung.uuid, 3, "the remembered Samsung set")
                check(e["via"] == "remembered" and e["t"] < 1.5,
                      "the remembered set is found by inspection before any search answer (%.2f s)" % e["t"])
                k.wait(10)


if __name__ == "__main__":
    sys.exit(main(test))
