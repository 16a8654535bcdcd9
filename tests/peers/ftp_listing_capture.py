#!/usr/bin/python3
"""Serves a prepared tree with pyftpdlib on 127.0.0.1 and captures what
ftplib receives for LIST and MLSD of each directory, with the tree's own
facts (os.lstat) beside it.

usage: ftp_listing_capture.py OUTDIR
Writes OUTDIR/<dir>.list and OUTDIR/<dir>.mlsd (raw bytes as received) and
OUTDIR/<dir>.facts: one line per entry,
"name<TAB>kind<TAB>size<TAB>mtime<TAB>kind<TAB>size<TAB>mtime": first from
lstat (kind d, f or l), then from stat, which follows links as MLSD does
(mtime in whole seconds since 1970, UTC)."""
import ftplib, os, stat, sys, threading, time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

out = sys.argv[1]
tree = os.path.join(out, "tree")
os.makedirs(os.path.join(tree, "sub", "deeper"), exist_ok=True)
os.makedirs(os.path.join(tree, "empty"), exist_ok=True)
os.makedirs(os.path.join(tree, "sticky"), exist_ok=True)
os.chmod(os.path.join(tree, "sticky"), 0o1777)

def write(rel, data=b"x"):
    with open(os.path.join(tree, rel), "wb") as f:
        f.write(data)

write("plain.txt", b"hello\n")
write("name with blanks.txt", b"12345")
write("arrow -> name.txt", b"abc")
write("caf\u00e9.txt".encode("utf-8").decode("utf-8"), b"utf8")
write("sub/inner.bin", os.urandom(3000))
write("sub/deeper/leaf", b"")
write("old.txt", b"old")
two_years = time.time() - 2 * 365 * 86400
os.utime(os.path.join(tree, "old.txt"), (two_years, two_years))
with open(os.path.join(tree, "sparse.bin"), "wb") as f:
    f.truncate(5 * 1024 ** 3)  # over 4 GiB without using the disk
for link, target in (("link-to-file", "plain.txt"), ("link-to-dir", "sub")):
    p = os.path.join(tree, link)
    if not os.path.lexists(p):
        os.symlink(target, p)

authorizer = DummyAuthorizer()
authorizer.add_anonymous(tree)
handler = FTPHandler
handler.authorizer = authorizer
import logging
logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
server = FTPServer(("127.0.0.1", 0), handler)
port = server.socket.getsockname()[1]
thread = threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True)
thread.start()

try:
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    ftp.login()
    for label, path in (("root", "/"), ("sub", "/sub")):
        ftp.cwd(path)
        for cmd, ext in (("LIST", "list"), ("MLSD", "mlsd")):
            chunks = []
            ftp.retrbinary(cmd, chunks.append)
            with open(os.path.join(out, label + "." + ext), "wb") as f:
                f.write(b"".join(chunks))
        with open(os.path.join(out, label + ".facts"), "w", encoding="utf-8") as f:
            local = os.path.join(tree, path.strip("/"))
            for name in sorted(os.listdir(local)):
                cols = [name]
                for st in (os.lstat(os.path.join(local, name)), os.stat(os.path.join(local, name))):
                    kind = "l" if stat.S_ISLNK(st.st_mode) else "d" if stat.S_ISDIR(st.st_mode) else "f"
                    cols += [kind, str(st.st_size), str(int(st.st_mtime))]
                f.write("\t".join(cols) + "\n")
    ftp.quit()
finally:
    server.close_all()
print("ok")
