#!/usr/bin/python3
"""Seeds for the setcookie fuzz target: a Set-Cookie value, NUL, a cookie document."""
import os, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
fields = [
    b"sid=abc; path=/; HttpOnly",
    b'q="b c"; Path=/; Max-Age=60; secure',
    b"a=1; version=1; max-age=-5; discard; domain=.example.com:80",
    b"e=1; expires=Wed, 21-Oct-2015 07:28:00 GMT",
    b'x="semi;colon\\"q"; 1st=2; a<b=3',
]
docs = [
    b'<?xml version="1.0" encoding="utf-8"?>\n<cookies><cookie key=".example.com,/" v="0" '
    b'secure="yes"><sid expire="" secure="no">1</sid><_ hex="3173">2</_></cookie></cookies>',
    b'<cookies><cookie key=".example.com,/x" expire="Thu, 01 Jan 1970 00:00:00 GMT">'
    b"<a>1</a></cookie><other key=\",\"/></cookies>",
    b"<<< not xml",
]
n = 0
for f in fields:
    for d in docs:
        with open(os.path.join(out, "seed%02d" % n), "wb") as fh:
            fh.write(f + b"\0" + d)
        n += 1
