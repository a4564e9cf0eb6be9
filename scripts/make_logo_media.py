#!/usr/bin/env python3
"""Draws the SDK's logo picture and makes its logo clip, into resources/.

  KelvoroTV.jpg  the logo picture a television can be shown (640 x 360 JPEG,
                 baseline, 4:2:0, within the DLNA JPEG_SM size)
  KelvoroTV.mp4  the same picture as a 60 s clip (H.264 main profile, 10
                 frames per second, one key frame every 30 s, no sound,
                 faststart)

The picture is drawn here with the standard library (2 x 2 supersampling)
into a PNG, which ffmpeg turns into the two files (bit-exact flags, no
metadata). Both outputs are committed; run again only to change them:

    python3 scripts/make_logo_media.py        (needs ffmpeg with libx264)
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drawing import in_round_rect, write_png  # noqa: E402

W, H = 640, 360
SS = 2


def png(path, w, h, rgb):
    write_png(path, w, h, rgb, 3)


WHITE = (255, 255, 255)
ACCENT = (64, 160, 255)


def background(x, y):
    # A deep blue, lighter towards the centre.
    d = math.hypot((x - W / 2) / W, (y - H / 2) / H)
    k = max(0.0, 1.0 - 1.6 * d)
    return (int(12 + 18 * k), int(24 + 40 * k), int(48 + 70 * k))


def shade(x, y):
    # A television: a white frame round a dark screen, on a stand.
    tx0, ty0, tx1, ty1 = 220, 90, 420, 230
    if in_round_rect(x, y, tx0, ty0, tx1, ty1, 10):
        if not in_round_rect(x, y, tx0 + 9, ty0 + 9, tx1 - 9, ty1 - 9, 4):
            return WHITE
        # The cast mark on the screen: a dot in the lower-left corner and
        # three quarter rings round it.
        ox, oy = tx0 + 40, ty1 - 35
        d = math.hypot(x - ox, y - oy)
        if x >= ox and y <= oy:
            if d <= 9:
                return ACCENT
            for r in (26, 44, 62):
                if r - 5 <= d <= r + 5:
                    return ACCENT
        return (16, 20, 30)
    if 310 <= x <= 330 and 230 <= y <= 252:
        return WHITE
    if in_round_rect(x, y, 270, 250, 370, 260, 4):
        return WHITE
    return background(x, y)


def render():
    out = bytearray()
    for py in range(H):
        for px in range(W):
            acc = [0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    for i in range(3):
                        acc[i] += c[i]
            out += bytes(round(a / (SS * SS)) for a in acc)
    return out


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


def main():
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg is needed")
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    with tempfile.TemporaryDirectory() as tmp:
        picture = os.path.join(tmp, "logo.png")
        png(picture, W, H, render())
        exact = ["-fflags", "+bitexact", "-flags", "+bitexact", "-map_metadata", "-1"]
        ffmpeg("-i", picture, *exact, "-pix_fmt", "yuvj420p", "-q:v", "3", os.path.join(root, "KelvoroTV.jpg"))
        ffmpeg("-loop", "1", "-framerate", "10", "-i", picture, "-t", "60", *exact,
               "-c:v", "libx264", "-profile:v", "main", "-level", "3.0", "-preset", "medium",
               "-tune", "stillimage", "-pix_fmt", "yuv420p", "-g", "300", "-x264-params", "threads=1",
               "-movflags", "+faststart", "-an", os.path.join(root, "KelvoroTV.mp4"))
    for name in ("KelvoroTV.jpg", "KelvoroTV.mp4"):
        print("wrote", name, os.path.getsize(os.path.join(root, name)), "bytes")


if __name__ == "__main__":
    main()
