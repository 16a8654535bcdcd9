#!/usr/bin/python3
"""A real FTP server (pyftpdlib) on 127.0.0.1 for the FTP engine's tests.

usage: ftp_server.py ROOT [--tls CERT KEY] [--encoding ENC] [--passive LO HI]
                      [--masquerade ADDR]
User "user" with password "secret" has every permission on ROOT; anonymous
logins read ROOT. Prints the port on a line of its own, then serves until
it is stopped (SIGTERM)."""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

args = sys.argv[1:]
root = args.pop(0)
handler = FTPHandler
while args:
    opt = args.pop(0)
    if opt == "--tls":
        # pyftpdlib's own TLS context, at its defaults.
        from pyftpdlib.handlers import TLS_FTPHandler
        handler = TLS_FTPHandler
        handler.certfile = args.pop(0)
        handler.keyfile = args.pop(0)
    elif opt == "--encoding":
        handler.encoding = args.pop(0)
    elif opt == "--masquerade":
        handler.masquerade_address = args.pop(0)
    elif opt == "--passive":
        lo, hi = int(args.pop(0)), int(args.pop(0))
        handler.passive_ports = range(lo, hi + 1)

auth = DummyAuthorizer()
auth.add_user("user", "secret", root, perm="elradfmwMT")
auth.add_anonymous(root)
handler.authorizer = auth
handler.banner = "pyftpdlib test server ready."
logging.basicConfig(level=logging.WARNING)
server = FTPServer(("127.0.0.1", 0), handler)
print(server.address[1], flush=True)
server.serve_forever(handle_exit=True)
