#!/usr/bin/env python3
# Writes the generated RAR test archives of tests/data/rar/gen-*.rar: what the
# real sample archives lack (hostile names, sizes of 4 GiB and more given in
# headers only, DOS times 0 and out of range, attribute and name-case cases,
# Unix modes with execute, set-ID and sticky bits).
# Stored entries (method 0x30) in the block layout of RAR 2.9; every header CRC
# is right, so readers see well-formed archives.
# Rerun: python3 tools/gen-rar-fixtures.py tests/data/rar
import os
import struct
import sys
import zlib

MARKER = b"Rar!\x1a\x07\x00"


def block(kind, flags, body):
    head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head


def main_header():
    return block(0x73, 0, b"\0" * 6)


def end_block():
    return block(0x7B, 0x4000, b"")


def utf16_encoded(text):
    # The encoded name form with every character stored as two raw bytes.
    units = text.encode("utf-16-le")
    out = bytearray([0])  # high byte, unused by this form
    for i in range(0, len(units), 8):
        chunk = units[i:i + 8]
        out.append(0xAA)  # four "two raw bytes" codes
        out += chunk
    return bytes(out)


def entry(name, data=b"", attr=0x20, dostime=0x3C8F5A21, host=2, flags=0, unp=None,
          pack=None, crc=None, unicode=None):
    raw = name.encode("latin-1") if unicode is None else name.encode("ascii", "replace")
    if unicode == "utf8":
        raw = name.encode("utf-8")
        flags |= 0x200
    elif unicode == "encoded":
        raw = name.encode("ascii", "replace") + b"\0" + utf16_encoded(name)
        flags |= 0x200
    unp = len(data) if unp is None else unp
    pack = len(data) if pack is None else pack
    crc = zlib.crc32(data) & 0xFFFFFFFF if crc is None else crc
    if unp > 0xFFFFFFFF or pack > 0xFFFFFFFF:
        flags |= 0x100
    body = struct.pack("<IIBIIBBHI", pack & 0xFFFFFFFF, unp & 0xFFFFFFFF, host, crc, dostime, 29,
                       0x30, len(raw), attr)
    if flags & 0x100:
        body += struct.pack("<II", pack >> 32, unp >> 32)
    return block(0x74, flags | 0x8000, body + raw) + data


def archive(*entries, end=True):
    return MARKER + main_header() + b"".join(entries) + (end_block() if end else b"")


def write(dirname, name, body):
    with open(os.path.join(dirname, name), "wb") as f:
        f.write(body)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(out, "gen-hostile.rar", archive(
        entry("good\\ok.txt", b"fine\n"),
        entry("../evil.txt", b"evil1\n"),
        entry("/abs-evil.txt", b"evil2\n"),
        entry("C:\\drive-evil.txt", b"evil3\n"),
        entry("a\\..\\..\\up-evil.txt", b"evil4\n"),
        entry("link", b"/etc/passwd", attr=0o120777, host=3),
        entry("plain.txt", b"plain\n"),
    ))
    write(out, "gen-sizes.rar", archive(
        entry("small.txt", b"abc", dostime=0),
        entry("negative.bin", b"", unp=0x80000001, pack=0, crc=0xFFFFFFFF,
              dostime=0xFFFFFFFF),
        # Last: its data is not there, so the walk ends after listing it.
        entry("huge.bin", b"", unp=(5 << 32) + 0x12345, pack=(4 << 32) + 7, crc=0x12345678),
        end=False,
    ))
    write(out, "gen-names.rar", archive(
        entry("dir-attr", attr=0x10, flags=0x00E0),
        entry("readonly.txt", b"ro\n", attr=0x21),
        entry("Readme.TXT", b"first\n"),
        entry("README.txt", b"second\n"),
        entry("\u00c9t\u00e9.txt", b"upper\n", unicode="encoded"),
        entry("caf\u00e9-\u03c0.txt", b"utf8 name\n", unicode="utf8"),
        entry("unix-rw.txt", b"unix\n", attr=0o100664, host=3),
        entry("unix-ro.txt", b"unix ro\n", attr=0o100444, host=3),
    ))
    write(out, "gen-modes.rar", archive(
        entry("run.sh", b"#!/bin/sh\n", attr=0o100755, host=3),
        entry("setid", b"id\n", attr=0o106755, host=3),
        entry("private.txt", b"p\n", attr=0o100640, host=3),
        entry("shared", attr=0o41777, host=3, flags=0x00E0),
        entry("kept", attr=0o40750, host=3, flags=0x00E0),
        entry("kept/in.txt", b"in\n", attr=0o100600, host=3),
    ))
    write(out, "gen-empty.rar", archive())


if __name__ == "__main__":
    main()
