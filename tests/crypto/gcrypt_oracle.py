#!/usr/bin/env python3
"""Encrypts or decrypts standard input with libgcrypt (through ctypes) and
writes the result to standard output. Used by the cipher tests as an
independent implementation of Blowfish and Twofish, which openssl lacks or
limits to one key length.

usage: gcrypt_oracle.py {blowfish|twofish} {ecb|cbc|cfb} {enc|dec} KEYHEX [IVHEX]
The input must be whole blocks for ECB and CBC.
"""
import ctypes
import ctypes.util
import sys

ALGOS = {"blowfish": 4, "twofish": 10, "twofish128": 303}
MODES = {"ecb": 1, "cfb": 2, "cbc": 3}


def main():
    algo, mode, direction, key = sys.argv[1:5]
    iv = bytes.fromhex(sys.argv[5]) if len(sys.argv) > 5 else b""
    key = bytes.fromhex(key)
    if algo == "twofish" and len(key) == 16:
        algo = "twofish128"
    lib = ctypes.CDLL(ctypes.util.find_library("gcrypt") or "libgcrypt.so.20")
    lib.gcry_check_version.restype = ctypes.c_char_p
    lib.gcry_check_version(None)
    h = ctypes.c_void_p()
    err = lib.gcry_cipher_open(ctypes.byref(h), ALGOS[algo], MODES[mode], 0)
    if err:
        sys.exit("open failed %d" % err)
    if lib.gcry_cipher_setkey(h, key, ctypes.c_size_t(len(key))):
        sys.exit("setkey failed")
    if iv and lib.gcry_cipher_setiv(h, iv, ctypes.c_size_t(len(iv))):
        sys.exit("setiv failed")
    data = sys.stdin.buffer.read()
    buf = ctypes.create_string_buffer(data, len(data))
    fn = lib.gcry_cipher_encrypt if direction == "enc" else lib.gcry_cipher_decrypt
    if fn(h, buf, ctypes.c_size_t(len(data)), None, ctypes.c_size_t(0)):
        sys.exit("crypt failed")
    lib.gcry_cipher_close(h)
    sys.stdout.buffer.write(buf.raw[:len(data)])


if __name__ == "__main__":
    main()
