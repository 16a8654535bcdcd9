#!/usr/bin/env python3
# Writes seed inputs for the PE image editor fuzzer: a built PE32 test
# program (when the build made one) and a minimal hand-made PE32+ image with
# one icon group, each behind a small .ico (length in 64-byte units first).
# Run: python3 tests/fuzz/seeds/exeimage.py <dir>
import os, struct, subprocess, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
here = os.path.dirname(os.path.abspath(__file__))
ico_path = os.path.join(out, "..", "seed.ico")
subprocess.run([sys.executable, os.path.join(here, "..", "..", "..", "tools", "make-icon.py"),
                ico_path, "16"], check=True)
ico = open(ico_path, "rb").read()
ico = ico + b"\0" * (-len(ico) % 64)

def tiny_pe():
    # One .rsrc section at 0x1000 holding type 14 -> id 1 -> lang 1033.
    group = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHIH", 16, 16, 0, 0, 1, 32, 100, 1)
    rsrc = bytearray()
    rsrc += struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", 14, 0x80000018)
    rsrc += struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", 1, 0x80000030)
    rsrc += struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", 1033, 0x48)
    rsrc += struct.pack("<IIII", 0x1058, len(group), 0, 0) + group
    rsrc += b"\0" * (0x200 - len(rsrc))
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 64)
    opt = bytearray(240)
    struct.pack_into("<H", opt, 0, 0x20B)
    struct.pack_into("<II", opt, 32, 0x1000, 0x200)
    struct.pack_into("<I", opt, 56, 0x2000)
    struct.pack_into("<I", opt, 108, 16)
    struct.pack_into("<II", opt, 112 + 16, 0x1000, len(rsrc))
    fh = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, 0x22)
    sec = b".rsrc\0\0\0" + struct.pack("<IIIIIIHHI", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x40000040)
    head = dos + b"PE\0\0" + fh + bytes(opt) + sec
    return head + b"\0" * (0x200 - len(head)) + bytes(rsrc)

images = [tiny_pe()]
fixture = os.environ.get("TS_PE32_FIXTURE", "build/test/sfxstub/pe32/Pe32Fixture.exe")
if os.path.exists(fixture):
    images.append(open(fixture, "rb").read())
for i, img in enumerate(images):
    with open(os.path.join(out, "seed-%03d" % i), "wb") as f:
        f.write(bytes([len(ico) // 64]) + ico + img)
