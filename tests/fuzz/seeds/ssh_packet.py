# Seeds for the SSH packet reader: clear packets (a KEXINIT-like payload, two
# packets back to back, a minimum-size packet) and a length too large.
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def packet(payload, block=8):
    pad = block - (len(payload) + 5) % block
    if pad < 4:
        pad += block
    return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + b"\0" * pad


seeds = {
    "kexinit": packet(b"\x14" + b"\0" * 16 + struct.pack(">I", 10) + b"none,zlib!" + b"\0" * 40),
    "two": packet(b"\x02abc") + packet(b"\x05" + struct.pack(">I", 12) + b"ssh-userauth"),
    "minimum": struct.pack(">IB", 12, 10) + b"\x02" + b"\0" * 10,
    "huge": struct.pack(">IB", 0x7FFFFFF8, 4) + b"\0" * 11,
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
