#!/usr/bin/env python3
"""Independent key schedule and record protection for the TLS tests.

Hashes and HMAC come from python's standard library, block ciphers from
`openssl enc`, RC4 is the textbook algorithm. Usage:

  tls_oracle.py keys MINOR SUITE PMS CR SR
      prints master secret and the six key-block pieces (hex, one a line)
  tls_oracle.py finished MINOR MS HANDSHAKE_HEX client|server
      prints the Finished verify data
  tls_oracle.py certverify MINOR MS HANDSHAKE_HEX
      prints MD5||SHA-1 of the CertificateVerify
  tls_oracle.py open MINOR SUITE PMS CR SR client|server RECORDS_HEX
      decrypts and checks records written by that side; prints one line per
      record: content type and plaintext hex, or BADMAC / BADPAD
  tls_oracle.py seal MINOR SUITE PMS CR SR client|server TYPE DATA_HEX...
      protects one record per DATA_HEX as that side would write them
  tls_oracle.py prep MINOR SUITE PMS CR SR HANDSHAKE_HEX DATA_HEX...
      all of `keys`, client and server `finished`, `certverify` and the
      server's sealed application records, in that order (one process for
      a whole test case)
"""
import hashlib
import hmac
import subprocess
import sys

SUITES = {
    0x0035: ("aes-256-cbc", 32, 16, "sha1"),
    0x002F: ("aes-128-cbc", 16, 16, "sha1"),
    0x000A: ("des-ede3-cbc", 24, 8, "sha1"),
    0x0005: ("rc4", 16, 0, "sha1"),
    0x0004: ("rc4", 16, 0, "md5"),
}


def p_hash(name, secret, seed, n):
    out, a = b"", hmac.new(secret, seed, name).digest()
    while len(out) < n:
        out += hmac.new(secret, a + seed, name).digest()
        a = hmac.new(secret, a, name).digest()
    return out[:n]


def prf(secret, label, seed, n):
    half = (len(secret) + 1) // 2
    a = p_hash("md5", secret[:half], label + seed, n)
    b = p_hash("sha1", secret[len(secret) - half:], label + seed, n)
    return bytes(x ^ y for x, y in zip(a, b))


def ssl3_expand(secret, r1, r2, blocks):
    out = b""
    for i in range(1, blocks + 1):
        salt = bytes([ord("A") + i - 1]) * i
        inner = hashlib.sha1(salt + secret + r1 + r2).digest()
        out += hashlib.md5(secret + inner).digest()
    return out


def keys(minor, suite, pms, cr, sr):
    _, klen, ivlen, mac = SUITES[suite]
    mlen = 16 if mac == "md5" else 20
    if minor == 0:
        ms = ssl3_expand(pms, cr, sr, 3)
        kb = ssl3_expand(ms, sr, cr, 16)
    else:
        ms = prf(pms, b"master secret", cr + sr, 48)
        kb = prf(ms, b"key expansion", sr + cr, 256)
    parts, pos = [], 0
    for n in (mlen, mlen, klen, klen, ivlen, ivlen):
        parts.append(kb[pos:pos + n])
        pos += n
    return ms, parts


def ssl3_digests(ms, hs, sender):
    md5 = hashlib.md5(hs + sender + ms + b"\x36" * 48).digest()
    md5 = hashlib.md5(ms + b"\x5c" * 48 + md5).digest()
    sha = hashlib.sha1(hs + sender + ms + b"\x36" * 40).digest()
    sha = hashlib.sha1(ms + b"\x5c" * 40 + sha).digest()
    return md5 + sha


def finished(minor, ms, hs, side):
    if minor == 0:
        return ssl3_digests(ms, hs, b"CLNT" if side == "client" else b"SRVR")
    seed = hashlib.md5(hs).digest() + hashlib.sha1(hs).digest()
    return prf(ms, side.encode() + b" finished", seed, 12)


def record_mac(minor, mac, secret, seq, ctype, data):
    hdr = seq.to_bytes(8, "big") + bytes([ctype])
    if minor != 0:
        return hmac.new(secret, hdr + bytes([3, minor]) + len(data).to_bytes(2, "big") + data,
                        mac).digest()
    pad = 48 if mac == "md5" else 40
    h = hashlib.new(mac)
    inner = hashlib.new(mac, secret + b"\x36" * pad + hdr + len(data).to_bytes(2, "big") +
                        data).digest()
    h.update(secret + b"\x5c" * pad + inner)
    return h.digest()


