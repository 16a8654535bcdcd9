#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/pkcs7_fuzz.cpp into the corpus directory
# given as the only argument: signed (opaque and detached), enveloped and
# data messages made by openssl when it is installed. Rerun: python3
# tests/fuzz/seeds/pkcs7.py <dir>
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
# ContentInfo of data "abc".
with open(os.path.join(out, 'data'), 'wb') as f:
    f.write(bytes.fromhex('301406092a864886f70d010701a00704056162630a'))
with tempfile.TemporaryDirectory() as tmp:
    p = lambda n: os.path.join(tmp, n)
    run = lambda *a: subprocess.run(a, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run('openssl', 'req', '-x509', '-newkey', 'rsa:1024', '-nodes', '-keyout', p('k.pem'),
        '-subj', '/O=Seed/CN=seed', '-days', '3', '-out', p('c.pem'))
    with open(p('m.txt'), 'wb') as f:
        f.write(b'abc')
    jobs = {
        'opaque': ['cms', '-sign', '-nodetach', '-md', 'sha256', '-signer', p('c.pem'), '-inkey', p('k.pem')],
        'detached': ['cms', '-sign', '-md', 'sha1', '-signer', p('c.pem'), '-inkey', p('k.pem')],
        'env_aes': ['cms', '-encrypt', '-aes128', p('c.pem')],
        'env_3des': ['cms', '-encrypt', '-des3', p('c.pem')],
    }
    for name, args in jobs.items():
        dest = os.path.join(out, name)
        run('openssl', *args, '-binary', '-in', p('m.txt'), '-outform', 'DER', '-out', dest)
