#!/usr/bin/python3
"""Reads the messages the address table test sent, as python3's email package
sees them with its default policy and with compat32, and compares every
display name, address, subject and attachment name with what was given, and
the envelope (aiosmtpd's record) with the header. Prints one line per
difference and "checked N" at the end.

    address_table_check.py CASES.json

CASES.json: a list of {"eml", "record", "subject", "fields": {"From": [[name,
address]], "Reply-To": ..., "To": ..., "Cc": ...}, "bcc": [[name, address]],
"attachments": [name, ...]}; addresses as sent (domains as A-labels).
"""
import json
import sys
from email import policy
from email.header import decode_header, make_header
from email.parser import BytesParser
from email.utils import getaddresses


def lowered_domain(address):
    local, at, domain = address.rpartition("@")
    return local + at + domain.lower() if at else address


def same_name(got, want, tabs_may_blank):
    # Inside an encoded word python's default policy reads a tab as a blank.
    return got == want or (tabs_may_blank and got == want.replace("\t", " "))


def compat_text(value):
    # compat32 leaves a folded value folded.
    value = value.replace("\r\n", "").replace("\n", "")
    return str(make_header(decode_header(value)))


def check(case, bad):
    raw = open(case["eml"], "rb").read()
    where = "%s (%s)" % (case["eml"], case["charset"])
    head = raw.split(b"\r\n\r\n", 1)[0]
    if any(b >= 128 for b in head):
        bad.append("%s: 8-bit header" % where)
    new = BytesParser(policy=policy.default).parsebytes(raw)
    old = BytesParser(policy=policy.compat32).parsebytes(raw)
    for field, boxes in case["fields"].items():
        want = [(n, lowered_domain(a)) for n, a in boxes]
        got_new = [(a.display_name, lowered_domain(a.addr_spec)) for a in new[field].addresses] \
            if new[field] is not None else []
        got_old = [(compat_text(n), lowered_domain(a)) for n, a in getaddresses(old.get_all(field, []))]
        for policy_name, got in (("default", got_new), ("compat32", got_old)):
            ok = len(got) == len(want) and all(
                ga == wa and same_name(gn, wn, policy_name == "default")
                for (gn, ga), (wn, wa) in zip(got, want))
            if not ok:
                bad.append("%s: %s %s read %r, given %r" % (where, policy_name, field, got, want))
    if new["Bcc"] is not None:
        bad.append("%s: a Bcc field was sent" % where)
    for policy_name, subject in (("default", str(new["Subject"])),
                                 ("compat32", compat_text(old["Subject"]))):
        if not same_name(subject, case["subject"], policy_name == "default"):
            bad.append("%s: %s subject %r, given %r" % (where, policy_name, subject, case["subject"]))
    for policy_name, msg in (("default", new), ("compat32", old)):
        names = [p.get_filename() for p in msg.walk() if p.get_content_disposition() == "attachment"]
        if names != case["attachments"]:
            bad.append("%s: %s attachment names %r, given %r" %
                       (where, policy_name, names, case["attachments"]))
    # A name parameter too long for a line is cut into pieces, each on a
    # line of its own.
    for line in raw.split(b"\r\n"):
        if b"name" in line and len(line) > 78:
            bad.append("%s: a parameter line of %d characters: %r" % (where, len(line), line))
    record = json.load(open(case["record"]))
    header = [lowered_domain(a) for f in ("To", "Cc") for _, a in case["fields"].get(f, [])]
    envelope = sorted(lowered_domain(a) for a in record["rcpt_tos"])
    if envelope != sorted(header + [lowered_domain(a) for _, a in case["bcc"]]):
        bad.append("%s: envelope %r, header %r, bcc %r" % (where, envelope, header, case["bcc"]))
    sender = case["fields"]["From"][0][1]
    if lowered_domain(record["mail_from"]) != lowered_domain(sender):
        bad.append("%s: MAIL FROM %r, From %r" % (where, record["mail_from"], sender))


def main():
    cases = json.load(open(sys.argv[1], encoding="utf-8"))
    bad = []
    for case in cases:
        try:
            check(case, bad)
        except Exception as e:  # a message python cannot read is a finding too
            bad.append("%s: %s: %r" % (case["eml"], type(e).__name__, e))
    for line in bad:
        print(line)
    print("checked %d" % len(cases))


if __name__ == "__main__":
    main()
