#!/usr/bin/env python3
# Writes seed inputs for the gzip member fuzzer: gzip files of small TAR
# archives with and without the optional header fields, and two members in a
# row. Run: python3 tests/fuzz/seeds/gzip_header.py <dir>
import gzip
import io
import os
import struct
import sys
import tarfile
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w") as t:
    i = tarfile.TarInfo("a.txt")
    i.size = 3
    t.addfile(i, io.BytesIO(b"abc"))
tar = buf.getvalue()
c = zlib.compressobj(6, zlib.DEFLATED, -15)
body = c.compress(tar) + c.flush()
trailer = struct.pack("<II", zlib.crc32(tar), len(tar))
seeds = [
    gzip.compress(tar),
    b"\x1f\x8b\x08\x1e" + bytes(6) + struct.pack("<H", 2) + b"xy" + b"n\0" + b"c\0" + b"\0\0" + body + trailer,
    gzip.compress(tar[:700]) + gzip.compress(tar[700:]),
]
for n, s in enumerate(seeds):
    with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
        f.write(s)
