#!/usr/bin/python3
"""A scripted FTP server with passive data connections on 127.0.0.1, for the
listing cache and the tree walks (listings a real server would never send).

usage: ftp_listing_server.py SPEC.json COMMANDLOG
SPEC: {"syst": "215 ...", "feat": ["MLSD", ...],
       "dirs": {"/": {"list": "...", "mlsd": "...", "code": 550}, ...},
       "deep": {"name": "d", "levels": 30000}}
A directory exists when it is a key of "dirs". LIST and MLSD answer the
current directory's text ("code" 550 refuses both); RETR sends "data of " and
the name; CWD, PWD, DELE, RMD and MKD act on the path only. With "deep", the
folders "/d", "/d/d", ... exist down to that many levels below the root, each
listing the next one (the deepest lists nothing); the root lists the first
unless "dirs" gives the root a listing. A folder's "nlst" is its NLST text
(without it NLST is not implemented). With "root" (a real folder), paths
are that folder's: LIST is GNU `ls -l` and NLST `ls -1` run there (names
raw, dotfiles hidden), RETR sends the file, DELE and RMD remove it; "flip"
(two names in the root, in hex) renames the first to the second just before
an NLST reads the folder and back as soon as the next LIST has read it (each
before that command's data and final reply: the command sequence alone, never
timing, decides what the client and the test see); "make" (a name, in hex)
is made, holding "made", in the folder an NLST reads just before it reads it
(a file made between a listing and the name list); "ls_env" (a dict) and
"ls_flags" (a list) are added to the environment and flags of that `ls -l`,
"nlst_flags" (a list) to those of `ls -1`, "crlf" ends its lines with CR LF
(a name's LF stays bare) and "no_nlst" answers NLST with 502. Every
command line received is appended to COMMANDLOG. Prints the port, then
serves until stopped."""
import os
import subprocess
import json
import socket
import ssl
import sys
import threading
import warnings

# TLS 1.0 and 1.1 are what the client speaks; python3 warns about them.
warnings.simplefilter("ignore", DeprecationWarning)

spec = json.load(open(sys.argv[1]))
logpath = sys.argv[2]
lock = threading.Lock()


def record(line):
    with lock:
        with open(logpath, "ab") as f:
            f.write(line + b"\n")


