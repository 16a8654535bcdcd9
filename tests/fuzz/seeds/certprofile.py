#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/certprofile_fuzz.cpp into the corpus
# directory given as the only argument: RSA and ECDSA certificates with the
# extensions path validation reads (the ECDSA ones also with alternative
# names and name constraints of every form, one with wildcard names, "@host"
# mailbox bases and directory names in other case, blanks and characters),
# made by openssl, a DER ECDSA signature, and text values of each string
# type (a tag byte, then the bytes). Rerun: python3 tests/fuzz/seeds/certprofile.py <dir>
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = [bytes.fromhex('3006020101020101'),
         bytes.fromhex('300a0203008001020300ff01'),
         b'\x0c' + ' \u00c9vil\u00ad  \uff23orp \ufb01 \u1e69\u0323'.encode(),
         b'\x1e' + 'EVIL \U0001d404'.encode('utf-16-be'),
         b'\x1c' + 'Evil \uac00'.encode('utf-32-be'),
         b'\x13' + b'Evil  Corp']
with tempfile.TemporaryDirectory() as tmp:
    run = lambda *a: subprocess.run(a, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conf = os.path.join(tmp, 'names.cnf')
    open(conf, 'w').write('[req]\ndistinguished_name=dn\n[dn]\n[dir_sect]\nO=Allowed Org\n'
                          '[evil_sect]\nO=Evil Corp\n[spaced_sect]\nO=  EVIL   corp\n')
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
        if name == 'rsa':
            continue
        named = os.path.join(tmp, name + '-names.der')
        run('openssl', 'req', '-x509', '-new', '-key', key, '-days', '3',
            '-subj', '/O=Allowed Org/CN=a.allowed.test/emailAddress=alice@allowed.test',
            '-addext', 'basicConstraints=critical,CA:TRUE',
            '-addext', 'nameConstraints=critical,permitted;DNS:allowed.test,'
            'permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:fd00::/ffff::,'
            'permitted;email:.allowed.test,permitted;dirName:dir_sect,'
            'excluded;DNS:bad.allowed.test,excluded;otherName:1.2.3.4;UTF8:x,'
            'excluded;URI:.evil.test',
            '-addext', 'subjectAltName=DNS:a.allowed.test,IP:127.0.0.1,IP:fd00::1,'
            'email:alice@allowed.test,URI:https://a.allowed.test/,dirName:dir_sect,'
            'otherName:1.2.3.4;UTF8:y',
            '-config', conf, '-outform', 'DER', '-out', named)
        if os.path.exists(named):
            seeds.append(open(named, 'rb').read())
        wild = os.path.join(tmp, name + '-wild.der')
        run('openssl', 'req', '-x509', '-new', '-key', key, '-days', '3', '-utf8',
            '-subj', '/O=\u00c9vil  Corp/CN=*.example.com/emailAddress=user@example.com',
            '-addext', 'basicConstraints=critical,CA:TRUE',
            '-addext', 'nameConstraints=critical,excluded;DNS:a.example.com,'
            'excluded;email:@example.com,excluded;dirName:evil_sect,permitted;IP:10.0.0.0/255.0.0.0',
            '-addext', 'subjectAltName=DNS:*.example.com,DNS:w*.example.org,'
            'email:user@EXAMPLE.com,dirName:spaced_sect',
            '-config', conf, '-outform', 'DER', '-out', wild)
        if os.path.exists(wild):
            seeds.append(open(wild, 'rb').read())
for i, s in enumerate(seeds):
    open(os.path.join(out, 'seed%d' % i), 'wb').write(s)
