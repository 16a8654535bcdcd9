#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/certprofile_fuzz.cpp into the corpus
# directory given as the only argument: RSA and ECDSA certificates with the
# extensions path validation reads, made by openssl, and a DER ECDSA
# signature. Rerun: python3 tests/fuzz/seeds/certprofile.py <dir>
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = [bytes.fromhex('3006020101020101'),
         bytes.fromhex('300a0203008001020300ff01')]
with tempfile.TemporaryDirectory() as tmp:
    run = lambda *a: subprocess.run(a, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name, keyargs in (('rsa', ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024']),
                          ('p256', ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256']),
                          ('p384', ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-384'])):
        key = os.path.join(tmp, name + '.pem')
        cert = os.path.join(tmp, name + '.der')
        run('openssl', 'genpkey', *keyargs, '-out', key)
        run('openssl', 'req', '-x509', '-new', '-key', key, '-subj', '/CN=' + name, '-days', '3',
            '-addext', 'basicConstraints=critical,CA:TRUE,pathlen:1',
            '-addext', 'keyUsage=critical,keyCertSign,digitalSignature',
            '-addext', 'extendedKeyUsage=serverAuth,emailProtection',
            '-addext', '1.3.6.1.4.1.55555.1=critical,ASN1:NULL',
            '-outform', 'DER', '-out', cert)
        if os.path.exists(cert):
            seeds.append(open(cert, 'rb').read())
for i, s in enumerate(seeds):
    open(os.path.join(out, 'seed%d' % i), 'wb').write(s)
