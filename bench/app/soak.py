#!/usr/bin/env python3
"""A long mirroring session of the real menu-bar program, started through
its tray menu on a private 1280x720 X display, inside network namespaces
with gmediarender behind a Samsung front (Ostrel) or an LG front (Vantrel),
as session_bench.py sets it up (needs root, Xvfb, trayer, xdotool,
gmediarender).

Every minute: the program's resident memory and the set's own play position
(SOAP GetPositionInfo, asked every two seconds). At the end:
- the growth of resident memory per hour after the warm-up (least squares
  over the samples after --warmup minutes; goal under 2 MB per hour);
- how far the set's position advanced as a share of the wall time after the
  warm-up (goal at least 99 %); a position that falls back (the session
  restarted) counts nothing for that step;
- the program's memory map: resident anonymous memory, the heap, the
  anonymous mappings by size, with --smaps.

--edition both runs Ostrel and then Vantrel for the same time on the same
display and set and prints their resident memory side by side; each edition
uses its own default quality preset (Ostrel 1: 1280x720 at 24 frames per
second, Vantrel 0: 1920x1080 at 30) unless --preset sets one for both.
--heaptrack PREFIX runs the program under heaptrack and writes PREFIX.<edition>
(.zst) for `heaptrack_print --print-leaks`.

The programs are SKYVANE_E2E_OSTREL and SKYVANE_E2E_VANTREL (default:
bin/ostrel, bin/vantrel from the build folder). --minutes 1 is a smoke run:
it fails only when the session does not play (no position movement) or the
program dies."""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from session_bench import position_reader, rss_kib, stamped, wait_mirroring_since  # noqa: E402
from appshell import ShellProgram, TrayDesktop  # noqa: E402
from front import Front  # noqa: E402
from harness import Failure, Skip, log, main, require_tools, wait_until  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

EDITIONS = {
    # edition: (program name, front's maker, environment variable naming the program)
    "ostrel": ("Ostrel", "samsung", "SKYVANE_E2E_OSTREL"),
    "vantrel": ("Vantrel", "lg", "SKYVANE_E2E_VANTREL"),
}
POSITION_EVERY = 2.0
RSS_EVERY = 10.0


def binary_of(edition):
    name, _, var = EDITIONS[edition]
    return os.environ.get(var, os.path.join(os.getcwd(), "bin", edition))


