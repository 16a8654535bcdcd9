#!/usr/bin/env python3
# Writes seed names for the path-policy fuzzer: ordinary, hostile and odd
# entry names. Run: python3 tests/fuzz/seeds/pathpolicy.py <dir>
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
names = [
    b"a.txt", b"dir/sub/file", b"dir\\sub\\file", b"./a//b/./c", b"dir/", b"...",
    b"../x", b"a/../../x", b"/etc/passwd", b"\\\\server\\share", b"C:\\x", b"c:x",
    b"a\x00b", b"\xc3\xa9t\xc3\xa9/caf\xc3\xa9", b"a/..b/c..", b"1:x", b".\\.\\", b".\\m:",
]
for i, n in enumerate(names):
    with open(os.path.join(out, "seed-%03d" % i), "wb") as f:
        f.write(n)
