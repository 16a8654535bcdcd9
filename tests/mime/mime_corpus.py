#!/usr/bin/env python3
# Builds a corpus of MIME messages with independent producers (python3's
# email package under several policies, openssl smime, hand-made oddities)
# and writes, next to each NAME.eml, NAME.expect: what python3's email parser
# reads from it. Usage: mime_corpus.py OUTDIR, or --describe FILE... to
# write FILE.expect for messages made elsewhere.
import email
import email.policy
import os
import re
import subprocess
import sys
from email.header import Header
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

# What python3's email parser reads.
def bare(n):
    if n is None:
        return '-'
    n = re.split(r'[\\/]', n)[-1]
    if len(n) >= 2 and n[1] == ':' and n[0].isalpha():
        n = n[2:]
    return n or '-'

def describe(msg):
    lines = ['S\t' + str(msg.get('subject', ''))]
    for field in ('from', 'to', 'cc'):
        h = msg.get(field)
        if h is None:
            continue
        for a in h.addresses:
            lines.append('A\t%s\t%s\t%s' % (field, a.display_name, a.addr_spec))
    def walk(part, path):
        ct = part.get_content_type()
        fn = bare(part.get_filename())
        if part.is_multipart():
            lines.append('P\t%s\t%s\t-\t%s\t-' % (path, ct, fn))
            for i, sub in enumerate(part.get_payload()):
                walk(sub, path + '.' + str(i))
            return
        attach = part.get_content_disposition() == 'attachment'
        if part.get_content_maintype() == 'text' and not attach:
            body = part.get_content().replace('\r\n', '\n').encode('utf-8')
            cs = part.get_content_charset() or '-'
        else:
            body = part.get_payload(decode=True) or b''
            if part.get_content_maintype() == 'text':
                body = body.replace(b'\r\n', b'\n')
            cs = '-'
        lines.append('P\t%s\t%s\t%s\t%s\t%s' % (path, ct, cs, fn, body.hex() or '-'))
    walk(msg, '0')
    return '\n'.join(lines) + '\n'


if sys.argv[1] == '--describe':
    # Describes the given files instead: FILE.expect next to each FILE.
    for path in sys.argv[2:]:
        with open(path, 'rb') as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        with open(path + '.expect', 'w', encoding='utf-8') as f:
            f.write(describe(msg))
    sys.exit(0)

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
msgs = {}

PNG = bytes(range(256)) * 3
PDF = b'%PDF-1.4\n' + bytes((i * 7) & 0xFF for i in range(900))

# 1. default policy, 8-bit text body, non-ASCII subject and display names
m = EmailMessage()
m['Subject'] = 'Grüße aus Köln – naïve café'
m['From'] = 'Jörg Müller <joerg@example.com>'
m['To'] = '"Doe, John" <john@example.com>, Zoë <zoe@example.org>, plain@example.net'
m.set_content('Hallo Jörg,\nschöne Grüße.\n')
msgs['default_plain'] = m.as_bytes(policy=email.policy.SMTP)

# 2. SMTP policy: alternative + attachments with a non-ASCII (RFC 2231) name
m = EmailMessage(policy=email.policy.SMTP)
m['Subject'] = 'Report'
m['From'] = 'a@example.com'
m['To'] = 'b@example.com'
m.set_content('plain body\r\nline two\r\n')
m.add_alternative('<html><body><p>html body €</p></body></html>', subtype='html')
m.add_attachment(PDF, maintype='application', subtype='pdf', filename='Überblick 2024 – Zahlen.pdf')
m.add_attachment(PNG, maintype='image', subtype='png', filename='pixel.png')
m.add_attachment('text attachment\n', filename='notes.txt')
msgs['smtp_alternative_attach'] = m.as_bytes()

# 3. compat32 classes: quoted-printable latin-1, encoded-word subject, old-style names
m = MIMEMultipart()
m['Subject'] = Header('Zażółć gęślą jaźń', 'iso-8859-2')
m['From'] = 'x@example.com'
m['To'] = 'y@example.com'
m.attach(MIMEText('Caf\xe9 cr\xe8me br\xfbl\xe9e, na\xefve ' * 5, 'plain', 'iso-8859-1'))
a = MIMEApplication(PDF, 'octet-stream')
a.add_header('Content-Disposition', 'attachment', filename=('utf-8', '', 'résumé.bin'))
m.attach(a)
msgs['compat32_qp_latin1'] = m.as_bytes()

