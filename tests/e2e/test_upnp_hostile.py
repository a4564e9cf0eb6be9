#!/usr/bin/env python3
"""Discovery (`kvrctl discover`) next to a set that misbehaves on every
scanned port and in its SSDP answers (hostile_set.py):

- its plain description is found (the control);
- a description larger than 64 KiB, one behind a redirect and one whose UDN
  is not a UUID are refused; a port that never answers holds nothing up;
- LOCATIONs on loopback, outside the subnet or over https are never fetched
  (a listener on our own loopback at that port sees no connection).
"""

import json
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Failure, check, main, terminate  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import NamespacePair  # noqa: E402


def test(wd):
    with NamespacePair() as pair:
        log_path = wd.file("hostile-requests.jsonl")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_set.py")
        hostile = pair.popen(pair.tv, [sys.executable, script, pair.tv_addr, log_path], stdout=subprocess.PIPE)
        try:
            if not hostile.stdout.readline().startswith(b"READY"):
                raise Failure("the hostile set did not start")
            loop_hits = []
            with pair.server_side():
                trap = socket.socket()
                trap.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                trap.bind(("127.0.0.1", 18080))
                trap.listen(4)

            def accept():
                while True:
                    try:
                        c, peer = trap.accept()
                    except OSError:
                        return
                    loop_hits.append(peer)
                    c.close()
            threading.Thread(target=accept, daemon=True).start()

            with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "4") as k:
                control = k.wait_for(lambda e: e.get("udn") == "uuid:hostile-control", 4, "the control set")
                check(control["via"] in ("scan", "search"), "the plain description is found (%s)" % control["via"])
                k.wait(15)
                events = list(k.events)
            trap.close()
            udns = sorted(e["udn"] for e in events if e.get("event") == "added")
            check(udns == ["uuid:hostile-control"], "nothing else is added (%s)" % udns)
            with open(log_path) as f:
                asked = [json.loads(l) for l in f if l.strip()]
            paths = {(r["port"], r["path"]) for r in asked}
            check({(56634, "/"), (55000, "/dmr/ddd.xml"), (52323, "/dmr.xml"), (10184, "/")} <= paths,
                  "the scan did reach every port (%s)" % sorted(paths))
            check((55000, "/real.xml") not in paths, "the redirect was not followed")
            check(not loop_hits, "no description fetched from loopback (%s)" % loop_hits)
        finally:
            terminate(hostile, "hostile set")


if __name__ == "__main__":
    sys.exit(main(test))
