#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/xml_fuzz.cpp into the corpus directory
# given as the only argument. Rerun: python3 tests/fuzz/seeds/xml.py <dir>
import binascii
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
xml = [
    b'<?xml version="1.0" encoding="utf-8"?><a x=\'1\'>hi &amp; bye<b/></a>',
    b'<!DOCTYPE r [<!ELEMENT r ANY>]><?pi x?><r><![CDATA[<x>]]>t<c d="&#65;"/></r>',
    b'<?xml-stylesheet href="s"?><a>x<!-- c -->y</a><b>',
    b'<a b=1 c="2" d=\'3\'><a>deep<a/></a></a>',
]
words = [b'=?iso-8859-1?Q?caf=E9?= =?utf-8?B?YSxi?=', b'x =?utf-8?Q?bad', b'=?shift_jis?B?k/qWe4zq?=']
uu = b'begin 644 f.txt\r\n' + binascii.b2a_uu(b'hello world', backtick=True) + b'`\r\nend\r\n'
for i, s in enumerate(xml):
    open(os.path.join(out, 'xml%d' % i), 'wb').write(b'\x00' + s)
for i, s in enumerate(words):
    open(os.path.join(out, 'word%d' % i), 'wb').write(b'\x01' + s)
open(os.path.join(out, 'uu0'), 'wb').write(b'\x02' + uu)
