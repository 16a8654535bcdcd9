#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/der_fuzz.cpp into the corpus directory
# given as the only argument: a certificate and keys made by openssl when it
# is installed, and a few hand-made BER items. Rerun: python3
# tests/fuzz/seeds/der.py <dir>
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = [
    bytes.fromhex('30800201050000'),
    bytes.fromhex('2480040241420401430000'),
    bytes.fromhex('300d06092a864886f70d01010b0500'),
    bytes.fromhex('9f8180800100'),
    bytes.fromhex('a003020105'),
    bytes.fromhex('31083006060355040313'),
    bytes.fromhex('0c04f09f98801e020041'),
]
with tempfile.TemporaryDirectory() as tmp:
    key = os.path.join(tmp, 'k.pem')
    cert = os.path.join(tmp, 'c.der')
    run = lambda *a: subprocess.run(a, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run('openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024', '-out', key)
    run('openssl', 'req', '-x509', '-new', '-key', key, '-subj', '/C=US/O=Acme, Inc./CN=a<b>',
        '-addext', 'subjectAltName=email:a@b.example', '-days', '3', '-outform', 'DER', '-out', cert)
    for name, args in (('cert', None),
                       ('priv', ['-traditional', '-outform', 'DER']),
                       ('pub', ['-RSAPublicKey_out', '-outform', 'DER'])):
        path = os.path.join(tmp, name)
        if args:
            run('openssl', 'rsa', '-in', key, *args, '-out', path)
        else:
            path = cert
        if os.path.exists(path):
            seeds.append(open(path, 'rb').read())
for i, s in enumerate(seeds):
    open(os.path.join(out, 'seed%d' % i), 'wb').write(s)
