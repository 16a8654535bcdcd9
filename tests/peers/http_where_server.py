#!/usr/bin/env python3
"""Tells where a request landed: listens on PORT at 127.0.0.1 and at
127.0.0.2, and appends "<address> <request line>" for every request to
RECORD before answering it with a short 200 (the connection is then closed).
Usage: http_where_server.py PORT RECORD"""
import socketserver
import sys
import threading

RECORD = sys.argv[2]
lock = threading.Lock()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(65536).rstrip(b"\r\n")
        while True:
            h = self.rfile.readline(65536)
            if h in (b"\r\n", b"\n", b""):
                break
        with lock:
            with open(RECORD, "ab") as f:
                f.write(self.server.server_address[0].encode() + b" " + line + b"\n")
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
