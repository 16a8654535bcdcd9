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
# Sparse members: pax records of versions 0.0 and 0.1, a 1.0 map ahead of
# the data, and an old GNU 'S' header with an extension block (its map has
# more regions than the header holds).
regions = [(i * 3000, 512) for i in range(6)]
real = 3000 * 6
data = b"".join(bytes([65 + i]) * n for i, (_, n) in enumerate(regions))
for version in ("0.0", "0.1", "1.0"):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        pax = {"GNU.sparse.name": "holes.bin"}
        body = data
        if version == "0.1":
            pax.update({"GNU.sparse.size": str(real), "GNU.sparse.numblocks": str(len(regions)),
                        "GNU.sparse.map": ",".join("%d,%d" % r for r in regions)})
        elif version == "1.0":
            pax.update({"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                        "GNU.sparse.realsize": str(real)})
            text = ("%d\n" % len(regions) + "".join("%d\n%d\n" % r for r in regions)).encode()
            body = text + b"\0" * (-len(text) % 512) + data
        i = tarfile.TarInfo("GNUSparseFile.0/holes.bin")
        i.size = len(body)
        i.pax_headers = pax
        t.addfile(i, io.BytesIO(body))
    raw = buf.getvalue()
    if version == "0.0":
        # Repeated keywords, which tarfile cannot write: the records made by hand.
        recs = b""
        for k, v in [("GNU.sparse.size", real), ("GNU.sparse.numblocks", len(regions))] + \
                [kv for r in regions for kv in (("GNU.sparse.offset", r[0]), ("GNU.sparse.numbytes", r[1]))]:
            line = (" %s=%s\n" % (k, v)).encode()
            size = len(line) + 2
            if len(str(size)) + len(line) != size: size += 1
            recs += str(size).encode() + line
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
            x = tarfile.TarInfo("PaxHeaders/holes.bin")
            x.type = tarfile.XHDTYPE
            x.size = len(recs)
            t.addfile(x, io.BytesIO(recs))
            i = tarfile.TarInfo("holes.bin")
            i.size = len(data)
            t.addfile(i, io.BytesIO(data))
        raw = buf.getvalue()
    with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
        f.write(raw)
    n += 1


def gnu_sparse():
    h = bytearray(tarfile.TarInfo("holes.bin").tobuf(tarfile.GNU_FORMAT))
    h[124:136] = b"%011o\0" % len(data)
    h[156:157] = b"S"
    for k, (off, size) in enumerate(regions[:4]):
        h[386 + 24 * k:386 + 24 * k + 24] = b"%011o\0%011o\0" % (off, size)
    h[482] = 1
    h[483:495] = b"%011o\0" % real
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    ext = bytearray(512)
    for k, (off, size) in enumerate(regions[4:]):
        ext[24 * k:24 * k + 24] = b"%011o\0%011o\0" % (off, size)
    return bytes(h) + bytes(ext) + data + b"\0" * (-len(data) % 512) + b"\0" * 1024


with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
    f.write(gnu_sparse())
n += 1

# A GNU tar volume label ('V'), dumped folders ('D', their data the listing
# of the folder) as an incremental archive has them, a file, and a member
# continued from another volume ('M').
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
    for name, kind, body in (("THELABEL", b"V", b""), ("./", b"D", b"Ddir\0Nfile\0\0"),
                             ("./dir/", b"D", b"\0"), ("./file", tarfile.REGTYPE, b"data"),
                             ("cont.bin", b"M", b"rest")):
        i = tarfile.TarInfo(name)
        i.type = kind
        i.size = len(body)
        t.addfile(i, io.BytesIO(body))
with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
    f.write(buf.getvalue())
n += 1
