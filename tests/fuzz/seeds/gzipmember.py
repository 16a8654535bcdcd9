#!/usr/bin/env python3
# Seeds for the gzip member reader: members with and without the optional
# header fields, an empty member and two members in a row.
# Run: python3 tests/fuzz/seeds/gzipmember.py <dir>
import gzip
import os
import struct
import sys
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
body = b"gzip member for the fuzzer " * 40
c = zlib.compressobj(6, zlib.DEFLATED, -15)
raw = c.compress(body) + c.flush()
trailer = struct.pack("<II", zlib.crc32(body), len(body))
seeds = [
    gzip.compress(body),
    gzip.compress(b""),
    b"\x1f\x8b\x08\x1e" + bytes(6) + struct.pack("<H", 2) + b"xy" + b"n\0" + b"c\0" + b"\0\0" + raw + trailer,
    gzip.compress(body[:300]) + gzip.compress(body[300:]),
]
for n, s in enumerate(seeds):
    with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
        f.write(s)
