# Seeds for the SSH key-exchange readers: a KEXINIT, a KEXDH_REPLY with an
# ssh-rsa key, a KEX_DH_GEX_GROUP, host-key blobs (also with bytes after the
# key, and an RSA key with e = 1), known-hosts texts (also ending in an
# unended line of a type the client does not verify: nistp521, a
# certificate, a security key, an unknown type) and KEX_ECDH_REPLYs. The first byte chooses the reader (modulo 9) and, above
# that, its variant.
import base64
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def s(b):
    return struct.pack(">I", len(b)) + b


def mpint(v):
    b = v.to_bytes((v.bit_length() + 8) // 8, "big")
    return s(b)


names = [b"diffie-hellman-group14-sha1", b"ssh-rsa,ssh-dss", b"aes128-cbc", b"AES128-CBC",
         b"hmac-sha1", b"hmac-md5", b"none", b"zlib", b"", b""]
kexinit = b"\x14" + b"\1" * 16 + b"".join(s(n) for n in names) + b"\0\0\0\0\0"
n = (1 << 1023) | 12345
rsa = s(b"ssh-rsa") + mpint(65537) + mpint(n)
dss = s(b"ssh-dss") + mpint((1 << 1023) | 7) + mpint((1 << 159) | 3) + mpint(2) + mpint(99)
ed25519 = s(b"ssh-ed25519") + s(bytes(range(32)))
ed_sig = s(b"ssh-ed25519") + s(b"\5" * 64)
# The P-256 base point, uncompressed.
P256_G = bytes.fromhex(
    "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")
p256 = s(b"ecdsa-sha2-nistp256") + s(b"nistp256") + s(P256_G)
ec_sig = s(b"ecdsa-sha2-nistp256") + s(mpint((1 << 255) | 3) + mpint(12345))
seeds = {
    "kexinit": b"\x00" + kexinit,
    "reply": b"\x01\x1f" + s(rsa) + mpint(5) + s(s(b"ssh-rsa") + s(b"\1" * 128)),
    "group": b"\x02\x1f" + mpint((1 << 2047) | 1) + mpint(2),
    "rsa": b"\x03" + s(rsa) + s(s(b"ssh-rsa") + s(b"\1" * 128)),
    "dss": b"\x04" + s(dss) + s(b"\2" * 40),
    "known": b"\x05[127.0.0.1]:2222 ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB\n|1|AAAA|BBBB ssh-dss AAAA\n",
    "rsa-sha2-512": bytes([3 + 9 * 2]) + s(rsa) + s(s(b"rsa-sha2-512") + s(b"\1" * 128)),
    "ecdh-x25519": b"\x06\x1f" + s(ed25519) + s(bytes(range(9, 41))) + s(ed_sig),
    "ecdh-p256": bytes([6 + 9]) + b"\x1f" + s(p256) + s(P256_G) + s(ec_sig),
    "ed25519": b"\x07" + s(ed25519) + s(ed_sig),
    "ecdsa-p256": b"\x08" + s(p256) + s(ec_sig),
    "rsa-trailing": b"\x03" + s(rsa + s(b"extra")) + s(s(b"ssh-rsa") + s(b"\1" * 128)),
    "rsa-e1": b"\x03" + s(s(b"ssh-rsa") + mpint(1) + mpint(n)) + s(s(b"ssh-rsa") + s(b"\1" * 128)),
    "dss-trailing": b"\x04" + s(dss + b"\0") + s(b"\2" * 40),
    "ed25519-trailing": b"\x07" + s(ed25519 + s(b"")) + s(ed_sig),
    "ecdsa-trailing": b"\x08" + s(p256 + b"\0\0") + s(ec_sig),
}


def unended(key_type, blob):
    return b"\x05h.test " + key_type + b" " + base64.b64encode(blob)


p521 = s(b"ecdsa-sha2-nistp521") + s(b"nistp521") + s(b"\4" + bytes(132))
cert = (s(b"ssh-ed25519-cert-v01@openssh.com") + s(bytes(32)) + s(bytes(range(32))) +
        struct.pack(">QI", 1, 2) + s(b"id") + s(s(b"h.test")) + struct.pack(">QQ", 0, 2**64 - 1) +
        s(b"") + s(b"") + s(b"") + s(ed25519) + s(ed_sig))
seeds["known-unended-p521"] = unended(b"ecdsa-sha2-nistp521", p521)
seeds["known-unended-cert"] = unended(b"ssh-ed25519-cert-v01@openssh.com", cert)
seeds["known-unended-sk"] = unended(b"sk-ssh-ed25519@openssh.com",
                                    s(b"sk-ssh-ed25519@openssh.com") + s(bytes(32)) + s(b"ssh:"))
seeds["known-unended-other"] = unended(b"x@y.test", s(b"x@y.test") + s(b"k"))
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
