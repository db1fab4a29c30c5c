#!/usr/bin/env python3
"""Draws the application icon as a PNG of SIZE x SIZE pixels: a rounded
purple square holding a white quill nib. Standard library only, so the build
needs nothing but python3.

  draw_icon.py SIZE OUT.png
"""

import math
import struct
import sys
import zlib


def coverage(inside, x, y, samples=4):
    """Fraction of the pixel (x, y) that `inside` covers (4x4 supersampling)."""
    hit = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hit += 1
    return hit / (samples * samples)


def draw(size):
    s = float(size)
    radius = s * 0.22

    def tile(x, y):
        # A square with rounded corners, one pixel's margin in 32.
        m = s / 32
        cx = min(max(x, m + radius), s - m - radius)
        cy = min(max(y, m + radius), s - m - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and m <= x <= s - m and m <= y <= s - m

    # The nib: a leaf shape along the diagonal from lower left to upper right,
    # with a slit along its middle.
    ax, ay, bx, by = s * 0.24, s * 0.78, s * 0.76, s * 0.22
    length = math.hypot(bx - ax, by - ay)
    ux, uy = (bx - ax) / length, (by - ay) / length

    def nib(x, y):
        t = ((x - ax) * ux + (y - ay) * uy) / length
        d = (x - ax) * -uy + (y - ay) * ux
        if not 0 <= t <= 1:
            return False
        half = s * 0.15 * math.sin(math.pi * t) ** 0.8
        slit = s * 0.018 if 0.08 < t < 0.62 else 0
        return slit < abs(d) <= half or (t < 0.08 and abs(d) <= half)

    rows = []
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            a = coverage(tile, x, y)
            w = coverage(nib, x, y) if a else 0
            # Purple gradient from top left to bottom right.
            g = (x + y) / (2 * s)
            r0, g0, b0 = int(124 - 40 * g), int(58 - 20 * g), int(237 - 40 * g)
            r = round(r0 + (255 - r0) * w)
            gg = round(g0 + (255 - g0) * w)
            b = round(b0 + (255 - b0) * w)
            row += bytes((r, gg, b, round(255 * a)))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) +
            chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    size = int(sys.argv[1])
    with open(sys.argv[2], "wb") as f:
        f.write(png(size, draw(size)))


if __name__ == "__main__":
    main()
