#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/zipread_fuzz.cpp into the corpus directory
# given as the only argument: small archives of the kinds the reader tests
# use. Rerun: python3 tests/fuzz/seeds/zipread.py <dir>
import io
import os
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def archive(**kw):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", **kw) as z:
        z.writestr("a.txt", b"hello " * 20)
        z.writestr("dir/", b"")
        z.writestr("\u65e5\u672c.txt", b"utf-8 name")
        z.comment = b"comment"
    return b.getvalue()


seeds = {
    "stored": archive(),
    "deflated": archive(compression=zipfile.ZIP_DEFLATED),
    "prefixed": b"MZ" + b"\0" * 30 + archive(),
}
b = io.BytesIO()
with zipfile.ZipFile(b, "w") as z:
    with z.open("big", "w", force_zip64=True) as f:
        f.write(b"zip64")
seeds["zip64"] = b.getvalue()
# A streamed entry: sizes in a signed descriptor after the data.
seeds["streamed"] = bytes.fromhex(
    "504b03041400080000000000210000000000000000000000000005000000612e747874"
    "6869504b0708d95b7e3e0200000002000000"
    "504b01021400140008000000000021" "00d95b7e3e020000000200000005000000000000000000000000000000"
    "612e747874" "504b0506000000000100010033000000" "28000000" "0000")
seeds["empty"] = b"PK\x05\x06" + b"\0" * 18
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
