"""The SSDP flood scenario, shared by tests/e2e/test_upnp_flood.py and
bench/upnp/flood_bench.py.

    with Flood(pair, wd) as flood:       # six more addresses on the TV side
        figures = measure(pair, wd, tv, flood)

`Flood` gives the television's namespace six more addresses of its subnet
(.11 to .16) and runs ssdp_flood.py on them; `go()` starts the
announcements. `measure` runs `kvrctl discover` and `kvrctl upnp-action`
(GetTransportInfo to gmediarender once a second) in the server namespace,
starts the flood once both have the set, starts the Samsung front 2 s into
the flood and returns:

  listed         seconds from the front's announcement to discover's "added"
                 line for it (None when it was not listed within 45 s)
  answers        seconds each GetTransportInfo sent after the flood began
                 took to end (answered or not); answer_median, answer_worst
  unanswered     the lines of those that ended without an answer (a
                 time-out, an error)
  requests       connections the flooding hosts saw (description fetches)
  peak, peak_per_host   most of our connections open at once on the
                 flooding hosts, in all and on one host
"""

import os
import statistics
import subprocess
import sys
import time

from front import Front
from harness import Failure, log, read_json_lines, Started, terminate
from kvrctl import Kvrctl
from netns import _ip

HERE = os.path.dirname(os.path.abspath(__file__))
POLLS = 24
POLL_GAP = 1.0


class Flood(Started):
    runs = 0  # floods made in this process, each with a log of its own

    def __init__(self, pair, wd, count=3000, hosts=6, port=18200, interval=2.0, rate=500.0):
        self.pair, self.wd = pair, wd
        self.count, self.port, self.interval, self.rate = count, port, interval, rate
        base = pair.tv_addr.rsplit(".", 1)[0]
        self.addresses = ["%s.%d" % (base, 11 + i) for i in range(hosts)]
        Flood.runs += 1
        self.log_path = wd.file("flood-requests-%d.jsonl" % Flood.runs)
        self.proc = None

    def start(self):
        for a in self.addresses:
            _ip("-n", self.pair.tv, "addr", "add", a + "/24", "dev", self.pair.TV_IF)
        self._err = open(self.wd.file("flood.log"), "ab")
        argv = [sys.executable, os.path.join(HERE, "ssdp_flood.py"), "--addresses", ",".join(self.addresses),
                "--count", str(self.count), "--port", str(self.port), "--interval", str(self.interval),
                "--rate", str(self.rate), "--log", self.log_path]
        self.proc = self.pair.popen(self.pair.tv, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=self._err)
        if not self.proc.stdout.readline().startswith(b"READY"):
            self.stop()
            raise Failure("the flooder did not start")
        log("flooder ready on %s" % ", ".join(self.addresses))
        return self

    def go(self):
        self.proc.stdin.write(b"GO\n")
        self.proc.stdin.flush()
        log("flood started: %d announcements from %d addresses" % (self.count, len(self.addresses)))

    def entries(self):
        return read_json_lines(self.log_path)

    def stop(self):
        if self.proc is not None:
            terminate(self.proc, "flooder")
            self._err.close()
            self.proc = None



def _answer_times(events, since):
    """Seconds each GetTransportInfo answer took: the runner sends the next
    one POLL_GAP after the previous answer."""
    answers = [e for e in events if e.get("action") == "GetTransportInfo"]
    times = []
    for prev, cur in zip(answers, answers[1:]):
        sent = prev["t"] + POLL_GAP
        if sent >= since:
            times.append(cur["t"] - sent)
    return answers, times


def measure(pair, wd, tv, flood, run_name="flood"):
    steps = ["GetTransportInfo"] + ["Wait=%g" % POLL_GAP, "GetTransportInfo"] * POLLS
    discover = Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "90",
                      home=wd.file("home-%s" % run_name), name="kvrctl-discover-%s" % run_name)
    actions = Kvrctl(pair, wd, "upnp-action", "--interface", pair.SRV_IF, "--location", tv.description_url, *steps,
                     home=wd.file("home-%s-actions" % run_name), name="kvrctl-actions-%s" % run_name)
    with discover, actions:
        discover.wait_for(lambda e: e.get("event") == "added" and e.get("udn") == "uuid:" + tv.UUID, 15,
                          "gmediarender listed before the flood")
        actions.wait_for(lambda e: e.get("action") == "GetTransportInfo", 15, "a first answer before the flood")
        flood.go()
        flood_at = time.monotonic()
        time.sleep(2.0)
        with Front(pair, wd, tv, "samsung") as front:
            announced = time.monotonic()
            try:
                e = discover.wait_for(lambda e: e.get("event") == "added" and e.get("udn") == "uuid:" + front.uuid,
                                      45, "the announced set")
                listed = e["t"] - (announced - discover.started_at)
            except Failure as f:
                log("not listed: %s" % str(f)[:200])
                listed = None
            log("the set announced %.1f s into the flood: listed after %s s"
                % (announced - flood_at, "%.2f" % listed if listed is not None else "never"))
            code = actions.wait(POLLS * (POLL_GAP + 40) + 30)
        if code != 0:
            raise Failure("upnp-action ended with %r" % code)
        answers, times = _answer_times(actions.events, flood_at - actions.started_at)
        unanswered = [e for e in answers if e.get("event") != "result"]
    entries = flood.entries()
    peaks = [e for e in entries if "peak" in e]
    return {
        "listed": listed,
        "answers": times,
        "unanswered": unanswered,
        "answer_median": statistics.median(times) if times else float("nan"),
        "answer_worst": max(times) if times else float("nan"),
        "requests": len([e for e in entries if "open" in e]),
        "peak": max((e["peak"] for e in peaks), default=0),
        "peak_per_host": max((e["peak_per_host"] for e in peaks), default=0),
    }
