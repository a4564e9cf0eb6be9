#!/usr/bin/env python3
"""Glass-to-glass lag: the wall clock is painted into a 1920x1080 Xvfb as
blocks (build/bin/clockpaint); a reader in another network namespace
decodes the live stream and reads the clock back from every picture. The
lag of a picture is the wall time it came out of the reader's decoder minus
the time painted into it. Both pipelines are read by the same reader,
ffmpeg with a short probe, run once with its default
decoder threads and once with "-threads 1" (the difference is what the
reader itself adds):

  ours     build/bin/mirrorserve --preset 0 --edition ostrel (the live URL)
  ffmpeg   ffmpeg -f x11grab -framerate 30 ... -c:v libx264 -preset ultrafast
           -tune zerolatency -pix_fmt yuv420p -f mpegts -listen 1 http://...

Prints per run "<pipeline> reader=<threads> pictures=<n> readable=<n>
lag_p50_ms=<..> lag_p90_ms=<..> first_picture_s=<..>" and the ratio of the
p50s (ours/ffmpeg) per reader, with /proc/loadavg. Needs root (network
namespaces, like tests/e2e).

  bench/lag/glass_to_glass.py [--build build] [--seconds 10]
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from clockread import FrameReader  # noqa: E402
from harness import Workdir  # noqa: E402
from netns import NamespacePair  # noqa: E402
from servers import MirrorServe  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

W, H = 1920, 1080


def read_lag(pair, url, seconds, threads):
    # "-fflags nobuffer" or "-flags low_delay" on this reader (FFmpeg 5.1)
    # make it put out no picture at all from a live HTTP transport stream,
    # so the reader only shortens its probe.
    argv = ["ffmpeg", "-nostdin", "-v", "error", "-probesize", "1000000", "-analyzeduration", "1000000"]
    if threads:
        argv += ["-threads", str(threads)]
    argv += ["-i", url, "-an", "-f", "rawvideo", "-pix_fmt", "gray", "-"]
    start = time.time()
    proc = pair.popen(pair.tv, argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    samples = []

    def collect():
        for arrived, painted in FrameReader(proc.stdout, W, H).frames():
            samples.append((arrived, painted))
    t = threading.Thread(target=collect, daemon=True)
    t.start()
    time.sleep(seconds)
    proc.terminate()
    proc.wait(10)
    t.join(5)
    lags = sorted(a - p for a, p in samples if p is not None)
    first = (samples[0][0] / 1000.0 - start) if samples else None
    return samples, lags, first


def report(name, threads, samples, lags, first):
    if not lags:
        print("%s reader=%s pictures=%d readable=0" % (name, threads or "default", len(samples)))
        return None
    p50 = lags[len(lags) // 2]
    p90 = lags[int(len(lags) * 0.9)]
    print("%s reader=%s pictures=%d readable=%d lag_p50_ms=%d lag_p90_ms=%d first_picture_s=%.2f"
          % (name, threads or "default", len(samples), len(lags), p50, p90, first))
    sys.stdout.flush()
    return p50


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    wd = Workdir()
    print("load before: %s" % open("/proc/loadavg").read().strip())
    results = {}
    try:
        with NamespacePair() as pair:
            with Xvfb(pair, wd, size="%dx%dx24" % (W, H)) as xvfb:
                painter = pair.popen(pair.srv, [os.path.join(build, "bin", "clockpaint"), "--display",
                                                xvfb.display], stdout=subprocess.DEVNULL)
                try:
                    for threads in (None, 1):
                        server = MirrorServe(pair, wd, os.path.join(build, "bin", "mirrorserve"),
                                             display=xvfb.display, preset=0, edition="ostrel")
                        with server:
                            time.sleep(1)
                            results[("ours", threads)] = report("ours", threads,
                                                                *read_lag(pair, server.url, args.seconds, threads))
                        url = "http://%s:8090/live.ts" % pair.srv_addr
                        ff = pair.popen(pair.srv, [
                            "ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-framerate", "30",
                            "-video_size", "%dx%d" % (W, H), "-i", xvfb.display, "-c:v", "libx264",
                            "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                            "-f", "mpegts", "-listen", "1", url], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
                        time.sleep(1.5)
                        try:
                            results[("ffmpeg", threads)] = report("ffmpeg", threads,
                                                                  *read_lag(pair, url, args.seconds, threads))
                        finally:
                            ff.terminate()
                            ff.wait(10)
                finally:
                    painter.terminate()
                    painter.wait(5)
    finally:
        wd.remove()
    print("load after: %s" % open("/proc/loadavg").read().strip())
    for threads in (None, 1):
        a, b = results.get(("ours", threads)), results.get(("ffmpeg", threads))
        if a and b:
            print("ratio reader=%s ours/ffmpeg lag_p50=%.2f" % (threads or "default", a / b))


if __name__ == "__main__":
    main()
