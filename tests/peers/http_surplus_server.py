#!/usr/bin/env python3
"""An HTTP server whose first answer on a connection carries bytes beyond its
own framing: a whole forged answer ("SPOOFED") after a counted body, after the
last chunk, after a bodiless 1xx/204/304 that names a length, or as the body
of a HEAD answer. Every later request on the connection is answered with its
own number ("REAL-<n>" for the target /next?n=<n>), so a client that reads
the forged bytes as its answer shows it.

The first request's target is /c/<case>/<when>, where <when> is
  now    the surplus goes out with the answer (over TLS in the same record);
  next   the surplus goes out at once behind the answer, in a write of its
         own (over TLS a record of its own), both in one TCP segment;
  split  as next, but only the surplus's first half goes with the answer
         (over TLS a record cut in two), the rest once the next request
         arrived, just before that request's own answer;
  idle   the surplus follows once the answer is out, and a line is added to
         RECORD.late when it has been sent;
  after  the surplus goes out only once the next request arrived, just
         before that request's own answer.
/c/ntlm/<when>?n=<n> asks for an NTLM login: a type 1 message is answered
by a challenge that the surplus follows, a type 3 message by "REAL-<n>".
Heads a reader could take two ways answer /h/<case>: a NUL inside a field
("nul"), a blank before a Content-Length colon ("blank-colon"), a line
that is no field before the length ("no-colon"), a status
code outside 100-599 ("600", "099"), a coding list split over two
fields so that chunked is not the last coding ("te-split"); a forged answer follows each.
Every request is appended, raw, to RECORD. With a certificate and its key
it speaks TLS (python's ssl at its defaults).
Usage: http_surplus_server.py PORT RECORD [CERT KEY]"""
import base64
import socket
import socketserver
import ssl
import struct
import sys
import threading

RECORD = sys.argv[2]
TLS = None
if len(sys.argv) > 4:
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(sys.argv[3], sys.argv[4])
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
    if case == "ntlm":
        # The challenge to an NTLM type 1 message.
        return (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM %s\r\n"
                b"Content-Length: 0\r\n\r\n" % type2(), SPOOF)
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


NTLM_ASK = b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"


def type2():
    """An NTLM challenge (type 2) any client can answer."""
    domain = "DOM".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(domain)) + domain + struct.pack("<HH", 0, 0)
    msg = b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 56)
    msg += struct.pack("<I", 0x88205) + b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\0" * 8
    msg += struct.pack("<HHI", len(info), len(info), 56) + b"\0" * 8 + info
    return base64.b64encode(msg)


def ntlm_token(head):
    """The type (1, 3) of the NTLM message a request carries, else 0."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        words = value.split()
        if name.strip().lower() == b"authorization" and len(words) == 2 and \
                words[0].lower() == b"ntlm":
            try:
                msg = base64.b64decode(words[1])
            except ValueError:
                return 0
            if msg[:8] == b"NTLMSSP\0" and len(msg) >= 12:
                return struct.unpack("<I", msg[8:12])[0]
    return 0


def real(n):
    body = b"REAL-" + n
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def record(data, suffix=""):
    with lock:
        with open(RECORD + suffix, "ab") as f:
            f.write(data)


class PlainConn:
    """The connection's bytes as they go."""

    def __init__(self, sock):
        self.sock = sock

    def recv(self):
        return self.sock.recv(65536)

    def wire(self, data):
        """The bytes one write of data puts on the connection."""
        return data

    def send(self, raw):
        self.sock.sendall(raw)


class TlsConn(PlainConn):
    """TLS over memory buffers, so that a test can place each record: wire()
    gives the records of one write without sending them."""

    def __init__(self, sock):
        super().__init__(sock)
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = TLS.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.send(self.outgoing.read())
                if not self.pull():
                    raise OSError("closed in the handshake")
        self.send(self.outgoing.read())

    def pull(self):
        data = self.sock.recv(65536)
        if data:
            self.incoming.write(data)
        return bool(data)

    def recv(self):
        while True:
            try:
                return self.tls.read(65536)
            except ssl.SSLWantReadError:
                if not self.pull():
                    return b""
            except ssl.SSLZeroReturnError:
                return b""

    def wire(self, data):
        self.tls.write(data)
        return self.outgoing.read()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(20)
        # Every write goes out at once, one segment each: a write held back
        # for an acknowledgement would arrive after the next request.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        owed = b""
        try:
            conn = TlsConn(sock) if TLS is not None else PlainConn(sock)
            while True:
                while b"\r\n\r\n" not in buf:
                    piece = conn.recv()
                    if not piece:
                        return
                    buf += piece
                head, buf = buf.split(b"\r\n\r\n", 1)
                record(head + b"\r\n\r\n")
                target = head.split(b" ", 2)[1]
                if b"://" in target:
                    # The absolute form (a client set up for a proxy sends
                    # it through a tunnel too): its path.
                    target = b"/" + target.split(b"://", 1)[1].partition(b"/")[2]
                n = target.split(b"n=", 1)[1] if b"n=" in target else b"0"
                if target.startswith(b"/c/ntlm/"):
                    token = ntlm_token(head)
                    if token == 3:
                        # The login's last leg: the page.
                        conn.send(owed + conn.wire(real(n)))
                        owed = b""
                        continue
                    if token != 1:
                        conn.send(conn.wire(NTLM_ASK))
                        continue
                if target.startswith(b"/c/"):
                    _, _, case, when = target.split(b"?")[0].decode().split("/")
                    answer, surplus = crafted(case)
                    if when == "now":
                        conn.send(conn.wire(answer + surplus))
                    elif when == "next":
                        conn.send(conn.wire(answer) + conn.wire(surplus))
                    elif when == "split":
                        # The surplus's first half with the answer, the rest
                        # just before the next answer.
                        first = conn.wire(answer)
                        rest = conn.wire(surplus)
                        conn.send(first + rest[:len(rest) // 2])
                        owed = rest[len(rest) // 2:]
                    elif when == "idle":
                        conn.send(conn.wire(answer))
                        conn.send(conn.wire(surplus))
                        record(b"sent\n", ".late")
                    else:
                        conn.send(conn.wire(answer))
                        owed = conn.wire(surplus)
                    continue
                if target.startswith(b"/h/"):
                    conn.send(conn.wire(HEADS[target[3:].decode()] + SPOOF))
                    continue
                conn.send(owed + conn.wire(real(n)))
                owed = b""
        except (OSError, ssl.SSLError):
            return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as s:
        s.serve_forever()
