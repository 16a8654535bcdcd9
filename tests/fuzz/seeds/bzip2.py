#!/usr/bin/env python3
# Writes seed inputs for the bzip2 decoder fuzzer: streams of python3's bz2
# module at several block sizes, one of them two streams joined.
# Run: python3 tests/fuzz/seeds/bzip2.py <dir>
import bz2
import os
import random
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rnd = random.Random(5)
texts = [b"", b"a", b"banana " * 400, bytes(rnd.getrandbits(8) for _ in range(3000))]
n = 0
for t in texts:
    for level in (1, 9):
        with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
            f.write(bz2.compress(t, level))
        n += 1
with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
    f.write(bz2.compress(b"one") + bz2.compress(b"two"))
