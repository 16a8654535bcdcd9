#!/usr/bin/python3
"""Reads messages as python3's email package (default policy) reads them and
prints, per message, one line per mailbox of each address field and one line
per text field, in the form the header words table compares with the
library:

    header_words_oracle.py LIST

LIST: a file naming one message file a line. Output: "== FILE" and then
"Field|display name|address" (addresses with a domain only, domain in small
letters) or "Field|text" lines; "MAIL|address" and "RCPT|address" lines
for a message whose FILE.json (aiosmtpd's record) exists. Address fields are read with python's
address grammar, also those its registry reads as plain text
(Disposition-Notification-To, Return-Path). A control character but the tab
is shown as U+FFFD (in names and addresses), as the library holds it.
"""
import json
import os
import sys
from email import policy
from email._header_value_parser import get_address_list
from email.parser import BytesParser

ADDRESS_FIELDS = ["From", "Sender", "Reply-To", "To", "Cc", "Bcc", "Disposition-Notification-To",
                  "Resent-To", "Resent-Cc", "Resent-From", "Return-Path"]
TEXT_FIELDS = ["X-Addr", "X-Text", "X-Ctl", "X-Nul", "Subject"]


def shown(text):
    return "".join("\ufffd" if ord(c) < 0x20 and c != "\t" else c for c in text)


def lowered_domain(address):
    local, at, domain = address.rpartition("@")
    return local + at + domain.lower() if at else address


def raw_values(raw, field):
    old = BytesParser(policy=policy.compat32).parsebytes(raw)
    values = old.get_all(field, [])
    for v in values:
        if not isinstance(v, str):  # raw 8-bit bytes in a header line
            raise ValueError("8-bit %s: %r" % (field, str(v)))
    return [v.replace("\r\n", "").replace("\n", "") for v in values]


def mailboxes(raw, field):
    # The parser the default policy's address fields use, read without the
    # Address objects (which refuse a name holding CR or LF).
    out = []
    for value in raw_values(raw, field):
        for box in get_address_list(value)[0].all_mailboxes:
            # An empty group's list stands among the mailboxes: no address.
            if getattr(box, "domain", None):
                out.append((box.display_name or "", lowered_domain(box.addr_spec)))
    return out


def lines(path):
    raw = open(path, "rb").read()
    msg = BytesParser(policy=policy.default).parsebytes(raw)
    out = []
    for field in ADDRESS_FIELDS:
        for name, address in mailboxes(raw, field):
            out.append("%s|%s|%s" % (field, shown(name), shown(address)))
    for field in TEXT_FIELDS:
        for value in msg.get_all(field, []):
            out.append("%s|%s" % (field, shown(str(value))))
    record = path[:-len(".eml")] + ".json" if path.endswith(".eml") else None
    if record and os.path.exists(record):
        out.append("MAIL|%s" % lowered_domain(json.load(open(record))["mail_from"]))
        for address in sorted(lowered_domain(a) for a in json.load(open(record))["rcpt_tos"]):
            out.append("RCPT|%s" % address)
        # A path as written on the wire must be one a server can take: its
        # local part a dot-string or a quoted string.
        sent = json.load(open(record))
        for arg in [sent["mail_args"]] + sent["rcpt_args"]:
            path = arg[arg.find("<") + 1:arg.rfind(">")] if "<" in arg else ""
            local = path.split(":")[-1].rpartition("@")[0]
            if local and not local.startswith('"') and (
                    local.startswith(".") or local.endswith(".") or ".." in local):
                out.append("UNSENDABLE|%s" % arg)
    return out


def main():
    for path in open(sys.argv[1], encoding="utf-8").read().split("\n"):
        if not path:
            continue
        print("== " + path)
        try:
            for line in lines(path):
                print(line)
        except Exception as e:  # a message python cannot read is a finding too
            print("ERROR|%s: %r" % (type(e).__name__, e))


if __name__ == "__main__":
    sys.stdout.reconfigure(encoding="utf-8", newline="\n")
    main()
