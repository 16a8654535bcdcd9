#!/usr/bin/env python3
# Writes seed messages for tests/fuzz/emailread_fuzz.cpp into the corpus directory
# given as the only argument: python3's email package output and the received
# shapes the e-mail reader repairs. The first byte of each seed picks the
# entry point. Rerun: python3 tests/fuzz/seeds/emailread.py <dir>
import base64
import email.policy
import os
import sys
from email.message import EmailMessage

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
m = EmailMessage()
m['Subject'] = 'Grüße'
m['From'] = 'Jörg <j@example.com>'
m['To'] = 'a@example.com'
m.set_content('text\n.dot line\n')
m.add_alternative('<p>html</p>', subtype='html')
m.add_attachment(b'\x00\x01' * 20, maintype='application', subtype='pdf', filename='r.pdf')
inner = EmailMessage()
inner['Subject'] = 'inner'
inner.set_content('inner body\n')
outer = EmailMessage()
outer['Subject'] = 'outer'
outer.set_content('outer\n')
outer.add_attachment(inner)
seeds = [
    m.as_bytes(policy=email.policy.SMTP),
    outer.as_bytes(policy=email.policy.SMTP),
    b'Subject: x\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; '
    b'filename="r.pdf"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0x\r\n',
    b'Subject: uu\r\nContent-Type: text/plain\r\n\r\ntext\r\nbegin 644 f.txt\r\n#86)C\r\n`\r\nend\r\n',
    b'Subject: p\r\n\r\n..x\r\nend\r\n.\r\n',
    b'Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\na\r\n'
    b'--B\r\nContent-Type: text/html\r\n\r\n<b>b</b>\r\n--B--\r\n',
    b'Content-Type: text/html\r\n\r\n<\x00p\x00>\x00',
    # Attachment names that try to leave the save directory.
    b'Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\na\r\n'
    b'--B\r\nContent-Disposition: attachment; filename="../../x"\r\n\r\nx\r\n'
    b'--B\r\nContent-Disposition: attachment; filename="/abs/y"\r\n\r\ny\r\n'
    b'--B\r\nContent-Type: application/pdf; name="C:z"\r\n\r\nz\r\n'
    b'--B\r\nContent-Disposition: attachment; filename*=utf-8\'\'..%2F..%2Fw\r\n\r\nw\r\n'
    b'--B\r\nContent-Disposition: attachment; filename=".."\r\n\r\nv\r\n--B--\r\n',
]
# Attachments large enough for the XML writer's stand-ins, one under a
# boundary of base64 letters.
big = base64.encodebytes(bytes((i * 37 + 11) & 0xFF for i in range(900))).replace(b'\n', b'\r\n')
for b in (b'=_b-1', b'AbC0'):
    seeds.append(b'Subject: big\r\nContent-Type: multipart/mixed; boundary="' + b + b'"\r\n\r\n--' +
                 b + b'\r\nContent-Type: text/plain\r\n\r\nhi\r\n--' + b +
                 b'\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64'
                 b'\r\n\r\n' + big + b'--' + b + b'--\r\n')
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
    for mode in (0, 1, 4 | 8 | 16, 64, 64 | 1, 128):
        with open(os.path.join(out, 'seed-%d-%d' % (i, mode)), 'wb') as f:
            f.write(bytes([mode]) + s)
