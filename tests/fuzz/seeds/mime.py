#!/usr/bin/env python3
# Writes seed messages for tests/fuzz/mime_fuzz.cpp into the corpus directory
# given as the only argument: python3's email package output plus hand-made
# oddities. Rerun: python3 tests/fuzz/seeds/mime.py <dir>
import email.policy
import os
import sys
from email.message import EmailMessage

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
m = EmailMessage()
m['Subject'] = 'Grüße ✓'
m['From'] = 'Jörg <j@example.com>'
m['To'] = '"Doe, John" <john@example.com>, x@y.z'
m.set_content('text body é\n')
m.add_alternative('<html><head><meta http-equiv="Content-Type" content="text/html; charset=utf-8">'
                  '</head><body>x</body></html>', subtype='html')
m.add_attachment(b'\x00\x01\x02' * 30, maintype='application', subtype='octet-stream',
                 filename='Überblick mit langem Namen und Umlauten äöü.bin')
seeds = [
    m.as_bytes(policy=email.policy.SMTP),
    m.as_bytes(policy=email.policy.default.clone(linesep='\n')),
    b'Content-Type: multipart/signed; protocol="application/pkcs7-signature"; boundary=b\r\n\r\n'
    b'--b\r\nContent-Type: text/plain\r\n\r\nsigned\r\n--b\r\nContent-Type: application/pkcs7-signature'
    b'\r\nContent-Transfer-Encoding: base64\r\n\r\nMIIB\r\n--b--\r\n',
    b'Subject: \xb1\xe6\r\nContent-Type: text/plain; charset=iso-8859-2\r\n'
    b'Content-Transfer-Encoding: quoted-printable\r\n\r\n=93x=94=\r\n',
    b'\r\nno header',
    b'Subject: a\r\r\nX: 1\r\r\n\r\r\nbody',
    b'Content-Type: application/x; name*0*=utf-8\'\'%E2%82; name*1*=%AC.txt\r\n'
    b'Content-Disposition: attachment; filename="C:\\a\\b.txt\r\n\r\nx',
    b'Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n'
    b'begin 644 a\r\n+:&5L;&\\@=V]R;&0`\r\n`\r\nend\r\n',
]
# Hostile shapes: nesting past the reader's limit (multiparts and attached
# messages), a boundary that ends a body line, stray characters in base64,
# encoded words that decode to line breaks, many tiny parts.
def nested(levels, attached):
    head, tail = b'', b''
    for i in range(levels):
        b = b'n%d' % i
        if attached:
            head += b'From: a@example.com\r\nSubject: level %d\r\nContent-Type: message/rfc822\r\n\r\n' % i
        else:
            head += b'Content-Type: multipart/mixed; boundary="' + b + b'"\r\n\r\n--' + b + b'\r\n'
            tail = b'\r\n--' + b + b'--\r\n' + tail
    return head + b'Content-Type: text/plain\r\n\r\ninnermost\r\n' + tail
hostile = [
    nested(70, False),
    nested(70, True),
    b'Content-Type: multipart/mixed; boundary="zz9"\r\n\r\n--zz9\r\nContent-Type: text/plain\r\n\r\n'
    b'line zz9\r\nmore --zz9\r\n--zz9x\r\n--zz9  \r\n\r\nsecond\r\n--zz9--\r\n',
    b'Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n'
    b'QUJD=REVG\r\nQU\x00JD*\r\n-----\r\nRw==\r\nQUJD\r\n',
    b'Subject: =?utf-8?q?hello=0D=0ABcc:_evil@example.com=0D=0AX-Injected:_yes?=\r\n'
    b'To: =?utf-8?q?Tim=0D=0ABcc:_x@evil.test?= <tim@example.com>\r\n'
    b'Content-Type: text/plain; name="=?utf-8?q?a=0D=0Ab?="\r\n\r\nbody\r\n',
    b'Content-Type: multipart/mixed; boundary=b\r\n\r\n' + b'--b\r\nX\r\n' * 300 + b'--b--\r\n',
]
seeds += hostile
for i, s in enumerate(seeds):
    with open(os.path.join(out, 'mime%d' % i), 'wb') as f:
        f.write(bytes([i & 7]) + s)
