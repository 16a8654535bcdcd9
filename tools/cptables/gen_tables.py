#!/usr/bin/env python3
# Rerun from the repository root: python3 tools/cptables/gen_tables.py
# (needs python3, glibc iconv, uconv from icu-devtools and perl's Encode; it
# rewrites charset/data/CodePageTexts.inc and prints every table's counts).
"""Generates the embedded code-page table texts.

Each table is a list of (code, unit) pairs: code is a byte (0-255) or a
two-byte code (lead << 8 | trail), unit a UTF-16 code unit. The pairs come from
the mapping data on this machine (python3 codecs, glibc iconv, ICU uconv, perl
Encode) with the departures this library keeps from those files, and are
written in the delta text format, bzip2-compressed inside the table container
and base64-encoded.
"""

import base64
import bz2
import ctypes
import os
import struct
import subprocess
import sys
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "charset", "data", "CodePageTexts.inc")

# ---------------------------------------------------------------- sources

_libc = ctypes.CDLL("libc.so.6")
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv_close.argtypes = [ctypes.c_void_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                        ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p),
                        ctypes.POINTER(ctypes.c_size_t)]


def iconv_decode(name, data):
    cd = _libc.iconv_open(b"UTF-16LE", name.encode())
    if cd is None or cd == 2**64 - 1:
        raise SystemExit("iconv does not know " + name)
    try:
        inb = ctypes.create_string_buffer(data, len(data))
        outb = ctypes.create_string_buffer(64)
        ip = ctypes.c_void_p(ctypes.addressof(inb))
        il = ctypes.c_size_t(len(data))
        op = ctypes.c_void_p(ctypes.addressof(outb))
        ol = ctypes.c_size_t(64)
        r = _libc.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        if r == 2**64 - 1 or il.value:
            return None
        return outb.raw[:64 - ol.value].decode("utf-16le")
    finally:
        _libc.iconv_close(cd)


def single_units(decode):
    """{byte: unit} for bytes 01-FF that decode to exactly one BMP character."""
    m = {}
    for b in range(1, 256):
        s = decode(bytes([b]))
        if s is not None and len(s) == 1 and ord(s) <= 0xFFFF:
            m[b] = ord(s)
    return m


def py_single(codec):
    def dec(b):
        try:
            return b.decode(codec)
        except UnicodeDecodeError:
            return None
    return single_units(dec)


def iconv_single(name):
    return single_units(lambda b: iconv_decode(name, b))


def uconv_single(name):
    def dec(b):
        r = subprocess.run(["uconv", "-f", name, "-t", "UTF-16LE", "-c", "--from-callback", "skip"],
                           input=b, capture_output=True)
        return r.stdout.decode("utf-16le") if r.stdout else None
    return single_units(dec)


def perl_single(name):
    script = ('use Encode; binmode STDOUT; for my $b (1..255) { my $s = eval { '
              'decode("%s", chr($b), Encode::FB_CROAK) }; '
              'print defined($s) && length($s) == 1 ? sprintf("%%d %%d\\n", $b, ord($s)) : "" }' % name)
    out = subprocess.run(["perl", "-e", script], capture_output=True, check=True).stdout.decode()
    m = {}
    for line in out.split("\n"):
        if line:
            b, u = map(int, line.split())
            if u <= 0xFFFF:
                m[b] = u
    return m


def uconv_lines(name, data, to_unicode):
    """Runs uconv over newline-separated items; returns the decoded lines."""
    if to_unicode:
        args = ["uconv", "-f", name, "-t", "UTF-16LE", "-c", "--from-callback", "skip"]
    else:
        args = ["uconv", "-f", "UTF-16LE", "-t", name, "-c", "--to-callback", "skip",
                "--no-fallback"]
    out = subprocess.run(args, input=data, capture_output=True).stdout
    if to_unicode:
        return out.decode("utf-16le").split("\n")
    return out.split(b"\n")


def dbcs_codes(leads, trails):
    return [(l << 8) | t for l in leads for t in trails]


