#!/usr/bin/env python3
# Seeds for the implode and unshrink decoders, made by the test-only encoders
# of tests/zip/decode/old_methods.py, each behind its mode byte.
# Run: python3 tests/fuzz/seeds/olddecoders.py <dir>
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
here = os.path.dirname(os.path.abspath(__file__))
enc = os.path.join(here, "..", "..", "zip", "decode", "old_methods.py")
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([sys.executable, enc, tmp], check=True)
    for name in sorted(os.listdir(tmp)):
        if not name.endswith(".raw"):
            continue
        base = name[:-4]
        flags = int(open(os.path.join(tmp, base + ".flags")).read())
        mode = 1 if base.startswith("shrink") else (flags & 6)
        raw = open(os.path.join(tmp, name), "rb").read()[:4000]
        with open(os.path.join(out, base), "wb") as f:
            f.write(bytes([mode]) + raw)
