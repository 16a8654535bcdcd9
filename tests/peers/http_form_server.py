#!/usr/bin/env python3
"""An HTTP/1.1 server for the request and form tests that parses what
arrives with python3's standard library and answers with what it saw.
Usage: http_form_server.py PORT

  /echo...        any method; the answer lists, one item a line:
                    M method / T target / H name value / L bytes received
                    Z gunzip ok|bad / D content-md5 ok|bad|none
                    F hex(name) hex(value)          url-encoded fields (parse_qsl)
                    P hex(name) hex(filename)|- type length sha256   multipart parts
                  a "cs" query parameter names the charset of the form's
                  text (decoded with it, shown as UTF-8 hex)
  /redirect302    302 to the relative "echo-after-redirect"
  /moved301       301 to "/echo-301"
  /cross302?to=U  302 to the URL U
  /RPC2           XML-RPC (POST or PUT) through xmlrpc.server's dispatcher:
                  add(a, b) and echo(x)
  /latin1         text/plain; charset=iso-8859-1 body "caf\xe9"
  /notxml         text/plain body "not xml"
"""
import base64
import email.parser
import email.policy
import gzip
import hashlib
import http.server
import sys
import urllib.parse
import xmlrpc.server

PORT = int(sys.argv[1])

dispatcher = xmlrpc.server.SimpleXMLRPCDispatcher(allow_none=True, encoding="utf-8")
dispatcher.register_function(lambda a, b: a + b, "add")
dispatcher.register_function(lambda x: x, "echo")


def hexs(b):
    return b.hex() if b else "-"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, ctype="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        chunks, left = [], n
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            chunks.append(piece)
            left -= len(piece)
        return b"".join(chunks)

    def describe(self, body):
        lines = ["M " + self.command, "T " + self.path]
        for k, v in self.headers.items():
            lines.append("H %s %s" % (k.lower(), v))
        lines.append("L %d" % len(body))
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            try:
                body = gzip.decompress(body)
                lines.append("Z ok")
            except Exception:
                lines.append("Z bad")
        md5 = self.headers.get("Content-MD5")
        if md5 is None:
            lines.append("D none")
        else:
            want = base64.b64encode(hashlib.md5(body).digest()).decode()
            lines.append("D " + ("ok" if md5 == want else "bad"))
        query = urllib.parse.urlsplit(self.path).query
        cs = dict(urllib.parse.parse_qsl(query)).get("cs", "utf-8")
        ctype = self.headers.get("Content-Type") or ""
        if ctype.startswith("application/x-www-form-urlencoded"):
            for k, v in urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                               encoding="latin-1"):
                name = k.encode("latin-1").decode(cs).encode("utf-8")
                value = v.encode("latin-1").decode(cs).encode("utf-8")
                lines.append("F %s %s" % (hexs(name), hexs(value)))
        elif ctype.startswith("multipart/form-data"):
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            for part in msg.iter_parts():
                data = part.get_payload(decode=True) or b""
                name = part.get_param("name", header="content-disposition") or ""
                fname = part.get_param("filename", header="content-disposition")
                lines.append("P %s %s %s %d %s" % (
                    hexs(name.encode("utf-8")),
                    hexs(fname.encode("utf-8")) if fname is not None else "-",
                    part.get_content_type() if part.get("Content-Type") else "-",
                    len(data), hashlib.sha256(data).hexdigest()))
                if fname is None:
                    lines.append("V %s" % hexs(data.decode(cs).encode("utf-8")))
        return ("\n".join(lines) + "\n").encode()

    def handle_any(self):
        body = self.read_body()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/redirect302":
            self.send_body(302, b"moved", extra=[("Location", "echo-after-redirect")])
        elif path == "/cross302":
            to = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))["to"]
            self.send_body(302, b"moved", extra=[("Location", to)])
        elif path == "/moved301":
            self.send_body(301, b"moved", extra=[("Location", "/echo-301")])
        elif path == "/RPC2":
            self.send_body(200, dispatcher._marshaled_dispatch(body), "text/xml")
        elif path == "/latin1":
            self.send_body(200, "caf\u00e9".encode("latin-1"), "text/plain; charset=iso-8859-1")
        elif path == "/notxml":
            self.send_body(200, b"not xml")
        elif path.startswith("/echo"):
            self.send_body(200, self.describe(body), extra=[("X-Seen", "1")])
        else:
            self.send_body(404, b"no such page")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def do_HEAD(self):
        self.read_body()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "1234")
        self.send_header("X-Head-Target", self.path)
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    Server(("127.0.0.1", PORT), Handler).serve_forever()
