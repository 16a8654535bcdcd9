#!/usr/bin/python3
"""Seeds for the httpbody fuzz target: four split-size bytes, then a response."""
import gzip, os, sys, zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
text = b"The quick brown fox jumps over the lazy dog. " * 20


def chunked(body, size, ext=b"", trailer=b""):
    parts = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        parts += b"%x%s\r\n%s\r\n" % (len(piece), ext, piece)
    return parts + b"0\r\n" + trailer + b"\r\n"


head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
seeds = [
    head + b"\r\n" + chunked(text, 100),
    head + b"Content-Encoding: gzip\r\n\r\n" + chunked(gzip.compress(text), 37),
    head + b"Content-Encoding: deflate\r\n\r\n" + chunked(zlib.compress(text), 50),
    head + b"\r\n" + chunked(text, 64, b";name=value;q=\"x\""),
    head + b"\r\n" + chunked(text, 300, b"", b"X-Trailer: 1\r\nX-More: two\r\n"),
    head + b"\r\n0\r\n\r\n",
    head + b"\r\nfffffffffffffffffff\r\nabc",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
    # Small coded bodies that decode to far more than the target's bound.
    head + b"Content-Encoding: gzip\r\n\r\n" + chunked(gzip.compress(bytes(4 << 20)), 4000),
    head + b"Content-Encoding: deflate\r\n\r\n" + chunked(zlib.compress(bytes(4 << 20)), 4000),
    # Content-Length fields that leave the end of the body unknown.
    b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc",
    b"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nabc",
    b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
    b"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\ncontent-length:3\r\n\r\nabc",
    b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc",
]
for i, s in enumerate(seeds):
    with open(os.path.join(out, "seed%02d" % i), "wb") as f:
        f.write(bytes([1, 7, 13, 31]) + s)
