#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/pkcs12_fuzz.cpp into the corpus directory
# given as the only argument: the password-encrypted ContentInfo of PKCS#12
# files made by openssl (legacy schemes, password "s3cret"). Rerun: python3
# tests/fuzz/seeds/pkcs12.py <dir>
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def read_tlv(b, i):
    """Returns (tag, content start, content end) of the item at i (definite lengths)."""
    tag = b[i]
    n = b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7f
        n = int.from_bytes(b[i:i + k], 'big')
        i += k
    return tag, i, i + n


def encrypted_data(pfx):
    _, s, _ = read_tlv(pfx, 0)             # PFX
    _, v, ve = read_tlv(pfx, s)            # version
    _, ci, cie = read_tlv(pfx, ve)         # authSafe ContentInfo
    _, o, oe = read_tlv(pfx, ci)           # OID
    _, w, we = read_tlv(pfx, oe)           # [0]
    _, oc, oce = read_tlv(pfx, w)          # OCTET STRING
    _, seq, seqe = read_tlv(pfx, oc)       # AuthenticatedSafe
    i = seq
    while i < seqe:
        _, c, ce = read_tlv(pfx, i)
        if b'\x2a\x86\x48\x86\xf7\x0d\x01\x07\x06' in pfx[c:c + 12]:
            return pfx[i:ce]
        i = ce
    return None


with tempfile.TemporaryDirectory() as tmp:
    p = lambda n: os.path.join(tmp, n)
    run = lambda *a: subprocess.run(a, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run('openssl', 'req', '-x509', '-newkey', 'rsa:1024', '-nodes', '-keyout', p('k.pem'),
        '-subj', '/CN=seed', '-days', '3', '-out', p('c.pem'))
    for name, extra in (('rc2_40', []), ('3des', ['-certpbe', 'PBE-SHA1-3DES'])):
        run('openssl', 'pkcs12', '-export', '-legacy', *extra, '-in', p('c.pem'), '-inkey', p('k.pem'),
            '-passout', 'pass:s3cret', '-out', p(name + '.p12'))
        try:
            with open(p(name + '.p12'), 'rb') as f:
                ed = encrypted_data(f.read())
        except (OSError, IndexError):
            ed = None
        if ed:
            with open(os.path.join(out, name), 'wb') as f:
                f.write(ed)
