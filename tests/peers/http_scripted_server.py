#!/usr/bin/env python3
"""A crafted HTTP server for the client tests: answers chosen by the request
path, including answers a well-behaved server never sends. Every request (head
and body) is appended, raw, to the record file; every connection the server
closes on purpose adds a line to RECORD.closed once the client's side has
taken the close. With a certificate and its key it speaks TLS (python's ssl
at its defaults); its closes and resets then come without a close_notify.
Usage: http_scripted_server.py PORT RECORD [CERT KEY]"""
import gzip
import io
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import zipfile
import zlib

RECORD = sys.argv[2]
TLS = None
if len(sys.argv) > 4:
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(sys.argv[3], sys.argv[4])
counters = {}
lock = threading.Lock()


def count(name):
    with lock:
        counters[name] = counters.get(name, 0) + 1
        return counters[name]


def chunked(body, size=7, ext=b"", trailer=b""):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x%s\r\n%s\r\n" % (len(piece), ext, piece)
    return out + b"0\r\n" + trailer + b"\r\n"


def counted(status, body, extra=b""):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n" % len(body) + extra +
            b"\r\n" + body)


_bombs = {}
_words = []


def bomb(kind):
    """1 GiB of zero bytes as a gzip member or a zlib stream (about 1 MB),
    made once. After a full flush the deflate blocks of a MiB of zeros
    repeat byte for byte, so one such block stands for all but the first."""
    if kind not in _bombs:
        gz = kind == "gzip"
        z = zlib.compressobj(9, zlib.DEFLATED, 31 if gz else 15)
        zeros = bytes(1 << 20)
        first = z.compress(zeros) + z.flush(zlib.Z_FULL_FLUSH)
        again = z.compress(zeros) + z.flush(zlib.Z_FULL_FLUSH)
        # The checks of 1 GiB of zeros, fixed numbers: working them out here
        # took seconds of a busy machine's time while the client waited.
        # (zlib.crc32 and zlib.adler32 over 1024 MiB of zeros give them.)
        check = 0x5B64C2B0 if gz else 0xC02D0001
        # An empty final block (fixed Huffman), then the trailer.
        trailer = struct.pack("<II", check, 1 << 30) if gz else struct.pack(">I", check)
        _bombs[kind] = first + again * 1023 + b"\x03\x00" + trailer
    return _bombs[kind]


def endless(conn, chunked_form):
    """Body bytes until the client goes away."""
    piece = b"e" * 65536
    frame = b"%x\r\n%s\r\n" % (len(piece), piece) if chunked_form else piece
    conn.sendall(b"HTTP/1.1 200 OK\r\n" +
                 (b"Transfer-Encoding: chunked\r\n" if chunked_form else b"") + b"\r\n")
    try:
        while True:
            conn.sendall(frame)
    except OSError:
        pass


