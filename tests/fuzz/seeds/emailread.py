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
    # A data line whose count (63) is over what a line may hold.
    b'Subject: uu\r\nContent-Type: text/plain\r\n\r\nhello\r\nbegin 644 x.bin\r\n_' + b'!' * 84 +
    b'\r\n`\r\nend\r\ntail\r\n',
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
# Groups beside mailboxes, angle addresses, comments and other groups.
seeds += [
    b'From: f@x.test\r\nTo: Rob <a@x.test>, g: b@x.test;, h: (c) N <c@x.test>;, e:;\r\n'
    b'Reply-To: "a:b" <a@x.test>, "x<y": b@x.test;\r\nSubject: g\r\n\r\nhi\r\n',
    b'To: g (c): a@x.test;, <b@x.test>, h: <c@x.test>, d@x.test\r\n'
    b'List-Unsubscribe: <https://x.test/u?ids=' + b','.join(b'%04d' % i for i in range(300)) +
    b'>\r\nNote: ' + b','.join(b'k%04d' % i for i in range(300)) + b'\r\n\r\nhi\r\n',
]
from hostile_mail import hostile  # noqa: E402  (beside this script)
seeds += hostile
for i, s in enumerate(seeds):
    for mode in (0, 1, 4 | 8 | 16, 64, 64 | 1, 128):
        with open(os.path.join(out, 'seed-%d-%d' % (i, mode)), 'wb') as f:
            f.write(bytes([mode]) + s)
