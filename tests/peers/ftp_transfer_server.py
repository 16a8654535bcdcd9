#!/usr/bin/python3
"""A scripted FTP server on 127.0.0.1 whose transfers go wrong in chosen
ways, for the transfer table: one process serves every row.

usage: ftp_transfer_server.py ROOT CERT KEY
User "user" with password "secret" (any login is taken; the user "nosize"
finds no SIZE in FEAT, though SIZE is answered as ever, and the user "mlsd"
finds MLSD there, whose listing gives the size fact). AUTH TLS or SSL,
PBSZ and PROT P work with CERT and KEY; PASV and EPSV open passive data
connections. A file name carries the row's faults as words joined by "_"
after the source file's name ("src_cut100000_annwrong_sizelie_restignore"):
  data:  whole (default), cutN (the data connection ends after N bytes,
         under TLS without a close-notify), notifyN (cut after N bytes with
         a close-notify), plain (under PROT P the data goes in the clear),
         hsclose (the data connection is closed before any byte)
  ann:   annnone (default), annright ("(N bytes)" in the 150 reply, N the
         whole size), annwrong (N + 7), annrest (N minus the restart)
  size:  sizeright (default), sizelie (N + 13), sizenum ("213 abc"),
         sizerefused (550), sizeplus ("213 +N")
  fact:  factright (default: MLSD's size fact is N), factlie (N + 13),
         factnone (no size fact)
  rest:  resthonour (default), restignore (350, yet sends from byte 0),
         restrefuse (502)
  r425:  the first RETR of the name is answered "425 ... Address already
         in use" (a client may try again)
RETR serves ROOT/src; STOR and APPE write ROOT/NAME (whole name), keeping
only N bytes with cutN; SIZE of an upload's name ("up_...") that is not
there is 550. The final reply is 226 whatever happened. Prints
the port, then serves until stopped."""
import os
import re
import socket
import ssl
import sys
import threading
import warnings

warnings.simplefilter("ignore", DeprecationWarning)

root, certfile, keyfile = sys.argv[1], sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certfile, keyfile)
# Names whose first RETR had its 425 (word r425).
refused425 = set()
refused425_lock = threading.Lock()


