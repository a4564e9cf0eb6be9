#!/usr/bin/env python3
"""The program mirrors to Kodi: the picture is there at once on a second
real renderer.

The edition (SKYVANE_E2E_EDITION: ostrel, or vantrel) runs as a user runs it
(private X display with a tray host, private PulseAudio, in the server
namespace, quality preset 1 unless SKYVANE_E2E_PRESET says otherwise); the
television is Kodi's UPnP renderer in the TV namespace (tests/e2e/kodi.py)
behind a front dressed as a set of the edition's maker (Samsung, LG). The
mirrored screen shows the wall clock (bench/lag/clockpaint).
Through the real tray menu the set is chosen; then, judged by what Kodi
itself reports and shows:

- Kodi's player opens our "/mirror" URL and opens its video stream within
  1.5 s ("Creating video codec" in its log). Kodi probes a live stream for
  about 0.5 s and then waits for the next IDR picture; with x264's own
  interval that was 10.4 s of sound without a picture (the stream has no
  periodic IDR picture now: a joining reader gets follow-ups for that);
- its first picture reaches its renderer soon after (printed);
- after its cache fill (every live source has one) it plays steadily: its
  video player's time follows the wall clock, its stream is our H.264 at
  the preset's size, and its screen shows our clock moving with the wall
  clock, never more than a few seconds behind;
- a reader that joins the program's live stream begins with the table
  round (PAT, PMT; Vantrel: SDT, PAT, PMT) and an IDR picture with its
  parameter sets and a PCR.

With SKYVANE_E2E_KODI=reconnect, once its video is open Kodi's player
opens our URL again (a new reader of the running session, as a set does
that lost its connection) and must open the video stream within 1.5 s
again: the stream has no periodic IDR picture, the new reader gets its own
and follow-ups. Nothing is judged after that (see judge_reconnect).
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from appshell import PulseServer, ShellProgram, TrayDesktop  # noqa: E402
from clockread import wall_ms_of  # noqa: E402
from front import Front  # noqa: E402
from harness import Process, Skip, check, log, main, terminate, wait_until  # noqa: E402
from kodi import Kodi  # noqa: E402
from livejoin import first_bytes, stream_start  # noqa: E402
from netns import NamespacePair  # noqa: E402

EDITION = os.environ.get("SKYVANE_E2E_EDITION", "ostrel")
EDITIONS = {
    "ostrel": dict(name="Ostrel", maker="samsung", tables=[0x0000, 0x1000]),
    "vantrel": dict(name="Vantrel", maker="lg", tables=[0x0011, 0x0000, 0x1000]),
}
BINARY = os.environ.get("SKYVANE_E2E_" + EDITION.upper(), os.path.join(os.getcwd(), "bin", EDITION))
CLOCKPAINT = os.path.join(os.path.dirname(BINARY), "clockpaint")
PRESET = int(os.environ.get("SKYVANE_E2E_PRESET", "1"))
# "start": the start, steady play, a joining reader; "reconnect": the start,
# then at once Kodi opens our URL again (see judge_reconnect).
MODE = os.environ.get("SKYVANE_E2E_KODI", "start")
SIZES = {0: (1920, 1080), 1: (1280, 720), 2: (640, 360)}
VIDEO_WITHIN = 1.5      # seconds from the player's open to its video stream
STEADY_SECONDS = 5.0    # the stretch of steady play that is judged
# Kodi starts playing a live source on a small cache and, when that runs
# low in the first seconds, stops to fill a larger one (5 to 11 s after the
# open, when it happens): steady play is judged after that.
SETTLE_SECONDS = 12.0
MAX_SCREEN_LAG = 6.0    # Kodi's cache (a few seconds) plus our 0.4 s


def test(wd):
    if EDITION not in EDITIONS:
        raise Skip("unknown edition %r" % EDITION)
    edition = EDITIONS[EDITION]
    if not os.path.exists(BINARY) or not os.access(CLOCKPAINT, os.X_OK):
        raise Skip("no %s or clockpaint program beside %s" % (EDITION, BINARY))
    width, height = SIZES[PRESET]
    with NamespacePair() as pair, PulseServer(wd) as pulse, \
            TrayDesktop(wd, pair, size="%dx%dx24" % (width, height)) as desktop:
        settings = {"showLaunchWindow": "NO", "KVRNetworkInterface": pair.SRV_IF,
                    "videoSettingsPreset": str(PRESET)}
        env = pulse.env({"SKYVANE_TRACE_MENU": "1"})
        env = {k: env[k] for k in ("XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "SKYVANE_TRACE_MENU")}
        with Kodi(pair, wd) as kodi, Front(pair, wd, kodi, edition["maker"]) as front, \
                ShellProgram(desktop, BINARY, edition["name"], wd, settings, pair=pair, extra_env=env) as program:
            painter = None
            try:
                painter = mirror(program, desktop, front)
                url, t_open = judge_start(pair, kodi)
                if MODE == "reconnect":
                    judge_reconnect(kodi, url, t_open)
                else:
                    judge_steady_play(kodi, t_open, width, height)
                    judge_joining_reader(pair, url, edition["tables"])
            finally:
                terminate(painter, "clockpaint")


def mirror(program, desktop, front):
    """Chooses the set in the tray menu; then the screen shows the wall
    clock (its window covers the tray, so it starts after the click)."""
    name = front.maker["name"]
    wait_until(lambda: program.trace("devices")[-1:] == ["Start mirroring at " + name], 30, 0.2,
               "the %s set (Kodi behind the front) in the menu" % front.maker["manufacturer"])
    desktop.open_menu(program.edition.lower())
    desktop.keys("Down")
    clicked = time.time()
    desktop.keys("Return")
    painter = Process([CLOCKPAINT, "--display", desktop.display, "--interval-ms", "20"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: front.soap_requests("Play", clicked), 20, 0.1, "Play on the set")
    check(True, "the set's item sends Play to the set (Kodi behind the %s front)" % front.maker["manufacturer"])
    return painter


def judge_start(pair, kodi):
    """Kodi's player opens our URL and its video stream within VIDEO_WITHIN."""
    mirror_url = r"<(http://%s:8080/mirror/[0-9a-f]{40})>" % pair.srv_addr.replace(".", r"\.")
    opened = wait_until(lambda: kodi.first_event(r"CFileCache::Open - %s opening" % mirror_url), 20, 0.1,
                        "Kodi's player to open our /mirror URL")
    t_open = opened[0]
    url = opened[1].split("<", 1)[1].split(">", 1)[0]
    first_get = kodi.first_event(r"CurlFile::Open - %s" % mirror_url)
    log("Kodi: first request of %s at %+.3f s, the player opens it at 0" % (url, first_get[0] - t_open))
    judge_video_open(kodi, t_open, "its player opened our URL")
    return url, t_open


