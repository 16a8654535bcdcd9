#!/usr/bin/python3
"""Compares, as python3's email package (default policy) reads them, each
message sent with the message it was loaded from: every leaf part decodes to
the same bytes, and no multipart or message part is labelled base64 or
quoted-printable (nor 7bit over 8-bit bytes); only message/global types
may be. Prints one line per difference
and "checked N" at the end.

    composite_sent_check.py CASES.json

CASES.json: a list of {"from": PATH, "sent": PATH, "label": TEXT}.
"""
import json
import sys
from email import policy
from email.parser import BytesParser


def reading(path, bad):
    msg = BytesParser(policy=policy.default).parsebytes(open(path, "rb").read())
    leaves = []
    for part in msg.walk():
        cte = part.get("content-transfer-encoding", "7bit").strip().lower()
        # Composite types; only the UTF-8 message types may be encoded.
        entity = part.get_content_maintype() == "multipart" or (
            part.get_content_maintype() == "message"
            and not part.get_content_subtype().startswith("global"))
        if entity:
            if cte in ("base64", "quoted-printable"):
                bad.append("%s: %s labelled %s" % (path, part.get_content_type(), cte))
        if part.is_multipart():
            continue
        raw = part.get_payload(decode=False)
        if cte == "7bit" and isinstance(raw, str) and any(ord(c) > 0x7F for c in raw):
            bad.append("%s: 8-bit bytes labelled 7bit" % path)
        leaves.append((part.get_content_type(), part.get_payload(decode=True)))
    return leaves


def main():
    cases = json.load(open(sys.argv[1]))
    bad = []
    for case in cases:
        where = "%s (%s)" % (case["sent"], case["label"])
        want, got = reading(case["from"], []), reading(case["sent"], bad)
        if want != got:
            bad.append("%s: parts %.200r, sent %.200r" % (where, want, got))
    for line in bad:
        print(line)
    print("checked %d" % len(cases))


main()
