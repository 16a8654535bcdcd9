#!/usr/bin/python3
"""Seeds for the smtpreply fuzz target: a flags byte (1: log in), then all
that the server says. Rerun: python3 tests/fuzz/seeds/smtpreply.py <dir>"""
import os, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
ok_send = b"250 sender ok\r\n250 rcpt ok\r\n550 no such user\r\n354 go\r\n250 queued\r\n221 bye\r\n"
seeds = [
    b"\x00220 mail.example ESMTP\r\n250-mail.example\r\n250-SIZE 1000\r\n250 DSN\r\n" + ok_send,
    b"\x00220-first\r\n220-second\r\n220 third\r\n250 hi\r\n" + ok_send,
    b"\x01220 x\r\n250-x\r\n250 AUTH LOGIN PLAIN\r\n334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 ok\r\n"
    + ok_send,
    b"\x01220 x\r\n250-x\r\n250 AUTH CRAM-MD5 LOGIN\r\n"
    b"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n235 ok\r\n" + ok_send,
    b"\x01220 x\r\n250-x\r\n250 AUTH NTLM\r\n334 \r\n334 TlRMTVNTUAACAAAAAAAAACgAAAABggAAU3J2Tm9uY2UAAAAAAAAAAA==\r\n"
    b"235 ok\r\n" + ok_send,
    b"\x00220 x\r\n502 no ehlo\r\n250 helo ok\r\n" + ok_send,
    b"\x00220 x\r\n250 x\r\n421 4.7.0 maximum allowed messages\r\n",
    # Long lines and long multi-line replies.
    b"\x00220 x\r\n250-" + b"x" * 70000 + b"\r\n250 ok\r\n" + ok_send,
    b"\x00220 x\r\n" + (b"250-" + b"y" * 4000 + b"\r\n") * 300 + b"250 ok\r\n",
    b"\x00220 x\r\n250 x\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n554 5.7.1 rejected\r\n",
    b"\x00220 x\n250 bare lf\n250 ok\n",
    b"\x00\r\n\r\n",
    b"\x00220 x\r\n250-x\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n" + ok_send,
    # A goodbye right behind a reply, and one that is no goodbye.
    b"\x00220 x\r\n421 4.3.2 shutting down\r\n",
    b"\x00220 x\r\n250 x\r\n250 ok\r\n221-closing\r\n221 bye\r\n",
    b"\x00220 x\r\n250 x\r\n250 ok\r\n221 bye\r\n250 more\r\n",
]
for i, s in enumerate(seeds):
    with open(os.path.join(out, "seed%02d" % i), "wb") as f:
        f.write(s)
