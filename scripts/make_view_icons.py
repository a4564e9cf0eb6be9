#!/usr/bin/env python3
"""Draws the images the SDK's views carry and writes them into resources/.

  play2tv.png                      the play-to-TV icon of the cast buttons (44 x 44)
  play.png                         the play icon beside each set in the device picker (24 x 24)
  help.png                         the help icon of the device picker (24 x 24)
  kelvoro_dudavuz_nobackground.png the corner mark of coloured loading overlays (50 x 50)

Pure standard library (zlib + struct), 4 x 4 supersampling, so the output is
the same on every machine. Run: python3 scripts/make_view_icons.py
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drawing import in_round_rect, write_png  # noqa: E402

SS = 4  # samples per pixel along each axis


def png(path, w, h, pixels):
    write_png(path, w, h, pixels, 4)


def render(w, h, shade):
    """shade(x, y) -> (r, g, b, a) or None for a point in icon coordinates."""
    out = []
    for py in range(h):
        for px in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c:
                        a = c[3] / 255.0
                        for i in range(3):
                            acc[i] += c[i] * a
                        acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [min(255, round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            out += rgb + [min(255, round(alpha * 255))]
    return out


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


WHITE = (255, 255, 255, 255)
BLUE = (32, 120, 220, 255)
DARK = (20, 28, 40, 235)


def play2tv(x, y):
    # A television (dark screen in a white frame, on a small stand) with a
    # white play triangle, on a blue disc so it reads on light and dark views.
    if (x - 22) ** 2 + (y - 22) ** 2 > 21.5 ** 2:
        return None
    if in_triangle(x, y, (18, 15), (18, 27), (28, 21)):
        return WHITE
    if in_round_rect(x, y, 9, 10, 35, 32, 2.5):
        return DARK if in_round_rect(x, y, 11, 12, 33, 30, 1.5) else WHITE
    if 20 <= x <= 24 and 32 <= y <= 35:
        return WHITE
    if 15 <= x <= 29 and 35 <= y <= 37:
        return WHITE
    return BLUE


def play(x, y):
    if (x - 12) ** 2 + (y - 12) ** 2 > 11 ** 2:
        return None
    if in_triangle(x, y, (9, 6.5), (9, 17.5), (18, 12)):
        return WHITE
    return BLUE


def help_icon(x, y):
    d = math.hypot(x - 12, y - 12)
    if d > 11:
        return None
    # a question mark: an arc, a stem and a dot
    arc = math.hypot(x - 12, y - 9.5)
    if 3.0 <= arc <= 5.0 and not (y > 9.5 and x < 12):
        if not (y > 10 and x > 12 and y > 12):
            return WHITE
    if 11 <= x <= 13 and 13 <= y <= 16:
        return WHITE
    if math.hypot(x - 12, y - 18.5) <= 1.3:
        return WHITE
    return BLUE


def corner_mark(x, y):
    # A small rounded badge with a "TV" screen outline, bottom-left of an overlay.
    if not in_round_rect(x, y, 3, 3, 47, 47, 8):
        return None
    if in_round_rect(x, y, 10, 13, 40, 35, 3) and not in_round_rect(x, y, 13, 16, 37, 32, 1.5):
        return WHITE
    if in_triangle(x, y, (21, 18), (21, 30), (31, 24)):
        return WHITE
    if 18 <= x <= 32 and 38 <= y <= 40:
        return WHITE
    return (40, 40, 48, 200)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    for name, size, shade in [("play2tv.png", 44, play2tv), ("play.png", 24, play), ("help.png", 24, help_icon),
                              ("kelvoro_dudavuz_nobackground.png", 50, corner_mark)]:
        png(os.path.join(root, name), size, size, render(size, size, shade))
        print("wrote", name)


if __name__ == "__main__":
    main()
