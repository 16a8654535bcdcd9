#!/usr/bin/python3
"""Seeds for the httprequest fuzz target: URL, NUL, request XML, NUL, early answer."""
import os, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
urls = [
    b"http://h/p?a=1&b=x+y&c",
    b"https://u:p@h:8443/a%20b?%E9=%C3%A9&&=&x=%",
    b"h/p?name=a%0D%0Ab",
]
xmls = [
    b"<req><path>/up</path><reqType>1</reqType><postType>1</postType>"
    b"<mimeHeader>X-A: 1</mimeHeader><reqData><item><name>t</name><data>aGk=</data>"
    b"<strUtf8>true</strUtf8></item></reqData></req>",
    b"<req><path>/x=0D=0Ay</path><reqType>3</reqType><postType>2</postType>"
    b"<altBody>PGEvPg==</altBody><httpVersion>1.1</httpVersion></req>",
    b"<req><reqType>0</reqType><mimeHeader>Content-Type: text/plain</mimeHeader></req>",
]
answers = [
    b"HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 5\r\n\r\nlarge",
    b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00\x00\x00\x00\x00",
    b"garbage",
]
n = 0
for u in urls:
    for x in xmls:
        for a in answers:
            with open(os.path.join(out, "seed%02d" % n), "wb") as f:
                f.write(u + b"\0" + x + b"\0" + a)
            n += 1
