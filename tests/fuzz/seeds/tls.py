#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/tls_fuzz.cpp into the corpus directory
# given as the only argument: a server's first flight in plain records (TLS
# 1.0, and TLS 1.2 with its extensions, ServerKeyExchange and
# CertificateRequest), an alert, a split message, an SSL 2.0 hello, records
# past the size bounds (22 KB plain, 30 KB protected, a length with its top
# bit set) and a ServerHello with a 33-byte session id. Rerun:
# python3 tests/fuzz/seeds/tls.py <dir>
import os
import sys

import tlswire
from tlswire import ext, msg

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def rec(t, body, minor=1):
    return tlswire.rec(t, body, minor)


hello = bytes([3, 1]) + bytes(range(32)) + b"\x00\x00\x2f\x00" + b"\x00\x05\xff\x01\x00\x01\x00"
cert = b"\x30\x03\x02\x01\x01"
certs = msg(11, (len(cert) + 3).to_bytes(3, "big") + len(cert).to_bytes(3, "big") + cert)
req = msg(13, b"\x02\x01\x02\x00\x07\x00\x05\x30\x03\x31\x01\x00")
flight = rec(22, msg(2, hello) + certs + req + msg(14, b""))


exts = ext(0xFF01, b"\x00") + ext(0x0017, b"") + ext(0x000B, b"\x01\x00")
hello12 = (bytes([3, 3]) + bytes(range(32)) + b"\x00\xc0\x2f\x00" +
           len(exts).to_bytes(2, "big") + exts)
ske = msg(12, b"\x03\x00\x1d\x20" + bytes(range(32)) + b"\x08\x04\x00\x04" + bytes(4))
req12 = msg(13, b"\x02\x01\x40\x00\x04\x08\x04\x04\x01\x00\x07\x00\x05\x30\x03\x31\x01\x00")
flight12 = rec(22, msg(2, hello12) + certs + ske + req12 + msg(14, b""), 3)
hello33 = bytes([3, 1]) + bytes(range(32)) + b"\x21" + bytes(33) + b"\x00\x2f\x00"
seeds = {
    "flight": flight,
    "oversize": rec(22, bytes(22 * 1024)),
    "oversize_protected": rec(23, bytes(30 * 1024), 3),
    "length_top_bit": bytes([22, 3, 1, 0x80, 0x10]) + msg(14, b"") * 4,
    "session33": rec(22, msg(2, hello33) + certs + msg(14, b"")),
    "flight12": flight12,
    "split": rec(22, flight[5:20]) + rec(22, flight[20:]),
    "alerts": rec(21, b"\x01\x00") + rec(21, b"\x02\x28") + rec(20, b"\x01"),
    "finished": rec(20, b"\x01") + rec(22, msg(20, bytes(12))),
    "ssl2": bytes([0x80, 0x1f, 1, 3, 1, 0, 6, 0, 0, 0, 16, 1, 0, 0x80, 0, 0, 0x35]) + bytes(16),
    "appdata": rec(23, bytes(48)) + rec(23, bytes(64), 2),
}
for name, data in seeds.items():
    # Modes: TLS 1.0 AES-256, TLS 1.1 AES-128, TLS 1.2 CBC-SHA256, AES-GCM,
    # ChaCha20-Poly1305.
    for mode in (1, 6, 23, 31, 35):
        open(os.path.join(out, "%s%d" % (name, mode)), "wb").write(bytes([mode]) + data)
