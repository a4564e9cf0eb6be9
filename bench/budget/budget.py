#!/usr/bin/env python3
"""CPU and memory of live mirroring, side by side in one run: 10 s of a
moving 1920x1080 Xvfb at 30 fps (bench/lag/clockpaint keeps it moving),
H.264 ultrafast/zerolatency + silent AAC in MPEG-TS, by

  ours     build/bin/tsdump --source display --preset 0 --audio silence
  ffmpeg   ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency -c:a aac -f mpegts
  gst      gst-launch-1.0 ximagesrc ! videoconvert ! x264enc speed-preset=ultrafast tune=zerolatency
           ! h264parse ! mpegtsmux (+ audiotestsrc wave=silence ! avenc_aac)

(ffmpeg and gst are asked for 4:2:0 like ours) each pinned to the same
cores with taskset, interleaved, repeated. Prints one line per run
("<name> run <i>: cpu_s=<user+sys> per_s=<cpu/mirrored s> rss_MiB=<peak>
wall_s=<s> video=<profile>,<width>,<height>,<pictures>"), then "median
<name>: cpu_s_per_mirrored_s=<..> peak_rss_MiB=<..>" and "ratio ours/<name>
cpu=<..>", with /proc/loadavg before and after. CPU figures are only
comparable inside one run on a shared machine.

  bench/budget/budget.py [--build build] [--seconds 10] [--repeat 3] [--cpus 4-7]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def free_display():
    for n in range(140, 199):
        if not os.path.exists("/tmp/.X%d-lock" % n) and not os.path.exists("/tmp/.X11-unix/X%d" % n):
            return ":%d" % n
    raise SystemExit("no free X display")


def timed(argv, cpus, env=None):
    """Runs argv pinned; returns (user+sys seconds, peak RSS MiB, wall s)."""
    fmt = "TIMED %U %S %M"
    cmd = ["/usr/bin/time", "-f", fmt, "taskset", "-c", cpus] + argv
    t0 = time.monotonic()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    wall = time.monotonic() - t0
    m = re.search(r"TIMED ([\d.]+) ([\d.]+) (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.stderr.write(r.stderr[-2000:])
        raise SystemExit("%s failed (%d)" % (argv[0], r.returncode))
    return float(m.group(1)) + float(m.group(2)), int(m.group(3)) / 1024.0, wall


def frames_in(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                        "stream=nb_read_packets,width,height,profile", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return r.stdout.strip().splitlines()[0] if r.stdout.strip() else "none"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cpus", default="4-7")
    ap.add_argument("--only", default="ours,ffmpeg,gst")
    args = ap.parse_args()
    tsdump = os.path.join(args.build, "bin", "tsdump")
    painter = os.path.join(args.build, "bin", "clockpaint")
    work = tempfile.mkdtemp(prefix="skyv-budget-")
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    paint = subprocess.Popen([painter, "--display", display], stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    s = args.seconds
    frames = int(s * 30)
    runs = {
        "ours": [tsdump, "--edition", "ostrel", "--preset", "0", "--seconds", str(s), "--source", "display",
                 "--display", display, "--audio", "silence", os.path.join(work, "ours.ts")],
        "ffmpeg": ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-framerate", "30",
                   "-video_size", "1920x1080", "-i", display, "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo",
                   "-t", str(s), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-f", "mpegts", os.path.join(work, "ffmpeg.ts")],
        "gst": ["gst-launch-1.0", "-q", "-e", "ximagesrc", "display-name=" + display, "use-damage=false",
                "num-buffers=%d" % frames, "!", "video/x-raw,framerate=30/1", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
                "x264enc", "speed-preset=ultrafast", "tune=zerolatency", "!", "h264parse", "!",
                "mpegtsmux", "name=m", "!", "filesink", "location=" + os.path.join(work, "gst.ts"),
                "audiotestsrc", "wave=silence", "is-live=true", "num-buffers=%d" % int(s * 44100 / 1024),
                "samplesperbuffer=1024", "!", "audio/x-raw,rate=44100,channels=2", "!", "audioconvert",
                "!", "avenc_aac", "!", "aacparse", "!", "m."],
    }
    names = [n for n in args.only.split(",") if n in runs]
    results = {n: [] for n in names}
    print("load before: %s" % open("/proc/loadavg").read().strip())
    try:
        for i in range(args.repeat):
            for name in names:
                cpu, rss, wall = timed(runs[name], args.cpus)
                out = os.path.join(work, name + ".ts")
                results[name].append((cpu, rss, wall))
                print("%s run %d: cpu_s=%.2f per_s=%.3f rss_MiB=%.1f wall_s=%.1f video=%s"
                      % (name, i + 1, cpu, cpu / s, rss, wall, frames_in(out)))
                sys.stdout.flush()
    finally:
        paint.terminate()
        xvfb.terminate()
        paint.wait()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("load after: %s" % open("/proc/loadavg").read().strip())
    med = {n: (statistics.median(c for c, _, _ in results[n]), statistics.median(r for _, r, _ in results[n]))
           for n in names}
    for n in names:
        print("median %s: cpu_s_per_mirrored_s=%.3f peak_rss_MiB=%.1f" % (n, med[n][0] / s, med[n][1]))
    if "ours" in med:
        for other in ("ffmpeg", "gst"):
            if other in med:
                print("ratio ours/%s cpu=%.2f" % (other, med["ours"][0] / med[other][0]))


if __name__ == "__main__":
    main()
