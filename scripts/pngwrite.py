"""PNG files from raw 8-bit pixels (standard library only), for the scripts
that draw the program's images."""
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
