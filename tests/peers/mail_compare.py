#!/usr/bin/python3
"""Compares two messages with python3's email package, as a reader sees them:
subject, From, To and Cc addresses, the plain and HTML bodies, and every
attachment (file name, type and bytes). Prints each difference and exits 1
when there is one, 0 when they agree.

    mail_compare.py EXPECTED RECEIVED
"""
import sys
from email import policy
from email.parser import BytesParser


def facts(path):
    with open(path, "rb") as f:
        msg = BytesParser(policy=policy.default).parse(f)
    out = {
        "subject": str(msg["subject"] or ""),
        "from": [a.addr_spec for a in msg["from"].addresses] if msg["from"] else [],
    }
    for field in ("to", "cc"):
        out[field] = sorted(a.addr_spec for a in msg[field].addresses) if msg[field] else []
    for kind in ("plain", "html"):
        body = msg.get_body(preferencelist=(kind,))
        text = body.get_content() if body is not None else None
        # Line ends are the transport's business.
        out[kind] = text.replace("\r\n", "\n") if text is not None else None
    out["attachments"] = sorted(
        (a.get_filename() or "", a.get_content_type(), a.get_payload(decode=True))
        for a in msg.iter_attachments())
    return out


def main():
    want, got = facts(sys.argv[1]), facts(sys.argv[2])
    bad = 0
    for key in want:
        if want[key] != got[key]:
            bad += 1
            print("%s differs:\n  expected %r\n  received %r" % (key, want[key], got[key]))
    if not want["attachments"]:
        print("the expected message has no attachment")
        bad += 1
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
