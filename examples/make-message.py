#!/usr/bin/python3
"""Writes the message the mail examples send, made by python3's email package:
two To recipients and one Cc, a non-ASCII subject, a plain and an HTML body,
and a binary attachment.

    python3 examples/make-message.py examples/message.eml
"""
import sys
from email.message import EmailMessage
from email.utils import formatdate


def build():
    msg = EmailMessage()
    msg["From"] = "Tessaro Example <sender@example.test>"
    msg["To"] = "Rita Receiver <rita@example.test>, bob@example.test"
    msg["Cc"] = "Carla Copy <carla@example.test>"
    msg["Subject"] = "Grüße aus Tessaro – a message really sent"
    msg["Date"] = formatdate(1700000000)
    msg["Message-ID"] = "<example-1@example.test>"
    msg.set_content("Hello!\n\nThis message was loaded from a file by tshost and sent "
                    "through SMTP.\nÄ, é and ß travel as UTF-8.\n")
    msg.add_alternative("<html><body><p>Hello!</p><p>This message was <b>loaded from a "
                        "file</b> by tshost and sent through SMTP.</p>"
                        "<p>Ä, é and ß travel as UTF-8.</p></body></html>\n", subtype="html")
    msg.add_attachment(bytes(range(256)) * 8, maintype="application",
                       subtype="octet-stream", filename="sample.bin")
    # Fixed boundaries, so that the file does not change from one run to the next.
    for n, part in enumerate(p for p in msg.walk() if p.is_multipart()):
        part.set_boundary("tessaro-example-boundary-%d" % n)
    return msg


def main():
    data = build().as_bytes(policy=EmailMessage().policy.clone(linesep="\r\n"))
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
