#!/usr/bin/env python3
"""One start of the SDK (`kvrctl sdk`) in namespaces of its own, with
gmediarender dressed as a Samsung set on the other side. Prints one JSON
object: the milliseconds the start took inside the process (start call to
status 9), and the seconds from starting kvrctl to its status 9 line and to
"deviceCount" reaching 1 (the first renderer listed by the facade).
Exit 77 when it cannot run here (not root, tools missing)."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import benchrun  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402


def measure(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Front(pair, wd, tv, "samsung"):
        k = Kvrctl(pair, wd, "sdk", "--interface", pair.SRV_IF, "--seconds", "10", name="kvrctl-bench").start()
        try:
            status9 = k.wait_for(lambda e: e.get("event") == "status" and e.get("status") == 9, 10, "status 9")
            started = k.wait_for(lambda e: e.get("event") == "started", 10, "the end of the start")
            listed = k.wait_for(lambda e: e.get("event") == "property" and e.get("name") == "deviceCount"
                                and e.get("value", 0) >= 1, 10, "the first renderer listed")
        finally:
            k.stop()
        return {"start_ms": started["startMs"], "status9_s": status9["t"], "first_listed_s": listed["t"]}


if __name__ == "__main__":
    sys.exit(benchrun.run(measure))
