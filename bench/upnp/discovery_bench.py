#!/usr/bin/env python3
"""Discovery times against real sets, in network namespaces (needs root,
gmediarender; SKYVANE_E2E_KVRCTL names the kvrctl to measure):

- search: from the start of `kvrctl discover` to the "added" line of plain
  gmediarender, which answers M-SEARCH in about 1 ms
  (goal: 1 s + the set's answer delay + 0.3 s);
- scan: the same for a set that does not answer SSDP and is found by the
  port scan alone (goal: 3 s).

Each run starts with empty settings (nothing remembered). Prints one line
per figure: median and worst of --runs runs, and the goal.
"""

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from harness import main  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402


def measure(pair, wd, udn, runs, label):
    times = []
    for i in range(runs):
        home = wd.file("home-%s-%d" % (label, i))
        with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "6", home=home,
                    name="kvrctl-%s-%d" % (label, i)) as k:
            e = k.wait_for(lambda e: e.get("event") == "added" and e["udn"] == "uuid:" + udn, 6, label)
            times.append(e["t"])
            k.stop()
    return times


def report(label, times, goal):
    print("discovery_%s: median %.3f s, worst %.3f s over %d runs (goal %.1f s)"
          % (label, statistics.median(times), max(times), len(times), goal), flush=True)


def bench(wd, runs):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv:
        report("search", measure(pair, wd, tv.UUID, runs, "search"), 1.3)
        with Front(pair, wd, tv, "lg", answer_ssdp=False) as lg:
            report("scan_only", measure(pair, wd, lg.uuid, runs, "scan"), 3.0)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    sys.exit(main(lambda wd: bench(wd, args.runs)))
