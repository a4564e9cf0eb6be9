#!/usr/bin/env python3
"""One start of `kvrctl play ... mirror` against gmediarender dressed as a
Samsung set that answers M-SEARCH within 0.5 s, in namespaces of its own.
Prints one JSON object: seconds from the start of kvrctl to the set's first
"/mirror" GET on our server, and to the first report of a moving position.
Exit 77 when it cannot run here (not root, tools missing)."""

import datetime
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import benchrun  # noqa: E402
from harness import Failure  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+) ")


def first_get(log_path):
    """Wall-clock time of the request line of the first /mirror GET."""
    stamp = None
    with open(log_path, "r", errors="replace") as f:
        for line in f:
            m = STAMP.match(line)
            if m:
                stamp = m.group(1)
            elif line.startswith("GET /mirror/") and stamp:
                return datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp()
    raise Failure("no /mirror GET in the kvrctl log")


def measure(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x, \
            Front(pair, wd, tv, "samsung", answer_delay=0.5) as samsung:
        k = Kvrctl(pair, wd, "play", "--interface", pair.SRV_IF, "--device", "uuid:" + samsung.uuid,
                   "--seconds", "2", "mirror", "--display", x.display, name="kvrctl-bench")
        wall_start = datetime.datetime.now().timestamp()
        k.start()
        try:
            moving = k.wait_for(lambda e: e.get("state") == "PLAYING" and e.get("position", 0) >= 1, 30,
                                "a moving position")["t"]
            k.wait(30)
        finally:
            k.stop()
        return {"first_get": first_get(wd.file("kvrctl-bench.log")) - wall_start, "moving": moving}


if __name__ == "__main__":
    sys.exit(benchrun.run(measure))