def faults(name):
    words = name.split("_")
    f = {"src": words[0], "data": "whole", "ann": "annnone", "size": "sizeright",
         "rest": "resthonour", "fact": "factright", "n": None}
    for w in words[1:]:
        m = re.fullmatch(r"(cut|notify)(\d+)", w)
        if m:
            f["data"], f["n"] = m.group(1), int(m.group(2))
        elif w in ("whole", "plain", "hsclose"):
            f["data"] = w
        elif w.startswith("ann"):
            f["ann"] = w
        elif w.startswith("size"):
            f["size"] = w
        elif w.startswith("rest"):
            f["rest"] = w
        elif w.startswith("fact"):
            f["fact"] = w
    return f


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    ctl = conn
    f = ctl.makefile("rb")
    listener = None
    prot = False
    rest = 0
    cwd = "/"
    user = ""

    def named(arg):
        # In a folder "/t_FAULTS" a name stands for the source with those
        # faults.
        if cwd != "/" and not arg.startswith("/"):
            return "src" + os.path.basename(cwd)[1:]
        return arg.lstrip("/")

    def say(text):
        ctl.sendall(text.encode("utf-8", "surrogateescape") + b"\r\n")

    def open_data(fl):
        """The accepted data connection, TLS where asked: (tls, raw)."""
        nonlocal listener
        d, _ = listener.accept()
        listener.close()
        listener = None
        d.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        d.settimeout(20)
        if fl["data"] == "hsclose":
            d.close()
            return None, None
        if prot and fl["data"] != "plain":
            return context.wrap_socket(d, server_side=True), d
        return d, d

    def end_data(sock, raw, notify):
        try:
            if notify and sock is not raw:
                sock = sock.unwrap()
            # At the TCP level (an SSL socket drops its TLS state first):
            # nothing more goes out, no close-notify.
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    say("220 scripted transfer server")
    while True:
        try:
            raw = f.readline()
        except OSError:
            return
        if not raw:
            return
        text = raw.rstrip(b"\r\n").decode("utf-8", "surrogateescape")
        verb, _, arg = text.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            user = arg
            say("331 Password please")
        elif verb == "PASS":
            say("230 Logged in")
        elif verb == "SYST":
            say("215 UNIX Type: L8")
        elif verb == "FEAT":
            say("211-Features:\r\n" + ("" if user == "nosize" else " SIZE\r\n") +
                (" MLSD\r\n" if user == "mlsd" else "") + " REST STREAM\r\n EPSV\r\n PASV\r\n211 End")
        elif verb in ("TYPE", "MODE", "STRU", "NOOP", "OPTS"):
            say("200 OK")
        elif verb == "PWD":
            say('257 "%s"' % cwd)
        elif verb == "CWD":
            cwd = arg if arg.startswith("/") else (cwd.rstrip("/") + "/" + arg)
            say("250 OK")
        elif verb in ("LIST", "NLST", "MLSD"):
            # A folder "/t_FAULTS" holds one file "f", the source.
            if listener is None:
                say("425 Use PASV first")
                continue
            n = os.path.getsize(os.path.join(root, "src"))
            fact = faults(named("f"))["fact"] if cwd != "/" else "factright"
            facts = {"factright": b"size=%d;" % n, "factlie": b"size=%d;" % (n + 13),
                     "factnone": b""}[fact]
            say("150 Here comes the listing")
            sock, rawd = open_data({"data": "whole"})
            if cwd != "/":
                # NLST gives the bare name, as servers do.
                sock.sendall(b"f\r\n" if verb == "NLST" else
                             b"type=file;" + facts + b"modify=20200101000000; f\r\n"
                             if verb == "MLSD" else
                             b"-rw-r--r-- 1 u g %d Jan 01 2020 f\r\n" % n)
            end_data(sock, rawd, True)
            say("226 Listing sent")
        elif verb == "AUTH":
            say("234 AUTH accepted")
            ctl = context.wrap_socket(ctl, server_side=True)
            f = ctl.makefile("rb")
        elif verb == "PBSZ":
            say("200 PBSZ=0")
        elif verb == "PROT":
            prot = arg.upper() == "P"
            say("200 PROT now " + arg)
        elif verb in ("PASV", "EPSV"):
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            p = listener.getsockname()[1]
            if verb == "PASV":
                say("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (p >> 8, p & 255))
            else:
                say("229 Entering Extended Passive Mode (|||%d|)" % p)
        elif verb == "SIZE":
            arg = named(arg)
            fl = faults(arg)
            path = os.path.join(root, arg if os.path.exists(os.path.join(root, arg))
                                else fl["src"])
            upload = arg.startswith("up_") and not os.path.exists(os.path.join(root, arg))
            if fl["size"] == "sizerefused" or not os.path.exists(path) or upload:
                say("550 No size for you")
            elif fl["size"] == "sizenum":
                say("213 abc")
            else:
                n = os.path.getsize(path) + (13 if fl["size"] == "sizelie" else 0)
                say("213 %s%d" % ("+" if fl["size"] == "sizeplus" else "", n))
        elif verb == "REST":
            # The fault is read from the name that follows; refusing needs
            # the name too, so REST is only remembered here.
            rest = int(arg)
            say("350 Restarting at %d" % rest)
        elif verb == "RETR":
            arg = named(arg)
            fl = faults(arg)
            restart, rest = rest, 0
            if "r425" in arg.split("_"):
                with refused425_lock:
                    first = arg not in refused425
                    refused425.add(arg)
                if first:
                    say("425 Can't open data connection: Address already in use")
                    continue
            if fl["rest"] == "restrefuse" and restart:
                say("502 REST not taken for this file")
                continue
            path = os.path.join(root, fl["src"])
            if listener is None or not os.path.exists(path):
                say("550 No such file")
                continue
            body = open(path, "rb").read()
            whole = len(body)
            if fl["rest"] == "resthonour":
                body = body[restart:]
            ann = {"annnone": "", "annright": " (%d bytes)" % whole,
                   "annwrong": " (%d bytes)" % (whole + 7),
                   "annrest": " (%d bytes)" % len(body)}[fl["ann"]]
            say("150 Opening BINARY mode data connection for %s%s" % (arg, ann))
            sock, rawd = open_data(fl)
            if sock is not None:
                try:
                    n = fl["n"] if fl["n"] is not None else len(body)
                    sock.sendall(body[:n])
                except OSError:
                    pass
                end_data(sock, rawd, fl["data"] != "cut")
            say("226 Transfer complete")
        elif verb in ("STOR", "APPE"):
            fl = faults(arg)
            if listener is None:
                say("425 Use PASV first")
                continue
            say("150 Ok to send data")
            sock, rawd = open_data(fl)
            got = b""
            if sock is not None and fl["data"] == "plain":
                # A client that asked for TLS sends its hello: the end.
                try:
                    sock.recv(65536)
                except OSError:
                    pass
                rawd.close()
            elif sock is not None:
                try:
                    while True:
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                except (OSError, ssl.SSLError):
                    pass
                try:
                    if sock is not rawd:
                        sock = sock.unwrap()
                except (OSError, ssl.SSLError, ValueError):
                    pass
                sock.close()
                if fl["data"] == "cut":
                    got = got[:fl["n"]]
                if fl["data"] in ("whole", "cut"):
                    with open(os.path.join(root, arg), "ab" if verb == "APPE" else "wb") as out:
                        out.write(got)
            say("226 Transfer complete")
        elif verb == "QUIT":
            say("221 Bye")
            return
        else:
            say("502 Not implemented")


def run(conn):
    try:
        serve(conn)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        conn.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
while True:
    c, _ = server.accept()
    threading.Thread(target=run, args=(c,), daemon=True).start()
