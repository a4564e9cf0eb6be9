#!/usr/bin/env python3
"""Every reader of the live stream starts on a fresh picture (mirrorserve,
preset 1, the edition from SKYVANE_E2E_EDITION):

1. a reader reads 2 s and leaves; 1 s later a GStreamer reader (tsdemux,
   h264parse, avdec_h264) decodes pictures from the start: its first picture
   comes soon after its GET, shows the screen as it was after the GET (none
   stale), and nearly every picture of the following seconds decodes;
2. the same after a 3 s gap, when the queued backlog would be old;
3. after a probe GET, gmediarender is told to play: its position moves off
   zero within 2 s of Play.

The screen shows the wall clock (bench/lag/clockpaint), so the pictures
tell when they were on the glass."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Skip, check, log, main, require_tools, wait_until  # noqa: E402
from livejoin import gstreamer_reader, read_briefly, summarize  # noqa: E402
from netns import NamespacePair  # noqa: E402
from scenario import discover  # noqa: E402
from servers import MirrorServe  # noqa: E402
from television import GMediaRender  # noqa: E402
from xdisplay import Xvfb  # noqa: E402
import upnp  # noqa: E402

WIDTH, HEIGHT, FPS = 1280, 720, 24  # preset 1
READ_SECONDS = 6


def judge(pair, wd, url, gap, name):
    got = read_briefly(pair, url, 2)
    check(got > 0, "the first reader read %d bytes in 2 s and left" % got)
    time.sleep(gap)
    result = gstreamer_reader(pair, wd, url, WIDTH, HEIGHT, READ_SECONDS, name)
    s = summarize(result, FPS, READ_SECONDS)
    log("%s: %s" % (name, s))
    check(s["pictures"] > 0, "%s: GStreamer decoded pictures" % name)
    check(s["first_after_get"] <= 1.0,
          "%s: the first picture was decoded %.3f s after the GET" % (name, s["first_after_get"]))
    check(s["first_painted_after_get"] is not None and s["first_painted_after_get"] >= -0.1,
          "%s: the first readable picture shows the screen %.3f s after the GET (none stale)"
          % (name, s["first_painted_after_get"]))
    check(s["first_age"] is not None and s["first_age"] <= 0.5,
          "%s: the first picture was %.3f s old when decoded" % (name, s["first_age"] or -1))
    check(s["pictures"] >= 0.8 * (READ_SECONDS - s["first_after_get"]) * FPS,
          "%s: %d pictures decoded in %d s (%d expected at %d fps)"
          % (name, s["pictures"], READ_SECONDS, s["expected"], FPS))
    check(not result["warnings"], "%s: GStreamer's demuxer, parser and decoder warn of nothing%s"
          % (name, "" if not result["warnings"] else ": " + " | ".join(result["warnings"][:3])))
    return s


def test(wd):
    require_tools("gst-launch-1.0", "curl", "gmediarender")
    binary = os.environ.get("SKYVANE_E2E_MIRRORSERVE", "build/bin/mirrorserve")
    painter_bin = os.path.join(os.path.dirname(binary), "clockpaint")
    if not os.access(binary, os.X_OK) or not os.access(painter_bin, os.X_OK):
        raise Skip("mirrorserve or clockpaint is not built")
    edition = os.environ.get("SKYVANE_E2E_EDITION", "ostrel")
    with NamespacePair() as pair:
        with Xvfb(pair, wd, size="%dx%dx24" % (WIDTH, HEIGHT)) as xvfb:
            painter_log = open(wd.file("clockpaint.log"), "ab")
            painter = pair.popen(pair.srv, [painter_bin, "--display", xvfb.display],
                                 stdout=painter_log, stderr=painter_log)
            try:
                server = MirrorServe(pair, wd, binary, display=xvfb.display, preset=1, edition=edition)
                with server:
                    judge(pair, wd, server.url, 1.0, "after a 1 s gap")
                    judge(pair, wd, server.url, 3.0, "after a 3 s gap")

                    # FFmpeg at debug level, joining after a reader left:
                    # no missing parameter set, no continuity or timing fault.
                    read_briefly(pair, server.url, 2)
                    time.sleep(1.0)
                    r = pair.run(pair.tv, ["ffmpeg", "-nostdin", "-v", "debug", "-i", server.url, "-t", "3",
                                           "-f", "null", "-"], timeout=30, capture_output=True, text=True)
                    faults = [l for l in r.stderr.splitlines()
                              if any(k in l for k in ("non-existing PPS", "Continuity check failed", "corrupt",
                                                      "decode_slice_header error", "no frame!",
                                                      "Non-monotonous DTS", "PCR"))
                              and "pcr_pid" not in l]
                    check(not faults, "ffmpeg -v debug reports nothing wrong for a joining reader%s"
                          % ("" if not faults else ": " + "; ".join(faults[:5])))

                    with GMediaRender(pair, wd) as tv:
                        device, av = discover(pair, tv)
                        got = read_briefly(pair, server.url, 1)
                        check(got > 0, "a probe GET read %d bytes and left" % got)
                        with pair.server_side():
                            av.set_uri(server.url, upnp.didl_lite(server.url))
                            av.play()
                            t_play = time.monotonic()

                            def moving():
                                return upnp.hms_seconds(av.position_info().get("RelTime")) or None
                            wait_until(moving, 6, 0.1, "the television's position to move off zero")
                            moved = time.monotonic() - t_play
                            check(moved <= 2.0, "gmediarender's position moved %.2f s after Play" % moved)
                            av.stop()
            finally:
                painter.terminate()
                painter.wait(5)
                painter_log.close()


if __name__ == "__main__":
    sys.exit(main(test))
