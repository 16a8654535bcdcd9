#!/usr/bin/env python3
"""Batch oracle for the crypt facade tests: one process answers many cases.

Reads lines from standard input and writes one line of hex per case:

  cipher OP NAME KEYHEX IVHEX DATAHEX [RC2BITS]
      raw (unpadded) encryption or decryption (OP = enc | dec) through
      OpenSSL's libcrypto (legacy provider loaded for DES, RC2, RC4 and
      Blowfish) or, for NAME twofish-ecb / twofish-cbc, libgcrypt. NAME
      blowfishle-ecb is Blowfish with each 32-bit half of a block read
      little-endian. "-" stands for an empty IV.
  pbkdf2 HASH PWHEX SALTHEX ITER DKLEN     hashlib.pbkdf2_hmac
  pbkdf1 HASH PWHEX SALTHEX ITER DKLEN     iterated hashlib digest
  pwkey PWHEX                              MD5(pw) || MD5(base64(pw))
"""
import base64
import ctypes
import ctypes.util
import hashlib
import struct
import sys

crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
for fn in ("EVP_CIPHER_fetch", "EVP_CIPHER_CTX_new", "OSSL_PROVIDER_load"):
    getattr(crypto, fn).restype = ctypes.c_void_p
crypto.EVP_CIPHER_fetch.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
crypto.EVP_CIPHER_free.argtypes = [ctypes.c_void_p]
crypto.EVP_CipherInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                     ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
crypto.EVP_CIPHER_CTX_set_key_length.argtypes = [ctypes.c_void_p, ctypes.c_int]
crypto.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_void_p]
crypto.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]
crypto.EVP_CipherUpdate.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                    ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_int]
crypto.OSSL_PROVIDER_load.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
crypto.OSSL_PROVIDER_load(None, b"legacy")
crypto.OSSL_PROVIDER_load(None, b"default")

gcrypt = None


def openssl(name, enc, key, iv, data, rc2bits):
    cipher = crypto.EVP_CIPHER_fetch(None, name.encode(), None)
    if not cipher:
        raise SystemExit("no cipher " + name)
    ctx = crypto.EVP_CIPHER_CTX_new()
    crypto.EVP_CipherInit_ex(ctx, cipher, None, None, None, enc)
    crypto.EVP_CIPHER_CTX_set_key_length(ctx, len(key))
    if rc2bits:
        crypto.EVP_CIPHER_CTX_ctrl(ctx, 3, rc2bits, None)  # EVP_CTRL_SET_RC2_KEY_BITS
    crypto.EVP_CipherInit_ex(ctx, None, None, key, iv or None, enc)
    crypto.EVP_CIPHER_CTX_set_padding(ctx, 0)
    out = ctypes.create_string_buffer(len(data) + 64)
    n = ctypes.c_int(0)
    if data and not crypto.EVP_CipherUpdate(ctx, out, ctypes.byref(n), data, len(data)):
        raise SystemExit("update failed " + name)
    crypto.EVP_CIPHER_CTX_free(ctx)
    crypto.EVP_CIPHER_free(cipher)
    return out.raw[: n.value]


def twofish(mode, enc, key, iv, data):
    global gcrypt
    if gcrypt is None:
        gcrypt = ctypes.CDLL(ctypes.util.find_library("gcrypt") or "libgcrypt.so.20")
        gcrypt.gcry_check_version.restype = ctypes.c_char_p
        gcrypt.gcry_check_version(None)
    algo = {16: 303, 24: 10, 32: 10}[len(key)]
    if len(key) == 24:  # libgcrypt's Twofish takes 128 or 256 bits only
        raise SystemExit("twofish-192 not available")
    h = ctypes.c_void_p()
    gcrypt.gcry_cipher_open(ctypes.byref(h), algo, {"ecb": 1, "cbc": 3}[mode], 0)
    gcrypt.gcry_cipher_setkey(h, key, ctypes.c_size_t(len(key)))
    if iv:
        gcrypt.gcry_cipher_setiv(h, iv, ctypes.c_size_t(len(iv)))
    buf = ctypes.create_string_buffer(data, len(data))
    fn = gcrypt.gcry_cipher_encrypt if enc else gcrypt.gcry_cipher_decrypt
    if data:
        fn(h, buf, ctypes.c_size_t(len(data)), None, ctypes.c_size_t(0))
    gcrypt.gcry_cipher_close(h)
    return buf.raw[: len(data)]


def swap_words(b):
    return b"".join(b[i:i + 4][::-1] for i in range(0, len(b), 4))


def run_cipher(args):
    op, name, key, iv, data = args[:5]
    rc2bits = int(args[5]) if len(args) > 5 else 0
    enc = 1 if op == "enc" else 0
    key = bytes.fromhex(key)
    iv = b"" if iv == "-" else bytes.fromhex(iv)
    data = b"" if data == "-" else bytes.fromhex(data)
    if name.startswith("twofish-"):
        return twofish(name[8:], enc, key, iv, data)
    if name == "blowfishle-ecb":
        return swap_words(openssl("BF-ECB", enc, key, b"", swap_words(data), 0))
    return openssl(name, enc, key, iv, data, rc2bits)


def main():
    out = []
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == "cipher":
            r = run_cipher(f[1:])
        elif f[0] in ("pbkdf2", "pbkdf1"):
            h, pw, salt, it, n = f[1], bytes.fromhex(f[2]), bytes.fromhex(f[3]), int(f[4]), int(f[5])
            if f[0] == "pbkdf2":
                r = hashlib.pbkdf2_hmac(h, pw, salt, it, n)
            else:
                t = hashlib.new(h, pw + salt).digest()
                for _ in range(it - 1):
                    t = hashlib.new(h, t).digest()
                r = t[:n]
        elif f[0] == "pwkey":
            pw = bytes.fromhex(f[1]) if f[1] != "-" else b""
            r = hashlib.md5(pw).digest() + hashlib.md5(base64.b64encode(pw)).digest()
        else:
            raise SystemExit("bad line " + line)
        out.append(r.hex() or "-")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
