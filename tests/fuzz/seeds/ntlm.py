# Seeds for the NTLM challenge reader: a well-formed challenge message with
# target info, and the same with a truncated target-info list. Writes the
# files into the directory given as the first argument.
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def challenge(flags, info):
    name = "Domain".encode("utf-16-le")
    head = b"NTLMSSP\0" + struct.pack("<I", 2)
    head += struct.pack("<HHI", len(name), len(name), 56)
    head += struct.pack("<I", flags) + bytes.fromhex("0123456789abcdef") + b"\0" * 8
    head += struct.pack("<HHI", len(info), len(info), 56 + len(name))
    return head + name + info


info = bytes.fromhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000")
seeds = {
    "v2": b"\x00" + challenge(0x88205, info),
    "v1_oem": b"\x01" + challenge(0x202, info),
    "short_info": b"\x00" + challenge(0x88205, info[:20]),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
