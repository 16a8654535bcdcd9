"""Archives whose local header and central record disagree about one entry,
and python3's zipfile as the judge of them and of copies written from them.

  disagreeing_records.py make DIR
      writes DIR/<row>.zip for every row (underscores for the blanks of the
      row's name) and prints one line per row: "<row>|<entry>|<method>|reads"
      when zipfile reads the entry whole (and tests the archive clean), else
      "<row>|<entry>|<method>|refuses <why>"; the method is the one zipfile
      lists for the entry (its central record's). DIR/data.bin gets the
      bytes every readable entry holds.
  disagreeing_records.py check
      reads lines "source|entry|copy|name|comment|method" from stdin and
      prints one line per copy: "ok", or what is wrong with it. The copy
      must test clean, hold `name` with the bytes zipfile reads from the
      source's `entry`, with that comment, method (compress_type) and the
      source's time, and keep every other entry of the source.

Every archive holds the entry m.txt (or the row's own name for it), then
b.txt. Traditional encryption uses the password "pw".
"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

DATA = b"The central record rules every field of an entry. " * 200
OTHER = b"another entry"
PW = b"pw"
TIME = (2024, 5, 17, 10, 20, 30)


def write_zip(path, name="m.txt", method=zipfile.ZIP_DEFLATED, extra=b"", zip64=False):
    with zipfile.ZipFile(path, "w") as z:
        info = zipfile.ZipInfo(name, TIME)
        info.compress_type = method
        info.extra = extra
        with z.open(info, "w", force_zip64=zip64) as f:
            f.write(DATA)
        info = zipfile.ZipInfo("b.txt", TIME)
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, OTHER)


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek: it writes data descriptors."""

    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)


