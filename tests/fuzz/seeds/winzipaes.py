#!/usr/bin/env python3
# Seeds for the AE-2 decryption fuzzer: entries encrypted with the password
# "fuzz" at each strength (PBKDF2-HMAC-SHA1, AES-CTR with a little-endian
# counter from 1, HMAC-SHA1 over the ciphertext), behind the strength byte.
# AES comes from openssl (enc -aes-*-ecb) on the counter blocks.
# Run: python3 tests/fuzz/seeds/winzipaes.py <dir>
import hashlib
import hmac
import os
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for strength in (1, 2, 3):
    key_len = 8 * strength + 8
    salt = bytes(range(4 * strength + 4))
    d = hashlib.pbkdf2_hmac("sha1", b"fuzz", salt, 1000, 2 * key_len + 2)
    aes_key, mac_key, verifier = d[:key_len], d[key_len:2 * key_len], d[2 * key_len:]
    plain = b"seed data for the AE-2 fuzzer " * (3 * strength)
    blocks = b"".join((i + 1).to_bytes(8, "little") + bytes(8)
                      for i in range((len(plain) + 15) // 16))
    ks = subprocess.run(["openssl", "enc", "-aes-%d-ecb" % (key_len * 8), "-nopad", "-K",
                         aes_key.hex()], input=blocks, capture_output=True, check=True).stdout
    ct = bytes(a ^ b for a, b in zip(plain, ks))
    mac = hmac.new(mac_key, ct, hashlib.sha1).digest()[:10]
    with open(os.path.join(out, "seed-%d" % strength), "wb") as f:
        f.write(bytes([strength - 1]) + salt + verifier + ct + mac)
