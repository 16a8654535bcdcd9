#!/usr/bin/python3
"""Seeds for the cafbucket fuzz target: bucket files in the entry store's layout."""
import bz2, os, struct, sys, zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def container(b):
    return struct.pack("<II", 0xB394A7E1, len(b)) + (bz2.compress(b, 3) if b else b"")


def entry(key, head, body, packed=True, negative=False):
    h = container(head + b"\0")
    stored = container(body) if packed and body else body
    stamp = b"\x1a\x0c\x0e\x06"
    fixed = struct.pack("<IIBBBB4s4sIII", zlib.crc32(b"Nothing"), zlib.crc32(body) if body else 0,
                        1 if negative else 0, 2 if packed and body else 0, 0, 0, stamp,
                        b"\0\0\0\0" if negative else stamp, len(key) + 1, len(h), len(stored))
    return fixed + key + b"\0" + h + stored


def bucket(entries):
    slots, blob, offset = b"", b"", 88
    for key, e in entries:
        slots += struct.pack("<II", offset, zlib.crc32(key))
        blob += e
        offset += len(e)
    slots += b"\0" * (80 - len(slots))
    return struct.pack("<II", 10, len(entries)) + slots + blob


files = [
    bucket([(b"http://example.com/", entry(b"http://example.com/", b"HTTP/1.1 200 OK\r\n", b"page" * 20))]),
    bucket([(b"http://a/x.gif", entry(b"http://a/x.gif", b"HTTP/1.1 200 OK\r\n", b"GIF89a", False)),
            (b"dns://bad", entry(b"dns://bad", b"", b"", True, True))]),
    bucket([]),
    # A key with a NUL inside, ahead of the entry whose key is the text
    # before that NUL.
    bucket([(b"http://a/page\0evil", entry(b"http://a/page\0evil", b"HTTP/1.1 200 OK\r\n", b"other page", False)),
            (b"http://a/page", entry(b"http://a/page", b"HTTP/1.1 200 OK\r\n", b"right page", False))]),
]
for n, data in enumerate(files):
    with open(os.path.join(out, "seed%02d" % n), "wb") as f:
        f.write(data)
