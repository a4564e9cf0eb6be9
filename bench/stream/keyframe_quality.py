#!/usr/bin/env python3
"""What a keyframe costs in picture quality, preset by preset.

The encoder holds the rate with a VBV buffer of one picture, so a keyframe
gets the bytes of any other picture: where a P picture only refines what
the last one showed, an IDR picture must draw the whole screen again from
the same budget. This script measures that: content made by ffmpeg (a still
page of 16 px DejaVu Sans Mono text, like a document being read; a page of
text scrolling under a moving window, like a desktop in use; a camera
zooming over a grainy cloud picture, like a video) goes through the
program's own encoder and multiplexer (`tsdump --input`, picture k of the
input is access unit k of the stream), ffmpeg decodes the transport stream
and compares every picture with its source (SSIM and PSNR). The first
seconds (--settle, 3 by default: a joining reader's start, the encoder
settling from its first IDR) are left out; of the rest the average, the
lowest picture and the best one are reported, and the pictures are grouped
into keyframes, the two pictures after each keyframe, and the rest.

    python3 bench/stream/keyframe_quality.py --build build [--seconds 10]
        [--presets 0,1,2] [--variants x264,1s,join] [--content still,desktop,video]
        [--settle 3]

Variants: "join" is the programs' placement, the stream of a reader that
joined at its start (its IDR picture and follow-ups, then none: tsdump's
default); "rejoinNs" the same reader leaving and joining again every N
seconds (a set that keeps reconnecting); "x264" is x264's own interval (250
pictures); "Ns" an IDR every N seconds ("1s" was the programs' placement
before "join"); "refreshNs" periodic intra refresh over N seconds instead of
IDR pictures. Prints one table line per case and, last, one JSON object with
every figure. Exit 0 done, 1 failed, 77 when ffmpeg or tsdump is missing.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

PRESETS = {0: (1920, 1080, 30), 1: (1280, 720, 24), 2: (640, 360, 24)}
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
TEXT = "/usr/share/common-licenses/GPL-3"


def source(content, width, height, fps, seconds, workdir):
    """ffmpeg input options and a filter that make the moving content, as
    NV12; the same call always gives the same pictures."""
    n = int(round(seconds * fps))
    if content == "still":
        # A page of text that does not move: 16 px monospaced, as read on a
        # desktop.
        graph = ("color=c=white:s={w}x{h}:r={fps}:d={d},"
                 "drawtext=fontfile={font}:textfile={text}:fontsize=16:fontcolor=black:x=8:y=8:line_spacing=3"
                 ).format(w=width, h=height, fps=fps, d=seconds, font=FONT, text=TEXT)
        inputs = ["-f", "lavfi", "-i", graph]
        vf = "null"
    elif content == "desktop":
        size = max(10, height // 45)
        # A page of text scrolling up 1.5 lines a second, and a window of
        # moving colours sliding across it.
        page = ("color=c=white:s={w}x{h}:r={fps}:d={d},"
                "drawtext=fontfile={font}:textfile={text}:fontsize={size}:fontcolor=black:"
                "x=10:y=10-t*{speed}:line_spacing=2").format(
            w=width, h=height, fps=fps, d=seconds, font=FONT, text=TEXT, size=size, speed=size * 1.5)
        window = "testsrc2=s={ww}x{wh}:r={fps}:d={d}".format(
            ww=width // 3 & ~1, wh=height // 3 & ~1, fps=fps, d=seconds)
        graph = ("{page}[p];{window}[w];[p][w]overlay=x='(W-w)*(0.5+0.4*sin(t*0.7))':"
                 "y='(H-h)*(0.5+0.4*cos(t*0.5))':shortest=1".format(page=page, window=window))
        inputs = ["-f", "lavfi", "-i", graph]
        vf = "null"
    elif content == "video":
        # A camera slowly zooming and panning over a cloudy, grainy picture
        # (ImageMagick's plasma fractal): texture everywhere, all of it moving.
        still = os.path.join(workdir, "plasma-%dx%d.png" % (width, height))
        if not os.path.exists(still):
            run(["convert", "-size", "%dx%d" % (width * 5 // 4, height * 5 // 4), "-seed", "7",
                 "plasma:fractal", "-blur", "0x0.6", still])
        inputs = ["-loop", "1", "-framerate", str(fps), "-i", still]
        vf = ("zoompan=z='1+0.15*on/{n}':x='(iw-iw/zoom)*on/{n}':y='(ih-ih/zoom)*(0.5+0.4*sin(on/{fps}))':"
              "d=1:s={w}x{h}:fps={fps}".format(n=n, fps=fps, w=width, h=height))
    else:
        raise ValueError(content)
    return inputs, vf + ",format=nv12,trim=end_frame=%d" % n


def variant_args(name):
    if name == "join":
        return []
    m = re.fullmatch(r"rejoin(\d+(?:\.\d+)?)s", name)
    if m:
        return ["--rejoin", m.group(1)]
    if name == "x264":
        return ["--keyframe-interval", "0"]
    m = re.fullmatch(r"refresh(\d+(?:\.\d+)?)s", name)
    if m:
        return ["--keyframe-interval", m.group(1), "--intra-refresh"]
    m = re.fullmatch(r"(\d+(?:\.\d+)?)s", name)
    if m:
        return ["--keyframe-interval", m.group(1)]
    raise ValueError("unknown variant %r" % name)


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[0], r.returncode, r.stderr[-2000:]))
    return r


def encode(tsdump, content, preset, seconds, variant, out):
    """Makes the content and pipes it through tsdump --input."""
    inputs, vf = content
    gen = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error"] + inputs +
                           ["-vf", vf, "-f", "rawvideo", "-pix_fmt", "nv12", "-"], stdout=subprocess.PIPE)
    try:
        r = subprocess.run([tsdump, "--edition", "ostrel", "--preset", str(preset), "--seconds", str(seconds),
                            "--input", "/dev/stdin", "--audio", "none"] + variant_args(variant) + [out],
                           stdin=gen.stdout, capture_output=True, text=True)
    finally:
        gen.stdout.close()
        gen.wait()
    if r.returncode != 0:
        raise RuntimeError("tsdump failed: %s" % r.stderr.strip())


def keyframe_flags(ts):
    """One flag per decoded picture: a keyframe for the decoder (an IDR
    picture, or the start of an intra refresh sweep)."""
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
             "-of", "csv=p=0", ts])
    return [line.startswith("K") for line in r.stdout.split()]


def compare(ts, content, fps, workdir):
    """Per picture SSIM (all planes) and PSNR (average) of the decoded stream
    against its source, picture k against picture k."""
    inputs, vf = content
    index = "settb=1/%d,setpts=N" % fps
    ssim_log = os.path.join(workdir, "ssim.log")
    psnr_log = os.path.join(workdir, "psnr.log")
    run(["ffmpeg", "-nostdin", "-v", "error", "-i", ts] + inputs +
        ["-lavfi", "[0:v]" + index + ",split[a1][a2];[1:v]" + vf + "," + index + ",split[b1][b2];"
         "[a1][b1]ssim=stats_file=%s[c];[a2][b2]psnr=stats_file=%s[d]" % (ssim_log, psnr_log),
         "-map", "[c]", "-f", "null", "-", "-map", "[d]", "-f", "null", "-"])
    ssim = [float(re.search(r"All:([0-9.]+)", l).group(1)) for l in open(ssim_log) if "All:" in l]
    psnr = []
    for l in open(psnr_log):
        m = re.search(r"psnr_avg:([0-9.]+|inf)", l)
        if m:
            psnr.append(99.0 if m.group(1) == "inf" else float(m.group(1)))
    return ssim, psnr


def mean(xs):
    return sum(xs) / len(xs) if xs else None


def rounded(x, digits):
    return None if x is None else round(x, digits)


def cell(x, width=6, digits=2):
    return ("%*.*f" % (width, digits, x)) if x is not None else "%*s" % (width, "-")


def measure_case(tsdump, content, preset, variant, seconds, settle, workdir):
    width, height, fps = PRESETS[preset]
    made = source(content, width, height, fps, seconds, workdir)
    ts = os.path.join(workdir, "%s-%d-%s.ts" % (content, preset, variant))
    encode(tsdump, made, preset, seconds, variant, ts)
    keys = keyframe_flags(ts)
    ssim, psnr = compare(ts, made, fps, workdir)
    n = min(len(keys), len(ssim), len(psnr))
    if n < fps * 2:
        raise RuntimeError("only %d pictures decoded for %s preset %d %s" % (n, content, preset, variant))
    first = int(round(settle * fps))
    if n <= first + fps:
        raise RuntimeError("only %d pictures decoded for %s preset %d %s (%d left out)"
                           % (n, content, preset, variant, first))
    groups = {"key": [], "after": [], "rest": []}
    since_key = None
    for i in range(n):
        if keys[i]:
            since_key = 0
        elif since_key is not None:
            since_key += 1
        if i < first:
            continue  # a reader's first seconds
        g = "key" if since_key == 0 else "after" if since_key in (1, 2) else "rest"
        groups[g].append(i)
    fig = {"content": content, "preset": preset, "variant": variant, "pictures": n, "settle": settle,
           "keyframes_in_file": sum(1 for i in range(n) if keys[i]),
           "keyframes": sum(1 for i in range(first, n) if keys[i]),
           "bytes": os.path.getsize(ts)}
    for g, idx in groups.items():
        fig["ssim_" + g] = rounded(mean([ssim[i] for i in idx]), 5)
        fig["psnr_" + g] = rounded(mean([psnr[i] for i in idx]), 3)
    fig["ssim_all"] = round(mean(ssim[first:n]), 5)
    fig["psnr_all"] = round(mean(psnr[first:n]), 3)
    # The worst picture, the best, and how far the worst falls below the
    # best (a still screen that stays sharp: at most 3 dB).
    fig["psnr_min"] = round(min(psnr[first:n]), 3)
    fig["psnr_best"] = round(max(psnr[first:n]), 3)
    fig["psnr_fall"] = round(fig["psnr_best"] - fig["psnr_min"], 3)
    fig["ssim_min"] = round(min(ssim[first:n]), 5)
    fig["psnr_series"] = [round(x, 2) for x in psnr[:n]]
    if groups["key"] and groups["rest"]:
        fig["psnr_key_dip"] = round(fig["psnr_rest"] - fig["psnr_key"], 3)
        fig["ssim_key_dip"] = round(fig["ssim_rest"] - fig["ssim_key"], 5)
    os.remove(ts)
    return fig


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="the build folder (its bin/tsdump)")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--settle", type=float, default=3.0, help="seconds left out at the start")
    ap.add_argument("--presets", default="0,1,2")
    ap.add_argument("--variants", default="x264,1s,join")
    ap.add_argument("--content", default="still,desktop,video")
    args = ap.parse_args()

    tsdump = os.path.join(args.build, "bin", "tsdump")
    for tool in ("ffmpeg", "ffprobe", "convert"):
        if not shutil.which(tool):
            print("SKIPPED: %s is not installed" % tool, file=sys.stderr)
            return 77
    if not os.access(tsdump, os.X_OK):
        print("SKIPPED: no tsdump at %s" % tsdump, file=sys.stderr)
        return 77
    contents = args.content.split(",")
    if {"still", "desktop"} & set(contents) and not (os.path.exists(FONT) and os.path.exists(TEXT)):
        print("SKIPPED: the text content needs %s and %s" % (FONT, TEXT), file=sys.stderr)
        return 77

    figures = []
    workdir = tempfile.mkdtemp(prefix="skyv-keyframes-")
    try:
        print("after the first %g s:" % args.settle)
        print("%-8s %-6s %-10s %5s | %-22s | %-22s | %-26s | %s" % (
            "content", "preset", "variant", "keys", "PSNR key/after/rest", "SSIM key/after/rest",
            "PSNR avg/min/best (fall)", "key dip PSNR, SSIM"))
        for content in contents:
            for preset in [int(p) for p in args.presets.split(",")]:
                for variant in args.variants.split(","):
                    try:
                        f = measure_case(tsdump, content, preset, variant, args.seconds, args.settle, workdir)
                    except RuntimeError as e:
                        print("FAILED: %s" % e, file=sys.stderr)
                        return 1
                    figures.append(f)
                    print("%-8s %-6d %-10s %5d | %s %s %s   | %s %s %s   | %s %s %s (%s) | %s, %s"
                          % (content, preset, variant, f["keyframes"], cell(f["psnr_key"]), cell(f["psnr_after"]),
                             cell(f["psnr_rest"]), cell(f["ssim_key"], 6, 4), cell(f["ssim_after"], 6, 4),
                             cell(f["ssim_rest"], 6, 4), cell(f["psnr_all"]), cell(f["psnr_min"]),
                             cell(f["psnr_best"]), cell(f["psnr_fall"], 5),
                             f.get("psnr_key_dip", "-"), f.get("ssim_key_dip", "-")),
                          flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(json.dumps({"seconds": args.seconds, "cases": figures}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
