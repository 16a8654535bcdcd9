#!/usr/bin/python3
"""A scripted POP3 or SMTP server on 127.0.0.1 that misbehaves at one step.

Prints its port on the first line of standard output, then serves one
connection after another until it is terminated. Every other step is
answered as a plain server would.

  mail_step_server.py pop3 [--at VERB --how HOW] [--stat TEXT] [--size2 TEXT]
                           [--list-only N] [--lead TEXT] [COMMON]
  mail_step_server.py smtp OUTDIR [--at VERB --how HOW] [--final TEXT] [COMMON]

COMMON: --cert PEM --key KEY serve TLS from the first byte; --idle-end MS
ends a connection on which no command came for MS milliseconds as an idle
server does: the line --goodbye gives (if any), then a plain connection is
closed, a TLS one gets a close-notify while its TCP connection stays open
until the client closes it (a minute at most). Each such end prints
"idle-end" on standard output once it is sent.

VERB is the command whose reply misbehaves ("greeting" for the greeting,
"END" for the end of the message data); it misbehaves on every connection.
HOW is one of:
  stray-before   a line nobody asked for, then the reply, in one write
  stray-after    the reply, then a line nobody asked for, in one write
  goodbye-after  the reply, then "221 2.0.0 closing", in one write; then the
                 connection is closed (SMTP)
  shutdown-after the same with "421 4.3.2 shutting down"
  cut-N          only the reply's first N lines (N=0: nothing), then silence
                 while the connection stays open (a minute at most)
  lone-dot       a multi-line reply gets a line that is "." alone in its
                 middle, then the rest of the reply

POP3: the mailbox holds three messages (mailbox() below; python's poplib
reads them as the reference). --stat replaces the STAT reply's text after
"+OK ", --size2 the size LIST gives message 2, --list-only makes LIST name
only the first N messages, --lead puts a line in front of message 2's
headers (the mailbox holds it; the server behaves well).

SMTP: every message taken is written to OUTDIR/msg-K.eml together with
OUTDIR/msg-K.final, the reply really given to its end of data (--final, by
default "250 2.0.0 Accepted"); a message is taken when its data ended.
"""

import argparse
import os
import select
import socket
import ssl
import sys
import threading
import time

STALL_SECONDS = 60


def mailbox(lead=None):
    msgs = []
    for k in (1, 2, 3):
        first = lead + "\r\n" if lead is not None and k == 2 else ""
        msgs.append((first + "From: sender@example.test\r\nTo: rcpt@example.test\r\n"
                     "Subject: message %d\r\n\r\nfirst line of message %d\r\n"
                     ".a line that starts with a dot\r\n\r\nlast line of message %d\r\n"
                     % (k, k, k)).encode())
    return msgs


def stuffed_lines(msg):
    out = []
    for line in msg.split(b"\r\n")[:-1]:
        out.append(b"." + line if line.startswith(b".") else line)
    return out


class Conn:
    def __init__(self, sock, args):
        self.sock = sock
        self.args = args
        self.buf = b""

    def reply(self, verb, lines, stray):
        """Sends a reply of lines (without CRLF) as the row asks for verb."""
        how = self.args.how if self.args.at and verb.upper() == self.args.at.upper() else ""
        if how == "lone-dot" and len(lines) > 2:
            mid = len(lines) // 2
            lines = lines[:mid] + [b"."] + lines[mid:]
        data = b"".join(l + b"\r\n" for l in lines)
        if how == "stray-before":
            data = stray + b"\r\n" + data
        elif how == "stray-after":
            data = data + stray + b"\r\n"
        elif how in ("goodbye-after", "shutdown-after"):
            bye = b"221 2.0.0 closing" if how == "goodbye-after" else b"421 4.3.2 shutting down"
            self.sock.sendall(data + bye + b"\r\n")
            raise OSError("closed after the goodbye")
        elif how.startswith("cut-"):
            n = int(how[4:])
            self.sock.sendall(b"".join(l + b"\r\n" for l in lines[:n]))
            # Silence, until the client gives up and closes.
            end = time.time() + STALL_SECONDS
            while time.time() < end:
                ready, _, _ = select.select([self.sock], [], [], 0.2)
                if ready and not self.sock.recv(4096):
                    break
            raise OSError("stalled")
        self.sock.sendall(data)

    def readline(self):
        """The next line with its end, or what is left once the client closed."""
        while b"\n" not in self.buf:
            if self.args.idle_end is not None:
                self.end_if_idle()
            got = self.sock.recv(65536)
            if not got:
                rest, self.buf = self.buf, b""
                return rest
            self.buf += got
        got, self.buf = self.buf.split(b"\n", 1)
        return got + b"\n"

    def line(self):
        got = self.readline()
        if not got:
            raise OSError("closed")
        return got.rstrip(b"\r\n").decode("latin-1")

    def end_if_idle(self):
        tls = isinstance(self.sock, ssl.SSLSocket)
        if tls and self.sock.pending():
            return
        ready, _, _ = select.select([self.sock], [], [], self.args.idle_end / 1000.0)
        if ready:
            return
        if self.args.goodbye:
            self.sock.sendall(self.args.goodbye.encode() + b"\r\n")
        if not tls:
            self.sock.close()
            print("idle-end", flush=True)
            raise OSError("ended")
        # The close-notify goes out; the client's is not waited for.
        self.sock.setblocking(False)
        try:
            self.sock.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError):
            pass
        print("idle-end", flush=True)
        end = time.time() + STALL_SECONDS
        while time.time() < end:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            try:
                if ready and not socket.socket.recv(self.sock, 4096):
                    break
            except BlockingIOError:
                pass
        raise OSError("ended")


