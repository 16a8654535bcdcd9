#!/usr/bin/env python3
"""Prints a code page's mapping as the tools on this machine see it.

Usage: cptables_oracle.py CODEPAGE...
Output lines: P codepage, then for that page (hexadecimal):
  D code unit   the code (byte or two-byte code) decodes to the unit
  E unit code   the unit encodes to the code
Only codes from 0x80 up are listed for ASCII-compatible pages and from 0x01 up
for the others. Sources: python3 codecs, glibc iconv, ICU uconv.
"""

import ctypes
import subprocess
import sys

_libc = ctypes.CDLL("libc.so.6")
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv_close.argtypes = [ctypes.c_void_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                        ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p),
                        ctypes.POINTER(ctypes.c_size_t)]


def iconv(to, frm, data):
    """glibc iconv of one item; None when it does not convert completely."""
    cd = _libc.iconv_open(to.encode(), frm.encode())
    if cd is None or cd == 2**64 - 1:
        raise SystemExit("iconv does not know " + frm + " or " + to)
    try:
        inb = ctypes.create_string_buffer(data, len(data))
        outb = ctypes.create_string_buffer(64)
        ip, il = ctypes.c_void_p(ctypes.addressof(inb)), ctypes.c_size_t(len(data))
        op, ol = ctypes.c_void_p(ctypes.addressof(outb)), ctypes.c_size_t(64)
        r = _libc.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        if r == 2**64 - 1 or il.value:
            return None
        return outb.raw[:64 - ol.value]
    finally:
        _libc.iconv_close(cd)

PY = {37: "cp037", 500: "cp500", 1026: "cp1026", 1140: "cp1140", 875: "cp875", 20273: "cp273",
      20424: "cp424", 437: "cp437", 720: "cp720", 737: "cp737", 775: "cp775", 850: "cp850",
      852: "cp852", 855: "cp855", 857: "cp857", 858: "cp858", 860: "cp860", 861: "cp861",
      862: "cp862", 863: "cp863", 864: "cp864", 865: "cp865", 866: "cp866", 869: "cp869",
      874: "cp874", 28591: "cp1252", 28592: "iso8859_2", 28593: "iso8859_3",
      28594: "iso8859_4", 28595: "iso8859_5", 28596: "iso8859_6", 28597: "iso8859_7",
      28598: "iso8859_8", 28599: "iso8859_9", 28603: "iso8859_13", 28605: "iso8859_15",
      38598: "iso8859_8", 10000: "mac_roman", 10004: "mac_arabic", 10006: "mac_greek",
      10007: "mac_cyrillic", 10010: "mac_romanian", 10029: "mac_latin2", 10079: "mac_iceland",
      10081: "mac_turkish", 10082: "mac_croatian", 20866: "koi8_r", 21866: "koi8_u"}
for cp in range(1250, 1259):
    PY[cp] = "cp%d" % cp
ICONV = {870: "IBM870", 1047: "IBM1047", 20277: "IBM277", 20278: "IBM278", 20280: "IBM280",
         20284: "IBM284", 20285: "IBM285", 20297: "IBM297", 20871: "IBM871",
         21025: "IBM1025", 10017: "MAC-UK", 20106: "DIN_66003", 20107: "SEN_850200_B",
         20108: "NS_4551-1"}
for cp in range(1141, 1150):
    ICONV[cp] = "IBM%d" % cp
UCONV_SB = {20290: "ibm-290", 20105: "iso_646.irv:1983"}
EBCDIC_OR_7BIT = {37, 500, 870, 875, 1026, 1047, 20273, 20277, 20278, 20280, 20284, 20285,
                  20290, 20297, 20424, 20871, 21025, 20105, 20106, 20107, 20108} | \
    set(range(1140, 1150))
UCONV_DB = {932: "windows-932", 936: "windows-936-2000", 51936: "windows-936-2000",
            949: "windows-949-2000", 51949: "windows-949-2000", 950: "windows-950-2000"}


def run(args, data):
    return subprocess.run(args, input=data, capture_output=True).stdout


