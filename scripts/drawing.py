"""Helpers of the scripts that draw the program's images (standard library
only): shape tests and PNG files from raw 8-bit pixels."""
import struct
import zlib


def png_bytes(w, h, pixels, channels):
    """The bytes of a PNG image: `pixels` holds w*h*channels bytes, rows top
    to bottom; channels 3 is RGB, 4 is RGBA."""
    stride = w * channels
    raw = b"".join(b"\x00" + bytes(pixels[y * stride:(y + 1) * stride]) for y in range(h))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    colour_type = {3: 2, 4: 6}[channels]
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0))
    return data + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def write_png(path, w, h, pixels, channels):
    with open(path, "wb") as f:
        f.write(png_bytes(w, h, pixels, channels))


def in_round_rect(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies in the rectangle x0..x1, y0..y1 with corners
    rounded to radius r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