def uconv_double(name, leads, trails):
    """Round-trip and decode-only two-byte pairs of an ICU converter.

    Returns (pairs, decode_only): pairs are the codes whose character encodes
    back to the same code; decode_only the other codes that decode to a
    character (duplicates that the converter reads but never writes)."""
    codes = dbcs_codes(leads, trails)
    data = b"".join(bytes([c >> 8, c & 0xFF]) + b"\n" for c in codes)
    lines = uconv_lines(name, data, True)
    dec = {}
    for c, s in zip(codes, lines):
        if len(s) == 1 and 0x80 <= ord(s) <= 0xFFFF:
            dec[c] = ord(s)
    units = sorted(set(dec.values()))
    data = b"".join(chr(u).encode("utf-16le") + b"\n\x00" for u in units)
    enc_lines = uconv_lines(name, data, False)
    enc = {}
    for u, e in zip(units, enc_lines):
        if len(e) == 2:
            enc[u] = (e[0] << 8) | e[1]
    pairs = {c: u for c, u in dec.items() if enc.get(u) == c}
    decode_only = {c: u for c, u in dec.items() if enc.get(u) != c}
    return pairs, decode_only


# ---------------------------------------------------------------- helpers

def c1(bytes_):
    return {b: b for b in bytes_}


def rng(a, b):
    return list(range(a, b + 1))


def apply(m, changes):
    m = dict(m)
    for b, u in changes.items():
        if u is None:
            m.pop(b, None)
        else:
            m[b] = u
    return m


def seq(bytes_, first_unit):
    return {b: first_unit + i for i, b in enumerate(bytes_)}


def merge(*ds):
    r = {}
    for d in ds:
        r.update(d)
    return r


def high(m):
    return {b: u for b, u in m.items() if b >= 0x80}


# ---------------------------------------------------------------- tables
# Each entry: code page -> dict(ascii=bool, single={byte: unit},
# double={code: unit}, extra=[(code, unit, length)], decode_only={code: unit}).

T = {}


def sb(cp, m, ascii=True, extra=()):
    T[cp] = dict(ascii=ascii, single=high(m) if ascii else m, double={}, extra=list(extra),
                 decode_only={})


def windows_and_iso():
    for cp in range(1250, 1259):
        sb(cp, py_single("cp%d" % cp))
    sb(28591, T[1252]["single"])
    euro_c1 = merge(c1(rng(0x81, 0x9F)), {0x80: 0x20AC})
    for cp, n in [(28592, 2), (28593, 3), (28594, 4), (28595, 5), (28596, 6), (28598, 8), (28599, 9)]:
        sb(cp, apply(py_single("iso8859_%d" % n), euro_c1))
    sb(28597, apply(py_single("iso8859_7"), merge(c1(rng(0x81, 0x9F)), {0x80: None})))
    sb(28603, py_single("iso8859_13"))
    sb(28605, py_single("iso8859_15"))
    pua = [0xA1] + rng(0xBF, 0xDE) + rng(0xFB, 0xFF)
    sb(38598, apply(py_single("iso8859_8"), merge(seq(pua, 0xF79C), {0xAF: 0x203E})))


def dos():
    for cp in (437, 720, 737, 775, 850, 852, 855, 858, 860, 861, 862, 863, 865, 866):
        sb(cp, py_single("cp%d" % cp))
    sb(857, apply(py_single("cp857"), {0xD5: 0xF8BB, 0xE7: 0xF8BC, 0xF2: 0xF8BD}))
    sb(864, apply(py_single("cp864"), merge(c1([0x9B, 0x9C, 0x9F]),
                                            {0xA6: 0xF8BE, 0xA7: 0xF8BF, 0xFF: 0xF8C0})))
    sb(869, apply(py_single("cp869"), c1(rng(0x80, 0x85) + [0x87, 0x93, 0x94])))
    sb(874, apply(py_single("cp874"),
                  merge(c1(rng(0x81, 0x84) + rng(0x86, 0x90) + rng(0x98, 0x9F)),
                        seq(rng(0xDB, 0xDE), 0xF8C1), seq(rng(0xFC, 0xFF), 0xF8C5))))
    # No DOS Arabic (708) source here: the ISO 8859-6 layout that ICU calls
    # ASMO-708, with the C1 controls of the DOS pages for 80-9F.
    sb(708, apply(uconv_single("ASMO-708"), c1(rng(0x80, 0x9F))))


