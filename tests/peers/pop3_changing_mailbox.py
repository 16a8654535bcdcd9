#!/usr/bin/python3
"""A POP3 server on 127.0.0.1 whose mailbox changes between sessions.

Prints its port on the first line of standard output, then serves one
connection at a time until it is terminated. The first session's mailbox
holds the messages m1..mCOUNT (Subject "mK", UIDL "uid-mK"). In that session
the reply to RETR of message number DROP stops halfway through the message
and the connection is closed, as a server does that goes down. Meanwhile
another client deleted the messages named by --gone and the ones named by
--new arrived (at the end), which later sessions see. Every command line
goes to standard output as "GOT <session> <line>".

A server that breaks the rule that each message has a UIDL of its own:
--uidl-as mK=mJ lists message mK under mJ's UIDL in every session,
--later-uidl-as mK=mJ only in the sessions after the first (several pairs
separated by commas).

Usage: pop3_changing_mailbox.py --count 5 --drop 3 --gone m1 --new m6
"""

import argparse
import socket


def message(name):
    return ("From: sender@example.test\r\nTo: rita@example.test\r\n"
            "Subject: %s\r\nMessage-ID: <%s@example.test>\r\n\r\n"
            "This is the body of %s.\r\n"
            ".A line that starts with a dot.\r\n" % (name, name, name)).encode()


def stuffed(data):
    return b"\r\n".join(b"." + l if l.startswith(b".") else l for l in data.split(b"\r\n"))


def serve(conn, session, box, drop, uidl_as):
    conn.sendall(b"+OK changing mailbox ready\r\n")
    reader = conn.makefile("rb")
    while True:
        line = reader.readline()
        if not line:
            return
        text = line.decode("ascii", "replace").rstrip("\r\n")
        print("GOT %d %s" % (session, text), flush=True)
        words = text.split(" ")
        verb = words[0].upper()
        arg = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
        if verb == "STAT":
            size = sum(len(message(n)) for n in box)
            conn.sendall(b"+OK %d %d\r\n" % (len(box), size))
        elif verb in ("LIST", "UIDL"):
            lines = [b"+OK"]
            for i, n in enumerate(box, 1):
                val = b"%d" % len(message(n)) if verb == "LIST" else b"uid-" + uidl_as.get(n, n).encode()
                lines.append(b"%d %s" % (i, val))
            conn.sendall(b"\r\n".join(lines + [b".", b""]))
        elif verb == "RETR" and 1 <= arg <= len(box):
            data = message(box[arg - 1])
            if session == 1 and arg == drop:
                conn.sendall(b"+OK\r\n" + data[: len(data) // 2])
                conn.shutdown(socket.SHUT_RDWR)
                return
            conn.sendall(b"+OK\r\n" + stuffed(data) + b".\r\n")
        elif verb in ("RETR", "TOP", "DELE"):
            conn.sendall(b"-ERR no such message\r\n")
        elif verb == "CAPA":
            conn.sendall(b"+OK\r\nUSER\r\nUIDL\r\n.\r\n")
        else:
            conn.sendall(b"+OK\r\n")
            if verb == "QUIT":
                return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=5)
    ap.add_argument("--drop", type=int, default=3)
    ap.add_argument("--gone", default="")
    ap.add_argument("--new", default="")
    ap.add_argument("--uidl-as", default="")
    ap.add_argument("--later-uidl-as", default="")
    args = ap.parse_args()

    def pairs(text):
        return dict(p.split("=", 1) for p in filter(None, text.split(",")))

    first_as = pairs(args.uidl_as)
    later_as = dict(first_as, **pairs(args.later_uidl_as))
    first = ["m%d" % k for k in range(1, args.count + 1)]
    gone = set(filter(None, args.gone.split(",")))
    later = [n for n in first if n not in gone] + list(filter(None, args.new.split(",")))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    session = 0
    while True:
        conn, _ = listener.accept()
        session += 1
        with conn:
            try:
                serve(conn, session, first if session == 1 else later, args.drop,
                      first_as if session == 1 else later_as)
            except OSError:
                pass


if __name__ == "__main__":
    main()