# 4. nested mixed > alternative > related with an inline image, bare LF line ends
m = EmailMessage()
m['Subject'] = 'nested'
m['From'] = 'n@example.com'
m['To'] = 'm@example.com'
m.set_content('text version\n')
m.add_alternative('<html><body><img src="cid:img1"></body></html>', subtype='html')
m.get_payload()[1].add_related(PNG, 'image', 'png', cid='<img1>')
m.add_attachment(b'zip-ish\x00\x01\x02' * 50, maintype='application', subtype='zip', filename='a.zip')
msgs['nested_lf'] = m.as_bytes(policy=email.policy.default.clone(linesep='\n'))
msgs['nested_crlf'] = m.as_bytes(policy=email.policy.SMTP)

# 5. subjects in several charsets as encoded words
for cs, text in [('shift_jis', '日本語の件名テスト'), ('iso-2022-jp', 'こんにちは世界'),
                 ('koi8-r', 'Привет мир'), ('big5', '中文主題'), ('utf-8', 'ünïcödé ✓ mixed')]:
    m = MIMEText('body\n', 'plain', 'us-ascii')
    m['Subject'] = Header(text, cs)
    m['From'] = 'c@example.com'
    m['To'] = 'd@example.com'
    msgs['subject_' + cs.replace('-', '_')] = m.as_bytes()

# 6. long non-ASCII filename split into RFC 2231 pieces
m = EmailMessage()
m['Subject'] = 'long name'
m['From'] = 'e@example.com'
m['To'] = 'f@example.com'
m.set_content('see attachment\n')
m.add_attachment(PDF, maintype='application', subtype='pdf',
                 filename='Sehr langer Dateiname mit Umlauten äöü und noch mehr Text damit es umbricht.pdf')
msgs['rfc2231_long'] = m.as_bytes(policy=email.policy.SMTP)

# 7. text bodies in other charsets, base64 and quoted-printable
m = MIMEMultipart('mixed')
m['Subject'] = 'charsets'
m['From'] = 'g@example.com'
m['To'] = 'h@example.com'
for cs, text in [('koi8-r', 'Съешь же ещё этих мягких булок\n'), ('shift_jis', 'いろはにほへと\n'),
                 ('windows-1252', 'Smart “quotes” – dash\n'), ('utf-8', 'plain ✓ utf-8\n')]:
    m.attach(MIMEText(text, 'plain', cs))
msgs['body_charsets'] = m.as_bytes()

# 8. hand-made oddities from a generated message
base = msgs['smtp_alternative_attach']
boundary = re.search(rb'boundary="([^"]+)"', base).group(1)
msgs['missing_end_boundary'] = base[:base.rindex(b'--' + boundary + b'--')]

# 9. S/MIME through openssl
def smime(name, args, content, tail=()):
    src = os.path.join(out, name + '.in')
    with open(src, 'wb') as f:
        f.write(content)
    r = subprocess.run(['openssl', 'smime'] + args + ['-in', src] + list(tail), capture_output=True)
    os.remove(src)
    if r.returncode == 0:
        msgs[name] = r.stdout

key = os.path.join(out, 'key.pem')
cert = os.path.join(out, 'cert.pem')
subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
                '-out', cert, '-subj', '/CN=Test Signer/emailAddress=s@example.com', '-days', '2'],
               capture_output=True, check=True)
inner = (b'Content-Type: text/plain; charset="utf-8"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n'
         b'signed text \xc3\xa4\xc3\xb6\xc3\xbc\r\nsecond line  \r\n')
smime('smime_signed_detached', ['-sign', '-signer', cert, '-inkey', key], inner)
smime('smime_signed_opaque', ['-sign', '-nodetach', '-signer', cert, '-inkey', key], inner)
smime('smime_encrypted', ['-encrypt', '-aes256'], inner, [cert])
os.remove(key)

for name, data in msgs.items():
    with open(os.path.join(out, name + '.eml'), 'wb') as f:
        f.write(data)

for name in msgs:
    with open(os.path.join(out, name + '.eml'), 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    with open(os.path.join(out, name + '.expect'), 'w', encoding='utf-8') as f:
        f.write(describe(msg))