def serve_pop3(conn, args):
    msgs = mailbox(args.lead)
    stray = b"+OK stray line nobody asked for"
    conn.reply("greeting", [b"+OK ready"], stray)
    while True:
        text = conn.line()
        words = text.split()
        verb = words[0].upper() if words else ""
        arg = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
        if verb == "STAT":
            total = sum(len(m) for m in msgs)
            body = args.stat if args.stat is not None else "%d %d" % (len(msgs), total)
            conn.reply(verb, [b"+OK " + body.encode()], stray)
        elif verb == "LIST":
            lines = [b"+OK scan listing follows"]
            for k, m in enumerate(msgs, 1):
                if args.list_only is not None and k > args.list_only:
                    break
                size = args.size2 if (k == 2 and args.size2 is not None) else str(len(m))
                lines.append(b"%d %s" % (k, size.encode()))
            conn.reply(verb, lines + [b"."], stray)
        elif verb == "UIDL":
            lines = [b"+OK"] + [b"%d uid-%d" % (k, k) for k in range(1, len(msgs) + 1)]
            conn.reply(verb, lines + [b"."], stray)
        elif verb in ("RETR", "TOP") and 1 <= arg <= len(msgs):
            body = stuffed_lines(msgs[arg - 1])
            if verb == "TOP":
                body = body[:body.index(b"") + 1]
            conn.reply(verb, [b"+OK message follows"] + body + [b"."], stray)
        elif verb in ("RETR", "TOP", "DELE"):
            if verb == "DELE" and 1 <= arg <= len(msgs):
                conn.reply(verb, [b"+OK marked"], stray)
            else:
                conn.reply(verb, [b"-ERR no such message"], stray)
        elif verb == "QUIT":
            conn.reply(verb, [b"+OK bye"], stray)
            return
        else:
            conn.reply(verb, [b"+OK"], stray)


def serve_smtp(conn, args, state):
    stray = b"250 stray ok"
    conn.reply("greeting", [b"220 mx.test.invalid ready"], stray)
    while True:
        text = conn.line()
        verb = text.split(" ", 1)[0].upper()
        if verb == "EHLO":
            conn.reply(verb, [b"250-mx.test.invalid", b"250-8BITMIME", b"250-SIZE 1000000",
                              b"250 HELP"], stray)
        elif verb == "DATA":
            conn.reply(verb, [b"354 go ahead"], stray)
            data = []
            while True:
                line = conn.readline()
                if not line:
                    raise OSError("closed")
                if line == b".\r\n":
                    break
                data.append(line[1:] if line.startswith(b".") else line)
            state["n"] += 1
            base = os.path.join(args.outdir, "msg-%d" % state["n"])
            with open(base + ".eml", "wb") as f:
                f.write(b"".join(data))
            with open(base + ".final.tmp", "w") as f:
                f.write(args.final)
            os.rename(base + ".final.tmp", base + ".final")
            conn.reply("END", [args.final.encode()], stray)
        elif verb == "QUIT":
            conn.reply(verb, [b"221 bye"], stray)
            return
        else:
            conn.reply(verb, [b"250 OK"], stray)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("proto", choices=["pop3", "smtp"])
    p.add_argument("outdir", nargs="?")
    p.add_argument("--at")
    p.add_argument("--how", default="")
    p.add_argument("--stat")
    p.add_argument("--size2")
    p.add_argument("--list-only", type=int)
    p.add_argument("--lead")
    p.add_argument("--final", default="250 2.0.0 Accepted")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--idle-end", type=int)
    p.add_argument("--goodbye")
    args = p.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    state = {"n": 0}

    def serve(sock):
        try:
            if context is not None:
                sock = context.wrap_socket(sock, server_side=True)
            if args.proto == "pop3":
                serve_pop3(Conn(sock, args), args)
            else:
                serve_smtp(Conn(sock, args), args, state)
        except (OSError, ValueError):
            pass
        finally:
            sock.close()

    # A connection left stalled does not hold up the next one.
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
