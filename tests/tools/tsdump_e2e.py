#!/usr/bin/env python3
"""Writes live streams with tsdump and has real demuxers and decoders judge them.

For every edition and preset: ffprobe -v debug -show_packets (no continuity or
timestamp complaints, non-decreasing PTS per stream, the preset's size and
rate, H.264, AAC LC stereo 44.1 kHz), ffmpeg -xerror decoding everything, and
GStreamer's tsdemux/h264parse/avdec_h264 without warnings. Exit 77 skips.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import die_with_parent  # noqa: E402

PRESETS = {0: (1920, 1080, 30), 1: (1280, 720, 24), 2: (640, 360, 24)}
EDITIONS = ("ostrel", "vantrel")
SECONDS = float(os.environ.get("TSDUMP_E2E_SECONDS", "5"))
FFPROBE_COMPLAINTS = ("continuity check failed", "non-monoton", "packet corrupt", "pes packet size mismatch",
                      "invalid", "error", "discontinuity", "out of order")

failures = []


def fail(name, message):
    failures.append(f"{name}: {message}")
    print(f"FAIL {name}: {message}", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, preexec_fn=die_with_parent, **kw)


def check_packets(name, path, audio):
    """Our own look at the bytes: sync, first tables, PCR on the video PID."""
    data = open(path, "rb").read()
    if len(data) == 0 or len(data) % 188:
        fail(name, f"size {len(data)} is not a whole number of packets")
        return
    pids = []
    pcrs = 0
    for i in range(0, len(data), 188):
        p = data[i:i + 188]
        if p[0] != 0x47:
            fail(name, f"no sync byte in packet {i // 188}")
            return
        pid = ((p[1] & 0x1F) << 8) | p[2]
        pids.append(pid)
        if p[3] & 0x20 and p[4] > 0 and p[5] & 0x10:
            if pid != 0x100:
                fail(name, f"PCR on PID {pid:#x}")
            pcrs += 1
    first = [0x11, 0x00, 0x1000] if "vantrel" in name else [0x00, 0x1000]
    if pids[:len(first)] != first:
        fail(name, f"first packets are on PIDs {[hex(p) for p in pids[:3]]}")
    if pcrs == 0:
        fail(name, "no PCR")
    if audio and 0x101 not in pids:
        fail(name, "no audio packets")


def check_ffprobe(name, path, preset, audio):
    width, height, fps = PRESETS[preset]
    probe = run(["ffprobe", "-v", "debug", "-show_packets", "-show_entries",
                 "packet=stream_index,codec_type,pts,dts,flags", "-of", "csv=p=0", path])
    if probe.returncode != 0:
        fail(name, f"ffprobe exit {probe.returncode}")
    for line in probe.stderr.splitlines():
        low = line.lower()
        if any(c in low for c in FFPROBE_COMPLAINTS):
            fail(name, f"ffprobe: {line.strip()}")
    last = {}
    counts = {}
    video_deltas = []
    for line in probe.stdout.splitlines():
        fields = line.split(",")
        if len(fields) < 4:
            continue
        kind, pts = fields[0], fields[2]
        if pts == "N/A":
            fail(name, f"{kind} packet without PTS")
            continue
        pts = int(pts)
        if kind in last and pts < last[kind]:
            fail(name, f"{kind} PTS goes back from {last[kind]} to {pts}")
        if kind == "video" and kind in last:
            video_deltas.append(pts - last[kind])
        last[kind] = pts
        counts[kind] = counts.get(kind, 0) + 1
    # The rate is judged from the timestamps: frames sit one period apart on
    # the 90 kHz clock apart from skipped ones. (ffprobe's r_frame_rate guess
    # becomes a multiple of the rate as soon as one late frame is skipped.)
    if video_deltas:
        median = sorted(video_deltas)[len(video_deltas) // 2]
        period = 90000 / fps
        if abs(median - period) > 0.1 * period:
            fail(name, f"median video frame interval {median} ticks, expected {period:.0f} ({fps} fps)")
    # Frames may be skipped when the machine is busy (the pacing drops a
    # late frame rather than bunching frames up), never added.
    expected_video = SECONDS * fps
    if not 0.6 * expected_video <= counts.get("video", 0) <= expected_video + max(3, 0.05 * expected_video):
        fail(name, f"{counts.get('video', 0)} video frames, expected about {expected_video:.0f}")
    if audio:
        expected_audio = SECONDS * 44100 / 1024
        if abs(counts.get("audio", 0) - expected_audio) > max(4, 0.1 * expected_audio):
            fail(name, f"{counts.get('audio', 0)} audio frames, expected about {expected_audio:.0f}")
    elif counts.get("audio"):
        fail(name, "audio packets in a stream without audio")

    streams = run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path]).stdout
    info = json.loads(streams or "{}").get("streams", [])
    video = [s for s in info if s.get("codec_type") == "video"]
    sound = [s for s in info if s.get("codec_type") == "audio"]
    if len(video) != 1:
        fail(name, f"{len(video)} video streams")
    else:
        v = video[0]
        want = {"codec_name": "h264", "width": str(width), "height": str(height),
                "color_range": "tv", "color_space": "smpte170m"}
        for k, value in want.items():
            if str(v.get(k)) != value:
                fail(name, f"video {k} is {v.get(k)}, expected {value}")
    if audio:
        if len(sound) != 1:
            fail(name, f"{len(sound)} audio streams")
        else:
            a = sound[0]
            want = {"codec_name": "aac", "profile": "LC", "sample_rate": "44100", "channels": "2"}
            for k, value in want.items():
                if str(a.get(k)) != value:
                    fail(name, f"audio {k} is {a.get(k)}, expected {value}")
    elif sound:
        fail(name, "an audio stream in a stream without audio")


def check_ffmpeg(name, path):
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"])
    # The null muxer counts video in 1/fps ticks; two capture times that round
    # to the same tick (a frame captured late on a busy machine) make it
    # complain although the stream's PTS increase (checked with ffprobe).
    lines = [l for l in r.stderr.splitlines() if l.strip() and "non monotonically increasing dts to muxer" not in l
             and "Last message repeated" not in l]
    if r.returncode != 0 or lines:
        fail(name, f"ffmpeg -xerror exit {r.returncode}: {r.stderr.strip()[:300]}")
    elif r.stderr.strip():
        print(f"note {name}: {r.stderr.strip().splitlines()[0]}", flush=True)


def check_gstreamer(name, path, audio):
    pipeline = ["filesrc", f"location={path}", "!", "tsdemux", "name=d",
                "d.", "!", "queue", "!", "h264parse", "!", "avdec_h264", "!", "fakesink"]
    if audio:
        pipeline += ["d.", "!", "queue", "!", "aacparse", "!", "avdec_aac", "!", "fakesink"]
    r = run(["gst-launch-1.0", "-q"] + pipeline, timeout=120)
    out = r.stdout + r.stderr
    if r.returncode != 0 or "WARNING" in out or "ERROR" in out:
        fail(name, f"gst-launch exit {r.returncode}: {out.strip()[:400]}")


def main():
    if len(sys.argv) != 2:
        print("usage: tsdump_e2e.py TSDUMP", file=sys.stderr)
        return 2
    tsdump = sys.argv[1]
    for tool in ("ffprobe", "ffmpeg", "gst-launch-1.0"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed", flush=True)
            return 77

    with tempfile.TemporaryDirectory(prefix="tsdump-e2e-") as tmp:
        # Wrong options exit non-zero with a message (--audio capture is
        # checked against its own sound server in test_capture_audio_pulse).
        for args, text in ((["--source", "display", "--audio", "none"], "--audio silence"),
                           (["--audio", "loud"], "--audio must be")):
            r = run([tsdump, "--edition", "ostrel", "--preset", "2", "--seconds", "1"] + args +
                    [os.path.join(tmp, "x.ts")], timeout=30)
            if r.returncode == 0 or text not in r.stderr:
                fail("options " + " ".join(args), f"exit {r.returncode}, stderr {r.stderr.strip()!r}")

        jobs = []
        for edition in EDITIONS:
            for preset in PRESETS:
                jobs.append((f"{edition}-preset{preset}", edition, preset, "silence"))
        jobs.append(("vantrel-preset2-noaudio", "vantrel", 2, "none"))
        jobs.append(("ostrel-preset2-noaudio", "ostrel", 2, "none"))

        # The files are written in real time, a few at once: no more encoders
        # than half the cores, so a small machine does not skip frames.
        batch = max(1, len(os.sched_getaffinity(0)) // 2)
        procs = []
        for start in range(0, len(jobs), batch):
            running = []
            for name, edition, preset, audio in jobs[start:start + batch]:
                path = os.path.join(tmp, name + ".ts")
                p = subprocess.Popen([tsdump, "--edition", edition, "--preset", str(preset), "--seconds",
                                      str(SECONDS), "--source", "pattern", "--audio", audio, path],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=die_with_parent)
                running.append((name, preset, audio, path, p))
            for name, preset, audio, path, p in running:
                out, err = p.communicate(timeout=SECONDS * 4 + 60)
                procs.append((name, preset, audio, path, p, err))
        for name, preset, audio, path, p, err in procs:
            if p.returncode != 0:
                fail(name, f"tsdump exit {p.returncode}: {err.strip()}")
                continue
            with_audio = audio != "none"
            check_packets(name, path, with_audio)
            check_ffprobe(name, path, preset, with_audio)
            check_ffmpeg(name, path)
            check_gstreamer(name, path, with_audio)
            print(f"checked {name}: {os.path.getsize(path)} bytes", flush=True)

    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all streams accepted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