def ebcdic():
    for cp, codec in [(37, "cp037"), (500, "cp500"), (1026, "cp1026"), (1140, "cp1140")]:
        sb(cp, py_single(codec), ascii=False)
    sb(875, apply(py_single("cp875"), {b: None for b in (0xDC, 0xE1, 0xEC, 0xED, 0xFC, 0xFD)}),
       ascii=False)
    sb(20273, apply(py_single("cp273"), {0xBC: 0x00AF}), ascii=False)
    sb(20424, py_single("cp424"), ascii=False)
    for cp, name in [(870, "IBM870"), (1047, "IBM1047"), (20277, "IBM277"), (20278, "IBM278"),
                     (20280, "IBM280"), (20284, "IBM284"), (20285, "IBM285"), (20297, "IBM297"),
                     (20420, "IBM420"), (20423, "IBM423"), (20871, "IBM871"), (20880, "IBM880"),
                     (20905, "IBM905"), (21025, "IBM1025")]:
        sb(cp, iconv_single(name), ascii=False)
    for cp in range(1141, 1150):
        sb(cp, iconv_single("IBM%d" % cp), ascii=False)
    sb(20290, uconv_single("ibm-290"), ascii=False, extra=[(0x40, 0xA0, 1)])
    sb(20838, uconv_single("ibm-838"), ascii=False)
    # 20924 is 1047 with the euro sign in place of the currency sign (9F).
    m = dict(T[1047]["single"])
    m[0x9F] = 0x20AC
    sb(20924, m, ascii=False)


def mac():
    sb(10000, apply(py_single("mac_roman"), {0xBD: 0x2126}))
    sb(10081, apply(py_single("mac_turkish"), {0xBD: 0x2126}))
    pua = rng(0xA0, 0xA4) + rng(0xA6, 0xAB) + rng(0xAD, 0xAF) + [0xBA] + rng(0xBC, 0xBE) + \
        rng(0xDB, 0xDF) + rng(0xFB, 0xFD)
    sb(10004, apply(py_single("mac_arabic"), merge(seq(pua, 0xF827), {0xC0: 0x066D})))
    sb(10006, apply(py_single("mac_greek"), {0x9C: 0x00AD, 0xAF: 0x0387, 0xFF: 0xF8A0}))
    sb(10007, apply(py_single("mac_cyrillic"), {0xA2: 0x00A2, 0xB6: 0x2202, 0xFF: 0x00A4}))
    sb(10010, apply(py_single("mac_romanian"), {0xAF: 0x015E, 0xBF: 0x015F, 0xDE: 0x0162,
                                                0xDF: 0x0163, 0xBD: 0x2126, 0xDB: 0x00A4}))
    sb(10017, apply(iconv_single("MAC-UK"), {0xFF: 0x00A4}))
    sb(10029, py_single("mac_latin2"))
    sb(10079, apply(py_single("mac_iceland"), {0xBD: 0x2126, 0xDB: 0x00A4}))
    sb(10082, apply(py_single("mac_croatian"), {0xBD: 0x2126, 0xDB: 0x00A4}))
    # Nearest sources for Mac Hebrew and Mac Thai: Apple's files as perl's
    # Encode carries them (characters that need two code units are left out).
    # Apple writes 81 as yod-yod plus patah and DE as qamats with a variant
    # tag; the single characters those stand for are U+FB1F and U+05B8 (which
    # CB, its own byte, keeps when encoding).
    sb(10005, merge(perl_single("MacHebrew"), {0x81: 0xFB1F, 0xDE: 0x05B8}))
    sb(10021, perl_single("MacThai"), ascii=False)


