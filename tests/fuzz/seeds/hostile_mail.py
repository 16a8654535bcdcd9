# Hostile shapes of received mail shared by the seeds of the MIME and e-mail
# reader targets: nesting past the reader's limit (multiparts and attached
# messages), a boundary that ends a body line, stray characters in base64,
# encoded words that decode to line breaks, many tiny parts, display names
# whose encoded words hold quotes, commas and brackets, groups and
# non-ASCII domains in address fields.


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
    'From: =?utf-8?Q?=22Boss=22_M=C3=BCller?= <boss@b\u00fccher.test>\r\n'
    'To: Team: "Sales \\"Team\\" \\\\" <a@b\u00fccher.test>, =?iso-8859-1?Q?Sales_\\"Team\\"?=\r\n'
    ' <s@x.test>;, =?utf-8?Q?a=2C_=3Cb=3E?= =?utf-8?B?IMOpIg==?= <c@m\u00fcnchen.test>\r\n'
    'Cc: "=?utf-8?Q?J=C3=B6rg?=" <j@x.test>; =?utf-8?Q?unclosed <u@x.test>, "open <o@x.test>\r\n'
    'Reply-To: j\u00f6rg@b\u00fccher.test (=?utf-8?Q?c=28m=29?=)\r\n\r\nbody\r\n'.encode(),
    # Local parts from encoded words, quoted local parts and a raw NUL.
    b'To: =?utf-8?Q?=78=5C?=@x.test, =?utf-8?Q?evil=40evil.test?=@x.test, x=?utf-8?Q?y?=@x.test\r\n'
    b'Cc: =?utf-8?Q?a?= =?utf-8?Q?b?=@x.test, "=\\?utf-8?B?ZXZpbA==?="@x.test, "a\\"b"@x.test\r\n'
    b'From: =?utf-8?Q?x?= r@x.test, "unclosed@x.test\r\n'
    b'X-Nul: a\x00 =?utf-8?Q?b?=\r\n\r\nbody\r\n',
    # Texts that are no mailbox, routes, words after dots and quotes.
    b'To: "x"@x.test@evil.test, alice@a.test =?utf-8?Q?bob?=@b.test, x@=?utf-8?Q?x?=@e.test\r\n'
    b'Cc: <@evil.test:"a b"@x.test>, N <@e.test,@f.test:=?utf-8?Q?x?=@x.test>, @r.test:y@x.test\r\n'
    b'Bcc: a.=?utf-8?Q?b?=@x.test, "a"=?utf-8?Q?b?=@x.test, =?utf-8?Q?a?=.b.=?utf-8?Q?c?=@x.test\r\n'
    b'X-Text: to: a@x.test, b@x.test, c@x.test; d@x.test, e@x.test; f@x.test, g@x.test,h@x.test\r\n'
    b'\r\nbody\r\n',
    # Commas in comments, two angle addresses, a route with blanks, comments
    # inside angle brackets and beside an '@'.
    b'To: a@b.test (Alice, Smith), Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>\r\n'
    b'Cc: <a@x.test> <b@evil.test>, N <a@x.test> <b@evil.test>, <@evil.test : a@x.test>\r\n'
    b'Return-Path: <@evil.test, @e2.test:a@x.test>\r\nBcc: a(x)@x.test, <a(x)@x.test>\r\n'
    b'\r\nbody\r\n',
    # Words decoding to specials before a local part, touching it or not.
    b'To: =?utf-8?Q?g=3A?= a@b.test;, =?utf-8?Q?x=2Cy?=a@b.test, N <=?utf-8?Q?x=28?=a@b.test>\r\n'
    b'Disposition-Notification-To: =?utf-8?Q?x=22?= a@b.test;\r\n\r\nbody\r\n',
    # Specials written raw in a word; comments and blanks beside the dots
    # of a bare address.
    b'To: =?utf-8?Q?g:?= a@b.test, =?utf-8?Q?g,?=a@b.test, N <=?utf-8?Q?"?= a@b.test>\r\n'
    b'Cc: ceo@bank.com (x) .evil.com, ceo (x) .y@bank.com, a@b . c . d, John Smith. a@b.test\r\n'
    b'Return-Path: ceo@bank (x) . com\r\nBcc: a@b.test ., =?utf-8?Q?x?=.=?utf-8?Q?y:?= .a@b.test\r\n'
    b'\r\nbody\r\n',
    # An encoded word beside a joined dot, quoted strings, literals and empty
    # labels in a domain, a word glued after a dot, a bare route.
    b'To: ceo@bank.com (x) .evil.com =?utf-8?Q?N?=, ceo@bank.com .=?utf-8?Q?e?=.com\r\n'
    b'Cc: a@b.test. ", evil@evil.test", a@[1.2.3.4] .evil.com, a@b . [1.2.3.4], a@b.test.. x\r\n'
    b'Bcc: [evil.test] . a@b.test, a.=?utf-8?Q?g:?=@b.test, <a@b .=?utf-8?Q?x?=>\r\n'
    b'From: @r.test:a@b.test .evil.com\r\n\r\nbody\r\n',
]
