# A line-protocol server (SMTP or POP3 style) on 127.0.0.1 that stops
# answering at one point while keeping the connection open, for the tests of
# what a client does after a reply did not come in time. It prints its port,
# then for every connection, one after another, "GOT <line>" for each line the
# client sent and "CLOSED" when the connection ended.
#
#   line_stall_server.py [--greeting TEXT] [--ok TEXT] [--reply VERB=TEXT]...
#                        [--stall VERB] [--trickle TEXT]
#
# --greeting   sent on connect (none: the server never greets)
# --ok         the answer to a command without its own --reply
# --reply      the answer to one verb (the first word, any case)
# --stall      from this verb on nothing is answered; with --trickle that
#              text is sent over and over, one byte every 200 ms, so that the
#              line stays busy but the answer never ends
#
# Texts take "\r\n" line ends as written; an answer of several lines is one
# text with "\r\n" between them. A connection lasts a minute at most.
import argparse
import select
import socket
import sys
import time


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--greeting")
    p.add_argument("--ok", default="OK")
    p.add_argument("--reply", action="append", default=[])
    p.add_argument("--stall")
    p.add_argument("--trickle", default="")
    return p.parse_args()


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def serve(conn, args, replies):
    end = time.time() + 60
    if args.greeting is not None:
        conn.sendall(args.greeting.encode() + b"\r\n")
    pending = b""
    stalled = False
    sent = 0
    while time.time() < end:
        ready, _, _ = select.select([conn], [], [], 0.2)
        if ready:
            data = conn.recv(4096)
            if not data:
                return
            pending += data
            while b"\r\n" in pending:
                line, pending = pending.split(b"\r\n", 1)
                text = line.decode("latin-1")
                say("GOT " + text)
                verb = text.split(" ", 1)[0].upper()
                if args.stall and verb == args.stall.upper():
                    stalled = True
                if not stalled:
                    answer = replies.get(verb, args.ok)
                    conn.sendall(answer.encode() + b"\r\n")
        elif stalled and args.trickle:
            conn.sendall(args.trickle[sent % len(args.trickle)].encode("latin-1"))
            sent += 1


def main():
    args = parse()
    replies = {}
    for r in args.reply:
        verb, _, text = r.partition("=")
        replies[verb.upper()] = text.replace("\\r\\n", "\r\n")
    args.trickle = args.trickle.replace("\\r\\n", "\r\n")
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    say(str(s.getsockname()[1]))
    while True:
        conn, _ = s.accept()
        try:
            serve(conn, args, replies)
        except OSError:
            pass
        finally:
            conn.close()
            say("CLOSED")


if __name__ == "__main__":
    main()
