#!/usr/bin/env python3
"""Start of playback through the renderer task engine on a real renderer.

gmediarender dressed as a Samsung set and as an LG set (tests/e2e front),
mirrorserve (the capture engine under a private Xvfb) serving the live
"/mirror/<id>", both in network namespaces of their own; `kvrctl task` puts
the task engine in front of the set and asks it to play the live URL. Each
repetition starts from a stopped set and measures, from the play request
(kvrctl's "play" line):

  first_get   the set's first GET of "/mirror/..." (mirrorserve's request
              log, millisecond stamps). Goal: at most 2.5 s, the 0.8 s steps
              of the playback sequence included.
  moving      the first GetPositionInfo answer showing the position past the
              one the set first reported as PLAYING our URL. The driver polls
              the set itself every 0.1 s (gmediarender reports whole
              seconds). No goal is set for it.

and, to show where the time goes: first_action (the task's first action
sent), play_at_set (its Play reaching the set) and playing (the first poll
answering PLAYING with our URL). The makers alternate within a repetition.

Output: one line per run,
  run <i> <maker>: first_action=<s> play_at_set=<s> first_get=<s> playing=<s> moving=<s>
then per maker and figure
  <maker> <figure>: median <s> s, max <s> s over <n> runs; goal <= 2.50 s: met|MISSED (<k> over)
with /proc/loadavg before and after (the machine is shared).

  bench/renderer/task_start.py [--build build] [--repeat 5] [--makers samsung,lg] [--verbose]

Needs root (network namespaces), gmediarender and Xvfb; without them it
prints "SKIPPED: <reason>" and exits 77. Exit 1 when a run fails (no GET,
no moving position, an alert); a missed goal is reported, not an error.
"""

import argparse
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from harness import Failure, log, main, wait_until  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import NamespacePair  # noqa: E402
from servers import MirrorServe  # noqa: E402
from television import GMediaRender  # noqa: E402
import upnp  # noqa: E402

# Samsung sets are Ostrel's, LG sets Vantrel's (its own capabilities document).
EDITION = {"samsung": "ostrel", "lg": "vantrel"}
GOALS = {"first_get": 2.5, "moving": None}
FIGURES = ("first_action", "play_at_set", "first_get", "playing", "moving")
POLL_INTERVAL = 0.1
MOVING_TIMEOUT = 20.0
VERBOSE = False


class PositionPoller:
    """Asks the set for its transport state and position every 0.1 s from
    the server namespace; keeps (wall time of the answer, state, URI,
    position) samples."""

    def __init__(self, pair, transport):
        self.pair, self.transport = pair, transport
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def _run(self):
        with self.pair.server_side():
            while not self._stop.is_set():
                started = time.monotonic()
                try:
                    state = self.transport.transport_info().get("CurrentTransportState", "")
                    pos = self.transport.position_info()
                    self.samples.append((time.time(), state, pos.get("TrackURI", ""),
                                         upnp.hms_seconds(pos.get("RelTime"))))
                except (OSError, upnp.UpnpError):
                    pass
                self._stop.wait(max(0.0, POLL_INTERVAL - (time.monotonic() - started)))

    def playing(self, since, uri):
        return [s for s in list(self.samples) if s[0] >= since and s[1] == "PLAYING" and s[2] == uri
                and s[3] is not None]

    def moving_at(self, since, uri):
        """Wall time of the first sample past the first PLAYING position."""
        playing = self.playing(since, uri)
        moved = [s for s in playing if s[3] > playing[0][3]] if playing else []
        return moved[0][0] if moved else None


def stop_set(pair, transport):
    """Brings the set to a stop, so each run starts from the same place."""
    def stopped():
        try:
            return transport.transport_info().get("CurrentTransportState") in ("STOPPED", "NO_MEDIA_PRESENT")
        except (OSError, upnp.UpnpError):
            return False
    with pair.server_side():
        try:
            transport.stop()
        except upnp.UpnpError:
            pass  # nothing to stop
        wait_until(stopped, 10, 0.1, "the set to stop")


