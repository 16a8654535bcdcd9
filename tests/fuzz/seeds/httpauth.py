#!/usr/bin/python3
"""Seeds for the httpauth fuzz target: challenge, NUL, base URL, NUL, Location."""
import os, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
challenges = [
    b'Digest realm="testrealm@host.com", qop="auth,auth-int", '
    b'nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41"',
    b'Digest realm="r", nonce="n", algorithm=MD5-sess, qop=auth',
    b'Digest realm="a \\"b\\"", nonce=x, stale=FALSE, Basic realm="y"',
    b"NTLM TlRMTVNTUAACAAAADAAMADAAAAA1goni",
    b"Negotiate",
    b'Basic realm="r", charset="UTF-8"',
]
pairs = [
    (b"http://h/a/x", b"/b"),
    (b"https://h:8443/a/x?q=1", b"page.html"),
    (b"http://h", b"//other:81/p"),
    (b"http://h/a/b/c", b"../../up"),
    (b"http://h/a", b"HTTPS://Other/x y"),
]
n = 0
for c in challenges:
    for base, loc in pairs:
        with open(os.path.join(out, "seed%02d" % n), "wb") as f:
            f.write(c + b"\0" + base + b"\0" + loc)
        n += 1
