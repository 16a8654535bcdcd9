#!/usr/bin/python3
"""Reads the messages of the body charset table test as python3's email
package (default policy) reads them and compares the text of each body with
the text that was given. Prints one line per difference and "checked N" at
the end.

    body_charset_check.py CASES.json

CASES.json: a list of {"eml": PATH, "text": TEXT, "label": TEXT}.
"""
import json
import sys
from email import policy
from email.parser import BytesParser


# Labels python3's codec registry knows under another name only.
ALIASES = {"windows-874": "cp874"}


def main():
    cases = json.load(open(sys.argv[1]))
    bad = []
    for case in cases:
        raw = open(case["eml"], "rb").read()
        msg = BytesParser(policy=policy.default).parsebytes(raw)
        part = msg.get_body(preferencelist=("plain", "html"))
        where = "%s (%s)" % (case["eml"], case["label"])
        if part is None:
            bad.append("%s: no body" % where)
            continue
        charset = part.get_content_charset() or "us-ascii"
        charset = ALIASES.get(charset, charset)
        try:
            text = part.get_payload(decode=True).decode(charset)  # strict: no guessing
        except (LookupError, UnicodeDecodeError) as e:
            bad.append("%s: does not decode as %s: %s" % (where, charset, e))
            continue
        want = case["text"]
        if part.get_content_type() == "text/html":
            # The text stands inside the body element the writer completes.
            ok = want in text
        else:
            ok = text.replace("\r\n", "\n").rstrip("\n") == want.replace("\r\n", "\n").rstrip("\n")
        if not ok:
            bad.append("%s: read %r as %s, given %r" % (where, text, charset, want))
    for line in bad:
        print(line)
    print("checked %d" % len(cases))


main()
