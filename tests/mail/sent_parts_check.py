#!/usr/bin/python3
"""Compares, as python3's email package (default policy) reads them, each
message the body-part table sent with the message it was loaded from: the
text of the first part without a name, and the decoded bytes of every named
part, must be the same; every part's header must read. Prints one line per
difference and "checked N" at the end.

    sent_parts_check.py CASES.json

CASES.json: a list of {"from": PATH, "sent": PATH, "label": TEXT,
"named only": BOOL}; "named only" leaves the unnamed text out.
"""
import json
import sys
from email import policy
from email.parser import BytesParser


def reading(path, bad):
    msg = BytesParser(policy=policy.default).parsebytes(open(path, "rb").read())
    body, files = None, {}
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get("content-transfer-encoding", "").lower() == "7bit":
            if any(ord(c) > 0x7F for c in part.get_payload(decode=False)):
                bad.append("%s: 8-bit bytes labelled 7bit" % path)
        name = part.get_filename()
        if name is None:
            if body is None:
                body = part.get_content()
            continue
        files[name] = part.get_payload(decode=True)
    return (body or "").replace("\r\n", "\n").rstrip("\n"), files


def main():
    cases = json.load(open(sys.argv[1]))
    bad = []
    for case in cases:
        where = "%s (%s)" % (case["sent"], case["label"])
        try:
            want, got = reading(case["from"], []), reading(case["sent"], bad)
        except Exception as e:  # a part python cannot read at all
            bad.append("%s: not read: %r" % (where, e))
            continue
        if want[0] != got[0] and not case["named only"]:
            bad.append("%s: body %r, sent %r" % (where, want[0], got[0]))
        if want[1] != got[1]:
            bad.append("%s: named parts %r, sent %r" % (where, want[1], got[1]))
    for line in bad:
        print(line)
    print("checked %d" % len(cases))


main()
