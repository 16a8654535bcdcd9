# Stands between a TLS client and a TLS server on 127.0.0.1 and puts one
# alert record of the test's choosing into the server's stream, right after
# the server's first record (the one that carries its ServerHello).
# Everything else is relayed byte for byte.
#
#   tls_alert_proxy.py <server port> <alert level> <alert description>
#
# Prints its port on the first line; then, for each connection, one line
# "client-alert LEVEL DESCRIPTION" per alert the client sends in the clear,
# and "closed" once the connection has ended. A connection that stays quiet
# for 30 seconds is ended, so a reader of this output always gets "closed".
import socket
import struct
import sys
import threading

IDLE_SECS = 30
out_lock = threading.Lock()


def say(line):
    with out_lock:
        print(line, flush=True)


def read_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def read_record(s):
    head = read_exact(s, 5)
    if head is None:
        return None
    body = read_exact(s, struct.unpack(">H", head[3:5])[0])
    if body is None:
        return None
    return head + body


def client_to_server(client, server):
    # Records, so that the client's alerts in the clear can be named.
    while True:
        rec = read_record(client)
        if rec is None:
            return
        if rec[0] == 21 and len(rec) == 7:
            say("client-alert %d %d" % (rec[5], rec[6]))
        server.sendall(rec)


def server_to_client(server, client, level, description):
    first = read_record(server)
    if first is None:
        return
    client.sendall(first)
    client.sendall(bytes([21, first[1], first[2], 0, 2, level, description]))
    while True:
        data = server.recv(65536)
        if not data:
            return
        client.sendall(data)


def serve(client, server_port, level, description):
    server = socket.create_connection(("127.0.0.1", server_port), timeout=IDLE_SECS)
    client.settimeout(IDLE_SECS)
    ends = [client, server]

    def run(fn, *args):
        try:
            fn(*args)
        except OSError:
            pass
        # Either side ending ends the other: the client learns of it, and so
        # does the reader of the "closed" line.
        for s in ends:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    back = threading.Thread(target=run, args=(server_to_client, server, client, level, description))
    back.start()
    run(client_to_server, client, server)
    back.join()
    for s in ends:
        s.close()
    say("closed")


def main():
    server_port, level, description = (int(a) for a in sys.argv[1:4])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    say(str(listener.getsockname()[1]))
    while True:
        client, _ = listener.accept()
        threading.Thread(
            target=serve, args=(client, server_port, level, description), daemon=True
        ).start()


main()
