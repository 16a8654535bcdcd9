# Seeds for the SSH received-text target: a flags byte (0x80 case-sensitive,
# low bits a charset), the pattern with its length, then reads with theirs.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def seed(name, flags, pattern, *reads):
    body = bytes([flags, len(pattern)]) + pattern
    for r in reads:
        body += bytes([len(r)]) + r
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)


seed("prompt", 0x80, b"$ ", b"user@host:~", b"$ ")
seed("inner-star", 0x80, b"START*END", b"START", b"x" * 200, b"END")
seed("empty", 0x01, b"", b"a")
seed("nul", 0x00, b"b;", b"a\0b;")
seed("sjis", 0x02, "日本".encode("utf-8"), "日本語".encode("shift_jis"))
seed("utf16", 0x03, b"ok", "ok\0".encode("utf-16-le"))
seed("utf32", 0x05, b"z", "z".encode("utf-32-le"))
seed("bad-utf8", 0x00, b"\xff\xfe", b"\xc3", b"\x28\xe2\x82")