def write_streamed(path):
    out = Unseekable()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in (("m.txt", DATA), ("b.txt", OTHER)):
            info = zipfile.ZipInfo(name, TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    with open(path, "wb") as f:
        f.write(out.buf)


def write_with_tool(path, command):
    """Info-ZIP zip or 7z, run on m.txt and b.txt with a fixed time (in UTC,
    so that the DOS time, and with it a traditional check byte, is the same
    on every machine)."""
    with tempfile.TemporaryDirectory() as d:
        stamp = 1715941230  # 2024-05-17 10:20:30 UTC
        for name, data in (("m.txt", DATA), ("b.txt", OTHER)):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
            os.utime(os.path.join(d, name), (stamp, stamp))
        log = os.path.join(d, "tool.log")
        with open(log, "wb") as out:
            subprocess.run(command + [os.path.abspath(path), "m.txt", "b.txt"], cwd=d,
                           env=dict(os.environ, TZ="UTC"), stdout=out, stderr=out, check=True)


class Fields:
    """The first local header (m.txt's) and the first central record."""

    def __init__(self, path):
        self.path = path
        self.b = bytearray(open(path, "rb").read())
        end = self.b.rfind(b"PK\x05\x06")
        self.central = struct.unpack_from("<I", self.b, end + 16)[0]
        self.local = 0

    def put(self, where, offset, fmt, value):
        base = self.local if where == "local" else self.central
        old = struct.unpack_from(fmt, self.b, base + offset)[0]
        struct.pack_into(fmt, self.b, base + offset, value(old) if callable(value) else value)

    def extra(self, where, header_id):
        """Offset of an extra record's data in the local header or central record."""
        if where == "local":
            base, name_len, extra_len = self.local, *struct.unpack_from("<HH", self.b, self.local + 26)
            at = base + 30 + name_len
        else:
            base = self.central
            name_len, extra_len = struct.unpack_from("<HH", self.b, base + 28)
            at = base + 46 + name_len
        end = at + extra_len
        while at + 4 <= end:
            hid, size = struct.unpack_from("<HH", self.b, at)
            if hid == header_id:
                return at + 4
            at += 4 + size
        raise ValueError("no extra record %#x in the %s header" % (header_id, where))

    def save(self):
        with open(self.path, "wb") as f:
            f.write(self.b)


LOCAL_METHOD, CENTRAL_METHOD = ("local", 8, "<H"), ("central", 10, "<H")
LOCAL_FLAGS, CENTRAL_FLAGS = ("local", 6, "<H"), ("central", 8, "<H")
LOCAL_TIME = ("local", 10, "<H")
CENTRAL_VERSION_NEEDED = ("central", 6, "<H")
LOCAL_SIZE, CENTRAL_CSIZE, CENTRAL_SIZE = ("local", 22, "<I"), ("central", 20, "<I"), ("central", 24, "<I")


def patched(make, *changes):
    def build(path):
        make(path)
        f = Fields(path)
        for change in changes:
            change(f)
        f.save()
    return build


def field(spec, value):
    return lambda f: f.put(*spec, value)


def deflated(path):
    write_zip(path)


def stored(path):
    write_zip(path, method=zipfile.ZIP_STORED)


def named(name):
    return lambda path: write_zip(path, name=name)


def traditional(path):
    write_with_tool(path, ["zip", "-q", "-P", PW.decode()])


def aes(path):
    write_with_tool(path, ["7z", "a", "-bd", "-tzip", "-mem=AES256", "-p" + PW.decode()])


def unicode_path_local_only(path):
    # A Unicode Path field (version 1, the stored name's CRC, another name)
    # in the local header; the central record carries a field of no meaning
    # of the same size in its place.
    field_data = b"\x01" + struct.pack("<I", zlib.crc32(b"m.txt")) + b"zz.txt"
    write_zip(path, extra=struct.pack("<HH", 0x7075, len(field_data)) + field_data)
    f = Fields(path)
    name_len = struct.unpack_from("<H", f.b, f.central + 28)[0]
    struct.pack_into("<H", f.b, f.central + 46 + name_len, 0xCAFE)
    f.save()


def aes_strength(f):
    at = f.extra("local", 0x9901)
    f.b[at + 4] = 1 if f.b[at + 4] != 1 else 3


ROWS = [
    # The sizes, as earlier: the copy cannot tell which of the two the bytes fit.
    ("local size raised", "m.txt", patched(deflated, field(LOCAL_SIZE, 113))),
    ("central compressed size cut", "m.txt", patched(deflated, field(CENTRAL_CSIZE, lambda v: v - 5))),
    ("central size cut", "m.txt", patched(deflated, field(CENTRAL_SIZE, lambda v: v - 5))),
    ("central compressed size raised", "m.txt", patched(deflated, field(CENTRAL_CSIZE, lambda v: v + 40))),
    ("central size raised", "m.txt", patched(deflated, field(CENTRAL_SIZE, lambda v: v + 40))),
    # The method.
    ("method local stored", "m.txt", patched(deflated, field(LOCAL_METHOD, 0))),
    ("method central stored", "m.txt", patched(deflated, field(CENTRAL_METHOD, 0))),
    ("stored method local deflated", "m.txt", patched(stored, field(LOCAL_METHOD, 8))),
    ("stored method central deflated", "m.txt", patched(stored, field(CENTRAL_METHOD, 8))),
    # The encryption flag.
    ("encrypted flag local only", "m.txt", patched(deflated, field(LOCAL_FLAGS, lambda v: v | 1))),
    ("encrypted flag central only", "m.txt", patched(deflated, field(CENTRAL_FLAGS, lambda v: v | 1))),
    ("traditional", "m.txt", traditional),
    # Strong encryption, which no reader here decodes, named by the central
    # record over plain data.
    ("strong encryption central only", "m.txt",
     patched(deflated, field(CENTRAL_FLAGS, lambda v: v | 0x41), field(CENTRAL_VERSION_NEEDED, 51))),
    ("traditional flag local cleared", "m.txt", patched(traditional, field(LOCAL_FLAGS, lambda v: v & ~1))),
    ("traditional flag central cleared", "m.txt", patched(traditional, field(CENTRAL_FLAGS, lambda v: v & ~1))),
    # The data descriptor flag (the traditional check byte is the time's
    # with it, the CRC's without).
    ("descriptor flag local only", "m.txt", patched(deflated, field(LOCAL_FLAGS, lambda v: v | 8))),
    ("descriptor flag central only", "m.txt", patched(deflated, field(CENTRAL_FLAGS, lambda v: v | 8))),
    ("descriptor flag local cleared", "m.txt", patched(write_streamed, field(LOCAL_FLAGS, lambda v: v & ~8))),
    ("descriptor flag central cleared", "m.txt", patched(write_streamed, field(CENTRAL_FLAGS, lambda v: v & ~8))),
    ("traditional descriptor flag central cleared", "m.txt",
     patched(traditional, field(CENTRAL_FLAGS, lambda v: v & ~8))),
    # The UTF-8 name flag.
    ("utf-8 flag local only ascii name", "m.txt", patched(deflated, field(LOCAL_FLAGS, lambda v: v | 0x800))),
    ("utf-8 name flag local cleared", "\u00e9t\u00e9.txt",
     patched(named("\u00e9t\u00e9.txt"), field(LOCAL_FLAGS, lambda v: v & ~0x800))),
    ("utf-8 name flag central cleared", "\u00e9t\u00e9.txt",
     patched(named("\u00e9t\u00e9.txt"), field(CENTRAL_FLAGS, lambda v: v & ~0x800))),
    # The name itself: a folder of another name.
    ("name folder differs", "b/m.txt",
     patched(named("a/m.txt"), lambda f: f.b.__setitem__(f.central + 46, ord("b")))),
    # Extra fields.
    ("unicode path field local only", "m.txt", unicode_path_local_only),
    ("zip64 field local only", "m.txt", lambda path: write_zip(path, zip64=True)),
    ("aes central method deflated", "m.txt", patched(aes, field(CENTRAL_METHOD, 8))),
    ("aes local strength differs", "m.txt", patched(aes, aes_strength)),
    # The time.
    ("time local differs", "m.txt", patched(deflated, field(LOCAL_TIME, lambda v: v ^ 0x0421))),
]


def python_reads(path):
    try:
        with zipfile.ZipFile(path) as z:
            z.setpassword(PW)
            bad = z.testzip()
            if bad is not None:
                return "refuses testzip %r" % bad
            if z.read(z.infolist()[0]) != DATA:
                return "refuses other bytes"
            return "reads"
    except Exception as e:  # every refusal of zipfile is an answer here
        return "refuses %s: %s" % (type(e).__name__, str(e)[:60])


def make(directory):
    with open(os.path.join(directory, "data.bin"), "wb") as f:
        f.write(DATA)
    for row, entry, build in ROWS:
        path = os.path.join(directory, row.replace(" ", "_") + ".zip")
        build(path)
        with zipfile.ZipFile(path) as z:
            method = z.infolist()[0].compress_type
        print("%s|%s|%d|%s" % (row, entry, method, python_reads(path)))


def check_copy(source, entry, copy, name, comment, method):
    with zipfile.ZipFile(source) as s:
        s.setpassword(PW)
        want = s.read(entry)
        src = s.getinfo(entry)
        others = {i.filename: s.read(i.filename) for i in s.infolist() if i.filename != entry}
    with zipfile.ZipFile(copy) as z:
        z.setpassword(PW)
        bad = z.testzip()
        if bad is not None:
            return "testzip fails on %r" % bad
        info = z.getinfo(name)
        if z.read(name) != want:
            return "other bytes under %r" % name
        if info.comment.decode("utf-8") != comment:
            return "comment %r" % info.comment
        if info.compress_type != method:
            return "method %d" % info.compress_type
        if info.date_time != src.date_time:
            return "time %r, not the source's %r" % (info.date_time, src.date_time)
        for other, data in others.items():
            if z.read(other) != data:
                return "entry %r changed" % other
    return "ok"


def check():
    for line in sys.stdin:
        source, entry, copy, name, comment, method = line.rstrip("\n").split("|")
        try:
            print(check_copy(source, entry, copy, name, comment, int(method)))
        except Exception as e:  # a copy zipfile cannot read is a verdict
            print("%s: %s" % (type(e).__name__, str(e)[:80]))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        check()
