#!/usr/bin/env python3
"""Tells where a request landed: listens on PORT at 127.0.0.1 and at
127.0.0.2, and appends "<address> <request line>" for every request to
RECORD before answering it with a short 200 (the connection is then closed);
its head's Cookie and Authorization lines go to RECORD.fields as
"<address> <line>". A target /to/<URL> answers with a 302 to that URL.
Usage: http_where_server.py PORT RECORD"""
import socketserver
import sys
import threading

RECORD = sys.argv[2]
lock = threading.Lock()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(65536).rstrip(b"\r\n")
        me = self.server.server_address[0].encode()
        fields = b""
        while True:
            h = self.rfile.readline(65536)
            if h in (b"\r\n", b"\n", b""):
                break
            if h.lower().startswith((b"cookie:", b"authorization:")):
                fields += me + b" " + h.rstrip(b"\r\n") + b"\n"
        with lock:
            with open(RECORD, "ab") as f:
                f.write(me + b" " + line + b"\n")
            with open(RECORD + ".fields", "ab") as f:
                f.write(fields)
        target = line.split(b" ")[1] if line.count(b" ") >= 2 else b"/"
        if target.startswith(b"/to/"):
            self.wfile.write(b"HTTP/1.1 302 Found\r\nLocation: " + target[4:] +
                             b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    port = int(sys.argv[1])
    servers = [Server((a, port), Handler) for a in ("127.0.0.2", "127.0.0.1")]
    for s in servers[:-1]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[-1].serve_forever()
