#!/usr/bin/python3
"""python3's email package as the independent reader and writer of the
e-mail object tests.

  describe FILE...   writes FILE.txt for each message: what python3 reads
  build DIR          writes the messages the reading tests start from

describe lines (texts are UTF-8, bytes hex):
  H <header name>                     every header field, in order
  S <subject>
  A <field> <display name> <address>  From, To, Cc, Reply-To
  T <type> <charset or -> <hex of the decoded text, LF line ends>
  F <type> <encoding> <filename or -> <hex of the decoded bytes>
"""
import codecs
import email
import email.encoders
import email.policy
import os
import sys
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def _windows_names(name):
    # python3 knows Windows code pages as "cp874", not by their IANA names.
    if name.startswith("windows_") and name[8:].isdigit():
        return codecs.lookup("cp" + name[8:])
    return None


codecs.register(_windows_names)


def describe(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    out = []
    for name in msg.keys():
        out.append("H\t" + name)
    out.append("S\t" + str(msg.get("Subject", "")))
    for field in ("From", "To", "Cc", "Reply-To"):
        h = msg.get(field)
        if h is None:
            continue
        for a in h.addresses:
            out.append("A\t%s\t%s\t%s" % (field.lower(), a.display_name, a.addr_spec))
    for part in msg.walk():
        if part.is_multipart():
            continue
        ctype = part.get_content_type()
        fn = part.get_filename()
        if part.get_content_maintype() == "text" and not fn:
            text = part.get_content().replace("\r\n", "\n")
            cs = part.get_param("charset")
            out.append("T\t%s\t%s\t%s" % (ctype, cs or "-", text.encode("utf-8").hex()))
        else:
            data = part.get_payload(decode=True) or b""
            cte = part.get("Content-Transfer-Encoding", "-").strip().lower()
            out.append("F\t%s\t%s\t%s\t%s" % (ctype, cte, fn if fn else "-", data.hex()))
    with open(path + ".txt", "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def save(d, name, msg):
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(msg))


def build(d):
    plain = "Hallo J\u00f6rg,\nsch\u00f6ne Gr\u00fc\u00dfe.\n"
    html = "<html><body><p>Hallo <b>J\u00f6rg</b></p></body></html>\n"

    m = EmailMessage()
    m["Subject"] = "alternative"
    m.set_content(plain)
    m.add_alternative(html, subtype="html")
    save(d, "alternative.eml", m)

    m = EmailMessage()
    m["Subject"] = "mixed"
    m.set_content(plain)
    m.add_alternative(html, subtype="html")
    m.add_attachment(b"%PDF-1.4\n\x00\x01\x02", maintype="application", subtype="pdf",
                     filename="a.pdf")
    save(d, "mixed.eml", m)

    m = EmailMessage()
    m["Subject"] = "related"
    m.set_content(plain)
    m.add_alternative(html, subtype="html")
    m.get_payload()[1].add_related(b"\x89PNG\r\n\x1a\n", maintype="image", subtype="png",
                                   cid="<img1>")
    save(d, "related.eml", m)

    m = MIMEMultipart("report", report_type="delivery-status")
    m["Subject"] = "report"
    m.attach(MIMEText(plain, "plain", "utf-8"))
    m.attach(MIMEText("Reporting-MTA: dns; example.org\n", "rfc822-headers", "us-ascii"))
    save(d, "report.eml", m)

    m = EmailMessage()
    m["Subject"] = "html only"
    m.set_content(html, subtype="html")
    save(d, "htmlonly.eml", m)

    with open(os.path.join(d, "notype.eml"), "wb") as f:
        f.write(b"Subject: no type\r\n\r\nJust text.\r\n")

    # Attachments whose names try to leave the target directory. The reader
    # sees the names as sent; the save decides where they land.
    m = MIMEMultipart("mixed")
    m["Subject"] = "hostile names"
    m.attach(MIMEText("see attached", "plain", "us-ascii"))
    names = ["../../x", "/abs/x", "C:x", "a:b", "..", "",
             "https://example.org/files/", "https://example.org/get?id=1"]
    for i, n in enumerate(names):
        p = MIMEApplication(bytes([i]) * (i + 1) + b"payload-%d" % i, "octet-stream")
        p.add_header("Content-Disposition", "attachment", filename=n)
        if n.startswith("https://") and n.endswith("1"):
            p.set_param("name", "named.bin")
        m.attach(p)
    save(d, "hostile.eml", m)

    # Three attachments, for the blocked-target case.
    m = MIMEMultipart("mixed")
    m["Subject"] = "three"
    m.attach(MIMEText("three files", "plain", "us-ascii"))
    for n in ("a.bin", "b.bin", "c.bin"):
        p = MIMEApplication(n.encode() * 3, "octet-stream")
        p.add_header("Content-Disposition", "attachment", filename=n)
        m.attach(p)
    save(d, "three.eml", m)

    # Attachments sharing names, for the save-all of one message.
    m = MIMEMultipart("mixed")
    m["Subject"] = "same names"
    m.attach(MIMEText("files with one name", "plain", "us-ascii"))
    for i, n in enumerate(["same.bin", "same.bin", "same (2).bin", "same.bin", "noext",
                           "noext"]):
        p = MIMEApplication(b"attachment %d of the message" % i, "octet-stream")
        p.add_header("Content-Disposition", "attachment", filename=n)
        m.attach(p)
    save(d, "samename.eml", m)

    # Which parts DropAttachments removes.
    m = MIMEMultipart("mixed")
    m["Subject"] = "drop"
    m.attach(MIMEText("kept plain", "plain", "us-ascii"))
    h = MIMEText("<p>kept inline html</p>", "html", "us-ascii")
    h.add_header("Content-Disposition", "inline")
    m.attach(h)
    m.attach(MIMEApplication(b"%PDF", "pdf"))
    img = MIMEBase("image", "gif")
    img.set_payload(b"GIF89a")
    email.encoders.encode_base64(img)
    img.add_header("Content-Disposition", "inline", filename="pic.gif")
    m.attach(img)
    t = MIMEText("attached text", "plain", "us-ascii")
    t.add_header("Content-Disposition", "attachment", filename="notes.txt")
    m.attach(t)
    sig = MIMEBase("application", "pkcs7-signature")
    sig.set_payload(b"0\x82")
    email.encoders.encode_base64(sig)
    m.attach(sig)
    pem = MIMEBase("text", "plain")
    pem.set_param("name", "key.pem")
    pem.set_payload("-----BEGIN-----")
    m.attach(pem)
    save(d, "drop.eml", m)


if __name__ == "__main__":
    if sys.argv[1] == "describe":
        for p in sys.argv[2:]:
            describe(p)
    elif sys.argv[1] == "build":
        build(sys.argv[2])
    else:
        sys.exit("unknown mode")