def uconv_decode(name, items):
    data = b"".join(i + b"\n" for i in items)
    out = run(["uconv", "-f", name, "-t", "UTF-16LE", "-c", "--from-callback", "skip"], data)
    return out.decode("utf-16le").split("\n")


def uconv_encode(name, units):
    data = b"".join(chr(u).encode("utf-16le") + b"\n\x00" for u in units)
    out = run(["uconv", "-f", "UTF-16LE", "-t", name, "-c", "--to-callback", "skip",
               "--no-fallback"], data)
    return out.split(b"\n")


def single(cp):
    first = 1 if cp in EBCDIC_OR_7BIT else 0x80
    dec = {}
    if cp in PY:
        for b in range(first, 256):
            try:
                s = bytes([b]).decode(PY[cp])
            except UnicodeDecodeError:
                continue
            if len(s) == 1:
                dec[b] = ord(s)
        enc = {}
        for u in sorted(set(dec.values())):
            try:
                e = chr(u).encode(PY[cp])
            except UnicodeEncodeError:
                continue
            if len(e) == 1:
                enc[u] = e[0]
        return dec, enc
    if cp in ICONV:
        name = ICONV[cp]
        for b in range(first, 256):
            r = iconv("UTF-16LE", name, bytes([b]))
            if r is not None and len(r) == 2:
                dec[b] = r[0] | r[1] << 8
        enc = {}
        for u in sorted(set(dec.values())):
            r = iconv(name, "UTF-16LE", chr(u).encode("utf-16le"))
            if r is not None and len(r) == 1:
                enc[u] = r[0]
        return dec, enc
    # One uconv run per direction, items separated by the page's line feed.
    name = UCONV_SB[cp]
    lf = run(["uconv", "-f", "UTF-16LE", "-t", name], "\n".encode("utf-16le"))[0]
    bs = [b for b in range(first, 256) if b != lf]
    data = b"".join(bytes([b, lf]) for b in bs)
    out = run(["uconv", "-f", name, "-t", "UTF-16LE", "-c", "--from-callback", "skip"], data)
    for b, s in zip(bs, out.decode("utf-16le").split("\n")):
        if len(s) == 1:
            dec[b] = ord(s)
    if lf >= first:
        dec[lf] = 0x0A
    units = sorted(set(dec.values()) - {0x0A})
    out = run(["uconv", "-f", "UTF-16LE", "-t", name, "-c", "--to-callback", "skip",
               "--no-fallback"], b"".join(chr(u).encode("utf-16le") + b"\n\x00" for u in units))
    enc = {u: e[0] for u, e in zip(units, out.split(bytes([lf]))) if len(e) == 1}
    if lf >= first:
        enc[0x0A] = lf
    return dec, enc


def double(cp):
    name = UCONV_DB[cp]
    # Only real lead bytes: a single byte in front of a trail would decode on
    # its own and look like a two-byte code.
    if cp == 932:
        leads = list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))
    elif cp == 51949:
        leads = list(range(0xA1, 0xFF))
    else:
        leads = list(range(0x81, 0xFF))
    lo = 0xA1 if cp == 51949 else 0x40
    codes = [(l << 8) | t for l in leads for t in range(lo, 0xFF) if t != 0x7F]
    lines = uconv_decode(name, [bytes([c >> 8, c & 0xFF]) for c in codes])
    dec = {c: ord(s) for c, s in zip(codes, lines) if len(s) == 1 and ord(s) >= 0x80}
    units = sorted(set(dec.values()))
    enc = {}
    for u, e in zip(units, uconv_encode(name, units)):
        if len(e) == 2:
            code = (e[0] << 8) | e[1]
            if cp != 51949 or code in dec:
                enc[u] = code
    return dec, enc


def main():
    out = []
    for arg in sys.argv[1:]:
        cp = int(arg)
        dec, enc = double(cp) if cp in UCONV_DB else single(cp)
        out.append("P %d" % cp)
        out += ["D %x %x" % (c, u) for c, u in sorted(dec.items())]
        out += ["E %x %x" % (u, c) for u, c in sorted(enc.items())]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
