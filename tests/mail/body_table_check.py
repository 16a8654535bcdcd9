#!/usr/bin/python3
"""Reads the messages of the body table test as python3's email package
(default policy) reads them, and prints one JSON object per case, one a
line, in the order given:

    {"body": HEX, "files": {NAME: HEX, ...}}

    body_table_check.py CASES.json

CASES.json: a list of {"eml": PATH, "block": TEXT or null, "block_name": NAME}.
"body" is the UTF-8 of the text of the first text/plain part that is not an
attachment (get_content, a NUL character as a blank, as a caller reading C
strings gets it); "files" are the decoded bytes of every attachment
(get_payload(decode=True)) by file name. A case's "block" is a uuencoded
block the test put into the text: where python's decoded text holds it
whole, the text without it is the body and the block's bytes (binascii's
uudecoding, line by line) are one more file.
"""
import binascii
import json
import sys
from email import policy
from email.parser import BytesParser


def uudecode(block):
    lines = block.replace("\r\n", "\n").split("\n")
    out = b""
    for line in lines[1:]:
        if line.strip() == "end":
            break
        if line:
            out += binascii.a2b_uu(line)
    return out


def read(case):
    msg = BytesParser(policy=policy.default).parsebytes(open(case["eml"], "rb").read())
    body = None
    files = {}
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            files[part.get_filename()] = part.get_payload(decode=True).hex()
        elif body is None and part.get_content_type() == "text/plain":
            body = part.get_content()
    body = body or ""
    block = case.get("block")
    if block and block in body:
        body = body.replace(block, "", 1)
        files[case["block_name"]] = uudecode(block).hex()
    return {"body": body.replace("\x00", " ").encode("utf-8").hex(), "files": files}


def main():
    cases = json.load(open(sys.argv[1]))
    for case in cases:
        print(json.dumps(read(case), sort_keys=True))


main()
