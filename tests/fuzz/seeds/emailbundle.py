#!/usr/bin/env python3
# Writes seed bundle files for tests/fuzz/emailbundle_fuzz.cpp into the corpus
# directory given as the only argument. Rerun: python3 tests/fuzz/seeds/emailbundle.py <dir>
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
one = ('<mime_message>\n<header>\n<subject>Gr=?8bit?Q?=C3=BC?=</subject>\n<from>\n<address>\n'
       '\t<addr>a@example.org</addr>\n\t<name>=?8bit?Q?J=C3=B6rg?=</name>\n</address>\n</from>\n'
       '<to>\n<address>\n\t<addr>b@example.org</addr>\n\t<name/>\n</address>\n</to>\n'
       '<bcc>\n<address>\n\t<addr>c@example.org</addr>\n\t<name>Hidden</name>\n</address>\n</bcc>\n'
       '<content-type boundary="b1">\nmultipart/mixed\n</content-type>\n</header>\n<body>\n'
       '<subpart>\n<mime_message>\n<header>\n<content-type charset="utf-8">\ntext/plain\n'
       '</content-type>\n<content-transfer-encoding>quoted-printable</content-transfer-encoding>\n'
       '</header>\n<body>\n<![CDATA[caf=C3=A9\r\n]]>\n</body>\n</mime_message>\n</subpart>\n'
       '<subpart>\n<mime_message>\n<header>\n<content-type name="a.bin">\napplication/octet-stream\n'
       '</content-type>\n<content-disposition filename__ASTERISK__="utf-8\'\'x%C3%A9.bin">attachment'
       '</content-disposition>\n<content-transfer-encoding>base64</content-transfer-encoding>\n'
       '</header>\n<body>\n<![CDATA[AAECAw==\r\n]]>\n</body>\n</mime_message>\n</subpart>\n'
       '\n</body>\n</mime_message>\n')
seeds = [
    '<?xml version="1.0" encoding="utf-8" ?>\n<email_bundle>\n' + one + one + '</email_bundle>\n',
    '<email_bundle>\n</email_bundle>\n',
    '<mime_message><header><to><description>nobody</description></to></header><body>x</body>'
    '</mime_message>',
    '<x><mime_message><body>no header</body></mime_message></x>',
]
# Address elements that spell a list, a group or a name before a mailbox.
for addr in ['a@x.test, b@y.test', 'a@x.test&gt;, &lt;b@y.test', 'g: a@x.test, b@y.test;',
             'g: a@x.test', 'a@x.test; b@y.test', '@r1,@r2:a@x.test']:
    seeds.append('<email_bundle><mime_message><header><to><address><addr>' + addr +
                 '</addr><name/></address></to></header><body>x</body></mime_message>'
                 '<mime_message><header><to><address><addr>r@good.test</addr><name/></address>'
                 '</to></header><body>y</body></mime_message></email_bundle>')
# Two elements of one field, the first leaving a quote or comment open; a
# held text as the writer writes it; a sub-part whose element spells a list.
for first, second in [('r1@good.test "', '" , evil@evil.test'), ('r1@good.test (', ') e@evil.test'),
                      ('"N &lt;"', '" &lt;a@x.test&gt;, r@good.test'), ('"N" &lt;&lt;&gt;', 'b@y.test')]:
    seeds.append('<email_bundle><mime_message><header><to><address><addr>' + first +
                 '</addr><name/></address><address><addr>' + second +
                 '</addr><name/></address></to></header><body>x</body></mime_message></email_bundle>')
seeds.append('<email_bundle><mime_message><header><content-type boundary="b">multipart/mixed'
             '</content-type></header><body><subpart><mime_message><header><to><address><addr>'
             'a@x.test, b@y.test</addr><name/></address></to></header><body>x</body></mime_message>'
             '</subpart></body></mime_message></email_bundle>')
# Hand-written field shapes: no <name>, two <addr>, repeated or capitalised
# fields, text, a description, address elements under a text field.
for head in ['<to><address><addr>a@x.test</addr></address></to>',
             '<to><address><addr>a@x.test</addr><addr>b@y.test</addr><name/></address></to>',
             '<to><address><addr>a@x.test</addr><name/></address></to>'
             '<TO>b@y.test</TO><cc>c@z.test</cc><Cc><address><addr>d@z.test</addr></address></Cc>',
             '<to>x<address><addr>a@x.test</addr><name/></address></to>',
             '<to><description>undisclosed-recipients:;</description></to>',
             '<resent-to><address><addr>a@x.test</addr><name>A</name></address></resent-to>']:
    seeds.append('<email_bundle><mime_message><header>' + head + '</header><body>x</body>'
                 '</mime_message></email_bundle>')
# A signed part carrying its body as written: as it was, and with bytes that
# do not match its parts or are no base64.
import base64
signed_parts = ('--sg\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHello\r\n--sg\r\n'
                'Content-Type: application/pgp-signature; name=signature.asc\r\n\r\nAAAA\r\n'
                '--sg--\r\n')
for kept in [base64.b64encode(signed_parts.encode()).decode(),
             base64.b64encode(signed_parts.replace('Hello', 'Other').encode()).decode(),
             base64.b64encode(signed_parts.replace('sg', 'zz').encode()).decode(), '!!!x@@', 'QQ=']:
    seeds.append('<email_bundle><mime_message><header><content-type boundary="sg" protocol='
                 '"application/pgp-signature">multipart/signed</content-type></header><body>'
                 '<subpart><mime_message><header><content-type charset="us-ascii">text/plain'
                 '</content-type></header><body>Hello</body></mime_message></subpart><subpart>'
                 '<mime_message><header><content-type name="signature.asc">application/pgp-signature'
                 '</content-type></header><body>AAAA</body></mime_message></subpart></body>'
                 '<signed_body><![CDATA[' + kept + ']]></signed_body></mime_message></email_bundle>')
for i, s in enumerate(seeds):
    with open(os.path.join(out, 'seed%d' % i), 'wb') as f:
        f.write(s.encode('utf-8'))
