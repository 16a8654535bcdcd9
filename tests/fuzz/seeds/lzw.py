#!/usr/bin/env python3
# Writes seed inputs for the .Z decoder fuzzer: small files made by the
# compress tool (ncompress) at several code widths.
# Run: python3 tests/fuzz/seeds/lzw.py <dir>
import os
import random
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rnd = random.Random(3)
texts = [b"a", b"abababababababababab" * 50, bytes(rnd.getrandbits(8) for _ in range(6000)),
         b"the quick brown fox " * 300]
n = 0
for t in texts:
    for bits in (9, 10, 12, 16):
        try:
            z = subprocess.run(["compress", "-b", str(bits), "-c"], input=t,
                               capture_output=True).stdout
        except OSError:
            continue
        if len(z) > 3:
            with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
                f.write(z)
            n += 1
