#!/usr/bin/env python3
"""Discovery and control under an SSDP flood, in network namespaces (needs
root, gmediarender; SKYVANE_E2E_KVRCTL names the kvrctl to measure).

Each run (tests/e2e/flood.py): 3000 root devices announced from six
addresses of the television's subnet, their descriptions trickling one byte
every 2 s; `kvrctl discover` and `kvrctl upnp-action` (GetTransportInfo to
gmediarender once a second) run through it; the Samsung front announces
itself 2 s into the flood. Figures:

  listed   from the front's announcement to its "added" line (goal: 5 s)
  answer   each GetTransportInfo during the flood, sent to answered (or to
           its time-out: "unanswered"); goal: the set's normal time, well
           under a second
  peak     most connections the flooding hosts saw at once (all, per host)

Prints one line per run, then medians and worst values, and /proc/loadavg
(the machine is shared).

  bench/upnp/flood_bench.py [--runs 3] [--count 3000] [--hosts 6]
"""

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from harness import main  # noqa: E402
from flood import Flood, measure  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def bench(wd, args):
    print("loadavg before: %s" % loadavg(), flush=True)
    listed, answers = [], []
    unanswered = 0
    for i in range(args.runs):
        with NamespacePair() as pair, GMediaRender(pair, wd) as tv, \
                Flood(pair, wd, count=args.count, hosts=args.hosts) as flood:
            f = measure(pair, wd, tv, flood, run_name="run%d" % i)
        listed.append(f["listed"])
        answers.extend(f["answers"])
        print("run %d: listed=%s answer_median=%.3f answer_worst=%.3f unanswered=%d peak=%d peak_per_host=%d "
              "requests=%d" % (i, "%.2f" % f["listed"] if f["listed"] is not None else "never", f["answer_median"],
                               f["answer_worst"], len(f["unanswered"]), f["peak"], f["peak_per_host"],
                               f["requests"]), flush=True)
        unanswered += len(f["unanswered"])
    found = [v for v in listed if v is not None]
    if found:
        print("flood_listed: median %.2f s, worst %.2f s, %d of %d runs listed (goal 5 s)"
              % (statistics.median(found), max(found), len(found), len(listed)))
    else:
        print("flood_listed: never listed in %d runs (goal 5 s)" % len(listed))
    if answers:
        print("flood_answer: median %.3f s, worst %.3f s over %d requests, %d of them unanswered"
              % (statistics.median(answers), max(answers), len(answers), unanswered))
    print("loadavg after: %s" % loadavg(), flush=True)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--count", type=int, default=3000)
    p.add_argument("--hosts", type=int, default=6)
    args = p.parse_args()
    sys.exit(main(lambda wd: bench(wd, args)))
