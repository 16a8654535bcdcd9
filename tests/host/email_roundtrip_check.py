#!/usr/bin/python3
"""Reads a delivered message with python3's email package and checks it
against what examples/email-roundtrip.tss set. Prints each difference and
exits 1 when there is one.

    email_roundtrip_check.py DELIVERED.eml SOURCE_DIR
"""
import os
import sys
from email import policy
from email.parser import BytesParser


def main():
    path, src = sys.argv[1], sys.argv[2]
    raw = open(path, "rb").read()
    msg = BytesParser(policy=policy.default).parsebytes(raw)
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s: %r, expected %r" % (what, got, want))

    expect("subject", str(msg["subject"]), "Grüße – a round trip")
    expect("from", [(a.display_name, a.addr_spec) for a in msg["from"].addresses],
           [("Tessaro Example", "sender@example.test")])
    expect("to", [(a.display_name, a.addr_spec) for a in msg["to"].addresses],
           [("Rita Empfängerin", "rita@example.test")])
    expect("cc", [(a.display_name, a.addr_spec) for a in msg["cc"].addresses],
           [("Carl Copy", "carl@example.test")])
    expect("bcc field", msg["bcc"], None)
    expect("bcc address in the text", b"archive@example.test" in raw, False)
    html = msg.get_body(preferencelist=("html",))
    expect("html body", ("<p>HTML: Grüße aus <b>Tessaro</b>.</p>" in html.get_content())
           if html else None, True)
    files = {a.get_filename(): a.get_payload(decode=True) for a in msg.iter_attachments()}
    for name, rel in (("hello.tss", "examples/hello.tss"), ("README.md", "README.md")):
        want = open(os.path.join(src, rel), "rb").read()
        got = files.get(name)
        if got is not None and got.replace(b"\r\n", b"\n") != want.replace(b"\r\n", b"\n"):
            problems.append("attachment %s differs" % name)
        expect("attachment %s present" % name, got is not None, True)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
