# SSH servers for the transport tests, on 127.0.0.1 (prints its port, serves
# one connection after another until killed).
#
#   ssh_scripted_server.py paramiko [options]   a paramiko 2.12 server
#   ssh_scripted_server.py raw [options]        sends its identification and a
#                                               KEXINIT, reads the client's, waits
# Options:
#   --version TEXT      identification line sent (without CR LF)
#   --pre-lines N       N lines of text before the identification
#   --pre-bytes N       N bytes of text in lines of 100 before it
#   --long-line N       one line of N bytes before it
#   --kex/--keys/--ciphers/--macs/--compression LIST   what is offered
#   --rsa FILE --dss FILE   host keys (PEM), paramiko only
#   --moduli FILE       group-exchange moduli, paramiko only
#
# Run with Debian's python3 (/usr/bin/python3), which has paramiko.
import argparse
import os
import socket
import struct
import sys
import threading


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--version", default="SSH-2.0-ScriptedPeer_1.0")
    p.add_argument("--pre-lines", type=int, default=0)
    p.add_argument("--pre-bytes", type=int, default=0)
    p.add_argument("--long-line", type=int, default=0)
    p.add_argument("--kex")
    p.add_argument("--keys")
    p.add_argument("--ciphers")
    p.add_argument("--macs")
    p.add_argument("--compression")
    p.add_argument("--rsa")
    p.add_argument("--dss")
    p.add_argument("--moduli")
    return p.parse_args()


def pre_text(args):
    out = b""
    for i in range(args.pre_lines):
        out += b"Welcome, line %d of the text before the identification\r\n" % i
    while len(out) < args.pre_bytes:
        out += b"x" * 98 + b"\r\n"
    if args.long_line:
        out += b"y" * args.long_line + b"\r\n"
    return out


def raw_session(conn, args):
    conn.sendall(pre_text(args) + args.version.encode() + b"\r\n")
    if not args.version.startswith("SSH-2") and not args.version.startswith("SSH-1.99"):
        conn.recv(1000)
        return
    lists = [args.kex or "diffie-hellman-group14-sha1", args.keys or "ssh-rsa",
             args.ciphers or "aes128-cbc", args.ciphers or "aes128-cbc",
             args.macs or "hmac-sha1", args.macs or "hmac-sha1",
             args.compression or "none", args.compression or "none", "", ""]
    payload = b"\x14" + os.urandom(16)
    for name in lists:
        payload += struct.pack(">I", len(name)) + name.encode()
    payload += b"\0" + b"\0\0\0\0"
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    conn.sendall(struct.pack(">IB", len(payload) + pad + 1, pad) + payload + b"\0" * pad)
    # Read until the client gives up.
    while conn.recv(4096):
        pass


def paramiko_session(conn, args):
    import paramiko

    conn.sendall(pre_text(args))
    t = paramiko.Transport(conn)
    t.local_version = args.version
    opts = t.get_security_options()
    if args.kex:
        opts.kex = args.kex.split(",")
    if args.ciphers:
        opts.ciphers = args.ciphers.split(",")
    if args.macs:
        opts.digests = args.macs.split(",")
    if args.compression:
        t._preferred_compression = tuple(args.compression.split(","))
    if args.rsa:
        t.add_server_key(paramiko.RSAKey.from_private_key_file(args.rsa))
    if args.dss:
        t.add_server_key(paramiko.DSSKey.from_private_key_file(args.dss))
    if args.keys:
        opts.key_types = args.keys.split(",")
    if args.moduli:
        paramiko.Transport.load_server_moduli(args.moduli)
    done = threading.Event()
    try:
        t.start_server(event=done, server=paramiko.ServerInterface())
        done.wait(20)
        # Serve the service request, then wait for the client to go.
        while t.is_active():
            t.join(0.2)
            if not t.is_active():
                break
            t.accept(0.2)
    except Exception:
        pass
    finally:
        t.close()


def main():
    args = parse()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    serve = raw_session if args.mode == "raw" else paramiko_session
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=lambda c=conn: (serve(c, args), c.close()), daemon=True).start()


main()
