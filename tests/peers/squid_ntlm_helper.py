#!/usr/bin/env python3
"""An NTLM helper for squid (auth_param ntlm program): answers the Type 1
message with a Type 2 challenge and accepts the Type 3 answer only when its
NTLMv2 proof matches the user's password, computed with python3-ntlm-auth's
NTOWFv2. Usage: squid_ntlm_helper.py USER PASSWORD DOMAIN (OPENSSL_CONF must
load the legacy provider for MD4)."""
import base64
import hashlib
import hmac
import struct
import sys

from ntlm_auth import compute_hash

USER, PASSWORD, DOMAIN = sys.argv[1:4]
CHALLENGE = bytes.fromhex("a1b2c3d4e5f60718")


def type2():
    info = (struct.pack("<HH", 2, len(DOMAIN) * 2) + DOMAIN.encode("utf-16-le") +
            struct.pack("<HH", 0, 0))
    msg = b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 56)
    msg += struct.pack("<I", 0x88205) + CHALLENGE + b"\0" * 8
    msg += struct.pack("<HHI", len(info), len(info), 56) + b"\0" * 8 + info
    return base64.b64encode(msg).decode()


def field(t3, at):
    n, _, off = struct.unpack("<HHI", t3[at:at + 8])
    return t3[off:off + n]


def check(t3):
    if t3[:8] != b"NTLMSSP\0" or struct.unpack("<I", t3[8:12])[0] != 3:
        return None
    nt = field(t3, 20)
    user = field(t3, 36).decode("utf-16-le")
    domain = field(t3, 28).decode("utf-16-le")
    if user != USER or len(nt) < 32:
        return None
    key = compute_hash._ntowfv2(user, PASSWORD, domain)
    if hmac.new(key, CHALLENGE + nt[16:], hashlib.md5).digest() != nt[:16]:
        return None
    return user


# squid writes a helper's standard error into its log: the tests wait for
# this line before the first login.
print("squid_ntlm_helper ready", file=sys.stderr, flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "YR":
        print("TT " + type2(), flush=True)
    elif words[0] == "KK" and len(words) > 1:
        try:
            user = check(base64.b64decode(words[1]))
        except Exception:
            user = None
        print("OK user=" + user if user else "ERR message=refused", flush=True)
    else:
        print("BH message=unexpected", flush=True)
