# Run: python3 tests/data/core/content_coding_oracle.py OP < records   (OP: b64enc, qpdec, urlenc ...)
"""Independent reference codecs for the content-coding tests.

Each record on stdin is a 4-byte big-endian length followed by that many
bytes; for each one the same framing carries the result to stdout. Every
operation is Python's own standard library; nothing here mirrors our code.
"""
import base64
import binascii
import struct
import sys
import urllib.parse


def url_encode(data):
    # quote_plus always leaves "_.-~" alone; our form escapes everything that
    # is not a letter or digit, so escape those four as well.
    text = urllib.parse.quote_plus(data, safe="")
    for ch in "_.-~":
        text = text.replace(ch, "%{:02X}".format(ord(ch)))
    return text.encode("ascii")


OPS = {
    "b64enc": base64.b64encode,
    "b64lines": base64.encodebytes,  # 76-character lines, each ending in LF
    "b64dec": binascii.a2b_base64,
    "b32enc": base64.b32encode,
    "b32dec": lambda d: base64.b32decode(d, casefold=True),
    "qpenc": lambda d: binascii.b2a_qp(d, quotetabs=False, istext=False, header=False),
    "qpdec": binascii.a2b_qp,
    "qdec": lambda d: binascii.a2b_qp(d, header=True),
    "urlenc": url_encode,
    "urldec": lambda d: urllib.parse.unquote_to_bytes(d.replace(b"+", b" ")),
}


def main():
    op = OPS[sys.argv[1]]
    data = sys.stdin.buffer.read()
    out = bytearray()
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        pos += 4
        result = op(data[pos:pos + n])
        pos += n
        out += struct.pack(">I", len(result)) + result
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main()
