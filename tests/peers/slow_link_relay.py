# A slow link on 127.0.0.1 for the tests that read over one: it listens on
# a free port (printed on its first output line) and relays every connection
# to 127.0.0.1:TARGET_PORT. Bytes from the server go out at RATE bytes a
# second in small slices (512 bytes, 4096 above 100000 bytes a second),
# both directions are delayed by LATENCY_MS, and with PAUSE_AFTER and
# PAUSE_MS the server's bytes stop once for PAUSE_MS after the first
# PAUSE_AFTER of them on each connection.
#
# Usage: slow_link_relay.py TARGET_PORT RATE LATENCY_MS [PAUSE_AFTER PAUSE_MS]
#
# It ends when its standard input closes (the test that started it went)
# or after ten minutes.
import collections
import os
import socket
import sys
import threading
import time

TARGET = int(sys.argv[1])
RATE = float(sys.argv[2])
LATENCY = float(sys.argv[3]) / 1000
PAUSE_AFTER = int(sys.argv[4]) if len(sys.argv) > 5 else 0
PAUSE = float(sys.argv[5]) / 1000 if len(sys.argv) > 5 else 0
SLICE = 512 if RATE <= 100000 else 4096


def pump(src, dst, limited):
    queue = collections.deque()
    done = [False]
    cv = threading.Condition()

    def reader():
        try:
            while True:
                b = src.recv(65536)
                if not b:
                    break
                with cv:
                    due = time.monotonic() + LATENCY
                    for i in range(0, len(b), SLICE):
                        queue.append((due, b[i:i + SLICE]))
                    cv.notify()
        except OSError:
            pass
        with cv:
            done[0] = True
            cv.notify()

    threading.Thread(target=reader, daemon=True).start()
    sent = 0
    paused = not (limited and PAUSE_AFTER)
    nxt = time.monotonic()
    try:
        while True:
            with cv:
                while not queue and not done[0]:
                    cv.wait()
                if not queue:
                    break
                due, chunk = queue.popleft()
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            if not paused and sent + len(chunk) > PAUSE_AFTER:
                # The part before the pause goes first, then the line is
                # silent.
                head = PAUSE_AFTER - sent
                dst.sendall(chunk[:head])
                sent += head
                chunk = chunk[head:]
                time.sleep(PAUSE)
                paused = True
                nxt = time.monotonic()
            if limited:
                nxt = max(nxt, time.monotonic())
                time.sleep(max(0.0, nxt - time.monotonic()))
                nxt += len(chunk) / RATE
            dst.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client):
    try:
        server = socket.create_connection(("127.0.0.1", TARGET))
    except OSError:
        client.close()
        return
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pump, args=(server, client, True), daemon=True).start()
    threading.Thread(target=pump, args=(client, server, False), daemon=True).start()


def watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass
    os._exit(0)


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
threading.Thread(target=watch_stdin, daemon=True).start()
listener.settimeout(1)
end = time.monotonic() + 600
while time.monotonic() < end:
    try:
        c, _ = listener.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(c,), daemon=True).start()
