#!/usr/bin/env python3
"""A cookie-setting HTTP server for the client tests. Every answer's body is
the Cookie header the request carried ("(none)" without one). Cookies are made
with http.cookies: /set?c=JSON sets the listed cookies, /redirect?to=PATH
&c=JSON sets them on a 302 to PATH, /raw?h=TEXT sends TEXT as a Set-Cookie
field unchanged, /many?n=N sets the N cookies cI=vI (Path=/). Over TLS when
given a certificate and its key (PEM files). Usage:
http_cookie_server.py PORT [CERT KEY]"""
import http.cookies
import http.server
import json
import ssl
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        status = 200
        fields = []
        if "c" in query:
            for c in json.loads(query["c"][0]):
                jar = http.cookies.SimpleCookie()
                jar[c["name"]] = c["value"]
                for k, v in c.get("attrs", {}).items():
                    jar[c["name"]][k] = v
                fields.append(jar.output(header="").strip())
        for raw in query.get("h", []):
            fields.append(raw)
        if url.path == "/many":
            fields += ["c%d=v%d; Path=/" % (i, i) for i in range(int(query["n"][0]))]
        if url.path == "/redirect":
            status = 302
        body = (self.headers.get("Cookie") or "(none)").encode("utf-8", "surrogateescape")
        self.send_response(status)
        for f in fields:
            self.send_header("Set-Cookie", f)
        if status == 302:
            self.send_header("Location", query["to"][0])
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
if len(sys.argv) > 3:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