def others():
    nbsp = [(0x20, 0xA0, 1)]
    sb(20105, uconv_single("iso_646.irv:1983"), ascii=False, extra=nbsp)
    sb(20106, iconv_single("DIN_66003"), ascii=False, extra=nbsp)
    sb(20107, iconv_single("SEN_850200_B"), ascii=False, extra=nbsp)
    sb(20108, iconv_single("NS_4551-1"), ascii=False, extra=nbsp)
    sb(20127, {}, extra=nbsp)
    t61 = merge(c1(rng(0x81, 0xFF)), {0x80: 0x20AC})
    sb(20261, t61)
    sb(20269, t61)
    sb(20866, py_single("koi8_r"))
    sb(21866, apply(py_single("koi8_u"), {0xAE: 0x045E, 0xBE: 0x040E}))


def db(cp, single, double, extra, decode_only=None):
    T[cp] = dict(ascii=True, single=single, double=double, extra=extra,
                 decode_only=decode_only or {})


NBSP = (0x20, 0xA0, 1)
YEN = (0x5C, 0xA5, 1)
TRAILS = rng(0x40, 0x7E) + rng(0x80, 0xFE)


def double_byte():
    pairs, dups = uconv_double("windows-932", rng(0x81, 0x9F) + rng(0xE0, 0xFC), TRAILS)
    # Codes Windows reads but never writes (NEC and IBM duplicates) decode
    # instead of vanishing; they follow the encoding pair of their character.
    single = merge(seq(rng(0xA1, 0xDF), 0xFF61), {0x80: 0x80, 0xA0: 0xF8F0},
                   seq([0xFD, 0xFE, 0xFF], 0xF8F1))
    db(932, single, pairs, [NBSP, YEN], dups)

    pairs, _ = uconv_double("windows-936-2000", rng(0x81, 0xFE), TRAILS)
    db(936, {0x80: 0x20AC, 0xFF: 0xF8F5}, pairs, [NBSP])
    T[51936] = T[936]
    pairs, _ = uconv_double("windows-949-2000", rng(0x81, 0xFE), TRAILS)
    db(949, {0x80: 0x80, 0xFF: 0xF8F7}, pairs, [NBSP])
    # The EUC form of 949: the codes with both bytes in A1-FE.
    db(51949, {0x80: 0x80, 0xFF: 0xF8F7},
       {c: u for c, u in pairs.items() if c >> 8 >= 0xA1 and c & 0xFF >= 0xA1}, [NBSP])
    pairs, dups = uconv_double("windows-950-2000", rng(0x81, 0xFE), TRAILS)
    db(950, {0x80: 0x80, 0xFF: 0xF8F8}, pairs, [NBSP], dups)

    johab()
    euc_jp()


def johab():
    # python's johab codec, with the jamo as Windows reads them: the isolated
    # jamo codes and the old-jamo row give conjoining jamo.
    codes = dbcs_codes(rng(0x84, 0xD3) + rng(0xD8, 0xDE) + rng(0xE0, 0xF9),
                       rng(0x31, 0x7E) + rng(0x81, 0xFE))
    m = {}
    for c in codes:
        try:
            s = bytes([c >> 8, c & 0xFF]).decode("johab")
        except UnicodeDecodeError:
            continue
        if len(s) == 1 and ord(s) >= 0x80:
            m[c] = ord(s)
    # Johab codes are 1 iiiii mmmmm fffff; 1 (initial, final) and 2 (medial)
    # are the fills. A code with one jamo and two fills is an isolated jamo.
    initials = {i: 0x1100 + i - 2 for i in range(2, 21)}
    medials = {}
    for first, codes in ((0x1161, range(3, 8)), (0x1166, range(10, 16)),
                         (0x116C, range(18, 24)), (0x1172, range(26, 30))):
        for k, code in enumerate(codes):
            medials[code] = first + k
    finals = {f: 0x11A8 + f - 2 for f in range(2, 18)}
    finals.update({f: 0x11B8 + f - 19 for f in range(19, 30)})
    for i in range(32):
        for md in range(32):
            for f in range(32):
                code = 0x8000 | i << 10 | md << 5 | f
                if i in initials and md == 2 and f == 1:
                    m[code] = initials[i]
                elif i == 1 and md in medials and f == 1:
                    m[code] = medials[md]
                elif i == 1 and md == 2 and f in finals:
                    m[code] = finals[f]
    # The old-jamo row keeps its place and reads as conjoining jamo.
    for c, u in list(m.items()):
        if 0x3131 <= u <= 0x318E:
            if u == 0x3164:
                m[c] = 0x115F
                continue
            d = unicodedata.normalize("NFKD", chr(u))
            if len(d) == 1:
                m[c] = ord(d)
    # The user-defined lead D8 carries the two user rows of KS X 1001 (C9 and
    # FE), which Windows reads as private use like the same rows of 949.
    udc = rng(0xD831, 0xD87E) + rng(0xD891, 0xD8A0) + rng(0xD8A1, 0xD8FE)
    for k, c in enumerate(udc):
        m.setdefault(c, 0xE000 + k)
    single = merge(c1(rng(0x80, 0x83)), seq(rng(0xD4, 0xD7), 0xF8EC), {0xDF: 0xF8F0},
                   seq(rng(0xFA, 0xFF), 0xF8F1))
    # One code per character: the first code (in code order) of a unit wins.
    seen, pairs = set(), {}
    for c in sorted(m):
        if m[c] not in seen:
            seen.add(m[c])
            pairs[c] = m[c]
    db(1361, single, pairs, [NBSP])


