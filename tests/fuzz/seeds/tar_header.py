#!/usr/bin/env python3
# Writes seed inputs for the TAR header fuzzer: small archives in the GNU,
# ustar and pax dialects with long names, long link names, pax records and
# large sizes. Run: python3 tests/fuzz/seeds/tar_header.py <dir>
import io
import os
import sys
import tarfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
n = 0
for fmt in (tarfile.GNU_FORMAT, tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT):
    for name, size, link in (("a.txt", 5, ""), ("d/" * 60 + "f", 3, ""), ("l", 0, "t" * 150),
                             ("big", 9 * 2**30, ""), ("dir/", 0, "")):
        t = tarfile.TarInfo(name)
        t.size = size
        t.mtime = 1700000000
        if link:
            t.type = tarfile.SYMTYPE
            t.linkname = link
        if name.endswith("/"):
            t.type = tarfile.DIRTYPE
        try:
            buf = t.tobuf(fmt, "utf-8", "surrogateescape")
        except ValueError:
            continue
        if size < 100:
            buf += b"x" * size + bytes((512 - size % 512) % 512)
        with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
            f.write(buf + bytes(1024))
        n += 1
