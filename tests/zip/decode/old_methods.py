#!/usr/bin/env python3
"""Test-only encoders for the two oldest zip methods (1 shrink, 6 implode).

No tool on Debian writes them, so this script makes fixtures: for each case
it writes NAME.raw (the compressed entry data), NAME.plain (the original) and
NAME.flags (the general-purpose flags), and one archive old.zip holding every
case, which `unzip -t` must accept before the decoders are judged on it.

Usage: old_methods.py OUTDIR
"""
import os
import struct
import sys
import zlib


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, bits):  # least significant bit first
        self.acc |= (value & ((1 << bits) - 1)) << self.n
        self.n += bits
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def put_msb_first(self, value, bits):  # a Shannon-Fano code, top bit first
        for i in range(bits - 1, -1, -1):
            self.put((value >> i) & 1, 1)

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def shrink(data, clear_after=None):
    """LZW with 9-13 bit codes; a partial clear after `clear_after` codes."""
    w_out = BitWriter()
    parent = [0x2000] * 8192
    suffix = [0] * 8192
    for c in range(256):
        parent[c] = 256
        suffix[c] = c
    table = {}
    width = 9
    next_free = 257
    emitted = 0

    def emit(code):
        nonlocal width
        while code >= (1 << width):
            w_out.put(256, width)
            w_out.put(1, width)
            width += 1
        w_out.put(code, width)

    def allocate(prefix, byte):
        nonlocal next_free
        while next_free < 8192 and parent[next_free] != 0x2000:
            next_free += 1
        if next_free >= 8192:
            return None
        parent[next_free] = prefix
        suffix[next_free] = byte
        table[(prefix, byte)] = next_free
        next_free += 1
        return next_free - 1

    if not data:
        return b""
    w = data[0]
    for c in data[1:]:
        if (w, c) in table:
            w = table[(w, c)]
            continue
        emit(w)
        emitted += 1
        new = allocate(w, c)
        if clear_after is not None and emitted == clear_after:
            # The decoder adds `new` only on the next code: clear without it,
            # then give it the lowest free code, as the decoder will.
            if new is not None:
                del table[(parent[new], suffix[new])]
                parent[new] = 0x2000
            w_out.put(256, width)
            w_out.put(2, width)
            marked = set(parent[k] for k in range(257, 8192)
                         if parent[k] != 0x2000 and parent[k] > 256)
            for k in range(257, 8192):
                if k not in marked:
                    parent[k] = 0x2000
            table.clear()
            for k in range(257, 8192):
                if parent[k] != 0x2000:
                    table[(parent[k], suffix[k])] = k
            next_free = 257
            if new is not None:
                allocate(w, c)
        w = c
    emit(w)
    return w_out.done()


def implode(data, large_window, literal_tree):
    """LZ77 with fixed complete Shannon-Fano trees: 8-bit literal codes,
    6-bit length and distance codes."""
    low = 7 if large_window else 6
    min_match = 3 if literal_tree else 2
    window = 64 << low
    bw = BitWriter()

    def tree(count, bits):  # `count` symbols, all `bits` long
        groups = count // 16
        bw.put(groups - 1, 8)
        for _ in range(groups):
            bw.put(bits - 1, 4)
            bw.put(15, 4)

    # Every code of a complete tree of equal lengths: symbol s gets the value
    # count-1-s (codes are assigned from the last entry up).
    if literal_tree:
        tree(256, 8)
    tree(64, 6)
    tree(64, 6)
    i = 0
    max_len = 63 + min_match + 255
    while i < len(data):
        best_len, best_back = 0, 0
        lo = max(0, i - min(window, 700))  # a short search keeps the script quick
        for j in range(i - 1, lo - 1, -1):
            n = 0
            while n < max_len and i + n < len(data) and data[j + n] == data[i + n]:
                n += 1
            if n > best_len:
                best_len, best_back = n, i - j
                if n == max_len:
                    break
        if best_len >= min_match + 1:
            bw.put(0, 1)
            d = best_back - 1
            bw.put(d & ((1 << low) - 1), low)
            bw.put_msb_first(63 - (d >> low), 6)
            sym = best_len - min_match
            if sym >= 63:
                bw.put_msb_first(0, 6)  # symbol 63
                bw.put(sym - 63, 8)
            else:
                bw.put_msb_first(63 - sym, 6)
            i += best_len
        else:
            bw.put(1, 1)
            if literal_tree:
                bw.put_msb_first(255 - data[i], 8)
            else:
                bw.put(data[i], 8)
            i += 1
    return bw.done()


def sample(n, seed):
    words = [b"alpha ", b"beta ", b"gamma ", b"delta\n", b"zip ", b"entry ", b"data "]
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        if x % 11 == 0:
            out.append((x >> 8) & 0xFF)
        else:
            out += words[(x >> 16) % len(words)]
    return bytes(out[:n])


def write_zip(path, entries):
    local = bytearray()
    central = bytearray()
    for name, method, flags, raw, plain in entries:
        crc = zlib.crc32(plain) & 0xFFFFFFFF
        nb = name.encode()
        off = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, flags, method, 0x6000, 0x5A21,
                             crc, len(raw), len(plain), len(nb), 0) + nb + raw
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 10, flags, method,
                               0x6000, 0x5A21, crc, len(raw), len(plain), len(nb), 0, 0, 0, 0,
                               0o100644 << 16, off) + nb
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                      len(local), 0)
    with open(path, "wb") as f:
        f.write(local + central + end)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    text = sample(30000, 7)
    noisy = bytes((i * 7919 + (i >> 3)) & 0xFF for i in range(20000)) + text[:5000]
    cases = [
        ("shrink_text", 1, 0, shrink(text), text),
        # enough distinct strings to reach 13-bit codes, then a partial clear
        ("shrink_clear", 1, 0, shrink(noisy + text, clear_after=5000), noisy + text),
        ("implode_4k_plain", 6, 0, implode(text[:12000], False, False), text[:12000]),
        ("implode_8k_literal", 6, 6, implode(text[:12000], True, True), text[:12000]),
        ("implode_8k_long", 6, 2, implode(b"ab" * 3000 + text[:3000], True, False),
         b"ab" * 3000 + text[:3000]),
    ]
    for name, method, flags, raw, plain in cases:
        for ext, content in (("raw", raw), ("plain", plain), ("flags", str(flags).encode())):
            with open(os.path.join(out, name + "." + ext), "wb") as f:
                f.write(content)
    write_zip(os.path.join(out, "old.zip"), cases)


if __name__ == "__main__":
    main()
