#!/usr/bin/env python3
"""Mirroring-session figures of the real Ostrel program, driven through its
tray menu on a private X display, inside network namespaces with
gmediarender behind a Samsung front (needs root, Xvfb, trayer, xdotool,
gmediarender):

- click -> first "/mirror" GET (goal 2.5 s);
- click -> PLAYING reported with the position moving (goal 4 s): the status
  line says "Mirroring" and the set answers two different positions;
- television stall (SIGSTOP) -> the session's restart (goal: the position
  time-out + 1 s; the time-out is 5 s here);
- resident memory after --restarts restarts (each one a quality change
  through the menu, waited until the set plays again): the first and last
  figures and the growth per restart (goal: flat).

SKYVANE_E2E_OSTREL names the program (default: build/bin/ostrel from the
build folder)."""

import argparse
import os
import re
import signal
import statistics
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from appshell import ShellProgram, TrayDesktop  # noqa: E402
from front import Front  # noqa: E402
from harness import Skip, log, main, wait_until  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

BINARY = os.environ.get("SKYVANE_E2E_OSTREL", os.path.join(os.getcwd(), "bin", "ostrel"))
TIMEOUT = 5
STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) ")


def stamped(program):
    """(wall time, line) for every line of the program's log; lines without
    a stamp get the last stamp seen."""
    out, stamp = [], None
    for line in program.output().splitlines():
        m = STAMP.match(line)
        if m:
            stamp = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000
        if stamp is not None:
            out.append((stamp, line))
    return out


def first_after(program, since, pred):
    for t, line in stamped(program):
        if t >= since - 0.002 and pred(line):
            return t
    return None


def statuses(program):
    return [l.split("status: ", 1)[1] for l in program.output().splitlines() if "status: " in l]


def position_reader(pair, front):
    """A function that asks the set for its play position (seconds), from
    inside the television's namespace, through the front's AVTransport."""
    with pair.inside(pair.tv):
        desc = urllib.request.urlopen(front.description_url, timeout=5).read().decode("utf-8", "replace")
    m = re.search(r"<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>.*?"
                  r"<controlURL>([^<]+)</controlURL>", desc, re.S)
    control = urllib.parse.urljoin(front.description_url, m.group(1).strip())
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:GetPositionInfo xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID>'
            '</u:GetPositionInfo></s:Body></s:Envelope>').encode()

    def read():
        req = urllib.request.Request(control, data=body, headers={
            "Content-Type": 'text/xml; charset="utf-8"',
            "SOAPACTION": '"urn:schemas-upnp-org:service:AVTransport:1#GetPositionInfo"'})
        try:
            with pair.inside(pair.tv):
                text = urllib.request.urlopen(req, timeout=3).read().decode("utf-8", "replace")
        except OSError:
            return None
        m = re.search(r"<RelTime>(\d+):(\d\d):(\d\d)", text)
        return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) if m else None
    return read


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0



def wait_mirroring_since(program, since, timeout=30):
    return wait_until(lambda: first_after(program, since, lambda l: "status: Mirroring at" in l), timeout, 0.05,
                      "the status line to say Mirroring")


def session(pair, wd, args):
    with TrayDesktop(wd, pair) as desktop, GMediaRender(pair, wd) as tv, Front(pair, wd, tv, "samsung") as front:
        settings = {"showLaunchWindow": "NO", "trackPositionUpdateTimeout": str(TIMEOUT),
                    "KVRNetworkInterface": pair.SRV_IF}
        with ShellProgram(desktop, BINARY, "Ostrel", wd, settings, pair=pair,
                          extra_env={"SKYVANE_TRACE_MENU": "1"}) as program:
            name = front.maker["name"]
            position_reader_fn = position_reader(pair, front)
            wait_until(lambda: ("devices: Start mirroring at " + name) in program.output(), 30, 0.1, "the set")
            desktop.open_menu("ostrel")
            desktop.keys("Down")
            clicked = time.time()
            desktop.keys("Return")
            get = wait_until(lambda: first_after(program, clicked, lambda l: l.startswith("GET /mirror/")), 15,
                             0.05, "the first /mirror GET")
            playing = wait_mirroring_since(program, clicked)
            # Position moving: the set answers two different positions.
            seen = []

            def moved():
                p = position_reader_fn()
                if p is None:
                    return None
                if seen and p != seen[0]:
                    return time.time()
                if not seen:
                    seen.append(p)
                return None
            moving = wait_until(moved, 15, 0.1, "the position to move")
            print("click -> first /mirror GET: %.2f s (goal 2.5 s)" % (get - clicked))
            print("click -> PLAYING: %.2f s; with the position moving: %.2f s (goal 4 s)"
                  % (playing - clicked, moving - clicked))

            time.sleep(2)
            stalled = time.time()
            os.kill(tv.proc.pid, signal.SIGSTOP)
            try:
                restart = wait_until(lambda: first_after(program, stalled,
                                                         lambda l: "trackPosition updates timeout" in l),
                                     TIMEOUT + 5, 0.05, "the restart")
            finally:
                os.kill(tv.proc.pid, signal.SIGCONT)
            print("stall -> restart: %.2f s (goal %d s + 1 s)" % (restart - stalled, TIMEOUT))
            wait_mirroring_since(program, restart + 0.01, 40)

            pid = program.proc.pid
            rss = [rss_kib(pid)]
            for i in range(args.restarts):
                desktop.open_menu("ostrel")
                # Quality items: High (4th enabled item) and Average (5th), in turn.
                desktop.keys(*(["Down"] * (4 + i % 2)))
                t = time.time()
                desktop.keys("Return")
                wait_mirroring_since(program, t, 40)
                rss.append(rss_kib(pid))
                if (i + 1) % 10 == 0:
                    log("%d restarts, RSS %d KiB" % (i + 1, rss[-1]))
            if args.restarts:
                half = len(rss) // 2
                tail = rss[half:]
                slope = statistics.linear_regression(range(len(tail)), tail).slope if len(tail) > 1 else 0.0
                print("RSS after %d restarts: %d KiB (first %d KiB, after the first restart %d KiB); "
                      "slope over the second half %.1f KiB per restart (goal: flat)"
                      % (args.restarts, rss[-1], rss[0], rss[1], slope))


def test(wd):
    if not os.path.exists(BINARY):
        raise Skip("no ostrel program at %s" % BINARY)
    with NamespacePair() as pair:
        session(pair, wd, ARGS)


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--restarts", type=int, default=100)
    ARGS = p.parse_args()
    sys.exit(main(test))
