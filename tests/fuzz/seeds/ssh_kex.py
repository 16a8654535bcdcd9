# Seeds for the SSH key-exchange readers: a KEXINIT, a KEXDH_REPLY with an
# ssh-rsa key, a KEX_DH_GEX_GROUP, host-key blobs and a known-hosts text. The
# first byte chooses the reader.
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
seeds = {
    "kexinit": b"\x00" + kexinit,
    "reply": b"\x01\x1f" + s(rsa) + mpint(5) + s(s(b"ssh-rsa") + s(b"\1" * 128)),
    "group": b"\x02\x1f" + mpint((1 << 2047) | 1) + mpint(2),
    "rsa": b"\x03" + s(rsa) + s(s(b"ssh-rsa") + s(b"\1" * 128)),
    "dss": b"\x04" + s(dss) + s(b"\2" * 40),
    "known": b"\x05[127.0.0.1]:2222 ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB\n|1|AAAA|BBBB ssh-dss AAAA\n",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