def one_run(pair, wd, server, tv, transport, maker, index):
    stop_set(pair, transport)
    with Front(pair, wd, tv, maker) as front:
        poller = PositionPoller(pair, transport).start()
        k = Kvrctl(pair, wd, "task", "--interface", pair.SRV_IF, "--location", front.description_url,
                   "--uri", server.url, "--play-after", "1", "--seconds", "60", "--edition", EDITION[maker],
                   name="kvrctl-%s-%d" % (maker, index))
        k.start()
        try:
            play = k.wait_for(lambda e: e.get("event") == "play", 20, "the play request")["wall"]
            moving = wait_until(lambda: poller.moving_at(play, server.url), MOVING_TIMEOUT, 0.05,
                                "the %s set's position to move" % maker)
        finally:
            k.stop()
            poller.stop()
        events = list(k.events)
        front_requests = front.requests()

    bad = [e for e in events if e.get("event") in ("alert", "playbackFailed", "timeoutError")]
    if bad:
        raise Failure("%s run %d: %s" % (maker, index, bad))
    actions = [e for e in events if e.get("event") == "action" and e.get("taskType") == "TaskTypePlayback"]
    if not actions:
        raise Failure("%s run %d: the playback task sent no action" % (maker, index))
    plays = [r["wall"] for r in front_requests if r.get("method") == "POST" and r.get("wall", 0) >= play
             and r.get("soapaction", "").strip('"').endswith("#Play")]
    gets = [g for g in server.get_times() if g >= play - 0.001]  # stamps are to the millisecond
    if not gets:
        raise Failure("%s run %d: the set never fetched /mirror" % (maker, index))
    playing = poller.playing(play, server.url)
    if VERBOSE:
        log("%s run %d actions: %s" % (maker, index, [(round(a["wall"] - play, 3), a["name"]) for a in actions]))
        log("%s run %d polls (s, state, position): %s" % (maker, index, [
            (round(s[0] - play, 2), s[1], s[3]) for s in poller.samples if s[0] >= play]))
    return {"first_action": actions[0]["wall"] - play,
            "play_at_set": (plays[0] - play) if plays else float("nan"),
            "first_get": gets[0] - play,
            "playing": playing[0][0] - play,
            "moving": moving - play}


def loadavg():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def summary(results, makers):
    lines = []
    for maker in makers:
        runs = results[maker]
        for fig in ("first_get", "moving"):
            values = [r[fig] for r in runs]
            goal = GOALS[fig]
            if goal is None:
                verdict = "no goal set"
            else:
                over = sum(1 for v in values if v > goal)
                verdict = "goal <= %.2f s: %s" % (goal, "met" if not over else "MISSED (%d over)" % over)
            lines.append("%-7s %-9s median %.2f s, max %.2f s over %d runs; %s"
                         % (maker, fig, statistics.median(values), max(values), len(values), verdict))
    return lines


def bench(args, wd):
    build = os.path.abspath(args.build)
    os.environ.setdefault("SKYVANE_E2E_KVRCTL", os.path.join(build, "bin", "kvrctl"))
    makers = [m.strip() for m in args.makers.split(",") if m.strip()]
    for m in makers:
        if m not in EDITION:
            raise Failure("unknown maker %r (samsung, lg)" % m)
    results = {m: [] for m in makers}
    load_before = loadavg()
    with NamespacePair() as pair:
        with MirrorServe(pair, wd, os.path.join(build, "bin", "mirrorserve")) as server, \
                GMediaRender(pair, wd) as tv:
            with pair.server_side():
                transport = upnp.AVTransport(upnp.Device.fetch(tv.description_url))
            for i in range(1, args.repeat + 1):
                for maker in makers:
                    r = one_run(pair, wd, server, tv, transport, maker, i)
                    results[maker].append(r)
                    print("run %d %s: %s" % (i, maker, " ".join("%s=%.3f" % (f, r[f]) for f in FIGURES)),
                          flush=True)
    print("from the play request to the set's first GET of /mirror and to its position moving:")
    for line in summary(results, makers):
        print(line)
    print("loadavg before %s, after %s" % (load_before, loadavg()), flush=True)


def parse_args():
    ap = argparse.ArgumentParser(description="Play request -> first /mirror GET and position moving, "
                                             "through the renderer task engine on gmediarender")
    ap.add_argument("--build", default="build", help="the build folder (its bin/kvrctl and bin/mirrorserve)")
    ap.add_argument("--repeat", type=int, default=5, help="runs per maker")
    ap.add_argument("--makers", default="samsung,lg", help="fronts to dress the set as, comma-separated")
    ap.add_argument("--verbose", action="store_true", help="log each run's actions and polled positions")
    args = ap.parse_args()
    if args.repeat < 1:
        ap.error("--repeat must be at least 1")
    return args


if __name__ == "__main__":
    ARGS = parse_args()
    VERBOSE = ARGS.verbose
    log("task start benchmark: %d run(s) per maker" % ARGS.repeat)
    sys.exit(main(lambda wd: bench(ARGS, wd)))