def judge_video_open(kodi, t_open, what):
    """Kodi opens its video stream within VIDEO_WITHIN of t_open, and its
    renderer gets a first picture."""
    video = wait_until(lambda: kodi.first_event(r"Creating video codec", t_open), 20, 0.1,
                       "Kodi to open the video stream")
    picture = wait_until(lambda: kodi.first_event(r"CRenderManager::Configure - change configuration", t_open),
                         15, 0.1, "Kodi's first picture")
    unsupported = kodi.first_event(r"Unsupported stream 0", t_open)
    log("Kodi: probe over (video not yet usable) at %s, video stream open at %+.3f s, first picture at %+.3f s"
        % ("%+.3f s" % (unsupported[0] - t_open) if unsupported else "-", video[0] - t_open, picture[0] - t_open))
    check(video[0] - t_open <= VIDEO_WITHIN,
          "Kodi opens the video stream %.3f s after %s (at most %.1f s)" % (video[0] - t_open, what, VIDEO_WITHIN))


def judge_reconnect(kodi, url, t_first):
    """Kodi's player opens our URL again (as a set does that reconnects): a
    new reader of the running session, which must see its video as quickly
    as the first. Returns the time of the new open.

    At once: Kodi's position starts again from 0 while our media time goes
    on, and once the gap passes the latency margin (3 s) the latency control
    cuts capture time out, sending nothing meanwhile; later in a session
    that pause would come at the reopen (Ostrel: as long as the session so
    far) and Kodi would time out. Kodi's start after such a pause is not
    what is judged here, so nothing is judged after the reopen. Its player
    is stopped first: Kodi 20.1 opening the URL again in place, just after
    it started playing, crashed."""
    wait_until(lambda: kodi.first_event(r"Creating video codec", t_first), 15, 0.1, "Kodi's video stream")
    players = kodi.rpc("Player.GetActivePlayers") or []
    for p in players:
        kodi.rpc("Player.Stop", {"playerid": p["playerid"]})
    asked = time.time()
    kodi.rpc("Player.Open", {"item": {"file": url}})
    opened = wait_until(lambda: kodi.first_event(r"CFileCache::Open - <%s> opening" % re.escape(url), asked),
                        20, 0.1, "Kodi's player to open our URL again")
    log("Kodi: asked to open our URL again at %+.3f s after the first open; its player opens it at 0 (%+.3f s)"
        % (asked - t_first, opened[0] - t_first))
    judge_video_open(kodi, opened[0], "its player opened our URL again")
    return opened[0]


