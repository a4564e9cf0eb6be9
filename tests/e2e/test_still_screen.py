#!/usr/bin/env python3
"""A still screen stays sharp in the live stream, as a television reads it.

mirrorserve (the edition from SKYVANE_E2E_EDITION) mirrors a private Xvfb
that shows a still page of 16 px DejaVu Sans Mono text; a reader in the TV
namespace (curl) reads the live stream for 10 s, FFmpeg decodes every
picture and compares it with a screenshot of the display (PSNR). After the
reader's first 3 s (its IDR picture and the follow-ups for players that
probe first) no picture may fall more than 3 dB below the best one: a
keyframe within the one-picture VBV redraws the page from a P picture's
bytes, and with one every second the page pulsed from about 22 dB to
sharp and back once a second. Presets 0 and 1 (SKYVANE_E2E_PRESETS)."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Failure, Skip, check, log, main, require_tools  # noqa: E402
from netns import NamespacePair  # noqa: E402
from servers import MirrorServe  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

PRESETS = {0: (1920, 1080, 30), 1: (1280, 720, 24)}
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
TEXT = "/usr/share/common-licenses/GPL-3"
READ_SECONDS = 10
SETTLE_SECONDS = 3.0
MAX_FALL_DB = 3.0
# The comparison itself: a picture that shows the page at all is far above
# this; one that shows something else (a black screen, another size) is not.
MIN_BEST_DB = 30.0


def show_page(pair, wd, display, width, height):
    """Draws the page as the root window's background; returns a screenshot
    of the display as it then is (cursor included, as the capture has it)."""
    page = wd.file("page-%dx%d.png" % (width, height))
    shot = wd.file("shot-%dx%d.png" % (width, height))
    r = pair.run(pair.srv, ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "color=c=white:s=%dx%d:d=1,drawtext=fontfile=%s:textfile=%s:fontsize=16:"
                            "fontcolor=black:x=8:y=8:line_spacing=3" % (width, height, FONT, TEXT),
                            "-frames:v", "1", page], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise Failure("ffmpeg could not draw the page: %s" % r.stderr.strip())
    # ImageMagick sets the root window's background and exits.
    pair.run(pair.srv, ["display", "-display", display, "-window", "root", page],
             capture_output=True, timeout=30)
    r = pair.run(pair.srv, ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-video_size",
                            "%dx%d" % (width, height), "-i", display, "-frames:v", "1", shot],
                 capture_output=True, text=True, timeout=30)
    if r.returncode != 0 or not os.path.exists(shot):
        raise Failure("could not grab the display: %s" % r.stderr.strip())
    return shot


def picture_quality(wd, ts, shot, name):
    """(time in s from the first picture, PSNR in dB) of every decoded
    picture of the stream against the screenshot, converted as the capture
    converts (BT.601, limited range)."""
    stats = wd.file("psnr-%s.log" % name)
    r = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-i", ts, "-loop", "1", "-i", shot, "-lavfi",
         "[0:v]format=yuv420p[a];[1:v]scale=out_color_matrix=bt601:out_range=tv,format=yuv420p[b];"
         "[a][b]psnr=shortest=1:stats_file=%s" % stats, "-f", "null", "-"],
        capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise Failure("ffmpeg could not compare the pictures: %s" % r.stderr.strip()[-500:])
    psnr = []
    for line in open(stats):
        m = re.search(r"psnr_avg:([0-9.]+|inf)", line)
        if m:
            psnr.append(99.0 if m.group(1) == "inf" else float(m.group(1)))
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
         "csv=p=0", ts], capture_output=True, text=True, timeout=120)
    times = [float(t.strip(",")) for t in r.stdout.split() if t.strip(",") not in ("", "N/A")]
    if not times or len(times) < len(psnr):
        raise Failure("ffprobe gave %d picture times for %d pictures" % (len(times), len(psnr)))
    return [(t - times[0], q) for t, q in zip(times, psnr)]


def judge(pair, wd, binary, edition, preset):
    width, height, fps = PRESETS[preset]
    name = "preset%d" % preset
    with Xvfb(pair, wd, size="%dx%dx24" % (width, height)) as xvfb:
        shot = show_page(pair, wd, xvfb.display, width, height)
        with MirrorServe(pair, wd, binary, display=xvfb.display, preset=preset, edition=edition) as server:
            ts = wd.file("still-%s.ts" % name)
            pair.run(pair.tv, ["curl", "-sS", "--noproxy", "*", "-o", ts, "--max-time", str(READ_SECONDS),
                               server.url], timeout=READ_SECONDS + 20, capture_output=True)
    if not os.path.exists(ts) or os.path.getsize(ts) == 0:
        raise Failure("%s: the reader got no stream" % name)
    series = picture_quality(wd, ts, shot, name)
    start = [q for t, q in series if t < SETTLE_SECONDS]
    steady = [(t, q) for t, q in series if t >= SETTLE_SECONDS]
    log("%s: %d pictures; first second %s dB" % (name, len(series), [round(q, 1) for q in start[:fps]]))
    check(len(steady) >= 0.8 * (READ_SECONDS - SETTLE_SECONDS - 1) * fps,
          "%s: %d pictures decoded after the first %g s" % (name, len(steady), SETTLE_SECONDS))
    best = max(q for _, q in steady)
    worst_t, worst = min(steady, key=lambda x: x[1])
    check(best >= MIN_BEST_DB, "%s: the best picture shows the page (%.2f dB)" % (name, best))
    check(best - worst <= MAX_FALL_DB,
          "%s: after the first %g s no picture falls more than %g dB below the best (%.2f dB; lowest %.2f dB "
          "at %.2f s)" % (name, SETTLE_SECONDS, MAX_FALL_DB, best, worst, worst_t))


def test(wd):
    require_tools("ffmpeg", "ffprobe", "curl", "display", "Xvfb")
    binary = os.environ.get("SKYVANE_E2E_MIRRORSERVE", "build/bin/mirrorserve")
    if not os.access(binary, os.X_OK):
        raise Skip("mirrorserve is not built")
    if not (os.path.exists(FONT) and os.path.exists(TEXT)):
        raise Skip("the page needs %s and %s" % (FONT, TEXT))
    edition = os.environ.get("SKYVANE_E2E_EDITION", "ostrel")
    presets = [int(p) for p in os.environ.get("SKYVANE_E2E_PRESETS", "0,1").split(",")]
    with NamespacePair() as pair:
        for preset in presets:
            judge(pair, wd, binary, edition, preset)


if __name__ == "__main__":
    sys.exit(main(test))
