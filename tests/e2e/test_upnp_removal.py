#!/usr/bin/env python3
"""Renderers leave (`kvrctl discover` running all along):

- a set switched on while we run is found by its ssdp:alive announcement;
- SIGINT: the set says ssdp:byebye and is reported removed at once;
- SIGKILL: no byebye; the set is reported removed when its SSDP lease
  (max-age 4 s here) runs out, and not before;
- a set that stays is never reported removed, although every search tick
  uses fresh browsers;
- a set found only by the port scan (no SSDP) holds a lease too (4 s here,
  `--lease`): switched off (SIGKILL), it is removed once the lease has run
  and its description no longer answers; gmediarender, whose lease runs
  out just the same, answers and stays.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, main  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402


def test(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv:
        with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "40") as k:
            k.wait_for(lambda e: e.get("event") == "added" and e["udn"] == "uuid:" + tv.UUID, 8, "gmediarender")

            started = time.monotonic() - k.started_at
            with Front(pair, wd, tv, "samsung") as samsung:
                e = k.wait_for(lambda e: e.get("event") == "added" and e["udn"] == "uuid:" + samsung.uuid, 15,
                               "the Samsung set")
                check(e["t"] - started < 1.5, "a set switched on later is found by its announcement (%.2f s)"
                      % (e["t"] - started))
                samsung.signal(signal.SIGINT)
                sent = time.monotonic() - k.started_at
                e = k.wait_for(lambda e: e.get("event") == "removed" and e["udn"] == "uuid:" + samsung.uuid, 5,
                               "the removal after byebye")
                check(e["t"] - sent < 3.0 and e["model"] == "UE46F6400",
                      "SIGINT -> byebye -> removed after %.2f s" % (e["t"] - sent))
                samsung.proc.wait(5)

            with Front(pair, wd, tv, "lg", max_age=4) as lg:
                k.wait_for(lambda e: e.get("event") == "added" and e["udn"] == "uuid:" + lg.uuid, 15, "the LG set")
                # Its announcement or search answer must have been seen for the lease to run.
                time.sleep(1.5)
                lg.signal(signal.SIGKILL)
                killed = time.monotonic() - k.started_at
                e = k.wait_for(lambda e: e.get("event") == "removed" and e["udn"] == "uuid:" + lg.uuid, 12,
                               "the removal after expiry")
                waited = e["t"] - killed
                check(1.0 <= waited <= 8.0, "SIGKILL -> lease expiry (max-age 4) -> removed after %.2f s" % waited)
                lg.proc.wait(5)
                lg.proc = None
            check(not [e for e in k.events if e.get("event") == "removed" and e["udn"] == "uuid:" + tv.UUID],
                  "gmediarender, still there, was never reported removed")

        with Front(pair, wd, tv, "lg", answer_ssdp=False) as lg, \
                Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "25", "--lease", "4",
                       home=wd.file("home-lease"), name="kvrctl-lease") as k:
            e = k.wait_for(lambda e: e.get("event") == "added" and e["udn"] == "uuid:" + lg.uuid, 8,
                           "the LG set by the port scan")
            check(e["via"] == "scan", "the set without SSDP is found by the scan (%s)" % e["via"])
            time.sleep(6)  # more than one lease: it is checked again and stays
            check(not [e for e in k.events if e.get("event") == "removed"],
                  "a set whose lease ran out but which still answers stays listed")
            lg.signal(signal.SIGKILL)
            killed = time.monotonic() - k.started_at
            e = k.wait_for(lambda e: e.get("event") == "removed" and e["udn"] == "uuid:" + lg.uuid, 12,
                           "the removal of the switched-off scan-only set")
            check(e["t"] - killed <= 10.0, "switched off, it left the list after %.2f s" % (e["t"] - killed))
            lg.proc.wait(5)
            lg.proc = None
            time.sleep(5)
            check(not [e for e in k.events if e.get("event") == "removed" and e["udn"] == "uuid:" + tv.UUID],
                  "gmediarender, still answering after its lease ran out, stays listed")

if __name__ == "__main__":
    sys.exit(main(test))
