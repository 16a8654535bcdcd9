#!/usr/bin/env python3
# Seeds the RAR block walker fuzzer with the sample archives of
# tests/data/rar/ (and a few cut and flipped copies of one of them).
# Run: python3 tests/fuzz/seeds/rarblocks.py <dir>
import glob
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
here = os.path.dirname(os.path.abspath(__file__))
data = os.path.join(here, "..", "..", "data", "rar")
n = 0
for path in sorted(glob.glob(os.path.join(data, "*"))):
    if path.endswith(".md") or os.path.getsize(path) > (1 << 20):
        continue
    with open(path, "rb") as f:
        body = f.read()
    for variant in (body, body[: len(body) // 2], body[:40]):
        with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
            f.write(variant)
        n += 1