def deep_level(path):
    """How far below the root a folder of the deep chain is, or None."""
    deep = spec.get("deep")
    if not deep:
        return None
    if path == "/":
        return 0
    step = "/" + deep["name"]
    if len(path) % len(step) or path != step * (len(path) // len(step)):
        return None
    level = len(path) // len(step)
    return level if level <= deep["levels"] else None


def dir_entry(path):
    """The spec's entry for a folder, or None when there is no such folder."""
    if path in spec["dirs"]:
        return spec["dirs"][path]
    level = deep_level(path)
    if level is None:
        return None
    more = level < spec["deep"]["levels"]
    return {"list": "drwxr-xr-x 1 u g 4 Jan 01 2020 %s\r\n" % spec["deep"]["name"] if more else ""}


def join(cwd, name):
    if name == "..":
        return cwd.rsplit("/", 1)[0] or "/"
    if name.startswith("/"):
        return name
    return (cwd.rstrip("/") + "/" + name) if cwd != "/" else "/" + name


def real(path):
    """The real path of a served path in "root" mode (None outside it)."""
    full = os.path.normpath(os.fsencode(spec["root"]) + path.encode("utf-8", "surrogateescape"))
    top = os.fsencode(os.path.normpath(spec["root"]))
    return full if full == top or full.startswith(top + b"/") else None


def ls(path, *flags):
    env = {"LC_ALL": "C", "TZ": "UTC", "PATH": os.environ["PATH"]}
    if flags == ("-1",):
        flags += tuple(spec.get("nlst_flags", []))
    if flags == ("-l",):
        env.update(spec.get("ls_env", {}))
        flags += tuple(spec.get("ls_flags", []))
        if spec.get("crlf"):
            # NUL ends each line: no name holds one.
            out = subprocess.run(["ls", "--zero", *flags], cwd=real(path), env=env,
                                 capture_output=True).stdout
            return out.replace(b"\0", b"\r\n")
    return subprocess.run(["ls", *flags], cwd=real(path), env=env, capture_output=True).stdout


def serve(conn):
    # Replies go out in pieces (150, the data, 226): without this each
    # exchange waits for the client's delayed acknowledgement.
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    cwd = "/"
    listener = None
    f = conn.makefile("rb")
    context = None
    if spec.get("tls"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(spec["tls"][0], spec["tls"][1])

    def say(text):
        conn.sendall(text.encode("utf-8", "surrogateescape") + b"\r\n")

    def data_out(payload):
        nonlocal listener
        if listener is None:
            say("425 Use PASV first")
            return False
        d, _ = listener.accept()
        listener.close()
        listener = None
        d.sendall(payload)
        d.close()
        return True

    say("220 scripted listing server")
    while True:
        raw = f.readline()
        if not raw:
            return
        line = raw.rstrip(b"\r\n")
        record(line)
        text = line.decode("utf-8", "surrogateescape")
        verb, _, arg = text.partition(" ")
        verb = verb.upper()
        d = dir_entry(cwd) or {}
        if verb == "USER":
            say("331 Password please")
        elif verb == "PASS":
            say("230 Logged in")
        elif verb == "SYST":
            say(spec.get("syst", "215 UNIX Type: L8"))
        elif verb == "FEAT":
            say("211-Features:")
            for feat in spec.get("feat", []):
                say(" " + feat)
            say("211 End")
        elif verb == "TYPE":
            say("200 Type set")
        elif verb == "AUTH" and context is not None:
            say("234 AUTH TLS successful")
            conn = context.wrap_socket(conn, server_side=True)
            f = conn.makefile("rb")
        elif verb in ("PBSZ", "PROT") and context is not None:
            say("200 OK")
        elif verb == "PASV" and spec.get("pasv_closed"):
            # A port nobody listens on: the data connection cannot open.
            say("227 Entering Passive Mode (127,0,0,1,0,1)")
        elif verb == "PASV":
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            p = listener.getsockname()[1]
            say("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (p >> 8, p & 255))
        elif verb == "NLST" and spec.get("no_nlst"):
            say("502 Not implemented")
        elif verb in ("LIST", "NLST", "RETR") and spec.get("root"):
            target = real(join(cwd, arg)) if verb == "RETR" else real(cwd)
            if target is None or (verb == "RETR" and not os.path.isfile(target)):
                say("550 No such file")
                continue
            say("150 Here it comes")
            flip = [os.path.join(real("/"), bytes.fromhex(n)) for n in spec.get("flip", [])]
            if verb == "NLST" and flip and os.path.lexists(flip[0]):
                # A name changed just before NLST reads the folder.
                os.rename(flip[0], flip[1])
            if verb == "NLST" and spec.get("make"):
                # A file made just before NLST reads the folder.
                with open(os.path.join(real(cwd), bytes.fromhex(spec["make"])), "wb") as made:
                    made.write(b"made")
            if verb == "RETR":
                body = open(target, "rb").read()
            else:
                body = ls(cwd, "-l" if verb == "LIST" else "-1")
            if verb == "LIST" and flip and os.path.lexists(flip[1]):
                # And changed back once the next LIST has read it, before its
                # data and 226: a test that looks after the call's end must not
                # find the name still changed, however late this thread runs.
                os.rename(flip[1], flip[0])
            if data_out(body):
                say("226 Done")
        elif verb in ("DELE", "RMD") and spec.get("root"):
            target = real(join(cwd, arg))
            try:
                (os.remove if verb == "DELE" else os.rmdir)(target)
                say("250 OK")
            except (OSError, TypeError):
                say("550 Failed")
        elif verb == "NLST":
            if "nlst" not in d:
                say("502 Not implemented")
                continue
            say("150 Here comes the name list")
            if data_out(d["nlst"].encode("utf-8", "surrogateescape")):
                say("226 Done")
        elif verb in ("LIST", "MLSD"):
            if d.get("code") == 550 or dir_entry(cwd) is None:
                say("550 No files found")
                continue
            say("150 Here comes the listing")
            if spec.get("close_data_final"):
                d, _ = listener.accept()
                listener.close()
                listener = None
                d.close()
                say(spec["close_data_final"])
                continue
            body = d.get("mlsd" if verb == "MLSD" else "list", "")
            if data_out(body.encode("utf-8", "surrogateescape")):
                say("226 Done")
        elif verb == "RETR":
            say("150 Opening data connection")
            if data_out(("data of " + arg).encode("utf-8", "surrogateescape")):
                say("226 Done")
        elif verb == "CWD":
            target = join(cwd, arg)
            here = real(target) if spec.get("root") else None
            if (here is not None and os.path.isdir(here)) or (
                    not spec.get("root") and dir_entry(target) is not None):
                cwd = target
                say("250 OK")
            else:
                say("550 No such directory")
        elif verb == "PWD":
            say('257 "%s" is the current directory' % cwd)
        elif verb in ("DELE", "RMD", "MKD"):
            if arg in spec.get("refuse", []):
                say("550 Permission denied")
            else:
                say("250 OK")
        elif verb == "QUIT":
            say("221 Bye")
            return
        else:
            say("502 Not implemented")


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
