#!/usr/bin/python3
"""Prints, one line a message, the texts python3's email package (default
policy) takes as its body: get_body with ("html", "plain"), with ("plain",)
and with ("html",), each the UTF-8 of get_content in hex, "-" for none.

    body_root_check.py CASES.json

CASES.json: a list of message file paths.
"""
import json
import sys
from email import policy
from email.parser import BytesParser


def text_of(msg, kinds):
    part = msg.get_body(preferencelist=kinds)
    return "-" if part is None else part.get_content().encode("utf-8").hex()


def main():
    for path in json.load(open(sys.argv[1])):
        msg = BytesParser(policy=policy.default).parsebytes(open(path, "rb").read())
        print(" ".join(text_of(msg, k) for k in (("html", "plain"), ("plain",), ("html",))))


if __name__ == "__main__":
    main()
