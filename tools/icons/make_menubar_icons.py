#!/usr/bin/env python3
"""Draws the tray icons into resources/ (run by hand after a change; the
PNGs are committed).

A screen with its stand: a dark outline inside a light halo, so the icon
stays legible on dark and on light panels; while a session runs, a blue dot
with a light ring sits in the screen. Sizes 22 and 44 (@2x) pixels, drawn
anti-aliased from distance functions in a 22-unit design space.

    tools/icons/make_menubar_icons.py [output folder]
"""

import math
import os
import struct
import sys
import zlib

DARK = (32, 32, 32)
LIGHT = (245, 245, 245)
BLUE = (30, 140, 230)


def rounded_rect_distance(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - r


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def coverage(distance, scale):
    """Distance in design units (negative inside) to pixel coverage."""
    return max(0.0, min(1.0, 0.5 - distance * scale))


def draw(size, active):
    scale = size / 22.0
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            x, y = (px + 0.5) / scale, (py + 0.5) / scale
            frame = abs(rounded_rect_distance(x, y, 2.5, 3.5, 19.5, 15.5, 2.2))
            stand = segment_distance(x, y, 7.5, 19, 14.5, 19)
            dark = min(frame - 1.0, stand - 1.0)   # stroke 2 units wide
            halo = min(frame - 2.2, stand - 2.2)   # 1.2 units of light around it
            layers = [(LIGHT, 0.85 * coverage(halo, scale)), (DARK, coverage(dark, scale))]
            if active:
                dot = math.hypot(x - 11, y - 9.5)
                layers.append((LIGHT, coverage(dot - 4.4, scale)))
                layers.append((BLUE, coverage(dot - 3.4, scale)))
            r = g = b = a = 0.0
            for (cr, cg, cb), ca in layers:  # "over", premultiplied
                r = cr * ca + r * (1 - ca)
                g = cg * ca + g * (1 - ca)
                b = cb * ca + b * (1 - ca)
                a = ca + a * (1 - ca)
            if a > 0:
                row.append((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    return pixels


def png(pixels):
    height, width = len(pixels), len(pixels[0])
    raw = b"".join(b"\0" + b"".join(struct.pack("4B", *p) for p in row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "resources")
    for active in (False, True):
        for size, suffix in ((22, ""), (44, "@2x")):
            name = "menubar_icon%s%s.png" % ("-active" if active else "", suffix)
            with open(os.path.join(out, name), "wb") as f:
                f.write(png(draw(size, active)))
            print(name)


if __name__ == "__main__":
    main()
