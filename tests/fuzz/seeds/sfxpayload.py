#!/usr/bin/env python3
# Writes seed inputs for the self-extractor payload fuzzer: small payloads
# (version 2: every record head ends in its CRC-32, a file's head holds its
# size and CRC-32) with gzip chunks, a stored chunk, directories and an end
# record, behind a short fake image, read whole and in small pieces (the
# first byte).
# Run: python3 tests/fuzz/seeds/sfxpayload.py <dir>
import gzip, os, struct, sys, zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
marker = struct.pack("<II", 0x1F2E3D4C ^ 0x45526F1B, 0x8A9B7C6D ^ 0x3C1D5E2F)
xml = b'<?xml version="1.0" encoding="utf-8"?><SfxConfig><ShowMain>0</ShowMain></SfxConfig>'

def rec(t, name=b"", chunks=()):
    head = bytes([t])
    body = b""
    if t != 0:
        head += struct.pack("<H", len(name)) + name + struct.pack("<QI", 1 << 56, 32)
    if t == 2:
        data = b""
        for stored, piece in chunks:
            packed = piece if stored else gzip.compress(piece)
            body += struct.pack("<I", len(packed) | (0x80000000 if stored else 0)) + packed
            data += piece
        body += struct.pack("<I", 0)
        head += struct.pack("<QI", len(data), zlib.crc32(data))
    return struct.pack("<I", 0x6D27E59B) + head + struct.pack("<I", zlib.crc32(head)) + body

def payload(records):
    return (marker + struct.pack("<IBB", 2, 0, 2) + struct.pack("<H", 9) + b"xmlConfig" +
            struct.pack("<H", len(xml)) + xml + b"\0\0" + records + rec(0))

good = payload(rec(1, b"d") + rec(2, b"d/a.txt", [(False, b"hello " * 300),
                                               (False, b"more " * 50)]) + rec(2, b"empty"))
stored = payload(rec(2, b"s.bin", [(True, b"raw bytes")]))
for i, (first, body) in enumerate(((200, good), (0, good), (6, good), (200, stored))):
    with open(os.path.join(out, "seed-%03d" % i), "wb") as f:
        f.write(bytes([first]) + b"MZ" + b"\0" * 30 + body)
