#!/usr/bin/env python3
"""Converts an XWD screenshot of a true-colour X screen (as `xwd -root` writes it) into a PNG.

Standard library only. Usage: xwd-to-png.py INPUT.xwd OUTPUT.png [X Y WIDTH HEIGHT]
With a rectangle, only that part of the screen is kept (for example one window).
"""
import struct
import sys
import zlib


def read_xwd(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, version, pixmap_format = fields[0], fields[1], fields[2]
    width, height, byte_order = fields[4], fields[5], fields[7]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    masks = fields[14:17]
    colours = fields[19]
    step = bits_per_pixel // 8
    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32) or bytes_per_line < width * step:
        raise SystemExit("only true-colour ZPixmap XWD files of version 7 with 24 or 32 bits per pixel are supported")
    start = header_size + colours * 12
    order = "<" if byte_order == 0 else ">"  # LSBFirst or MSBFirst

    def channel(pixel, mask):
        shift = (mask & -mask).bit_length() - 1
        return ((pixel & mask) >> shift) * 255 // (mask >> shift)

    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line: start + y * bytes_per_line + width * step]
        pixels = [int.from_bytes(line[x:x + step], "little" if order == "<" else "big") for x in range(0, len(line), step)]
        rows.append([tuple(channel(p, m) for m in masks) for p in pixels])
    return width, height, rows


def write_png(path, rows):
    height, width = len(rows), len(rows[0])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) not in (3, 7):
        raise SystemExit(__doc__)
    with open(sys.argv[1], "rb") as f:
        width, height, rows = read_xwd(f.read())
    if len(sys.argv) == 7:
        x, y, w, h = (int(v) for v in sys.argv[3:7])
        if x < 0 or y < 0 or w <= 0 or h <= 0 or x + w > width or y + h > height:
            raise SystemExit("the rectangle is not inside the screen")
        rows = [row[x:x + w] for row in rows[y:y + h]]
    write_png(sys.argv[2], rows)


if __name__ == "__main__":
    main()