def euc_jp():
    # EUC-JP as Windows derives it from Shift_JIS: JIS rows 1-94 of 932 moved
    # to the EUC byte ranges, and the half-width katakana after 8E.
    src = dict(T[932]["double"])
    for c, u in T[932]["decode_only"].items():
        src.setdefault(c, u)
    pairs, dups = {}, {}
    preferred = {u: c for c, u in T[932]["double"].items()}
    for c, u in sorted(src.items()):
        lead, trail = c >> 8, c & 0xFF
        if 0x81 <= lead <= 0x9F:
            row = (lead - 0x81) * 2 + 1
        elif 0xE0 <= lead <= 0xEF:
            row = (lead - 0xC1) * 2 + 1
        else:
            continue
        if trail >= 0x9F:
            row, cell = row + 1, trail - 0x9E
        else:
            cell = trail - 0x3F - (1 if trail > 0x7F else 0)
        euc = ((row + 0xA0) << 8) | (cell + 0xA0)
        if u in pairs.values():
            dups[euc] = u
        else:
            pairs[euc] = u
    del preferred
    for b in rng(0xA1, 0xDF):
        pairs[0x8E00 | b] = 0xFF61 + b - 0xA1
    # The private-use units keep their Shift_JIS bytes (leads F0-F9) unchanged.
    # Where such a code is also an EUC character (rows F0-F4 and F9), the
    # character sorts first and wins when decoding; encoding accepts both.
    pua = [(c, u, 2) for c, u in T[932]["double"].items() if 0xE000 <= u <= 0xF8FF]
    single = merge({0x80: 0x80, 0xA0: 0xF8F0}, seq([0xFD, 0xFE, 0xFF], 0xF8F1))
    db(51932, single, pairs, [NBSP, YEN] + pua, dups)


# ---------------------------------------------------------------- output

# Counts of (single-byte pairs, double-byte pairs) each text should carry.
EXPECTED = {}
for cp, n in zip(range(1250, 1259), (123, 127, 123, 111, 121, 105, 128, 116, 119)):
    EXPECTED[cp] = (n, 0)
for cp, n in zip((28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605),
                 (123, 128, 121, 128, 128, 83, 124, 92, 128, 128, 128)):
    EXPECTED[cp] = (n, 0)
EXPECTED[38598] = (128, 0)
for cp in (437, 708, 720, 737, 775, 850, 852, 855, 857, 858, 860, 861, 862, 863, 864, 865, 866,
           869, 874):
    EXPECTED[cp] = (128, 0)
for cp in [37, 500, 870, 875, 1026, 1047] + list(range(1140, 1150)) + \
        [20273, 20277, 20278, 20280, 20284, 20285, 20290, 20297, 20420, 20423, 20424, 20838,
         20871, 20880, 20905, 20924, 21025]:
    EXPECTED[cp] = (255, 0)
