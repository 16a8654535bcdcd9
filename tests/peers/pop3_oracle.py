#!/usr/bin/python3
"""Reads a POP3 mailbox on 127.0.0.1:PORT with python's poplib and prints,
for each message in order, one line: its Subject, a TAB, and its text body
with line ends made LF and blanks at its end removed, as python's email
parser reads them (backslash escapes for LF and TAB). With a second
argument "raw" each line is the message's text as poplib gives it, each of
its lines ended by CRLF, in hex."""

import email
import email.policy
import poplib
import sys

box = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=20)
box.user("tim")
box.pass_("pw")
count, _ = box.stat()
for n in range(1, count + 1):
    _, lines, _ = box.retr(n)
    if sys.argv[2:] == ["raw"]:
        print(b"".join(line + b"\r\n" for line in lines).hex())
        continue
    msg = email.message_from_bytes(b"\r\n".join(lines) + b"\r\n", policy=email.policy.default)
    body = msg.get_content().replace("\r\n", "\n").rstrip()
    esc = body.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
    # A message with no Subject field has an empty one.
    subject = msg["subject"] if msg["subject"] is not None else ""
    print("%s\t%s" % (subject, esc))
box.quit()
