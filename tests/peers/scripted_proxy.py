# A small proxy for the proxy-client tests, for what the Debian proxies do
# not cover: SOCKS4, HTTP CONNECT answers chosen by the test, and an NTLM
# login whose messages it checks. Listens on 127.0.0.1, prints its port on
# the first line, serves until killed. Tunnels are relayed byte for byte.
#
#   scripted_proxy.py socks4
#   scripted_proxy.py status <code>          every CONNECT gets that status
#   scripted_proxy.py ntlm <user> <password> <domain>
#
# MD4 for the NTLM check needs OpenSSL's legacy provider (OPENSSL_CONF).
import base64
import hashlib
import hmac
import select
import socket
import struct
import sys
import threading


def relay(a, b):
    socks = [a, b]
    try:
        while True:
            r, _, _ = select.select(socks, [], [], 30)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    finally:
        a.close()
        b.close()


def read_exact(c, n):
    out = b""
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            raise EOFError
        out += d
    return out


def read_head(c):
    data = b""
    while b"\r\n\r\n" not in data:
        d = c.recv(1)
        if not d:
            raise EOFError
        data += d
    return data.decode("latin-1")


def target_of(head):
    host, port = head.split(" ")[1].rsplit(":", 1)
    return host, int(port)


def socks4(c):
    req = read_exact(c, 8)
    user = b""
    while True:
        ch = read_exact(c, 1)
        if ch == b"\0":
            break
        user += ch
    port = struct.unpack(">H", req[2:4])[0]
    ip = socket.inet_ntoa(req[4:8])
    if user == b"deny":
        c.sendall(b"\0\x5b" + b"\0" * 6)
        c.close()
        return
    up = socket.create_connection((ip, port))
    c.sendall(b"\0\x5a" + b"\0" * 6)
    relay(c, up)


def status(c, code):
    head = read_head(c)
    if code == 200:
        up = socket.create_connection(target_of(head))
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(c, up)
        return
    body = b"<html>no tunnel</html>"
    c.sendall(b"HTTP/1.1 %d Nope\r\nContent-Length: %d\r\n\r\n%s" % (code, len(body), body))
    c.close()


def ntlm_header(head):
    for line in head.split("\r\n"):
        if line.lower().startswith("proxy-authorization: ntlm "):
            return base64.b64decode(line.split(" ", 2)[2])
    return None


def ntlm(c, user, password, domain):
    # First round: a Type 1 must come; answer with a challenge, chunked body
    # included so the client has to read it out of the way.
    head = read_head(c)
    t1 = ntlm_header(head)
    if not t1:
        # A request without credentials learns that NTLM is wanted.
        body = b"<html>log in</html>"
        c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        c.close()
        return
    if t1[:8] != b"NTLMSSP\0" or struct.unpack("<I", t1[8:12])[0] != 1:
        c.sendall(b"HTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n")
        c.close()
        return
    challenge = bytes.fromhex("0123456789abcdef")
    info = (struct.pack("<HH", 2, 12) + "Domain".encode("utf-16-le") + struct.pack("<HH", 0, 0))
    t2 = b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 56)
    t2 += struct.pack("<I", 0x88205) + challenge + b"\0" * 8
    t2 += struct.pack("<HHI", len(info), len(info), 56) + b"\0" * 8 + info
    body = b"5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"
    c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM "
              + base64.b64encode(t2) + b"\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
    head = read_head(c)
    t3 = ntlm_header(head)
    ok = False
    if t3 and t3[:8] == b"NTLMSSP\0" and struct.unpack("<I", t3[8:12])[0] == 3:
        nt_len, _, nt_off = struct.unpack("<HHI", t3[20:28])
        nt = t3[nt_off:nt_off + nt_len]
        key = hashlib.new("md4", password.encode("utf-16-le")).digest()
        key = hmac.new(key, (user.upper() + domain).encode("utf-16-le"), hashlib.md5).digest()
        proof = hmac.new(key, challenge + nt[16:], hashlib.md5).digest()
        ok = proof == nt[:16]
    if not ok:
        c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
        c.close()
        return
    up = socket.create_connection(target_of(head))
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    relay(c, up)


def main():
    mode = sys.argv[1]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        c, _ = srv.accept()
        if mode == "socks4":
            args = (c,)
            fn = socks4
        elif mode == "status":
            args = (c, int(sys.argv[2]))
            fn = status
        else:
            args = (c, sys.argv[2], sys.argv[3], sys.argv[4])
            fn = ntlm

        def run(fn=fn, args=args):
            try:
                fn(*args)
            except (EOFError, OSError):
                args[0].close()

        threading.Thread(target=run, daemon=True).start()


main()
