#!/usr/bin/python3
"""Seeds for the httpbody fuzz target: four split-size bytes, then a response."""
import gzip, os, subprocess, sys, zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
text = b"The quick brown fox jumps over the lazy dog. " * 20


def chunked(body, size, ext=b"", trailer=b""):
    parts = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        parts += b"%x%s\r\n%s\r\n" % (len(piece), ext, piece)
    return parts + b"0\r\n" + trailer + b"\r\n"


def raw_deflate(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush()


def unix_compress(data):
    # ncompress, when the machine has it; otherwise a hand-made stream of
    # literal 9-bit codes (each byte a code of its own).
    try:
        return subprocess.run(["compress", "-c"], input=data, capture_output=True,
                              check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        bits, n, out = 0, 0, bytearray(b"\x1f\x9d\x90")
        for b in data[:50]:
            bits |= b << n
            n += 9
            while n >= 8:
                out.append(bits & 0xFF)
                bits >>= 8
                n -= 8
        return bytes(out) + (bytes([bits]) if n else b"")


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
    # Codings stacked, listed in two fields, several members, trailing bytes,
    # raw deflate, Unix compress, and codings without a decoder.
    head + b"Content-Encoding: gzip, gzip\r\n\r\n" + chunked(gzip.compress(gzip.compress(text)), 60),
    head + b"Content-Encoding: deflate\r\nContent-Encoding: x-gzip\r\n\r\n" +
    chunked(gzip.compress(zlib.compress(text)), 90),
    head + b"Content-Encoding: gzip\r\n\r\n" +
    chunked(gzip.compress(text[:100]) + gzip.compress(text[100:]), 70),
    head + b"Content-Encoding: gzip\r\n\r\n" + chunked(gzip.compress(text) + b"tail", 70),
    head + b"Content-Encoding: deflate\r\n\r\n" + chunked(raw_deflate(text), 40),
    head + b"Content-Encoding: identity, compress\r\n\r\n" + chunked(unix_compress(text), 40),
    head + b"Content-Encoding: br\r\n\r\n" + chunked(text, 100),
    # Text in UTF-16 and UTF-32 with and without a byte-order mark.
    head + b"Content-Type: text/plain\r\n\r\n" +
    chunked("\ufeffh\u00e9\x00llo".encode("utf-16-be"), 9),
    head + b"Content-Type: text/html; charset=utf-32be\r\n\r\n" +
    chunked("<meta charset=utf-8>h\u00e9\x00".encode("utf-32-be"), 11),
    head + b"Content-Type: text/plain\r\n\r\n" + chunked("\ufeffa\x00".encode("utf-32-le"), 5),
    # Units that are no character, a mark that names UTF-32 only without a
    # UTF-16 charset, names of UTF-32, and a login challenge that does not
    # decode.
    head + b"Content-Type: text/plain; charset=utf-32be\r\n\r\n" +
    chunked(b"\0\0\0h\0\x11\0\0\0\0\xd8\0\xff\xff\xff\xff\0\0", 7),
    head + b"Content-Type: text/plain; charset=utf-16le\r\n\r\n" +
    chunked(b"\xff\xfe\0\0h\0\0\xd8a\0\0\xdc\x3d\xd8", 5),
    head + b"Content-Type: text/plain; charset=ucs-4le\r\n\r\n" + chunked(b"h\0\0\0i\0\0", 3),
    b"HTTP/1.1 401 Unauthorized\r\nContent-Encoding: br\r\nContent-Length: 2\r\n\r\nno",
]
for i, s in enumerate(seeds):
    with open(os.path.join(out, "seed%02d" % i), "wb") as f:
        f.write(bytes([1, 7, 13, 31]) + s)