def reset(conn):
    """Ends the connection with a reset instead of an orderly close."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    except OSError:
        pass


def early_answer(conn, path):
    """Answers an upload after its head, before its body is read: an interim
    answer or a head cut short, then 64 KiB of the body and a reset; or a
    whole 413 that closes the connection."""
    answers = {
        "/early-continue-reset": b"HTTP/1.1 100 Continue\r\n\r\n",
        "/early-cut-reset": b"HTTP/1.1 200 OK\r\nContent-Le",
        "/early-413": counted(b"413 Payload Too Large", b"too large", b"Connection: close\r\n"),
        # A final answer whose body stops at 50 of its 100 bytes.
        "/early-200-cut-reset": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"c" * 50,
        "/early-200-cut-close": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"c" * 50,
        # A body that would end at the close: the close cannot tell it whole.
        "/early-413-no-length": b"HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\n"
                                b"too large",
        # A switch of protocols nobody asked for.
        "/early-101-reset": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            b"Connection: Upgrade\r\n\r\n",
    }
    try:
        conn.sendall(answers[path])
        if path in ("/early-413", "/early-200-cut-close", "/early-413-no-length"):
            conn.shutdown(socket.SHUT_WR)
            conn.close()
            return
        got = 0
        while got < 65536:
            piece = conn.recv(65536)
            if not piece:
                break
            got += len(piece)
    except OSError:
        return
    reset(conn)


_archive = []


def archive():
    """A small zip archive (python's zipfile) of two text files, made once."""
    if not _archive:
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("first.txt", "first " * 2000)
            z.writestr("second.txt", "second " * 2000)
        _archive.append(out.getvalue())
    return _archive[0]


def close_seen(conn):
    """Closes the sending side and waits until the client's system has
    acknowledged the close (FIN_WAIT2 or later), so that a client looking at
    its connection from now on finds it closed; then notes it."""
    try:
        conn.shutdown(socket.SHUT_WR)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            state = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
            if state not in (1, 4):  # ESTABLISHED, FIN_WAIT1
                break
            time.sleep(0.005)
    except OSError:
        pass
    with lock:
        with open(RECORD + ".closed", "a") as f:
            f.write("closed\n")


RESUME_PAGE = bytes((i * 13 + i // 97) & 0xFF for i in range(8000))


def range_start(head):
    """The N of "Range: bytes=N-", or None without one."""
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"range: bytes="):
            return int(line[13:].split(b"-")[0])
    return None


def resume_answer(kind, head):
    """Answers to a resumed download of an 8,000-byte page, right and wrong:
    the rest of the page from the asked offset, another offset, a short
    range, a range past the end, no Content-Range, two Content-Range
    fields, a multipart body, an unsatisfied range, the whole page, the whole page cut, a 416;
    "moved-" and a kind: a 302 with a body of its own, to that kind."""
    page = RESUME_PAGE
    n = len(page)
    asked = range_start(head)
    at = asked or 0

    if kind.startswith("moved-"):
        return counted(b"302 Found", b"<html>moved</html>" * 20,
                       b"Location: /resume/" + kind[6:].encode() + b"\r\n"), False

    def part(first, last, body, extra=b""):
        return counted(b"206 Partial Content", body,
                       b"Content-Range: bytes %d-%d/%d\r\n" % (first, last, n) + extra), False

    if kind == "rest":
        if asked is None:
            return counted(b"200 OK", page), False
        if at >= n:
            return counted(b"416 Range Not Satisfiable", b"",
                           b"Content-Range: bytes */%d\r\n" % n), False
        return part(at, n - 1, page[at:])
    if kind == "offset":
        return part(at + 500, n - 1, page[at + 500:])
    if kind == "short":
        return part(at, at + 99, page[at:at + 100])
    if kind == "past":
        return (counted(b"206 Partial Content", page[at:] + b"x" * 500,
                        b"Content-Range: bytes %d-%d/%d\r\n" % (at, n + 499, n)), False)
    if kind == "no-range":
        return counted(b"206 Partial Content", page[at:]), False
    if kind == "multipart":
        body = (b"--XB\r\nContent-Type: application/octet-stream\r\n"
                b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (at, n - 1, n) + page[at:] +
                b"\r\n--XB--\r\n")
        return part(at, n - 1, body, b"Content-Type: multipart/byteranges; boundary=XB\r\n")
    if kind == "two-ranges":
        return part(at, n - 1, page[at:], b"Content-Range: bytes 0-%d/%d\r\n" % (n - 1 - at, n))
    if kind == "star":
        return counted(b"206 Partial Content", page[at:],
                       b"Content-Range: bytes */%d\r\n" % n), False
    if kind == "whole":
        return counted(b"200 OK", page), False
    if kind == "cut":
        return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n + page[:n // 2]), True
    return counted(b"416 Range Not Satisfiable", b"", b"Content-Range: bytes */%d\r\n" % n), False


def paused_answer(conn, head, whole=False):
    """The 2,550-byte page of /ranged (its range honoured, unless whole: then
    the whole page with 200, as /range-ignored), sent in two halves: after
    the first, RECORD.paused is written and the rest waits until RECORD.go
    exists (at most 60 s)."""
    page = bytes((i * 7 + i // 251) & 0xFF for i in range(2550))
    at = None if whole else range_start(head)
    if at is None:
        data = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(page) + page
    else:
        data = (b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n"
                b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (len(page) - at, at, len(page) - 1,
                                                               len(page)) + page[at:])
    half = len(data) - 600
    conn.sendall(data[:half])
    pause_until_go()
    conn.sendall(data[half:])


def pause_until_go():
    """Says RECORD.paused, then waits (up to a minute) for RECORD.go."""
    with open(RECORD + ".paused", "a") as f:
        f.write("paused\n")
    for _ in range(600):
        try:
            with open(RECORD + ".go"):
                break
        except OSError:
            time.sleep(0.1)


def coded_paused_page():
    """About 4 MB of words, the same every time (packs about as text does)."""
    words = [b"lorem", b"ipsum", b"dolor", b"sit", b"amet", b"quick", b"brown", b"fox",
             b"jumps", b"over", b"lazy", b"dog", b"pack", b"my", b"box", b"with", b"five",
             b"dozen", b"liquor", b"jugs", b"sphinx", b"of", b"black", b"quartz", b"judge",
             b"vow", b"\n"]
    x, out = 12345, []
    while len(out) < 700000:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(words[(x >> 8) % len(words)])
    return b" ".join(out)


def coded_paused_answer(conn, path):
    """/coded-paused: the page above, gzip-coded, sent as /paused sends its
    page (the first half of the coded body, then RECORD.paused, then the
    rest once RECORD.go exists); /coded-paused-bad has a wrong CRC-32."""
    coded = bytearray(gzip.compress(coded_paused_page(), 6))
    if path.endswith("-bad"):
        coded[-6] ^= 0xFF
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
            b"Content-Length: %d\r\n\r\n" % len(coded))
    conn.sendall(head + coded[:len(coded) // 2])
    pause_until_go()
    conn.sendall(coded[len(coded) // 2:])


def answer(method, path, head):
    """(bytes to send, close afterwards)"""
    body = b"The quick brown fox jumps over the lazy dog."
    if path == "/echo":
        return counted(b"200 OK", head, b"Content-Type: text/plain\r\n"), False
    if path in ("/words", "/words-gz"):
        # The page of /coded-paused sent whole, as it is or gzip-coded; made
        # once, so that the answer comes at once.
        if not _words:
            _words.append(coded_paused_page())
            _words.append(gzip.compress(_words[0], 6))
        if path == "/words":
            return counted(b"200 OK", _words[0]), False
        return counted(b"200 OK", _words[1], b"Content-Encoding: gzip\r\n"), False
    if path == "/slow":
        time.sleep(0.4)
        return counted(b"200 OK", b"slow answer"), False
    if path.startswith("/late-"):
        # Answered after so many milliseconds, the connection kept.
        time.sleep(int(path[6:]) / 1000)
        return counted(b"200 OK", b"late answer"), False
    if path == "/quiet-close":
        # Nothing says the connection ends, yet the server closes it.
        return counted(b"200 OK", b"closed after this"), True
    if path == "/method" or path.startswith("/drop-first-"):
        return counted(b"200 OK", method.encode()), False
    if path == "/chunk-ext":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(body, 5, b";name=value;x=\"q\"")), False
    if path == "/chunk-trailer":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(body, 9, b"", b"X-Check: 1\r\nX-Sum: abc\r\n")), False
    if path == "/chunk-bad":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", True
    if path == "/chunk-huge":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"fffffffffffffffffff\r\nabc\r\n"), True
    if path == "/chunk-1500":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(b"x" * 1500, 500)), False
    if path == "/close-1500":
        return b"HTTP/1.1 200 OK\r\n\r\n" + b"y" * 1500, True
    if path == "/counted-1500":
        return counted(b"200 OK", b"z" * 1500), False
    if path == "/reset-no-length":
        # No length: the body would end at the close, but a reset cuts it.
        return b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"r" * 100000, "reset"
    if path.startswith("/coded-"):
        # Content codings, each body with a matching length: the page (body
        # repeated 200 times) coded as named, or coded data that does not
        # decode.
        text = body * 200
        gz = gzip.compress(text)
        raw = zlib.compressobj(6, zlib.DEFLATED, -15)
        coded = {
            "gzip-cut-trailer": (b"gzip", gz[:-4]),
            "gzip-bad-crc": (b"gzip", gz[:-8] + bytes(b ^ 0xFF for b in gz[-8:-4]) + gz[-4:]),
            "gzip-garbage": (b"gzip", gz[:10] + b"this is no deflate data at all"),
            "gzip-not-gzip": (b"gzip", text),
            "deflate-cut": (b"deflate", zlib.compress(text)[:-12]),
            "deflate-bad-adler": (b"deflate", zlib.compress(text)[:-1] +
                                  bytes([zlib.compress(text)[-1] ^ 1])),
            "gzip-trailing": (b"gzip", gz + b"trailing bytes"),
            "gzip-zero-padding": (b"gzip", gz + bytes(8)),
            "br": (b"br", gz),
            "zstd": (b"zstd", b"\x28\xb5\x2f\xfd" + text),
            "unknown": (b"x-unknown-coding", text),
            "gzip-unknown": (b"gzip, x-unknown-coding", gz),
            "gzip": (b"gzip", gz),
            "x-gzip": (b"x-gzip", gz),
            "gzip-gzip": (b"gzip, gzip", gzip.compress(gz)),
            "gzip-members": (b"gzip", gzip.compress(text[:1000]) + gzip.compress(text[1000:])),
            "deflate": (b"deflate", zlib.compress(text)),
            "deflate-raw": (b"deflate", raw.compress(text) + raw.flush()),
            "deflate-gzip": (b"deflate, gzip", gzip.compress(zlib.compress(text))),
            # A gzip stream of fixed bytes (no time in it), then deflate.
            "gzip-deflate": (b"gzip, deflate", zlib.compress(gzip.compress(text, mtime=0))),
            "identity": (b"identity", text),
            "identity-gzip": (b"Identity ,, GZIP", gz),
            "compress": (b"compress", subprocess.run(["compress", "-c"], input=text,
                                                     capture_output=True).stdout),
            "x-compress": (b"x-compress", subprocess.run(["compress", "-c"], input=text,
                                                         capture_output=True).stdout),
        }
        name = path[7:]
        if name == "gzip-two-fields":
            # The codings listed in two fields, in order.
            return counted(b"200 OK", gzip.compress(zlib.compress(text)),
                           b"Content-Encoding: deflate\r\nContent-Encoding: gzip\r\n"), False
        coding, data = coded[name]
        return counted(b"200 OK", data, b"Content-Encoding: " + coding + b"\r\n"), False
    if path in ("/ranged", "/range-ignored", "/range-500"):
        # A 2,550-byte page: /ranged honours "Range: bytes=N-", /range-ignored
        # always sends the whole page with 200, /range-500 always sends the
        # part from byte 500 on with 206, whatever was asked.
        page = bytes((i * 7 + i // 251) & 0xFF for i in range(2550))
        start = None
        if path == "/range-500":
            start = 500
        elif path == "/ranged":
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"range: bytes="):
                    start = int(line[13:].split(b"-")[0])
        if start is None:
            return counted(b"200 OK", page), False
        if start >= len(page):
            return counted(b"416 Range Not Satisfiable", b"",
                           b"Content-Range: bytes */%d\r\n" % len(page)), False
        return counted(b"206 Partial Content", page[start:],
                       b"Content-Range: bytes %d-%d/%d\r\n" % (start, len(page) - 1,
                                                               len(page))), False
    if path.startswith("/resume/"):
        return resume_answer(path[8:], head)
    if path == "/redirect-br":
        # A redirect whose own body is coded with a coding nobody decodes.
        return counted(b"302 Found", b"\x0b\x02\x80moved\x03",
                       b"Location: /method\r\nContent-Encoding: br\r\n"), False
    if path == "/switch":
        # A GET answered by a switch of protocols it never asked for.
        return b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", True
    if path == "/te-identity":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n"
                b"0123456789abcdefghij"), True
    if path == "/te-gzip-chunked":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                chunked(gzip.compress(body))), True
    if path == "/zip-whole":
        return counted(b"200 OK", archive(), b"Content-Type: application/zip\r\n"), False
    if path == "/zip-reset":
        # Without a length, and reset after the first part.
        data = archive()
        return (b"HTTP/1.0 200 OK\r\nContent-Type: application/zip\r\n\r\n" +
                data[:len(data) * 3 // 5]), "reset"
    if path == "/zip-gzip-cut":
        return counted(b"200 OK", gzip.compress(archive())[:-4],
                       b"Content-Type: application/zip\r\nContent-Encoding: gzip\r\n"), False
    if path in ("/zip-br", "/zip-gzip-gzip"):
        # Coded with a coding the client has no decoder for, or twice.
        coded = (gzip.compress(archive()) if path == "/zip-br" else
                 gzip.compress(gzip.compress(archive())))
        coding = b"br" if path == "/zip-br" else b"gzip, gzip"
        return counted(b"200 OK", coded, b"Content-Type: application/zip\r\n"
                       b"Content-Encoding: " + coding + b"\r\n"), False
    if path in ("/gzip-bomb", "/deflate-bomb"):
        kind = path[1:-5]
        return counted(b"200 OK", bomb(kind), b"Content-Encoding: %s\r\n" % kind.encode()), False
    if path == "/gzip-small":
        return counted(b"200 OK", gzip.compress(body), b"Content-Encoding: gzip\r\n"), False
    if path == "/length-minus":
        return b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + body, True
    if path == "/length-abc":
        return b"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n" + body, True
    if path == "/length-two":
        return (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: %d\r\n\r\n" %
                len(body) + body), True
    if path == "/length-same-twice":
        return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\ncontent-length: %d, %d\r\n\r\n" %
                (len(body), len(body), len(body)) + body), False
    if path == "/continue":
        return (b"HTTP/1.1 100 Continue\r\n\r\n" + counted(b"200 OK", b"after continue")), False
    if path == "/no-length":
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body, True
    if path == "/404-no-length":
        return b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nmissing", True
    if path == "/no-content":
        return b"HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n\r\n", False
    if path == "/html-no-status":
        return b"<html><body>bare page</body></html>", True
    if path == "/garbage":
        return b"ICY 200 OK\r\n\r\nnoise", True
    if path == "/head-over-limit":
        # A head a little over 1 MiB, its framing field past the first MiB.
        return (b"HTTP/1.1 200 OK\r\nX-Pad: " + b"p" * (1 << 20) +
                b"\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)), True
    if path.startswith("/to-scheme-"):
        targets = {"file": b"file:///etc/passwd", "ftp": b"ftp://127.0.0.1/pub/x",
                   "javascript": b"javascript:alert(1)", "mixed-case": b"File:///etc/passwd"}
        return counted(b"302 Found", b"", b"Location: " + targets[path[11:]] + b"\r\n"), False
    if path.startswith("/503-"):
        if count(path) <= int(path[5:]):
            return counted(b"503 Service Unavailable", b"busy"), False
        return counted(b"200 OK", b"finally"), False
    if path.startswith("/head/"):
        # A whole answer exactly as given, head and body, then the close.
        return bytes.fromhex(path[6:]), True
    if path == "/followed":
        return counted(b"200 OK", b"FOLLOWED"), False
    if path.startswith("/raw/"):
        # Exactly the bytes asked for: /raw/<hex Content-Type>/<hex body>.
        ctype, data = (bytes.fromhex(x) for x in path[5:].split("/", 1))
        return counted(b"200 OK", data, b"Content-Type: " + ctype + b"\r\n"), False
    if path.startswith("/text-"):
        name = path[6:]
        texts = {
            "header": (b"text/plain; charset=iso-8859-2", b"\xb1\xe6 ok"),
            "meta": (b"text/html",
                     b"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                     b"charset=koi8-r\"></head><body>\xd0\xd2\xc9</body></html>"),
            "meta-ascii": (b"text/html",
                           b"<html><head><meta charset=\"koi8-r\"></head><body>plain</body>"),
            "meta-not-html": (b"text/plain",
                              b"<meta charset=\"koi8-r\">\xd0\xd2\xc9"),
            "meta5": (b"text/html",
                      b"<html><head><meta charset=\"utf-8\"></head><body>Gr\xc3\xbc\xc3\x9fe "
                      b"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80</body></html>"),
            "broken": (b"text/plain; charset=utf-8", b"a\xffb\xc3(c \xc3\xa9 end"),
            "bom": (b"text/plain; charset=iso-8859-1", b"\xef\xbb\xbf\xc3\xa9t\xc3\xa9"),
            "default": (b"text/plain", b"caf\xe9 \x80"),
            "nul": (b"text/plain; charset=utf-8", b"a\x00b"),
            "nul-latin1": (b"text/plain; charset=iso-8859-1", b"a\x00b \xe9"),
            "utf16-odd": (b"text/plain; charset=utf-16le", b"a\x00\x00\x00b\x00B"),
            "meta-utf16": (b"text/html", b"<html><head><meta charset=\"utf-16\"></head>"
                                         b"<body>caf\xc3\xa9</body></html>"),
            "meta-utf32": (b"text/html", b"<html><head><meta charset=\"utf-32\"></head>"
                                         b"<body>caf\xc3\xa9</body></html>"),
            "utf32be": (b"text/plain; charset=utf-32be", "hello \u00e9t\u00e9".encode("utf-32-be")),
            "utf32": (b"text/plain; charset=utf-32", "a\x00b \u00e9 \U0001f600".encode("utf-32-le")),
            "utf32-bom": (b"text/plain", "\ufeffb\u00f6m \u20ac".encode("utf-32-le")),
            "utf32be-bom": (b"text/html; charset=iso-8859-1",
                            "\ufeff<meta charset=\"koi8-r\">b\u00f6m".encode("utf-32-be")),
            "utf16le-bom": (b"text/plain", "\ufeffh\u00e9llo\x00!".encode("utf-16-le")),
            "utf16be-bom-meta": (b"text/html",
                                 "\ufeff<meta charset=\"iso-8859-1\">h\u00e9llo".encode("utf-16-be")),
            "utf16le-bom-header": (b"text/plain; charset=windows-1252",
                                   "\ufeff\u20ac\u00e9".encode("utf-16-le")),
        }
        ctype, data = texts[name]
        return counted(b"200 OK", data, b"Content-Type: " + ctype + b"\r\n"), False
    return counted(b"404 Not Found", b"no such page"), False


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(10)
        if TLS is not None:
            try:
                conn = TLS.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                return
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
            head += b"\r\n\r\n"
            target0 = head.split(b" ", 2)[1:2]
            if target0 and target0[0].startswith(b"/early-"):
                with lock:
                    with open(RECORD, "ab") as f:
                        f.write(head)
                early_answer(conn, target0[0].decode("latin-1"))
                return
            if head.split(b" ", 2)[1:2] == [b"/stall-upload"]:
                # The head is taken, then nothing more is read for a while:
                # an upload fills the buffers and stalls.
                with lock:
                    with open(RECORD, "ab") as f:
                        f.write(head)
                time.sleep(8)
                return
            length = 0
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(buf) < length:
                try:
                    piece = conn.recv(65536)
                except OSError:
                    return
                if not piece:
                    return
                buf += piece
            head, buf = head + buf[:length], buf[length:]
            with lock:
                with open(RECORD, "ab") as f:
                    f.write(head)
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split(" ")
            method, target = parts[0], parts[1] if len(parts) > 1 else "/"
            path = target.split("?", 1)[0]
            if path in ("/paused", "/paused-whole"):
                paused_answer(conn, head, path == "/paused-whole")
                continue
            if path in ("/coded-paused", "/coded-paused-bad"):
                coded_paused_answer(conn, path)
                continue
            if path in ("/endless-chunked", "/endless-close"):
                endless(conn, path == "/endless-chunked")
                return
            if path.startswith("/drop-first-") and count(path) == 1:
                # Read whole, then closed without a word of answer.
                close_seen(conn)
                return
            data, close = answer(method, path, head)
            try:
                conn.sendall(data)
            except OSError:
                # A client that stopped waiting (a late answer) is gone.
                return
            if close == "reset":
                reset(conn)
                return
            if close:
                close_seen(conn)
                return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as s:
        s.serve_forever()
