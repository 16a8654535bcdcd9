# Makes archives with independent tools (Info-ZIP zip, 7z, python3 zipfile)
# and lists them with python3's zipfile, for the reader tests.
#
#   python3 zip_oracle.py make DIR      -> writes the archives into DIR and
#                                          prints one line per archive:
#                                          file<TAB>name encoding
#   python3 zip_oracle.py list FILE ENC [FILE ENC ...]
#                                       -> for each archive a line "== FILE",
#                                          then one line per entry, tab-separated:
#       name(hex of UTF-8) flags method dosdate dostime crc csize usize
#       extattr comment(hex) isdir
import os
import subprocess
import sys
import zipfile


def run(cmd, cwd, stdin=None):
    subprocess.run(cmd, cwd=cwd, check=True, input=stdin, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make(d):
    src = os.path.join(d, "src")
    os.makedirs(os.path.join(src, "dir", "sub"), exist_ok=True)
    with open(os.path.join(src, "a.txt"), "w") as f:
        f.write("hello, archive\n" * 40)
    with open(os.path.join(src, "b.bin"), "wb") as f:
        f.write(bytes(range(256)) * 17)
    with open(os.path.join(src, "dir", "sub", "c.txt"), "w") as f:
        f.write("nested\n")
    out = []

    def add(name, enc="cp437"):
        out.append((name, enc))

    run(["zip", "-q", "-0", "../stored.zip", "a.txt", "b.bin"], src); add("stored.zip")
    run(["zip", "-q", "-9", "../deflated.zip", "a.txt", "b.bin"], src); add("deflated.zip")
    run(["zip", "-q", "-P", "secret", "../traditional.zip", "a.txt"], src); add("traditional.zip")
    run(["7z", "a", "-tzip", "-mem=AES256", "-psecret", "../aes.zip", "a.txt", "b.bin"], src)
    add("aes.zip")
    run(["zip", "-q", "-fz", "../zip64.zip", "a.txt", "b.bin"], src); add("zip64.zip")
    with open(os.path.join(d, "streamed.zip"), "wb") as f:
        f.write(subprocess.run(["zip", "-q", "-", "a.txt", "b.bin"], cwd=src, check=True,
                               stdout=subprocess.PIPE).stdout)
    add("streamed.zip")
    run(["zip", "-q", "-r", "../dirs.zip", "dir", "a.txt"], src); add("dirs.zip")
    run(["zip", "-q", "-z", "../comment.zip", "a.txt"], src, stdin=b"archive comment here\n")
    add("comment.zip")
    with open(os.path.join(d, "deflated.zip"), "rb") as f:
        body = f.read()
    with open(os.path.join(d, "prefix512.zip"), "wb") as f:
        f.write(b"x" * 512 + body)
    add("prefix512.zip")
    with open(os.path.join(d, "offset4.zip"), "wb") as f:
        f.write(b"\0\0\0\0" + body)
    add("offset4.zip")
    zipfile.ZipFile(os.path.join(d, "empty.zip"), "w").close(); add("empty.zip")
    # Raw OEM name bytes without the UTF-8 flag, as DOS and Windows tools
    # write them (a name made on Unix is its bytes): python writes ASCII
    # names as they are, so a placeholder of the same length is patched.
    for name, enc, raw in (("oem-cp437.zip", "cp437", b"caf\x82 na\x8bve.txt"),
                           ("oem-cp850.zip", "cp850", b"\x90t\xe9 \x99.txt"),
                           ("oem-1252.zip", "cp1252", b"\xc9t\xe9.txt")):
        path = os.path.join(d, name)
        with zipfile.ZipFile(path, "w") as z:
            info = zipfile.ZipInfo("Q" * len(raw), (2021, 3, 4, 5, 6, 8))
            info.create_system = 0
            z.writestr(info, b"oem name")
        with open(path, "rb") as f:
            data = f.read().replace(b"Q" * len(raw), raw)
        with open(path, "wb") as f:
            f.write(data)
        add(name, enc)
    with zipfile.ZipFile(os.path.join(d, "utf8.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("日本語/ファイル.txt", "utf-8 name")
        z.writestr("ελληνικά.txt", "greek")
    add("utf8.zip")
    run(["7z", "a", "-tzip", "-mcu=on", "../utf8-7z.zip", "a.txt"], src); add("utf8-7z.zip")
    for name, enc in out:
        print("%s\t%s" % (name, enc))


def dos(dt):
    y, mo, da, h, mi, s = dt
    return ((y - 1980) << 9) | (mo << 5) | da, (h << 11) | (mi << 5) | (s // 2)


def listing(path, enc):
    with zipfile.ZipFile(path, metadata_encoding=None if enc == "cp437" else enc) as z:
        for i in z.infolist():
            d, t = dos(i.date_time)
            print("\t".join(str(v) for v in (
                i.filename.encode("utf-8").hex(), i.flag_bits, i.compress_type, d, t, i.CRC,
                i.compress_size, i.file_size, i.external_attr, i.comment.hex(),
                1 if i.is_dir() else 0)))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        for i in range(2, len(sys.argv) - 1, 2):
            print("== " + sys.argv[i])
            listing(sys.argv[i], sys.argv[i + 1])
