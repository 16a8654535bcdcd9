#!/usr/bin/python3
"""Seeds for the pop3reply fuzz target: a flags byte (1: NTLM login, 2: CAPA,
4: LIST, 8: UIDL, 16: TOP, 32: RETR, 64: DELE and RSET), then all that the
server says. Rerun: python3 tests/fuzz/seeds/pop3reply.py <dir>"""
import os, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
login = b"+OK ready <1.2@host>\r\n+OK user\r\n+OK logged in\r\n"
stat = b"+OK 2 320\r\n"
lst = b"+OK 2 messages\r\n1 120\r\n2 200\r\n5000000 7\r\n.\r\n"
uidl = b"+OK\r\n1 abc.\r\n2 .\r\n3 x..\r\n.\r\n"
top = b"+OK\r\nFrom: a@example.test\r\nSubject: top\r\n\r\nfirst\r\n.\r\n"
retr = (b"+OK 120 octets\r\nFrom: a@example.test\r\nSubject: full\r\n"
        b"Content-Type: text/plain\r\n\r\n..dot-stuffed\r\nbody\r\n\r\n\r\n.\r\n")
tail = b"+OK\r\n+OK bye\r\n"
ntlm = (b"+OK ready\r\n+ \r\n"
        b"+ TlRMTVNTUAACAAAAAAAAACgAAAABggAAU3J2Tm9uY2UAAAAAAAAAAA==\r\n+OK in\r\n")
led = b"+OK hello\r\nSubject: s\r\n\r\nbody\r\n"
led_list = b"+OK\r\n1 %d\r\n.\r\n" % len(led)
led_retr = b"+OK\r\n" + led + b".\r\n"
seeds = [
    b"\x3c" + login + stat + lst + uidl + top + retr + tail,
    b"\x7e" + b"+OK ready\r\n+OK\r\nTOP\r\nUIDL\r\nSTLS\r\n.\r\n+OK\r\n+OK\r\n" + stat + lst
    + uidl + top + retr + b"+OK deleted\r\n+OK reset\r\n" + tail,
    b"\x01" + ntlm + stat + tail,
    b"\x00* OK IMAP4rev1 ready\r\n",
    b"\x00" + login + b"-ERR [IN-USE] mailbox locked\r\n",
    b"\x00+OK ready\r\n+OK\r\n-ERR Plaintext login requires SSL\r\n",
    # A reply cut short, a truncated body ending in ">.", long lines.
    b"\x20" + login + stat + b"+OK\r\nSubject: t\r\n\r\n<html></html>.\r\n",
    b"\x04" + login + stat + b"+OK\r\n1 " + b"9" * 70000 + b"\r\n.\r\n",
    b"\x08" + login + stat + b"+OK\r\n" + (b"1 " + b"u" * 500 + b"\r\n") * 50 + b".\r\n",
    b"\x00+OK " + b"x" * 70000,
    b"\x00" + login + b"+OK 99999999999999999999 -1\r\n" + tail,
    b"\x00+OK ready\n+OK\n+OK\n",
    # Counts and sizes out of range, a status line inside a reply, a reply
    # with a line nobody asked for behind it.
    b"\x04" + login + b"+OK 2147483647 100\r\n+OK\r\n1 -5\r\n2 99999999999\r\n.\r\n" + tail,
    b"\x24" + login + stat + b"+OK\r\n+OK\r\n1 120\r\n.\r\n" + retr + b"+OK stray\r\n" + tail,
    # A line ahead of TOP's or RETR's status line, so that the message read
    # begins with one; then a message whose first field is named so.
    b"\x10" + login + stat + b"+OK stray\r\n" + top + tail,
    b"\x20" + login + stat + b"+OK stray\r\n" + retr + tail,
    b"\x20" + login + stat + b"+OK\r\n+OK-Note: x\r\nSubject: s\r\n\r\nbody\r\n.\r\n" + tail,
    # A stored message whose first line is a status line, of the size LIST
    # gives it: RETR alone, and TOP followed by the RETR that checks it.
    b"\x24" + login + stat + led_list + led_retr + tail,
    b"\x14" + login + stat + led_list + b"+OK\r\n+OK hello\r\nSubject: s\r\n\r\n.\r\n" + led_retr
    + tail,
]
for i, s in enumerate(seeds):
    with open(os.path.join(out, "seed%02d" % i), "wb") as f:
        f.write(s)
