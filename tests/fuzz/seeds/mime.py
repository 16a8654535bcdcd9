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
    b'Content-Type: text/plain\r\n\r\nbegin 644 x.bin\r\n_' + b'A' * 84 + b'\r\nend\r\n',
    # Encoded words whose text is itself an encoded word (of a quote, an
    # address and a comma), in an address list, a subject and a file name.
    b'To: =?utf-8?Q?=3D=3Futf-8=3FQ=3Fx=3D22_=3D3Ce=3D40e.test=3D3E=3D2C_=3D22=3F=3D?= <r@g.test>\r\n'
    b'Subject: =?utf-8?Q?=3D=3Futf-8=3FQ=3Fx=3F=3D?=\r\nContent-Type: multipart/mixed; boundary=b\r\n'
    b'\r\n--b\r\nContent-Disposition: attachment; filename="=?utf-8?Q?=3D=3Fa=3F=3D?="\r\n\r\nx\r\n'
    b'--b\r\nContent-Disposition: attachment; filename*0*=utf-8\'\'%3D%3Fb; filename*1*=%3F%3D\r\n'
    b'\r\ny\r\n--b--\r\n',
    # Address lists with commas inside angle brackets and a route, brackets,
    # quotes and comments left open, comments inside angle brackets.
    b'To: <a@x.test, b@y.test>, <@r.test, @s.test:c@z.test>, "Bob" <d@x.test(>, e@x.test\r\n'
    b'Cc: <f@bank.test(c)evil.test>, <g(x)h@x.test>, i(x)j@x.test, "k@x.test, <l@x.test\r\n'
    b'\r\nx\r\n',
    # Encoded words in angle addresses beside comments, held and plain.
    b'To: N <=?utf-8?Q?=67=3A?= a@b.test>, <=?utf-8?Q?x_y?=(c)a@b.test>, <=?utf-8?Q?x=2Cy?=(c\r\n'
    b' (d))a@b.test(e)f.test>, =?utf-8?Q?g=3A?=(c)a@b.test\r\n\r\nx\r\n',
    # Signed parts whose inner headers take the kept-bytes scan's refusing
    # branches: a quoted-pair boundary, a boundary twice and in the extended
    # form, a section with no blank line, a lone CR, nesting, then a plain one.
    b'Content-Type: multipart/signed; boundary=s\r\n\r\n--s\r\n'
    b'Content-Type: multipart/mixed; boundary="i\\2"\r\n\r\n--i2\r\n\r\na\r\n--i2--\r\n'
    b'--s\r\nContent-Type: multipart/mixed; boundary=a; boundary*=\'\'b\r\n\r\n--a\r\n'
    b'X-A: 1\r\r\n\r\nb\r\n--a\r\nContent-Type: text/plain\r\n--a--\r\n--s--\r\n',
    b'Content-Type: multipart/signed; boundary="s"\r\n\r\n--s\r\n'
    b'Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n'
    b'Content-Type: multipart/alternative; boundary=n\r\n\r\n--n\r\n'
    b'Content-Type: text/plain; charset=us-ascii\r\n\r\nx\r\n--n--\r\n--m\r\n'
    b'Content-Disposition: attachment; filename*=utf-8\'\'a%20b.txt\r\n\r\ny\r\n--m--\r\n'
    b'--s\r\nContent-Type: application/pgp-signature\r\n\r\nz\r\n--s--\r\n',
    # Parameters with comments (nested, escaped, left open), a boundary in
    # pieces given twice, and a filename both ways.
    b'Content-Type: multipart/mixed (a (b\\) "c;) ; boundary*0=i; boundary*1*=%6E2; boundary=z\r\n'
    b'\r\n--in2\r\nContent-Disposition: attachment (x; filename=e); filename*=\'\'a%22b;'
    b' filename="c\\d" (open\r\n\r\nq\r\n--in2--\r\n',
    # Media types with blanks and comments around the slash, two slashes,
    # none, and a comment left open after it.
    b'Content-Type: multipart/ (a/b) mixed x; boundary=m\r\n\r\n--m\r\n'
    b'Content-Type: multipart(c)/mixed; boundary=n\r\n\r\n--n\r\n\r\nx\r\n--n--\r\n--m\r\n'
    b'Content-Type: text/plain/x\r\n\r\ny\r\n--m\r\nContent-Type: multipart; boundary=m\r\n'
    b'\r\nz\r\n--m\r\nContent-Type:  message/(open\r\n\r\nq\r\n--m--\r\n',
    # Sections out of order, repeated and after a gap; a Windows path in a
    # quoted name.
    b'Content-Type: multipart/mixed; boundary*1=2; boundary*0=in; boundary*0=zz\r\n'
    b'\r\n--in2\r\nContent-Type: a/b; name="C:\\d\\x.pdf"\r\nContent-Disposition: attachment;'
    b' filename*3=y; filename*1*=%41; filename*0*=utf-8\'\'a; filename*1=b; filename*99999999999=c\r\n'
    b'\r\nq\r\n--in2--\r\n',
    # Related parts whose start is unquoted (a token, one cut short, none at
    # all) or quoted with a quote inside; parts whose text follows their
    # header lines with no blank line, or that begin with two blank lines.
    b'Content-Type: multipart/related; boundary=r; start=<a@x>; START = x@y;\r\n'
    b' start="<b\\"@x>"\r\n\r\n--r\r\nContent-ID: <a@x>\r\nhello\r\n--r\r\n'
    b'Content-Type: multipart/related; boundary=s; start=x.y\r\nContent-ID: x.y\r\n'
    b'--s\r\nContent-ID: x.y\r\n\r\n\r\nz\r\n--s--\r\n--r\r\nhello world: x\r\n--r--\r\n',
    # Header lines ended by a bare CR or LF among CRLF lines, a blank line
    # made of LF CRLF or CR CRLF, and "From " lines last in a header.
    b'X-A: 1\nContent-Type: multipart/mixed; boundary=b\n\r\n--b\r\nContent-Type: text/plain'
    b'\rhello\r\n--b\r\nContent-Type: text/plain\r\nFrom me\r\n\r\nx\r\n--b\r\n'
    b'X-B: 2\r\nFrom me\r\nhi\r\n--b--\r\n',
    b'From a\r\nSubject: s\r\nFrom me\r\n\r\r\nbody\r\n',
    # A message whose own text follows its header lines with no blank line.
    b'Content-Type: multipart/mixed; boundary=b\r\nX\xc3\xa9: v\r\n--b\r\nhi\r\n--b--\r\n',
]
from hostile_mail import hostile  # noqa: E402  (beside this script)
seeds += hostile
for i, s in enumerate(seeds):
    with open(os.path.join(out, 'mime%d' % i), 'wb') as f:
        f.write(bytes([i & 7]) + s)
