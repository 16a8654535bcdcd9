#!/usr/bin/python3
"""Runs tshost and a script beside a loopback web server:

  python3's http.server on 127.0.0.1:8080 (a free port when 8080 is taken;
  the script's "127.0.0.1:8080" is changed to match), serving a folder made
  for the run that holds page.html (a short page with non-ASCII text) and
  a.zip (made by Info-ZIP zip from first.txt and second.txt).

The requests the server answered are listed after the run, and the folder
is removed.

    tools/loopback-web.py TSHOST SCRIPT [ARGS...]
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from loopback_ports import (die_with_parent, ignore_signals, pick_port, script_copy, start_runner,
                            stop)

PORT = 8080
PAGE = ("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
        "<title>Tessaro example</title></head>\n"
        "<body><p>Gr\u00fc\u00dfe from the loopback web server.</p></body></html>\n")


def make_site(served):
    with open(os.path.join(served, "page.html"), "w", encoding="utf-8") as f:
        f.write(PAGE)
    for name, text in (("first.txt", "The first file.\n"), ("second.txt", "The second file.\n")):
        with open(os.path.join(served, name), "w") as f:
            f.write(text)
    subprocess.run(["zip", "-q", "a.zip", "first.txt", "second.txt"], cwd=served, check=True)


def serve(served, port, answered):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=served, **kwargs)

        def log_request(self, code="-", size="-"):
            answered.append("%s %s" % (self.requestline, code))

        def log_message(self, format, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    tshost, script, args = start_runner(__doc__)
    top = tempfile.mkdtemp(prefix="ts-web-example-")
    server = child = None
    answered = []
    try:
        served = os.path.join(top, "served")
        os.makedirs(served)
        make_site(served)
        port = pick_port(PORT)
        server = serve(served, port, answered)
        copy = script_copy(script, top, [(r"127\.0\.0\.1:%d\b" % PORT, "127.0.0.1:%d" % port)])
        print("A web server on 127.0.0.1:%d serves page.html and a.zip for this run." % port)
        sys.stdout.flush()
        child = subprocess.Popen([tshost, copy] + args, preexec_fn=die_with_parent)
        rc = child.wait()
        print("\nThe web server answered %d request(s)." % len(answered))
        for line in answered:
            print("  " + line)
        return rc
    finally:
        ignore_signals()
        stop(child)
        if server is not None:
            server.shutdown()
            server.server_close()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
