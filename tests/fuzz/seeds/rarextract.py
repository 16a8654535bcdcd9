#!/usr/bin/env python3
# Seeds the RAR extraction fuzzer: each sample archive of tests/data/rar/ as a
# single file, and the first two volumes of each volume set, each input led
# by the three-byte length of its first file (little-endian).
# Run: python3 tests/fuzz/seeds/rarextract.py <dir>
import glob
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
here = os.path.dirname(os.path.abspath(__file__))
data = os.path.join(here, "..", "..", "data", "rar")


def read(name):
    with open(os.path.join(data, name), "rb") as f:
        return f.read()


seeds = []
for path in sorted(glob.glob(os.path.join(data, "*"))):
    if path.endswith(".md") or os.path.getsize(path) > (256 << 10):
        continue
    body = open(path, "rb").read()
    seeds.append(b"\xff\xff\xff" + body)
for first, second in (("la-rar_multivolume.part0001.rar", "la-rar_multivolume.part0002.rar"),
                      ("rf-rar3-vols.part1.rar", "rf-rar3-vols.part2.rar")):
    a, b = read(first), read(second)
    seeds.append(len(a).to_bytes(3, "little") + a + b)
for n, seed in enumerate(seeds):
    with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
        f.write(seed)
