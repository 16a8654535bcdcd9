#!/usr/bin/env python3
# Lists RAR archives through an independent reader, one line per file header:
#   name|unpacked size|packed size|crc (hex)|attributes|yyyy-mm-dd hh:mm:ss
# Usage: rar_oracle.py rarfile|lsar ARCHIVE...   (each archive's rows follow a
# line "== ARCHIVE"; lsar runs for several archives at once)
# "rarfile" is python3-rarfile (Debian's, under /usr/bin/python3); "lsar"
# parses `lsar -L` (Debian's unar package), which gives no raw DOS time, so
# its last column is "-". Names use "/" between components.
import re
import subprocess
import sys


def by_rarfile(path):
    import rarfile
    rf = rarfile.RarFile(path)
    rows = []
    for i in rf.infolist():
        y, mo, d, h, mi, s = i.date_time
        # rarfile refines the time by the extended-time field where there is
        # one; the DOS time counts seconds in steps of two.
        s &= ~1
        rows.append("%s|%d|%d|%08x|%d|%04d-%02d-%02d %02d:%02d:%02d\n" % (
            i.filename.replace("\\", "/"), i.file_size, i.compress_size, i.CRC, i.mode,
            y, mo, d, h, mi, s))
    return "".join(rows)


def by_lsar(path):
    out = subprocess.run(["lsar", "-L", path], capture_output=True, check=True).stdout
    text = out.decode("utf-8", "replace")
    entry = None
    rows = []

    def size(value):
        m = re.search(r"\((\d+) bytes\)", value) or re.match(r"(\d+) bytes", value)
        return int(m.group(1)) if m else 0

    for line in text.splitlines():
        m = re.match(r"^  (\S[^:]*):\s+(.*)$", line)
        if not m:
            continue
        key, value = m.group(1), m.group(2)
        if key == "Name":
            entry = {"name": value, "size": 0, "packed": 0, "crc": 0, "attr": 0}
            rows.append(entry)
        elif entry is None:
            continue
        elif key == "Size":
            entry["size"] = size(value)
        elif key == "Compressed size":
            entry["packed"] = size(value)
        elif key == "RARCRC32":
            entry["crc"] = int(value, 16)
        elif key == "RARAttributes":
            entry["attr"] = int(value)
    return "".join("%s|%d|%d|%08x|%d|-\n" % (e["name"], e["size"], e["packed"], e["crc"],
                                               e["attr"]) for e in rows)


def safely(fn, path):
    try:
        return fn(path)
    except Exception as e:  # the failure shows in the comparison
        return "oracle failed: %r\n" % e


if __name__ == "__main__":
    from concurrent.futures import ThreadPoolExecutor
    fn = by_rarfile if sys.argv[1] == "rarfile" else by_lsar
    paths = sys.argv[2:]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda p: safely(fn, p), paths))
    for p, r in zip(paths, results):
        sys.stdout.write("== %s\n%s" % (p, r))
