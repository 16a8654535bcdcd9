#!/usr/bin/env python3
# Writes seed header texts for tests/fuzz/mimexml_fuzz.cpp into the corpus
# directory given as the only argument. Rerun: python3 tests/fuzz/seeds/mimexml.py <dir>
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = [
    b'Subject: one; two "three; four"\r\nContent-Type: text/plain; charset="utf-8"; format=flowed\r\n\r\n',
    b'To: "Doe, John" <j@x.org>, =?utf-8?Q?Zo=C3=AB?= <z@x.org>\r\nCc: undisclosed\r\n\r\n',
    b'Content-Disposition: attachment; filename*0*=utf-8\'\'a%C3%A9; filename*1="b.txt"\r\n\r\n',
    b'X-Odd: a="unterminated\r\nFrom: \xc3\xa9 <e@x.org>\r\n\r\n',
    b'Content-Type: text/plain foo; bar; @x=1; a/b=2\r\n\r\nbody ]]> <![CDATA[ \x00 end',
]
for i, s in enumerate(seeds):
    with open(os.path.join(out, 'seed%d' % i), 'wb') as f:
        f.write(s)
