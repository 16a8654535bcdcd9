#!/usr/bin/env python3
"""Moves entry data between zip archives and loose files for the pipeline
tests, so that the archives are made and judged by real tools.

  zipkit.py raw ARCHIVE NAME OUT
      writes the stored bytes of entry NAME (after its local header) to OUT
      and prints: flags method crc dostime csize usize aes_strength aes_method
  zipkit.py make ARCHIVE NAME DATAFILE METHOD FLAGS CRC USIZE DOSTIME [STRENGTH REALMETHOD]
      writes a one-entry archive around the stored bytes in DATAFILE; with
      STRENGTH the entry gets the 11-byte 0x9901 field (AE-2)
"""
import struct
import sys
import zipfile


def raw(archive, name, out):
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(name)
    with open(archive, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        nlen, xlen = struct.unpack("<HH", head[26:30])
        f.seek(info.header_offset + 30 + nlen + xlen)
        data = f.read(info.compress_size)
    with open(out, "wb") as f:
        f.write(data)
    strength, real = 0, 0
    extra = info.extra
    i = 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack("<HH", extra[i:i + 4])
        if tag == 0x9901 and size >= 7:
            strength = extra[i + 8]
            real = struct.unpack("<H", extra[i + 9:i + 11])[0]
        i += 4 + size
    dostime = (info.date_time[3] << 11) | (info.date_time[4] << 5) | (info.date_time[5] // 2)
    print(info.flag_bits, info.compress_type, info.CRC, dostime, info.compress_size,
          info.file_size, strength, real)


def make(archive, name, datafile, method, flags, crc, usize, dostime, strength=None, real=None):
    with open(datafile, "rb") as f:
        data = f.read()
    nb = name.encode()
    extra = b""
    if strength is not None:
        extra = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", strength, real)
    date = 0x5A21
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 51 if extra else 20, flags, method, dostime,
                        date, crc, len(data), usize, len(nb), len(extra)) + nb + extra
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 51 if extra else 20, flags,
                          method, dostime, date, crc, len(data), usize, len(nb), len(extra), 0,
                          0, 0, 0o100644 << 16, 0) + nb + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(data),
                      0)
    with open(archive, "wb") as f:
        f.write(local + data + central + end)


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "raw":
        raw(a[2], a[3], a[4])
    else:
        nums = [int(x) for x in a[5:]]
        make(a[2], a[3], a[4], *nums)
