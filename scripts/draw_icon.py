#!/usr/bin/env python3
"""Draws the program's icon: a rounded teal tile with a white arrow coming
down onto a bar (the patch landing on the game). Writes ui/resources/icons/
qd4patch-N.png for each size. Needs only the standard library, so the art
can be changed and redrawn anywhere; the PNGs are committed."""
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 128, 256)
SAMPLES = 4  # per axis, for edge smoothing

TOP = (0x1F, 0x8A, 0x9E)
BOTTOM = (0x10, 0x4E, 0x6B)
WHITE = (0xFF, 0xFF, 0xFF)


def in_rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i, (xi, yi) in enumerate(pts):
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


ARROW = [(0.42, 0.16), (0.58, 0.16), (0.58, 0.45), (0.72, 0.45),
         (0.50, 0.68), (0.28, 0.45), (0.42, 0.45)]


def sample(x, y):
    """Colour and coverage of the unit-square point (x, y)."""
    if in_polygon(x, y, ARROW) or in_rounded_rect(x, y, 0.22, 0.74, 0.78, 0.84, 0.04):
        return WHITE, 1.0
    if in_rounded_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.18):
        t = (y - 0.04) / 0.92
        return tuple(a + (b - a) * t for a, b in zip(TOP, BOTTOM)), 1.0
    return (0, 0, 0), 0.0


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            cover = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour, alpha = sample((px + (sx + 0.5) / SAMPLES) / size,
                                           (py + (sy + 0.5) / SAMPLES) / size)
                    cover += alpha
                    for k in range(3):
                        acc[k] += colour[k] * alpha
            n = SAMPLES * SAMPLES
            if cover:
                row += bytes(int(round(c / cover)) for c in acc)
            else:
                row += b"\0\0\0"
            row.append(int(round(255 * cover / n)))
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = os.path.join(root, "ui", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        path = os.path.join(out, "qd4patch-%d.png" % size)
        with open(path, "wb") as f:
            f.write(render(size))
        print(path, file=sys.stderr)


if __name__ == "__main__":
    main()
