#!/usr/bin/python3
"""Seeds for the cachefile fuzz target: cache files as the response cache writes them."""
import os, struct, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nETag: \"x\"\r\n\r\n"
data = struct.pack("<I", 4 + len(head)) + head + b"<html>body</html>"
for n, (etag, expiry) in enumerate([(b'"abc"', 46000.5), (b"", 0.0), (b"W/\"" + b"e" * 300 + b"\"", 1e9)]):
    h = struct.pack("<IHHBBdH", 20 + len(etag), 1, 0x9AFE, 0, 0, expiry, len(etag)) + etag
    with open(os.path.join(out, "seed%02d" % n), "wb") as f:
        f.write(h + data)
