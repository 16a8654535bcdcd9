#!/usr/bin/env python3
# Writes seed inputs for the inflate fuzzer: raw deflate streams made by
# python3's zlib at every level and strategy. Run: python3 tests/fuzz/seeds/inflate.py <dir>
import os
import random
import sys
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rnd = random.Random(7)
texts = [
    b"",
    b"a",
    b"hello hello hello hello, deflate window " * 40,
    bytes(rnd.getrandbits(8) for _ in range(3000)),
    bytes(5000),
    bytes((i * 7) % 5 for i in range(4000)),
]
strategies = [zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED]
n = 0
for t in texts:
    for level in (0, 1, 6, 9):
        for s in strategies:
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, s)
            data = c.compress(t) + c.flush()
            with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
                f.write(data)
            n += 1