class Rc4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 255
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def run(self, data):
        s, out = self.s, bytearray()
        for b in data:
            self.i = (self.i + 1) & 255
            self.j = (self.j + s[self.i]) & 255
            s[self.i], s[self.j] = s[self.j], s[self.i]
            out.append(b ^ s[(s[self.i] + s[self.j]) & 255])
        return bytes(out)


def enc(cipher, key, iv, data, decrypt):
    cmd = ["openssl", "enc", "-" + cipher, "-K", key.hex(), "-iv", iv.hex(), "-nopad"]
    if decrypt:
        cmd.append("-d")
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def direction(args, side):
    minor, suite = int(args[0]), int(args[1], 16)
    pms, cr, sr = (bytes.fromhex(a) for a in args[2:5])
    _, (cmac, smac, ckey, skey, civ, siv) = keys(minor, suite, pms, cr, sr)
    if side == "client":
        return minor, suite, cmac, ckey, civ
    return minor, suite, smac, skey, siv


def open_records(args):
    minor, suite, secret, key, iv = direction(args[:5], args[5])
    cipher, _, blk, mac = SUITES[suite]
    stream, seq = bytes.fromhex(args[6]), 0
    rc4 = Rc4(key) if blk == 0 else None
    while stream:
        ctype, n = stream[0], int.from_bytes(stream[3:5], "big")
        body, stream = stream[5:5 + n], stream[5 + n:]
        if rc4:
            plain = rc4.run(body)
        else:
            plain = enc(cipher, key, iv, body, True)
            iv = body[-blk:]
            if minor >= 2:
                plain = plain[blk:]
            pad = plain[-1]
            if minor != 0 and plain[-pad - 1:] != bytes([pad]) * (pad + 1):
                print("BADPAD")
                seq += 1
                continue
            plain = plain[:-pad - 1]
        mlen = 16 if mac == "md5" else 20
        data, tag = plain[:-mlen], plain[-mlen:]
        ok = record_mac(minor, mac, secret, seq, ctype, data) == tag
        print("%d %s" % (ctype, data.hex()) if ok else "BADMAC")
        seq += 1


def seal_records(args):
    minor, suite, secret, key, iv = direction(args[:5], args[5])
    cipher, _, blk, mac = SUITES[suite]
    ctype, out, seq = int(args[6]), b"", 0
    rc4 = Rc4(key) if blk == 0 else None
    for piece in args[7:]:
        data = bytes.fromhex(piece) if piece != "-" else b""
        plain = data + record_mac(minor, mac, secret, seq, ctype, data)
        if rc4:
            body = rc4.run(plain)
        else:
            padlen = blk - (len(plain) + 1) % blk
            padlen = 0 if padlen == blk else padlen
            plain += bytes([padlen]) * (padlen + 1)
            if minor >= 2:
                plain = bytes(range(blk)) + plain
            body = enc(cipher, key, iv, plain, False)
            iv = body[-blk:]
        out += bytes([ctype, 3, minor]) + len(body).to_bytes(2, "big") + body
        seq += 1
    print(out.hex())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "prep":
        minor, ms_parts = int(args[0]), keys(int(args[0]), int(args[1], 16),
                                              *(bytes.fromhex(a) for a in args[2:5]))
        ms, parts = ms_parts
        hs = bytes.fromhex(args[5])
        print(ms.hex())
        for p in parts:
            print(p.hex())
        print(finished(minor, ms, hs, "client").hex())
        print(finished(minor, ms, hs, "server").hex())
        if minor == 0:
            print(ssl3_digests(ms, hs, b"").hex())
        else:
            print((hashlib.md5(hs).digest() + hashlib.sha1(hs).digest()).hex())
        seal_records(args[:5] + ["server", "23"] + args[6:])
        return
    if cmd == "keys":
        ms, parts = keys(int(args[0]), int(args[1], 16), *(bytes.fromhex(a) for a in args[2:5]))
        print(ms.hex())
        for p in parts:
            print(p.hex())
    elif cmd == "finished":
        print(finished(int(args[0]), bytes.fromhex(args[1]), bytes.fromhex(args[2]), args[3]).hex())
    elif cmd == "certverify":
        minor, ms, hs = int(args[0]), bytes.fromhex(args[1]), bytes.fromhex(args[2])
        if minor == 0:
            print(ssl3_digests(ms, hs, b"").hex())
        else:
            print((hashlib.md5(hs).digest() + hashlib.sha1(hs).digest()).hex())
    elif cmd == "open":
        open_records(args)
    elif cmd == "seal":
        seal_records(args)


main()
