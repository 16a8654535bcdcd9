#!/usr/bin/env python3
"""Independent key schedule and record protection for the TLS tests.

Hashes and HMAC come from python's standard library, block ciphers from
`openssl enc`, the AEAD ciphers (AES-GCM, ChaCha20-Poly1305) from
python3-cryptography, RC4 is the textbook algorithm. MINOR 3 is TLS 1.2, with
the PRF and handshake hash of the suite. Usage:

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
  tls_oracle.py prep-ems ...
      the same with the extended master secret over HANDSHAKE_HEX
"""
import hashlib
import hmac
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

# cipher, key length, IV (or implicit nonce) length, MAC hash (None for
# AEAD), TLS 1.2 PRF hash
SUITES = {
    0x0035: ("aes-256-cbc", 32, 16, "sha1", "sha256"),
    0x002F: ("aes-128-cbc", 16, 16, "sha1", "sha256"),
    0x000A: ("des-ede3-cbc", 24, 8, "sha1", "sha256"),
    0x0005: ("rc4", 16, 0, "sha1", "sha256"),
    0x0004: ("rc4", 16, 0, "md5", "sha256"),
    0x003C: ("aes-128-cbc", 16, 16, "sha256", "sha256"),
    0x003D: ("aes-256-cbc", 32, 16, "sha256", "sha256"),
    0x009C: ("gcm", 16, 4, None, "sha256"),
    0x009D: ("gcm", 32, 4, None, "sha384"),
    0xC02F: ("gcm", 16, 4, None, "sha256"),
    0xC030: ("gcm", 32, 4, None, "sha384"),
    0xCCA8: ("chacha", 32, 12, None, "sha256"),
}
MAC_LENGTH = {"md5": 16, "sha1": 20, "sha256": 32, None: 0}


def p_hash(name, secret, seed, n):
    out, a = b"", hmac.new(secret, seed, name).digest()
    while len(out) < n:
        out += hmac.new(secret, a + seed, name).digest()
        a = hmac.new(secret, a, name).digest()
    return out[:n]


def prf(secret, label, seed, n, tls12_hash=None):
    if tls12_hash:
        return p_hash(tls12_hash, secret, label + seed, n)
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


def prf_hash(minor, suite):
    return SUITES[suite][4] if minor >= 3 else None


def handshake_hash(minor, suite, hs):
    if minor >= 3:
        return hashlib.new(SUITES[suite][4], hs).digest()
    return hashlib.md5(hs).digest() + hashlib.sha1(hs).digest()


def keys(minor, suite, pms, cr, sr, ems_hs=None):
    _, klen, ivlen, mac, _ = SUITES[suite]
    mlen = MAC_LENGTH[mac]
    h = prf_hash(minor, suite)
    if minor == 0:
        ms = ssl3_expand(pms, cr, sr, 3)
        kb = ssl3_expand(ms, sr, cr, 16)
    else:
        if ems_hs is not None:
            ms = prf(pms, b"extended master secret", handshake_hash(minor, suite, ems_hs), 48, h)
        else:
            ms = prf(pms, b"master secret", cr + sr, 48, h)
        kb = prf(ms, b"key expansion", sr + cr, 256, h)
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


def finished(minor, ms, hs, side, suite=0x002F):
    if minor == 0:
        return ssl3_digests(ms, hs, b"CLNT" if side == "client" else b"SRVR")
    return prf(ms, side.encode() + b" finished", handshake_hash(minor, suite, hs), 12,
               prf_hash(minor, suite))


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


def direction(args, side, ems_hs=None):
    minor, suite = int(args[0]), int(args[1], 16)
    pms, cr, sr = (bytes.fromhex(a) for a in args[2:5])
    _, (cmac, smac, ckey, skey, civ, siv) = keys(minor, suite, pms, cr, sr, ems_hs)
    if side == "client":
        return minor, suite, cmac, ckey, civ
    return minor, suite, smac, skey, siv


def aead_nonce(cipher, iv, seq, explicit):
    # RFC 5288: salt || explicit part; RFC 7905: fixed IV XOR sequence number
    if cipher == "gcm":
        return iv + explicit
    return bytes(a ^ b for a, b in zip(iv, bytes(4) + seq.to_bytes(8, "big")))


def aead(cipher, key):
    return AESGCM(key) if cipher == "gcm" else ChaCha20Poly1305(key)


def open_records(args, ems_hs=None):
    minor, suite, secret, key, iv = direction(args[:5], args[5], ems_hs)
    cipher, _, blk, mac, _ = SUITES[suite]
    stream, seq = bytes.fromhex(args[6]), 0
    rc4 = Rc4(key) if blk == 0 else None
    while stream:
        ctype, n = stream[0], int.from_bytes(stream[3:5], "big")
        body, stream = stream[5:5 + n], stream[5 + n:]
        if mac is None:
            explicit = body[:8] if cipher == "gcm" else b""
            body = body[len(explicit):]
            ad = seq.to_bytes(8, "big") + bytes([ctype, 3, minor]) + (len(body) - 16).to_bytes(
                2, "big")
            try:
                plain = aead(cipher, key).decrypt(aead_nonce(cipher, iv, seq, explicit), body, ad)
                print("%d %s" % (ctype, plain.hex()))
            except Exception:
                print("BADMAC")
            seq += 1
            continue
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
        mlen = MAC_LENGTH[mac]
        data, tag = plain[:-mlen], plain[-mlen:]
        ok = record_mac(minor, mac, secret, seq, ctype, data) == tag
        print("%d %s" % (ctype, data.hex()) if ok else "BADMAC")
        seq += 1


def seal_records(args, ems_hs=None):
    minor, suite, secret, key, iv = direction(args[:5], args[5], ems_hs)
    cipher, _, blk, mac, _ = SUITES[suite]
    ctype, out, seq = int(args[6]), b"", 0
    rc4 = Rc4(key) if blk == 0 else None
    for piece in args[7:]:
        data = bytes.fromhex(piece) if piece != "-" else b""
        if mac is None:
            # An explicit nonce that is not the sequence number: the reader
            # must take it from the record.
            explicit = bytes((0xA0 + seq + i) & 255 for i in range(8)) if cipher == "gcm" else b""
            ad = seq.to_bytes(8, "big") + bytes([ctype, 3, minor]) + len(data).to_bytes(2, "big")
            body = explicit + aead(cipher, key).encrypt(aead_nonce(cipher, iv, seq, explicit),
                                                        data, ad)
            out += bytes([ctype, 3, minor]) + len(body).to_bytes(2, "big") + body
            seq += 1
            continue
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
    if cmd in ("prep", "prep-ems"):
        minor, suite = int(args[0]), int(args[1], 16)
        hs = bytes.fromhex(args[5])
        ems_hs = hs if cmd == "prep-ems" else None
        ms, parts = keys(minor, suite, *(bytes.fromhex(a) for a in args[2:5]), ems_hs)
        print(ms.hex())
        for p in parts:
            print(p.hex())
        print(finished(minor, ms, hs, "client", suite).hex())
        print(finished(minor, ms, hs, "server", suite).hex())
        if minor == 0:
            print(ssl3_digests(ms, hs, b"").hex())
        else:
            print((hashlib.md5(hs).digest() + hashlib.sha1(hs).digest()).hex())
        seal_records(args[:5] + ["server", "23"] + args[6:], ems_hs)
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
    elif cmd == "open-ems":
        open_records(args[:6] + args[7:], bytes.fromhex(args[6]))
    elif cmd == "seal":
        seal_records(args)


main()
