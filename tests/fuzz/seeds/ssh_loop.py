# Seeds for the SSH message-loop target: payload sequences (two-byte length
# before each) for a login, two channel opens and traffic on both, and data
# messages over the maximum packet size the client announced (32768).
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def s(b):
    return struct.pack(">I", len(b)) + b


def u(v):
    return struct.pack(">I", v)


def seq(*payloads):
    return b"".join(struct.pack(">H", len(p)) + p for p in payloads)


accept = b"\x06" + s(b"ssh-userauth")
banner = b"\x35" + s(b"welcome") + s(b"")
failure = b"\x33" + s(b"publickey,keyboard-interactive") + b"\0"
info = b"\x3c" + s(b"n") + s(b"i") + s(b"") + u(1) + s(b"Password change requested. Old password:") + b"\0"
success = b"\x34"
open0 = b"\x5b" + u(0) + u(7) + u(100) + u(5000)
open1 = b"\x5b" + u(1) + u(8) + u(40000) + u(32768)
ok0 = b"\x63" + u(0)
ok1 = b"\x64" + u(1)
data1 = b"\x5e" + u(1) + s(b"later")
ext0 = b"\x5f" + u(0) + u(1) + s(b"err")
adjust1 = b"\x5d" + u(1) + u(5000)
data0 = b"\x5e" + u(0) + s(b"now")
exit1 = b"\x62" + u(1) + s(b"exit-status") + b"\0" + u(3)
keep = b"\x62" + u(0) + s(b"keepalive@openssh.com") + b"\1"
glob = b"\x50" + s(b"x@y") + b"\1"
eof0 = b"\x60" + u(0)
close0 = b"\x61" + u(0)
close1 = b"\x61" + u(1)
disc = b"\x01" + u(11) + s(b"bye") + s(b"")
ignore = b"\x02" + s(b"")
seeds = {
    "password": seq(accept, banner, b"\x33" + s(b"password") + b"\0", success),
    "kbd": seq(accept, failure, info, success, open0, ok0, open1, ok1, data1, ext0, adjust1,
               data0, exit1, keep, glob, eof0, close0, close1),
    "bigpacket": seq(accept, success, open0, ok0, open1, ok1,
                     b"\x5e" + u(0) + s(b"p" * 40000), close0),
    "bigext": seq(accept, success, open0, ok0, open1, ok1,
                  b"\x5f" + u(1) + u(1) + s(b"e" * 33000), data0, close1),
    "queued": seq(accept, success, open0, ok0, open1, ok1, data1, exit1, close1, ignore, data0,
                  adjust1, close0, disc),
}
for name, body in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)