EXPECTED.update({875: (249, 0), 20290: (228, 0), 20420: (247, 0), 20423: (248, 0),
                 20424: (217, 0), 20838: (250, 0), 20905: (248, 0), 20924: (254, 0)})
for cp in (10000, 10004, 10005, 10006, 10007, 10010, 10017, 10029, 10079, 10081, 10082):
    EXPECTED[cp] = (128, 0)
EXPECTED[10005] = (127, 0)
EXPECTED[10021] = (225, 0)
for cp in (20105, 20106, 20107, 20108, 20261, 20269, 20866, 21866):
    EXPECTED[cp] = (128, 0)
EXPECTED[20127] = (1, 0)
EXPECTED.update({932: (70, 9206), 936: (3, 23940), 949: (3, 17236), 950: (3, 19710), 51936: (3, 23940),
                 1361: (16, 17252), 51932: (7, 9269), 51949: (3, 8414)})


def pair_lists(t):
    """Sorted single and double pair lists (code, unit) of a table."""
    singles = [(b, u, 0) for b, u in t["single"].items()]
    doubles = [(c, u, 0) for c, u in t["double"].items()]
    for code, unit, length in t["extra"]:
        (singles if length == 1 else doubles).append((code, unit, 1))
    doubles += [(c, u, 2) for c, u in t["decode_only"].items()]
    # Rising code unit; for one unit the own pair first, then extra encodings
    # and decode-only codes, so decoding and encoding both find the right pair.
    singles.sort(key=lambda p: (p[1], p[2], p[0]))
    doubles.sort(key=lambda p: (p[1], p[2], p[0]))
    return [(c, u) for c, u, _ in singles], [(c, u) for c, u, _ in doubles]


def table_text(t):
    singles, doubles = pair_lists(t)
    out = bytearray(b"a" if t["ascii"] else b"x")
    out += b"u"
    pb, pu = 0, 0
    for b, u in singles:
        d = (b - pb) % 256
        if d == 0:
            raise SystemExit("byte repeats without a wrap: %x" % b)
        out += struct.pack("<BH", d, (u - pu) % 65536)
        pb, pu = b, u
    out += b"\x00"
    pc, pu = 0, 0
    for c, u in doubles:
        f = (c - pc) % 65536
        if f == 0:
            raise SystemExit("code repeats without a wrap: %x" % c)
        out += struct.pack("<HH", f, (u - pu) % 65536)
        pc, pu = c, u
    out += b"\x00\x00"
    return bytes(out)


def patch_text():
    """The Mac Japanese changes to the 932 encoding table."""
    out = bytearray(b"ad")
    for u in (0x00A5, 0x2211, 0xF8F0, 0xF8F1, 0xF8F2, 0xF8F3):
        out += struct.pack("<H", u)
    out += b"\x00\x00"
    for b, u in ((0xA0, 0x00A0), (0xFD, 0x00A9), (0xFE, 0x2122)):
        out += struct.pack("<BH", b, u)
    out += b"\x00"
    dbl = [(0x869B, 0x2116), (0x869D, 0x2121)]
    dbl += [(0x859F + i, 0x2160 + i) for i in range(10)]
    dbl += [(0x85B3 + i, 0x2170 + i) for i in range(10)]
    dbl += [(0x8841, 0x221F), (0x8840, 0x222E), (0x8842, 0x22BF)]
    dbl += [(0x8540 + i, 0x2460 + i) for i in range(20)]
    dbl += [(0x874D, 0x3231), (0x8750, 0x3232), (0x874B, 0x3239)]
    dbl += [(0x8793 + i, 0x32A4 + i) for i in range(5)]
    dbl += [(0x87A7, 0x3303), (0x87B0, 0x330D), (0x87A2, 0x3314), (0x87A9, 0x3318),
            (0x87A0, 0x3322), (0x87B2, 0x3323), (0x87B3, 0x3326), (0x87AB, 0x3327),
            (0x87B5, 0x332B), (0x87A8, 0x3336), (0x87B4, 0x333B), (0x879F, 0x3349),
            (0x87AD, 0x334A), (0x87A1, 0x334D), (0x87AC, 0x3351), (0x87AF, 0x3357),
            (0x87E8, 0x337B), (0x87E7, 0x337C), (0x87E6, 0x337D), (0x87E5, 0x337E),
            (0x864A, 0x338E), (0x864C, 0x338F), (0x8640, 0x339C), (0x8642, 0x339D),
            (0x8648, 0x339E), (0x8646, 0x33A1), (0x864D, 0x33C4), (0x869C, 0x33CD)]
    for c, u in dbl:
        out += bytes([c >> 8, c & 0xFF]) + struct.pack("<H", u)
    out += b"\x00\x00"
    return bytes(out)


