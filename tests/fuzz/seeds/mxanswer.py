#!/usr/bin/python3
"""Seeds for the mxanswer fuzz target: DNS answers to MX queries."""
import os
import struct
import sys


def name(text):
    return b"".join(bytes([len(p)]) + p.encode() for p in text.split(".") if p) + b"\0"


def answer(rcode, records, qname="example.test"):
    head = struct.pack(">HHHHHH", 1, 0x8180 | rcode, 1, len(records), 0, 0)
    question = name(qname) + struct.pack(">HH", 15, 1)
    body = b""
    for pref, host, compressed in records:
        rdata = struct.pack(">H", pref) + (b"\xc0\x0c" if compressed else name(host))
        body += b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 300, len(rdata)) + rdata
    return head + question + body


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = [
    answer(0, [(10, "mx1.example.test", False), (20, "mx2.example.test", False)]),
    answer(0, [(5, "", True)]),
    answer(3, []),
    answer(5, []),
    answer(0, []),
]
for i, s in enumerate(seeds):
    with open(os.path.join(out, "seed%02d" % i), "wb") as f:
        f.write(s)
