#!/usr/bin/python3
"""Writes the messages of the body-part table and prints, one line a case,
what python3's email package (default policy) reads in each:

    EML<TAB>LABEL<TAB>BODY<TAB>FILES<TAB>MUST

    body_part_cases.py OUTDIR [--sent]

--sent adds us-ascii parts holding an 8-bit byte, for a table that compares
python's reading with python's reading only (such a byte reads as U+FFFD).

Each message is multipart/mixed with three parts, all in one charset and one
transfer encoding: a text body, an inline text part with a name (from the
Content-Disposition filename, or from the Content-Type name alone) and an
attachment. BODY is the hex of the UTF-8 of the first part's text
(get_content, a NUL character as a blank); FILES is NAME=HEX,... the decoded
bytes (get_payload(decode=True)) of every part with a name; MUST lists the
names a reader has to save: the attachment, and the inline part where its
disposition names it.
"""
import base64
import os
import quopri
import sys
from email import policy
from email.parser import BytesParser

SAMPLES = {
    "utf-8": ("caf\u00e9 \u2605 \u65e5", b"\xff\xc0\xaf\xed\xa0\x80"),
    "iso-8859-1": ("caf\u00e9 \u00fc", b"\xa0\xff"),
    "windows-1252": ("caf\u00e9 \u20ac", b"\x81\x8d"),
    "shift_jis": ("\u3042\u3044 \uff71 \u65e5", b"\x81"),
    "utf-16": ("caf\u00e9 \u2605", b"\x00\xd8A\x00"),
    "utf-32": ("caf\u00e9 \u2605", None),
    "iso-2022-jp": ("\u3042\u3044 \u65e5 x", None),
    "utf-7": ("caf\u00e9 \u2605 x", b"\x80"),
    "euc-jp": ("\u3042\u3044 \u65e5", b"\xa4"),
}

MARKS = {"utf-16": b"\xff\xfe", "utf-32": b"\xff\xfe\x00\x00"}


def payloads(charset, sample, invalid):
    def enc(text):
        data = text.encode(charset)
        # One mark in front of the whole text, as a writer puts it.
        if charset in MARKS and data.startswith(MARKS[charset]):
            data = data[len(MARKS[charset]):]
        return data

    mark = MARKS.get(charset, b"")
    more = []
    if charset == "iso-2022-jp":
        # A NUL met while two-byte characters are shifted in.
        more.append(("nul-shifted", b'\x1b$B$"\x00$"\x1b(B x\r\n'))
    if charset == "utf-7":
        # NULs beside and inside base64 runs.
        more.append(("nul-raw", b"a+AOk-\x00+AOk-b +AOk\x00AOk-c\r\n"))
    if invalid is not None:
        more.append(("invalid", mark + enc(sample) + invalid + enc(" end\r\n")))
    return more + [
        ("nul-first", mark + enc("\0" + sample + "\r\nline two\r\n")),
        ("nul-inside", mark + enc(sample + "\0" + sample + "\r\n")),
        ("eq-hex", mark + enc("=FFFF41 =3D41 =4 " + sample + " x=\r\n")),
        ("uu-lines", mark + enc("begin 644 tasks.txt\r\nM" + sample + "\r\n`\r\nend\r\n")),
    ]


def encode(cte, data):
    if cte == "base64":
        text = base64.encodebytes(data)
    elif cte == "quoted-printable":
        # Line ends become the message's own; other bytes are quoted.
        text = quopri.encodestring(data.replace(b"\r\n", b"\n"))
        if not text.endswith(b"\n"):
            text += b"=\n"
    else:
        return data
    return text.replace(b"\n", b"\r\n")


def message(cte, charset, data, ct_name, header_nul):
    section = encode(cte, data)
    # A NUL may come in the header too: a trace line and the subject.
    top = b"Received: from x\x00y by z; Thu, 1 Jan 2026 00:00:00 +0000\r\n" if header_nul else b""
    subject = b"pa\x00rts" if header_nul else b"parts"
    cte_line = b"Content-Transfer-Encoding: " + cte.encode() + b"\r\n" if cte else b""
    cs = charset.encode()
    if ct_name:
        named = b"Content-Type: text/plain; charset=" + cs + b'; name="ct.txt"\r\n'
    else:
        named = (
            b"Content-Type: text/csv; charset=" + cs + b"\r\n"
            b'Content-Disposition: inline; filename="in.csv"\r\n'
        )
    return (
        top + b"From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject + b"\r\n"
        b'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="=_b"\r\n\r\n'
        b"--=_b\r\nContent-Type: text/plain; charset=" + cs + b"\r\n" + cte_line + b"\r\n"
        + section + b"\r\n--=_b\r\n" + named + cte_line + b"\r\n" + section
        + b"\r\n--=_b\r\nContent-Type: text/plain; charset=" + cs + b"\r\n"
        b'Content-Disposition: attachment; filename="att.txt"\r\n' + cte_line + b"\r\n"
        + section + b"\r\n--=_b--\r\n"
    )


def read(raw):
    msg = BytesParser(policy=policy.default).parsebytes(raw)
    body, files, must = None, [], []
    for part in msg.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        if name is None:
            if body is None:
                body = part.get_content()
            continue
        files.append(name + "=" + part.get_payload(decode=True).hex())
        if part.get_param("filename", header="content-disposition"):
            must.append(name)
    return (body or "").replace("\0", " ").encode("utf-8").hex(), files, must


def main():
    out = sys.argv[1]
    samples = dict(SAMPLES)
    if sys.argv[2:] == ["--sent"]:
        samples["us-ascii"] = ("plain x", b"caf\xe9")
    n = 0
    for charset, (sample, invalid) in samples.items():
        for label, data in payloads(charset, sample, invalid):
            for cte in ["", "7bit", "8bit", "binary", "quoted-printable", "base64"]:
                for ct_name in (False, True):
                    path = os.path.join(out, "part%d.eml" % n)
                    n += 1
                    raw = message(cte, charset, data, ct_name, label.startswith("nul-"))
                    with open(path, "wb") as f:
                        f.write(raw)
                    body, files, must = read(raw)
                    name = "ct-name" if ct_name else "filename"
                    print(
                        "\t".join(
                            [path, "%s %s cte=%s %s" % (charset, label, cte, name), body,
                             ",".join(files), ",".join(must)]
                        )
                    )


main()
