"""Reads the wall clock that bench/lag/clockpaint paints into the screen back
from decoded pictures (8-bit grey, one byte per pixel, row by row)."""

import time

BITS = 24
MASK = (1 << BITS) - 1


def _sample(frame, width, x, y, r=2):
    total = 0
    n = 0
    for yy in range(y - r, y + r + 1):
        row = yy * width
        for xx in range(x - r, x + r + 1):
            total += frame[row + xx]
            n += 1
    return total / n


def painted_ms(frame, width, height):
    """The painted milliseconds (modulo 2^24) of one picture, or None when
    the two rows disagree (a picture taken during a repaint)."""
    row = height // 8
    ya, yb = row // 2, row + row // 2
    value = 0
    for bit in range(BITS):
        x = int((bit + 0.5) * width / BITS)
        a = _sample(frame, width, x, ya)
        b = _sample(frame, width, x, yb)
        if abs(a - b) < 60:
            return None
        value = (value << 1) | (1 if a > b else 0)
    return value


def wall_ms_of(painted, now_ms=None):
    """The full wall-clock milliseconds of a painted value, taken as the
    latest time not after now (plus a little slack)."""
    if now_ms is None:
        now_ms = int(time.time() * 1000)
    base = now_ms & ~MASK
    t = base | painted
    if t > now_ms + 1000:
        t -= 1 << BITS
    return t


class FrameReader:
    """Reads raw grey pictures of a known size from a pipe and notes when
    each arrived (wall-clock milliseconds) and what time it shows."""

    def __init__(self, stream, width, height):
        self.stream = stream
        self.width = width
        self.height = height
        self.size = width * height

    def frames(self):
        while True:
            buf = bytearray()
            while len(buf) < self.size:
                chunk = self.stream.read(self.size - len(buf))
                if not chunk:
                    return
                buf += chunk
            arrived = int(time.time() * 1000)
            p = painted_ms(buf, self.width, self.height)
            yield arrived, (wall_ms_of(p, arrived) if p is not None else None)
