#!/usr/bin/env python3
# Writes seed inputs for the self-extractor payload fuzzer: small payloads
# with stored and gzip chunks, directories and an end record, behind a short
# fake image, read whole and in small pieces (the first byte).
# Run: python3 tests/fuzz/seeds/sfxpayload.py <dir>
import gzip, os, struct, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
marker = struct.pack("<II", 0x1F2E3D4C ^ 0x45526F1B, 0x8A9B7C6D ^ 0x3C1D5E2F)
xml = b'<?xml version="1.0" encoding="utf-8"?><SfxConfig><ShowMain>0</ShowMain></SfxConfig>'

def rec(t, name, chunks=()):
    r = struct.pack("<IBH", 0x6D27E59B, t, len(name)) + name + struct.pack("<QI", 1 << 56, 32)
    if t == 2:
        for stored, data in chunks:
            body = data if stored else gzip.compress(data)
            r += struct.pack("<I", len(body) | (0x80000000 if stored else 0)) + body
        r += struct.pack("<I", 0)
    return r

body = (marker + struct.pack("<IBB", 1, 0, 2) + struct.pack("<H", 9) + b"xmlConfig" +
        struct.pack("<H", len(xml)) + xml + b"\0\0" + rec(1, b"d") +
        rec(2, b"d/a.txt", [(False, b"hello " * 300), (True, b"raw bytes")]) +
        rec(2, b"empty") + struct.pack("<IB", 0x6D27E59B, 0))
for i, first in enumerate((200, 0, 6)):
    with open(os.path.join(out, "seed-%03d" % i), "wb") as f:
        f.write(bytes([first]) + b"MZ" + b"\0" * 30 + body)