def judge_steady_play(kodi, t_open, width, height):
    """After its first-seconds cache stall Kodi's clock and screen follow the
    wall clock."""
    def settled():
        states = kodi.caching_states(t_open)
        now = time.time()
        return (now - t_open >= SETTLE_SECONDS and states and states[-1][1] == 0
                and now - states[-1][0] >= 1.0)
    wait_until(settled, SETTLE_SECONDS + 30, 0.25, "Kodi to play after its cache fill")
    log("Kodi's cache: %s" % ", ".join("state %d at %+.2f s" % (s, t - t_open)
                                       for t, s in kodi.caching_states(t_open)))

    samples = []  # (wall, player time, grab wall, painted wall or None)
    end = time.time() + STEADY_SECONDS
    while True:
        now = time.time()
        p = kodi.video_player()
        grabbed, painted = kodi.screen_clock()
        shown = wall_ms_of(painted, int(grabbed * 1000)) / 1000.0 if painted is not None else None
        samples.append((now, p["time"] if p else None, grabbed, shown))
        if now >= end:
            break
        time.sleep(0.5)
    first, last = samples[0], samples[-1]
    stream = kodi.video_player()["video"]
    log("Kodi's video stream: %s" % stream)
    check(stream.get("codec") == "h264" and (stream.get("width"), stream.get("height")) == (width, height),
          "Kodi plays our H.264 at %dx%d" % (width, height))
    wall = last[0] - first[0]
    played = (last[1] or 0) - (first[1] or 0)
    check(0.75 * wall <= played <= 1.25 * wall,
          "Kodi's player time advanced %.2f s in %.2f s of wall clock" % (played, wall))
    readable = [(g, s) for _, _, g, s in samples if s is not None]
    log("Kodi's screen: %d of %d grabs show a readable clock; lag %s"
        % (len(readable), len(samples), ["%.2f" % (g - s) for g, s in readable]))
    check(len(readable) >= len(samples) // 2, "Kodi's screen shows the mirrored clock (%d of %d grabs)"
          % (len(readable), len(samples)))
    shown_advance = readable[-1][1] - readable[0][1]
    grab_advance = readable[-1][0] - readable[0][0]
    check(grab_advance > 2.0 and 0.7 * grab_advance <= shown_advance <= 1.3 * grab_advance,
          "the picture on Kodi's screen moves with the wall clock: %.2f s shown in %.2f s"
          % (shown_advance, grab_advance))
    lags = [g - s for g, s in readable]
    check(max(lags) <= MAX_SCREEN_LAG and min(lags) >= 0,
          "Kodi's screen is %.2f to %.2f s behind our screen" % (min(lags), max(lags)))


def judge_joining_reader(pair, url, tables):
    """A new reader (it takes the stream over from Kodi) begins clean."""
    start = stream_start(first_bytes(pair, url))
    log("a joining reader's first packets: %s; its first picture: NAL units %s"
        % (["0x%04x" % p for p in start["pids"][:4]], start["first_picture_nals"]))
    check(start["pids"][:len(tables)] == tables, "a joining reader's stream begins with the table round %s"
          % ["0x%04x" % p for p in tables])
    nals = start["first_picture_nals"] or []
    check(nals[:3] == [9, 7, 8] and 5 in nals and start["first_picture_pcr"],
          "its first picture is an IDR picture with SPS and PPS, and carries a PCR")


if __name__ == "__main__":
    sys.exit(main(test))
