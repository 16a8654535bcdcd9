#!/usr/bin/env python3
"""An HTTP server for the authentication and redirect tests. Usage:
http_auth_server.py PORT RECORD USER PASSWORD DOMAIN
(run with OPENSSL_CONF naming a configuration that loads the legacy provider:
the NTLM check needs MD4). Every request head is appended to RECORD.

  /chain/K/N      302 to /chain/K+1/N (absolute for even K, else relative) until K == N
  /moved          301 to /final
  /dir/rel        302 to "page.html" (relative to /dir/)
  /httpdocs       302 to "httpdocs-page" (a relative name that begins with "http")
  /blank          302 to "/with blank"
  /see-other      303 to /final (not followed)
  /nolocation     302 without Location
  /cross?to=URL   302 to URL
  /record         200, body "auth:" and the Authorization value or "none"
  /basic          Basic login checked
  /digest-noqop   Digest without qop (RFC 2069 answer checked)
  /digest-sess    Digest MD5-sess offering qop "auth,auth-int" (RFC 7616 answer checked)
  /ntlm           NTLM: the Type 3 answer checked with python3-ntlm-auth's NTOWFv2
  /ntlm-moved?to=URL  NTLM as above, then 302 to URL
  /negotiate-only 401 offering Negotiate alone
  a query holding "coded" gives the 401 challenges of /basic, /digest-noqop
  and /ntlm a body in a content coding no client here decodes (br); so does
  "/coded" after the path, for calls that send no query
"""
import base64
import hashlib
import hmac
import os
import socket
import socketserver
import struct
import sys
import threading
import urllib.parse

from ntlm_auth import compute_hash

PORT, RECORD, USER, PASSWORD, DOMAIN = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                        sys.argv[4], sys.argv[5])
lock = threading.Lock()
CHALLENGE = bytes.fromhex("1122334455667788")
NONCE = "6d1a2f0c9e8b7a6554433221100ffeed"


def reply(status, body=b"", extra=b""):
    if isinstance(body, str):
        body = body.encode()
    return (b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n" % len(body) + extra +
            b"\r\n" + body)


def redirect(code, location):
    text = {301: b"301 Moved Permanently", 302: b"302 Found", 303: b"303 See Other"}[code]
    return reply(text, b"moved", b"Location: " + location.encode() + b"\r\n")


def header(head, name):
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name:
            return v.strip()
    return None


def type2():
    info = (struct.pack("<HH", 2, len(DOMAIN) * 2) + DOMAIN.encode("utf-16-le") +
            struct.pack("<HH", 0, 0))
    msg = b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 56)
    msg += struct.pack("<I", 0x88205) + CHALLENGE + b"\0" * 8
    msg += struct.pack("<HHI", len(info), len(info), 56) + b"\0" * 8 + info
    return base64.b64encode(msg)


def field(t3, at):
    n, _, off = struct.unpack("<HHI", t3[at:at + 8])
    return t3[off:off + n]


def check_type3(t3):
    if t3[:8] != b"NTLMSSP\0" or struct.unpack("<I", t3[8:12])[0] != 3:
        return False
    nt = field(t3, 20)
    user = field(t3, 36).decode("utf-16-le")
    domain = field(t3, 28).decode("utf-16-le")
    if user != USER or len(nt) < 32:
        return False
    key = compute_hash._ntowfv2(user, PASSWORD, domain)
    return hmac.new(key, CHALLENGE + nt[16:], hashlib.md5).digest() == nt[:16]


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


def digest_params(value):
    out = {}
    for part in value[len("Digest "):].split(","):
        k, _, v = part.strip().partition("=")
        out[k.strip()] = v.strip().strip('"')
    return out


