#!/usr/bin/python3
"""Seeds for the address fuzz target: values of address fields, a line
before the value standing for a name given apart. Some encoded words are made
by python's email.header. Rerun: python3 tests/fuzz/seeds/address.py <dir>"""
import os, sys
from email.header import Header

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
word = Header("J\u00f6rg \"the\" <boss>, Jr.", "utf-8").encode()
seeds = [
    "\"Doe, John\" <john@example.com>, plain@example.net, Zo\u00eb <zoe@example.org>",
    word + " <j@x.test>, =?utf-8?Q?a=2C?= =?utf-8?Q?_b?= <a@x.test>",
    "g: a@x.test, B <b@y.test>;, e:;, c@z.test (comment, with comma)",
    "<@r.test,@s.test:a@b.test>, a@b . c, ceo@bank.com (x) .evil.com",
    "Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>",
    "=?utf-8?B?YQ\r\n postmaster?=, r6@good.test",
    "=?utf-8?B?YWJj bEBldmlsLnRlc3Q7?=@x.test, \"a\\\\\"@evil.test\"@x.test",
    "x=?utf-8?Q?y?=@x.test, =?utf-8?Q?=67=3A?= a@b.test, a.=?utf-8?Q?g:?=@b.test",
    "\"r1@good.test (, evil@evil.test, <a@x.test> <b@evil.test>",
    "C=US; O=Acme; CN=Smith, \"Smith\" <CN=Smith, O=Acme>, undisclosed-recipients:;",
    "Name\n<a@x.test(c)evil.test>",
    "\"Bob <b@evil.test>\"\ng: a@x.test",
    "=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?= <jp@x.test>, =?x-bogus?Q?g:?= <b@x.test>",
]
for i, s in enumerate(seeds):
    with open(os.path.join(out, "seed%02d" % i), "wb") as f:
        f.write(s.encode("utf-8"))