def jis_extension_text():
    """Shift_JIS codes of JIS X 0208 rows 0x79-0x7C (IBM extensions in their
    NEC-selected positions), 376 big-endian 16-bit codes, as base64."""
    codes = list(range(0xFA5C, 0xFA7F)) + list(range(0xFA80, 0xFAFD)) + \
        list(range(0xFB40, 0xFB7F)) + list(range(0xFB80, 0xFBFD)) + list(range(0xFC40, 0xFC4C))
    codes += [0x8145, 0x8145] + list(range(0xFA40, 0xFA4A)) + [0x81CA] + list(range(0xFA55, 0xFA58))
    if len(codes) != 376:
        raise SystemExit("JIS extension table has %d entries" % len(codes))
    return base64.b64encode(b"".join(struct.pack(">H", c) for c in codes)).decode()


MAGIC = 0xB394A7E1


def embed(text, compress=True):
    if not compress:
        return "x" + base64.b64encode(text).decode()
    blob = struct.pack("<II", MAGIC, len(text)) + bz2.compress(text, 9)
    return "z" + base64.b64encode(blob).decode()


def c_string(name, s):
    lines = ["static const char %s[] =" % name]
    for i in range(0, len(s), 96):
        lines.append('    "%s"' % s[i:i + 96])
    lines[-1] += ";"
    return "\n".join(lines)


def main():
    windows_and_iso()
    dos()
    ebcdic()
    mac()
    others()
    double_byte()

    # 10001 (Mac Japanese) has no text of its own: the 932 text and a patch.
    if len(T) != 102:
        raise SystemExit("expected 102 tables, have %d: missing %s" % (len(T), sorted(set(EXPECTED) - set(T))))
    texts, report = {}, []
    for cp in sorted(T):
        singles, doubles = pair_lists(T[cp])
        ns = len(singles)
        nd = len(doubles) - len(T[cp]["decode_only"])
        exp = EXPECTED[cp]
        mark = "" if (ns, nd) == exp else "  DIFFERS (expected %d / %d)" % exp
        extra = " + %d decode-only" % len(T[cp]["decode_only"]) if T[cp]["decode_only"] else ""
        report.append("%5d: %d / %d%s%s" % (cp, ns, nd, extra, mark))
        texts[cp] = table_text(T[cp])

    # Shared texts are stored once.
    aliases = {28591: 1252, 20269: 20261, 51936: 936}
    texts[51936] = texts[936]
    out = ["// Generated by tools/cptables/gen_tables.py: do not edit.",
           "// One embedded table text per code page (see CodePageTables.h for the format).",
           ""]
    names = {}
    for cp in sorted(texts):
        if cp in aliases:
            continue
        names[cp] = "kText%d" % cp
        out.append(c_string(names[cp], embed(texts[cp], compress=(cp != 20127))))
        out.append("")
    out.append(c_string("kText10001Patch", embed(patch_text())))
    out.append("")
    out.append(c_string("kJisExtensionText", jis_extension_text()))
    out.append("")
    out.append("// code page, text")
    out.append("static const CodePageText kCodePageTexts[] = {")
    for cp in sorted(texts):
        out.append("    {%d, %s}," % (cp, names[aliases.get(cp, cp)]))
    out.append("};")
    with open(OUT, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(report))
    print("wrote %s (%d bytes)" % (os.path.relpath(OUT, ROOT), os.path.getsize(OUT)))


if __name__ == "__main__":
    main()
