#!/usr/bin/env python3
"""An HTTP server whose first answer on a connection carries bytes beyond its
own framing: a whole forged answer ("SPOOFED") after a counted body, after the
last chunk, after a bodiless 1xx/204/304 that names a length, or as the body
of a HEAD answer. Every later request on the connection is answered with its
own number ("REAL-<n>" for the target /next?n=<n>), so a client that reads
the forged bytes as its answer shows it.

The first request's target is /c/<case>/<when>, where <when> is
  now    the surplus goes out with the answer;
  idle   the surplus follows once the answer is out, and a line is added to
         RECORD.late when it has been sent (the test waits for it);
  after  the surplus goes out only once the next request arrived, just
         before that request's own answer.
Heads a reader could take two ways answer /h/<case>: a NUL inside a field
("nul"), a blank before a Content-Length colon ("blank-colon"), a line
that is no field before the length ("no-colon"), a status
code outside 100-599 ("600", "099"), a coding list split over two
fields so that chunked is not the last coding ("te-split"); a forged answer follows each.
Every request is appended, raw, to RECORD.
Usage: http_surplus_server.py PORT RECORD"""
import socketserver
import sys
import threading

RECORD = sys.argv[2]
lock = threading.Lock()
SPOOF = b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSPOOFED"


def chunked(body):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


def crafted(case):
    """The first answer and the surplus that follows it."""
    n = len(SPOOF)
    if case == "length":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", SPOOF
    if case == "chunked":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(b"first"),
                SPOOF)
    if case == "chunked-trailer":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                b"5\r\nfirst\r\n0\r\nX-T: 1\r\n\r\n", SPOOF)
    if case == "both":
        # A reader by length takes the chunk framing and the forged answer as
        # the body; a reader by chunks leaves the forged answer.
        body = chunked(b"first")
        return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n"
                % (len(body) + n) + body, SPOOF)
    if case == "both-short":
        body = chunked(b"first")
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" +
                body, SPOOF)
    if case in ("204", "304"):
        reason = b"No Content" if case == "204" else b"Not Modified"
        return b"HTTP/1.1 %s %s\r\nContent-Length: %d\r\n\r\n" % (case.encode(), reason, n), SPOOF
    if case == "204-chunked":
        return b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(SPOOF)
    if case == "100":
        return (b"HTTP/1.1 100 Continue\r\nContent-Length: %d\r\n\r\n" % n + SPOOF +
                b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", SPOOF)
    if case == "head":
        # Answered to a HEAD with the body a GET would get.
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n, SPOOF
    raise ValueError(case)


HEADS = {
    "nul": b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 5\r\n\r\nhello",
    "blank-colon": b"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello",
    # A line that is no field before the length: curl refuses the answer.
    "no-colon": b"HTTP/1.1 200 OK\r\nX-A\r\nContent-Length: 5\r\n\r\nhello",
    "600": b"HTTP/1.1 600 Odd\r\nContent-Length: 5\r\n\r\nhello",
    "099": b"HTTP/1.1 099 Odd\r\nContent-Length: 5\r\n\r\nhello",
    # The coding list split over two fields: chunked is not the last coding.
    "te-split": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
    + chunked(b"hello"),
}


def real(n):
    body = b"REAL-" + n
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def record(data, suffix=""):
    with lock:
        with open(RECORD + suffix, "ab") as f:
            f.write(data)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(20)
        buf = b""
        owed = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    buf += piece
                head, buf = buf.split(b"\r\n\r\n", 1)
                record(head + b"\r\n\r\n")
                target = head.split(b" ", 2)[1]
                if target.startswith(b"/c/"):
                    _, _, case, when = target.decode().split("/")
                    answer, surplus = crafted(case)
                    if when == "now":
                        conn.sendall(answer + surplus)
                    elif when == "idle":
                        conn.sendall(answer)
                        conn.sendall(surplus)
                        record(b"sent\n", ".late")
                    else:
                        conn.sendall(answer)
                        owed = surplus
                    continue
                if target.startswith(b"/h/"):
                    conn.sendall(HEADS[target[3:].decode()] + SPOOF)
                    continue
                n = target.split(b"n=", 1)[1] if b"n=" in target else b"0"
                conn.sendall(owed + real(n))
                owed = b""
        except OSError:
            return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as s:
        s.serve_forever()
