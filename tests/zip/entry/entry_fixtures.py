#!/usr/bin/env python3
"""Archives for the single-entry tests, and what independent readers say of
their entries.

  entry_fixtures.py make DIR      writes DIR/zip.zip (Info-ZIP zip), DIR/py.zip
                                  (python3 zipfile), DIR/enc.zip (zip -P) and
                                  DIR/hostile.zip
  entry_fixtures.py list ARCHIVE  one line per entry, tab-separated:
      name, comment (hex), uncompressed size, compressed size, method, CRC,
      directory flag, year, month, day, hour, minute, second, day of week
      (0 = Sunday)
The listing takes every value from python3's zipfile and checks the DOS
date and time, CRC, sizes and method against zipinfo -v; a disagreement
fails the run.
"""
import os
import re
import subprocess
import sys
import zipfile


def run(cmd, cwd, stdin=None):
    subprocess.run(cmd, cwd=cwd, input=stdin, check=True, stdout=subprocess.DEVNULL)


def make(d):
    d = os.path.abspath(d)
    src = os.path.join(d, "src")
    os.makedirs(os.path.join(src, "docs", "deep"), exist_ok=True)
    files = {
        "readme.txt": b"read me first\n" * 40,
        "docs/guide.txt": b"A guide with some words. " * 200,
        "docs/deep/note.bin": bytes(range(256)) * 8,
        "stored.dat": b"stored as is\n",
    }
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    stamps = {
        "readme.txt": "2001-02-03 04:05:06",
        "docs/guide.txt": "1999-12-31 23:59:58",
        "docs/deep/note.bin": "2024-02-29 12:00:00",
        "stored.dat": "1980-01-01 00:00:00",
        "docs/deep": "2010-10-10 10:10:10",
        "docs": "2011-11-11 11:11:10",
    }
    for name, stamp in stamps.items():
        run(["touch", "-d", stamp, name], src)
    out = os.path.join(d, "zip.zip")
    for p in (out, os.path.join(d, "enc.zip")):
        if os.path.exists(p):
            os.remove(p)
    # Deflated at -9, one stored entry, directories, and comments from -c
    # (one line per entry, in the order zip adds them).
    run(["zip", "-q", "-9", "-c", out, "readme.txt", "docs", "docs/guide.txt", "docs/deep",
         "docs/deep/note.bin"], src, stdin=b"first comment\n\n\n\ndeep note\n")
    run(["zip", "-q", "-0", out, "stored.dat"], src)
    run(["zip", "-q", "-P", "secret", os.path.join(d, "enc.zip"), "readme.txt", "stored.dat",
         "docs/guide.txt"], src)
    with zipfile.ZipFile(os.path.join(d, "py.zip"), "w") as z:
        cases = [
            ("first.txt", (1980, 1, 1, 0, 0, 0), zipfile.ZIP_STORED, b"", b"x"),
            ("mid/leap.txt", (2024, 2, 29, 23, 59, 58), zipfile.ZIP_DEFLATED, b"leap",
             b"leap day " * 50),
            ("mid/", (2000, 6, 15, 12, 30, 0), zipfile.ZIP_STORED, b"a folder", b""),
            ("last2100.txt", (2100, 12, 31, 23, 59, 58), zipfile.ZIP_DEFLATED, b"", b"y" * 999),
            ("late2101.txt", (2101, 1, 1, 0, 0, 0), zipfile.ZIP_STORED, b"", b"late"),
            ("late2104.txt", (2104, 2, 29, 1, 2, 4), zipfile.ZIP_STORED, b"feb 29", b"leap"),
            ("late2107.txt", (2107, 12, 31, 23, 59, 58), zipfile.ZIP_DEFLATED, b"", b"z" * 77),
            ("caf\u00e9.txt", (2015, 7, 8, 9, 10, 12), zipfile.ZIP_DEFLATED,
             "\u00e7a va".encode(), b"unicode name"),
        ]
        for name, when, method, comment, data in cases:
            info = zipfile.ZipInfo(name, when)
            info.compress_type = method
            info.comment = comment
            if name.endswith("/"):
                info.external_attr = 0x10
            z.writestr(info, data)
    with zipfile.ZipFile(os.path.join(d, "hostile.zip"), "w") as z:
        for name in ["../escape.txt", "/abs.txt", "C:/drive.txt", "a/../../up.txt",
                     "ok/fine.txt"]:
            info = zipfile.ZipInfo("x", (2020, 1, 1, 0, 0, 0))
            info.filename = name  # kept as given, no cleaning
            z.writestr(info, b"payload of " + name.encode())


MONTHS = {m: i + 1 for i, m in enumerate(
    ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"])}


def zipinfo_entries(path):
    text = subprocess.run(["zipinfo", "-v", path], check=True, stdout=subprocess.PIPE).stdout
    blocks = re.split(rb"\nCentral directory entry #\d+:\n", text)[1:]
    out = []
    for b in blocks:
        def field(label):
            m = re.search(rb"\n  " + label + rb":\s+([^\n]*)", b)
            return m.group(1).decode() if m else None
        y, mon, day, hms = field(rb"file last modified on \(DOS date/time\)").split()
        h, mi, s = hms.split(":")
        out.append({
            "when": (int(y), MONTHS[mon], int(day), int(h), int(mi), int(s)),
            "crc": int(field(rb"32-bit CRC value \(hex\)"), 16),
            "csize": int(field(rb"compressed size").split()[0]),
            "usize": int(field(rb"uncompressed size").split()[0]),
            "stored": field(rb"compression method").startswith("none"),
        })
    return out


def listing(path):
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    zi = zipinfo_entries(path)
    if len(zi) != len(infos):
        sys.exit("zipinfo and zipfile disagree on the entry count")
    for i, z2 in zip(infos, zi):
        mine = {"when": i.date_time, "crc": i.CRC, "csize": i.compress_size,
                "usize": i.file_size, "stored": i.compress_type == 0}
        if mine != z2:
            sys.exit("zipinfo and zipfile disagree on %r: %r %r" % (i.filename, mine, z2))
        y, mo, d, h, mi, s = i.date_time
        import datetime
        dow = (datetime.date(y, mo, d).weekday() + 1) % 7
        isdir = i.is_dir() or bool(i.external_attr & 0x10)
        print("\t".join(str(v) for v in [
            i.filename, i.comment.hex(), i.file_size, i.compress_size, i.compress_type,
            i.CRC, int(isdir), y, mo, d, h, mi, s, dow]))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        listing(sys.argv[2])