def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB (RssAnon: the heap and
    other private memory, where a leak shows; VmRSS also counts the pages of
    the program's files, which come and go with the page cache)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def program_pid(proc, binary):
    """The program's own process: `proc` itself, or (under heaptrack) the
    descendant that runs the binary."""
    real = os.path.realpath(binary)
    todo = [proc.pid]
    while todo:
        pid = todo.pop(0)
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == real:
                return pid
        except OSError:
            pass
        todo += children(pid)
    return None


def smaps(pid):
    """Resident and anonymous memory of the process, split into the heap,
    anonymous mappings (by size: 64 MB arena reservations show as ~64 MB
    mappings, thread stacks as 8 MB ones) and file mappings."""
    maps, cur = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                cur = {"size": (hi - lo) // 1024, "path": fields[5] if len(fields) > 5 else "", "perms": fields[1],
                       "rss": 0, "anon": 0}
                maps.append(cur)
            elif cur is not None and fields[0] in ("Rss:", "Anonymous:"):
                cur["rss" if fields[0] == "Rss:" else "anon"] = int(fields[1])
    s = {"rss": sum(m["rss"] for m in maps), "anon": sum(m["anon"] for m in maps),
         "heap": sum(m["anon"] for m in maps if m["path"] == "[heap]"),
         "files": sum(m["rss"] for m in maps if m["path"].startswith("/")),
         "anon_maps": sorted(((m["anon"], m["size"], m["perms"]) for m in maps
                              if m["path"] == "" and m["anon"] > 0), reverse=True)}
    return s


def print_smaps(label, s):
    print("%s memory map: RSS %.1f MB, anonymous %.1f MB (heap %.1f MB), file-backed resident %.1f MB"
          % (label, s["rss"] / 1024, s["anon"] / 1024, s["heap"] / 1024, s["files"] / 1024))
    big = [m for m in s["anon_maps"] if m[0] >= 512]
    print("%s anonymous mappings with >= 0.5 MB resident (resident MB / mapping MB): %s"
          % (label, ", ".join("%.1f/%.1f" % (a / 1024, z / 1024) for a, z, _ in big) or "none"))


class Samples:
    """RSS and the set's position over the session."""

    def __init__(self):
        self.rss = []        # (wall, KiB)
        self.anon = []       # (wall, KiB)
        self.positions = []  # (wall, seconds or None)

    def advance(self, since):
        """(position advance, wall time) from `since` on: the sum of the
        forward steps between consecutive answers."""
        pts = [(t, p) for t, p in self.positions if t >= since and p is not None]
        if len(pts) < 2:
            return 0, 0.0
        adv = sum(max(0, b[1] - a[1]) for a, b in zip(pts, pts[1:]))
        return adv, pts[-1][0] - pts[0][0]

    def falls(self):
        pts = [p for _, p in self.positions if p is not None]
        return sum(1 for a, b in zip(pts, pts[1:]) if b < a)

    def growth_per_hour(self, since, series=None):
        """MB per hour, least squares over the samples from `since` on."""
        pts = [(t, kib) for t, kib in (self.rss if series is None else series) if t >= since]
        if len(pts) < 3:
            return None
        slope = statistics.linear_regression([t for t, _ in pts], [k for _, k in pts]).slope
        return slope * 3600 / 1024


def start_mirroring(desktop, program, wm_class, read_position):
    desktop.open_menu(wm_class)
    desktop.keys("Down")  # the first enabled item: the set
    clicked = time.time()
    desktop.keys("Return")
    wait_mirroring_since(program, clicked)
    first = []

    def moved():
        p = read_position()
        if p is None:
            return None
        if not first:
            first.append(p)
        return p != first[0]
    wait_until(moved, 30, 0.2, "the set's position to move")
    return clicked


class ProfiledProgram(ShellProgram):
    """The program under heaptrack: it starts several times slower."""

    def start(self):
        try:
            return super().start()
        except Failure:
            if self.proc is None or self.proc.poll() is not None:
                raise
        wait_until(self._started, 300, 0.5, "%s to start under heaptrack" % self.edition)
        return self


def run_edition(pair, wd, edition, args):
    name, maker, _ = EDITIONS[edition]
    binary = binary_of(edition)
    if not os.path.exists(binary):
        raise Skip("no %s program at %s" % (edition, binary))
    argv0 = binary
    if args.heaptrack:
        require_tools("heaptrack")
        argv0 = wd.file("heaptrack-%s.sh" % edition)
        with open(argv0, "w") as f:
            f.write('#!/bin/sh\nexec heaptrack -o "%s.%s" "%s" "$@"\n' % (args.heaptrack, edition, binary))
        os.chmod(argv0, 0o755)

    samples = Samples()
    with TrayDesktop(wd, pair) as desktop, GMediaRender(pair, wd) as tv, Front(pair, wd, tv, maker) as front:
        settings = {"showLaunchWindow": "NO", "KVRNetworkInterface": pair.SRV_IF}
        if args.preset is not None:
            settings["videoSettingsPreset"] = str(args.preset)
        # The menu trace logs the device items and status line when they change.
        kind = ProfiledProgram if args.heaptrack else ShellProgram
        program = kind(desktop, argv0, name, wd, settings, pair=pair, extra_env={"SKYVANE_TRACE_MENU": "1"})
        with program:
            read_position = position_reader(pair, front)
            wait_until(lambda: ("Start mirroring at " + front.maker["name"]) in program.output(), 60, 0.2,
                       "the set in %s's menu" % name)
            pid = wait_until(lambda: program_pid(program.proc, binary), 30, 0.2, "the %s process" % name)
            started = start_mirroring(desktop, program, edition, read_position)
            t0 = time.time()
            log("%s mirrors to the %s set (pid %d); soaking for %d minute(s)" % (name, maker, pid, args.minutes))
            end = t0 + args.minutes * 60
            next_rss = next_minute = t0
            minute = 0
            while True:
                now = time.time()
                if program.proc.poll() is not None or not os.path.exists("/proc/%d" % pid):
                    raise Failure("%s ended during the session" % name)
                samples.positions.append((now, read_position()))
                if now >= next_rss:
                    samples.rss.append((now, rss_kib(pid)))
                    samples.anon.append((now, status_kib(pid, "RssAnon")))
                    next_rss += RSS_EVERY
                if now >= next_minute:
                    pos = next((p for _, p in reversed(samples.positions) if p is not None), None)
                    adv, wall = samples.advance(next_minute - 60)
                    print("%s %3d min: RSS %6.1f MB (anonymous %5.1f MB), set position %s%s" % (
                        name, minute, samples.rss[-1][1] / 1024, samples.anon[-1][1] / 1024,
                        "%d:%02d:%02d" % (pos // 3600, pos // 60 % 60, pos % 60) if pos is not None else "none",
                        " (+%d s in %.0f s)" % (adv, wall) if minute else ""), flush=True)
                    minute += 1
                    next_minute += 60
                if now >= end:
                    break
                time.sleep(max(0.0, min(POSITION_EVERY - (time.time() - now), end - time.time())))

            restarts = sum(1 for t, l in stamped(program) if t >= started and "timeout. Restart streaming" in l)
            final = smaps(pid)
            result = summarize(name, samples, t0, args, restarts)
            result["smaps"] = final
            if args.smaps:
                print_smaps(name, final)
            if args.heaptrack:
                # A clean quit, then heaptrack writes its file.
                os.kill(pid, signal.SIGTERM)
                try:
                    program.proc.wait(300)
                except subprocess.TimeoutExpired:
                    log("heaptrack did not finish within 300 s")
                print("%s heap profile: %s.%s.zst (heaptrack_print --print-leaks)" % (name, args.heaptrack, edition))
    return result


def summarize(name, samples, t0, args, restarts):
    warm = min(args.warmup, args.minutes / 2.0)
    since = t0 + warm * 60
    growth = samples.growth_per_hour(since)
    anon_growth = samples.growth_per_hour(since, samples.anon)
    adv, wall = samples.advance(since)
    share = 100.0 * adv / wall if wall > 0 else 0.0
    all_adv, all_wall = samples.advance(t0)
    print("%s: RSS %.1f MB at the start of the session, %.1f MB after %d min" % (
        name, samples.rss[0][1] / 1024, samples.rss[-1][1] / 1024, args.minutes))
    print("%s: growth after a %.1f min warm-up: RSS %s (goal under 2 MB per hour); anonymous %s" % (
        name, warm, "%+.2f MB per hour" % growth if growth is not None else "n/a (too few samples)",
        "%+.2f MB per hour" % anon_growth if anon_growth is not None else "n/a"))
    print("%s: set position advanced %d s in %.0f s of wall time after the warm-up: %.1f %% (goal >= 99 %%); "
          "whole session %d s in %.0f s; %d fall(s) back, %d restart(s) after a time-out" % (
              name, adv, wall, share, all_adv, all_wall, samples.falls(), restarts))
    if all_adv <= 0:
        raise Failure("%s: the set's position never advanced" % name)
    return {"growth": growth, "share": share, "rss_end": samples.rss[-1][1]}


def test(wd):
    editions = ["ostrel", "vantrel"] if ARGS.edition == "both" else [ARGS.edition]
    results = {}
    for edition in editions:
        # Namespaces of its own for each edition: the ports the first one
        # used may still be taken when the second starts.
        with NamespacePair() as pair:
            results[edition] = run_edition(pair, wd, edition, ARGS)
    if len(results) == 2:
        o, v = results["ostrel"]["smaps"], results["vantrel"]["smaps"]
        print("Vantrel / Ostrel after %d min: RSS %.1f / %.1f MB = %.2f; anonymous %.1f / %.1f MB = %.2f" % (
            ARGS.minutes, v["rss"] / 1024, o["rss"] / 1024, v["rss"] / o["rss"],
            v["anon"] / 1024, o["anon"] / 1024, v["anon"] / max(1, o["anon"])))


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--minutes", type=int, default=60)
    p.add_argument("--warmup", type=float, default=5.0, help="minutes left out of the figures (default 5)")
    p.add_argument("--edition", choices=["ostrel", "vantrel", "both"], default="ostrel")
    p.add_argument("--preset", type=int, choices=[0, 1, 2],
                   help="the quality preset for every edition (default: each edition's own default)")
    p.add_argument("--smaps", action="store_true", help="print the memory map summary at the end")
    p.add_argument("--heaptrack", metavar="PREFIX", help="run under heaptrack, writing PREFIX.<edition>")
    ARGS = p.parse_args()
    if ARGS.minutes < 1:
        p.error("--minutes must be at least 1")
    sys.exit(main(test))