def answer(method, target, head, conn_state):
    path, _, query = target.partition("?")
    if path.endswith("/coded"):
        path, query = path[:-len("/coded")], query + "&coded"
    # What a challenge carries besides its own fields.
    coded = b"Content-Encoding: br\r\n" if "coded" in query else b""
    if path.startswith("/chain/"):
        k, n = (int(x) for x in path.split("/")[2:4])
        if k >= n:
            return reply(b"200 OK", "chain end %d" % k)
        nxt = "/chain/%d/%d" % (k + 1, n)
        return redirect(302, ("http://127.0.0.1:%d" % PORT + nxt) if k % 2 == 0 else nxt)
    if path == "/moved":
        return redirect(301, "/final")
    if path == "/final":
        return reply(b"200 OK", "final")
    if path == "/dir/rel":
        return redirect(302, "page.html")
    if path == "/dir/page.html":
        return reply(b"200 OK", "page in dir")
    if path == "/httpdocs":
        return redirect(302, "httpdocs-page")
    if path == "/httpdocs-page":
        return reply(b"200 OK", "relative http name")
    if path == "/blank":
        return redirect(302, "/with blank")
    if path == "/with%20blank":
        return reply(b"200 OK", "blank ok")
    if path == "/see-other":
        return redirect(303, "/final")
    if path == "/nolocation":
        return reply(b"302 Found", b"nowhere")
    if path == "/cross":
        return redirect(302, urllib.parse.unquote(query.partition("=")[2]))
    if path == "/record":
        return reply(b"200 OK", "auth:" + (header(head, "authorization") or "none"))
    if path == "/basic":
        want = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        if header(head, "authorization") == want:
            return reply(b"200 OK", "basic ok")
        return reply(b"401 Unauthorized", b"no", b'WWW-Authenticate: Basic realm="r"\r\n' + coded)
    if path == "/digest-noqop":
        auth = header(head, "authorization") or ""
        if auth.startswith("Digest "):
            p = digest_params(auth)
            ha1 = md5("%s:%s:%s" % (USER, "noqop", PASSWORD))
            ha2 = md5("%s:%s" % (method, p.get("uri", "")))
            ok = (p.get("response") == md5("%s:%s:%s" % (ha1, NONCE, ha2)) and
                  p.get("uri") == target and "qop" not in p and "nc" not in p)
            if ok:
                return reply(b"200 OK", "digest ok")
        return reply(b"401 Unauthorized", b"no",
                     b'WWW-Authenticate: Digest realm="noqop", nonce="' + NONCE.encode() +
                     b'", opaque="op1"\r\n' + coded)
    if path == "/digest-sess":
        auth = header(head, "authorization") or ""
        if auth.startswith("Digest "):
            p = digest_params(auth)
            first = md5("%s:%s:%s" % (USER, "sess", PASSWORD))
            ha1 = md5("%s:%s:%s" % (first, NONCE, p.get("cnonce", "")))
            ha2 = md5("%s:%s" % (method, p.get("uri", "")))
            want = md5("%s:%s:%s:%s:%s:%s" % (ha1, NONCE, p.get("nc", ""), p.get("cnonce", ""),
                                             "auth", ha2))
            if p.get("response") == want and p.get("qop") == "auth" and p.get("uri") == target:
                return reply(b"200 OK", "sess ok")
        return reply(b"401 Unauthorized", b"no",
                     b'WWW-Authenticate: Digest realm="sess", nonce="' + NONCE.encode() +
                     b'", algorithm=MD5-sess, qop="auth,auth-int"\r\n')
    if path == "/negotiate-only":
        return reply(b"401 Unauthorized", b"no", b"WWW-Authenticate: Negotiate\r\n")
    if path in ("/ntlm", "/ntlm-moved"):
        auth = header(head, "authorization") or ""
        if not auth.startswith("NTLM "):
            return reply(b"401 Unauthorized", b"log in",
                         b"WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n" + coded)
        msg = base64.b64decode(auth[5:])
        kind = struct.unpack("<I", msg[8:12])[0] if len(msg) >= 12 else 0
        if kind == 1:
            conn_state["type1"] = True
            return reply(b"401 Unauthorized", b"challenge",
                         b"WWW-Authenticate: NTLM " + type2() + b"\r\n" + coded)
        if kind == 3 and conn_state.get("type1") and check_type3(msg):
            if path == "/ntlm-moved":
                return redirect(302, urllib.parse.unquote(query.partition("=")[2]))
            return reply(b"200 OK", "ntlm ok " + USER)
        return reply(b"401 Unauthorized", b"refused", b"WWW-Authenticate: NTLM\r\n")
    return reply(b"404 Not Found", b"no such page")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(10)
        state = {}
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                try:
                    piece = conn.recv(65536)
                except OSError:
                    return
                if not piece:
                    return
                buf += piece
            head, buf = buf.split(b"\r\n\r\n", 1)
            # A request body (the POST of the NTLM test) is read and skipped.
            length = int(header(head.decode("latin-1"), "content-length") or 0)
            while len(buf) < length:
                try:
                    piece = conn.recv(65536)
                except OSError:
                    return
                if not piece:
                    return
                buf += piece
            buf = buf[length:]
            with lock:
                with open(RECORD, "ab") as f:
                    f.write(head + b"\r\n\r\n")
            text = head.decode("latin-1")
            parts = text.split("\r\n", 1)[0].split(" ")
            method, target = parts[0], parts[1] if len(parts) > 1 else "/"
            conn.sendall(answer(method, target, text, state))


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", PORT), Handler) as s:
        s.serve_forever()
