#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/tls_fuzz.cpp into the corpus directory
# given as the only argument: a server's first flight in plain records, an
# alert, a split message and an SSL 2.0 hello. Rerun:
# python3 tests/fuzz/seeds/tls.py <dir>
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def rec(t, body, minor=1):
    return bytes([t, 3, minor]) + len(body).to_bytes(2, "big") + body


def msg(t, body):
    return bytes([t]) + len(body).to_bytes(3, "big") + body


hello = bytes([3, 1]) + bytes(range(32)) + b"\x00\x00\x2f\x00" + b"\x00\x05\xff\x01\x00\x01\x00"
cert = b"\x30\x03\x02\x01\x01"
certs = msg(11, (len(cert) + 3).to_bytes(3, "big") + len(cert).to_bytes(3, "big") + cert)
req = msg(13, b"\x02\x01\x02\x00\x07\x00\x05\x30\x03\x31\x01\x00")
flight = rec(22, msg(2, hello) + certs + req + msg(14, b""))
seeds = {
    "flight": flight,
    "split": rec(22, flight[5:20]) + rec(22, flight[20:]),
    "alerts": rec(21, b"\x01\x00") + rec(21, b"\x02\x28") + rec(20, b"\x01"),
    "finished": rec(20, b"\x01") + rec(22, msg(20, bytes(12))),
    "ssl2": bytes([0x80, 0x1f, 1, 3, 1, 0, 6, 0, 0, 0, 16, 1, 0, 0x80, 0, 0, 0x35]) + bytes(16),
    "appdata": rec(23, bytes(48)) + rec(23, bytes(64), 2),
}
for name, data in seeds.items():
    for mode in (0, 5, 10):
        open(os.path.join(out, "%s%d" % (name, mode)), "wb").write(bytes([mode]) + data)
