#!/usr/bin/env python3
"""Draws the Velkin logo: a red rounded square with a white chevron "V" and a small spark.

Writes a 256 x 256 RGBA PNG with the standard library only (4x supersampled for smooth edges).
Usage: make-logo.py OUTPUT.png
"""
import struct
import sys
import zlib

SIZE = 256
SS = 4
RED = (226, 35, 26)
WHITE = (255, 255, 255)


def inside_rounded_square(x, y, margin=8.0, radius=48.0):
    lo, hi = margin, SIZE - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return ((px - qx) ** 2 + (py - qy) ** 2) ** 0.5


def inside_v(x, y):
    # Two thick strokes meeting at the bottom point, with round caps.
    left = distance_to_segment(x, y, 70, 72, 128, 190)
    right = distance_to_segment(x, y, 186, 72, 128, 190)
    return min(left, right) <= 19


def inside_spark(x, y):
    # A four-pointed star above the right arm.
    cx, cy = 190, 58
    dx, dy = abs(x - cx), abs(y - cy)
    return (dx ** 0.5 + dy ** 0.5) <= 22 ** 0.5


def pixel(px, py):
    r = g = b = a = 0.0
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if not inside_rounded_square(x, y):
                continue
            colour = WHITE if (inside_v(x, y) or inside_spark(x, y)) else RED
            r += colour[0]
            g += colour[1]
            b += colour[2]
            a += 255
    n = SS * SS
    if a == 0:
        return (0, 0, 0, 0)
    coverage = a / 255
    return (round(r / coverage), round(g / coverage), round(b / coverage), round(a / n))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            row.extend(pixel(x, y))
        rows.append(row)
    with open(sys.argv[1], "wb") as out:
        out.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
