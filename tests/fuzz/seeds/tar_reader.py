#!/usr/bin/env python3
# Writes seed inputs for the TAR reader fuzzer: small archives with files,
# directories, long names, pax records, symbolic and hard links in the GNU,
# ustar and pax forms. Run: python3 tests/fuzz/seeds/tar_reader.py <dir>
import io
import os
import sys
import tarfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
n = 0
for fmt in (tarfile.GNU_FORMAT, tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data in (("a.txt", b"hello"), ("d/" + "n" * 120 + "/f", b"x" * 600),
                           ("../up", b"u"), ("/abs", b"a")):
            i = tarfile.TarInfo(name)
            i.size = len(data)
            try:
                t.addfile(i, io.BytesIO(data))
            except ValueError:
                pass
        d = tarfile.TarInfo("dir")
        d.type = tarfile.DIRTYPE
        t.addfile(d)
        l = tarfile.TarInfo("link")
        l.type = tarfile.SYMTYPE
        l.linkname = "a.txt"
        t.addfile(l)
    with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
        f.write(buf.getvalue())
    n += 1
# Hard links: to a member before them, to one that is not there, to one
# outside, a target too long for the header (a GNU 'K' record, a pax
# linkpath), and names with backslashes.
for fmt in (tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        long = "k" * 130
        for name, data in ((long, b"target"), ("back\\slash.txt", b"b")):
            i = tarfile.TarInfo(name)
            i.size = len(data)
            t.addfile(i, io.BytesIO(data))
        for name, target in (("l1", long), ("l2", "missing"), ("l3", "../up"),
                             ("d\\l4", "back\\slash.txt")):
            l = tarfile.TarInfo(name)
            l.type = tarfile.LNKTYPE
            l.linkname = target
            t.addfile(l)
    with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
        f.write(buf.getvalue())
    n += 1
