#!/usr/bin/env python3
"""Writes a small .ico (one or more 32-bit images of a filled square with a
border) for the self-extractor stub and the tests.
Usage: make-icon.py OUT.ico SIZE[,SIZE...] [#rrggbb]"""
import struct, sys

def image(size, rgb):
    rows = []
    for y in range(size):
        row = b""
        for x in range(size):
            edge = x in (0, size - 1) or y in (0, size - 1)
            r, g, b = (255, 255, 255) if edge else rgb
            row += bytes((b, g, r, 255))
        rows.append(row)
    pixels = b"".join(reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + mask_row * size, 0, 0, 0, 0)
    return header + pixels + b"\0" * (mask_row * size)

def main():
    out, sizes = sys.argv[1], [int(s) for s in sys.argv[2].split(",")]
    colour = sys.argv[3] if len(sys.argv) > 3 else "#2a6fb0"
    rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    images = [image(s, rgb) for s in sizes]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, img in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(head + entries + b"".join(images))

main()
