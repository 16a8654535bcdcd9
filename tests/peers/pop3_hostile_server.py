#!/usr/bin/python3
"""A hostile POP3 server on 127.0.0.1 for the POP3 client tests.

Prints its port on the first line of standard output, then serves one
connection at a time until it is terminated. Every command gets "+OK" except
the one named by WHERE, whose reply is a line that never ends: "+OK " (or,
for LIST, a status line and the start of a list line) followed by "x" bytes
without CRLF, sent until the client closes the connection. After each
connection the number of bytes it was sent goes to standard output.

Usage: pop3_hostile_server.py WHERE
  WHERE  greeting | STAT | LIST
"""

import socket
import sys

WHERE = sys.argv[1]
CHUNK = b"x" * 65536


def endless(conn, start):
    sent = 0
    try:
        conn.sendall(start)
        sent += len(start)
        while True:
            conn.sendall(CHUNK)
            sent += len(CHUNK)
    except OSError:
        return sent


def serve(conn):
    if WHERE == "greeting":
        return endless(conn, b"+OK ")
    conn.sendall(b"+OK ready\r\n")
    reader = conn.makefile("rb")
    while True:
        line = reader.readline()
        if not line:
            return 0
        verb = line.split(b" ")[0].strip().upper().decode("ascii", "replace")
        if verb == WHERE == "STAT":
            return endless(conn, b"+OK ")
        if verb == WHERE == "LIST":
            return endless(conn, b"+OK 1 messages\r\n1 ")
        conn.sendall(b"+OK\r\n")
        if verb == "QUIT":
            return 0


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        with conn:
            sent = serve(conn)
        print(sent, flush=True)


if __name__ == "__main__":
    main()
