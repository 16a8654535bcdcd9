#!/usr/bin/env python3
"""An origin server for the response-cache tests. GET /p/<row>?<query> answers
200 with the body "page <row> #<n>", n counting the 200 answers given for
that path, and the ETag "<row>"; the query sets its fields:
  cc=<Cache-Control of the 200>   vary=<Vary of the 200>
  cc304=<Cache-Control of a 304>  vary304=<Vary of a 304>  (default: none)
  extra=<raw field lines of the 200>  extra304=<raw field lines of a 304>
  auth=basic|digest: a request without a right login (any user, password
  "secret") gets 401 with that challenge, and cc401=<its Cache-Control>
A request whose If-None-Match names the ETag gets a 304 instead. GET
/count/<row> answers how many requests for /p/<row> reached the server, so a
test sees which requests reached it; every request head is appended to
RECORD too.
Usage: http_cache_origin.py PORT RECORD"""
import base64
import hashlib
import re
import socketserver
import sys
import threading
import urllib.parse

RECORD = sys.argv[2]
lock = threading.Lock()
served = {}
reached = {}


def md5hex(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def logged_in(kind, method, authorization):
    """Whether the Authorization value is a right login of that kind."""
    if kind == "basic":
        if not authorization.lower().startswith("basic "):
            return False
        user, _, password = base64.b64decode(authorization[6:].strip()).decode().partition(":")
        return password == "secret"
    if not authorization.lower().startswith("digest "):
        return False
    p = dict((k.lower(), v1 or v2) for k, v1, v2 in
             re.findall(r'(\w+)\s*=\s*(?:"([^"]*)"|([^\s,]*))', authorization[7:]))
    ha1 = md5hex("%s:cache:secret" % p.get("username", ""))
    ha2 = md5hex("%s:%s" % (method, p.get("uri", "")))
    if p.get("qop"):
        want = md5hex(":".join([ha1, p.get("nonce", ""), p.get("nc", ""), p.get("cnonce", ""),
                                p["qop"], ha2]))
    else:
        want = md5hex("%s:%s:%s" % (ha1, p.get("nonce", ""), ha2))
    return p.get("nonce") == "n0nce" and p.get("response") == want


def answer(head):
    target = head.split(b" ", 2)[1].decode("latin-1")
    if "://" in target:
        # The absolute form a proxy is sent.
        target = "/" + target.split("://", 1)[1].partition("/")[2]
    path, _, query = target.partition("?")
    params = dict(urllib.parse.parse_qsl(query))
    row = path.rsplit("/", 1)[-1]
    if path.startswith("/count/"):
        with lock:
            body = str(reached.get("/p/" + row, 0)).encode()
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    with lock:
        reached[path] = reached.get(path, 0) + 1
    etag = '"%s"' % row
    match = None
    authorizations = []
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"if-none-match":
            match = value.strip().decode("latin-1")
        if name.strip().lower() == b"authorization":
            authorizations.append(value.strip().decode("latin-1"))
    kind = params.get("auth")
    method = head.split(b" ", 1)[0].decode("latin-1")
    if kind and not any(logged_in(kind, method, a) for a in authorizations):
        body = b"login please"
        challenge = ('Basic realm="cache"' if kind == "basic" else
                     'Digest realm="cache", nonce="n0nce", qop="auth"')
        fields = "WWW-Authenticate: %s\r\nContent-Length: %d\r\n" % (challenge, len(body))
        if params.get("cc401"):
            fields += "Cache-Control: %s\r\n" % params["cc401"]
        return ("HTTP/1.1 401 Unauthorized\r\n%s\r\n" % fields).encode() + body
    if match == etag:
        fields = "ETag: %s\r\n" % etag
        if params.get("cc304"):
            fields += "Cache-Control: %s\r\n" % params["cc304"]
        if params.get("vary304"):
            fields += "Vary: %s\r\n" % params["vary304"]
        fields += params.get("extra304", "")
        return ("HTTP/1.1 304 Not Modified\r\n%s\r\n" % fields).encode()
    with lock:
        served[path] = served.get(path, 0) + 1
        n = served[path]
    body = ("page %s #%d" % (row, n)).encode()
    fields = "ETag: %s\r\nContent-Length: %d\r\n" % (etag, len(body))
    if params.get("cc"):
        fields += "Cache-Control: %s\r\n" % params["cc"]
    if params.get("vary"):
        fields += "Vary: %s\r\n" % params["vary"]
    fields += params.get("extra", "")
    return ("HTTP/1.1 200 OK\r\n%s\r\n" % fields).encode() + body


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(20)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    buf += piece
                head, buf = buf.split(b"\r\n\r\n", 1)
                with lock:
                    with open(RECORD, "ab") as f:
                        f.write(head + b"\r\n\r\n")
                conn.sendall(answer(head))
        except OSError:
            return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as s:
        s.serve_forever()
