# A paramiko 2.12 server scripted for the SSH message-loop, login and
# channel tests: it prints its port, serves connections one after another
# and acts out one scenario (first argument) on each.
#
# Logins (password "secret"): none, methods:<list>, kbd1, kbd2, kbdchange.
# After a password login and "exec" on session channels: disconnect-auth,
# disconnect-open, disconnect-request, disconnect-read, disconnect-window,
# ignore, keepalive, global, chan2, adjust2, flood2, close-window, kexdata,
# kexflood (kexdata, then data past the window while the exchange runs),
# hostkey, trickle-data (one data packet sent a byte a second), shut-window (the window is never opened again once the client
# has filled it), shut-window-ignore (the same, with IGNORE every second),
# overwindow (extended data past a 16384-byte window), bigpacket (a
# data message over the maximum packet size), data-disconnect, data-drop
# (data, then the connection ends), timed
# (one piece, then after the client sends anything, pieces a quarter second
# apart), unknown (a message of an unassigned type; the channel then says
# whether UNIMPLEMENTED came back naming its packet), chatty2 (the second
# channel's stdout and stderr alternate a byte a packet, 60000 packets, then
# the first channel answers; chatty2-many: 1,060,000 packets, more runs of
# one kind than 2^20, all within the second channel's window), late2 (after
# a second of quiet the second channel's output comes alone, then the first
# channel answers).
#
# stall-<stage>:<form> delays one answer by half a minute or more while the
# line stays alive: the stage is service (the service accept), password (the
# password reply), kbd (the reply to a keyboard-interactive response), open
# (the channel open confirmation), exec (the exec request's reply), rekey
# (the server's side of a client-started re-exchange) or serverkex (the
# server's reply in a re-exchange it starts after exec); the form is ignore
# (IGNORE twice a second for a minute, then the answer) or trickle (the
# answer sent one byte a second).
#
# Late answers, each sent only once the client has sent something more or
# ended the connection (the server then prints "client-sent-more",
# "client-closed" or, after a minute of neither, "client-silent"):
# late-pty (the pty request's success; every exec is refused) and
# late-password (a wrong password's failure; the right one is answered at
# once). mute-password prints the same line but never answers a password.
#
# report-password prints "password-received:<login>" for every password
# login it is asked for, so a test can tell whether a password was sent.
#
# Run with Debian's python3 (/usr/bin/python3), which has paramiko.
import select
import socket
import sys
import threading
import time

import paramiko
from paramiko.auth_handler import AuthHandler
from paramiko.common import (MSG_CHANNEL_FAILURE, MSG_KEXINIT, MSG_SERVICE_REQUEST,
                             MSG_UNIMPLEMENTED, cMSG_CHANNEL_DATA,
                             cMSG_CHANNEL_EXTENDED_DATA, cMSG_CHANNEL_REQUEST, cMSG_DISCONNECT,
                             cMSG_GLOBAL_REQUEST, cMSG_IGNORE)
from paramiko.message import Message

SCENARIO = sys.argv[1]
RSA_FILE = sys.argv[2]
PASSWORD = "secret"
STALL_STAGE, _, STALL_FORM = (SCENARIO[len("stall-"):].partition(":")
                              if SCENARIO.startswith("stall-") else ("", "", ""))
failures_seen = threading.Event()
unimplemented = []
unimplemented_seen = threading.Event()


def disconnect(t, text="scripted disconnect"):
    m = Message()
    m.add_byte(cMSG_DISCONNECT)
    m.add_int(11)
    m.add_string(text)
    m.add_string("")
    t._send_message(m)
    threading.Thread(target=close_after_client, args=(t,), daemon=True).start()


def close_after_client(t):
    # Half-close and let the client close first: closing with its data still
    # unread would reset the connection and could drop the message.
    try:
        t.sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    deadline = time.time() + 60
    while t.is_active() and time.time() < deadline:
        time.sleep(0.01)
    t.close()


class TrickleSocket:
    # The transport's socket, sending one byte a second once asked to.
    def __init__(self, sock):
        self._sock = sock
        self.trickle = False

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def send(self, data):
        if not self.trickle:
            return self._sock.send(data)
        time.sleep(1)
        return self._sock.send(data[:1])


def stall(t, stage):
    # Called where the answer of `stage` is about to go out.
    if stage != STALL_STAGE:
        return
    if STALL_FORM == "trickle":
        t.packetizer._Packetizer__socket.trickle = True
        return
    end = time.time() + 60
    while time.time() < end:
        t._send_message(raw(t, cMSG_IGNORE, b"busy"))
        time.sleep(0.5)


def client_moves(t, until_closed=False):
    # Waits (a minute at most) for the client to send anything more, or with
    # until_closed to end the connection, and prints what it did. Nothing is
    # read: paramiko reads whole packets only, so what the socket holds is
    # what the client sent after the request being answered.
    deadline = time.time() + 60
    seen = "client-silent"
    while time.time() < deadline:
        if not select.select([t.sock], [], [], 0.2)[0]:
            continue
        try:
            more = t.sock.recv(1, socket.MSG_PEEK)
        except OSError:
            more = b""
        if not more:
            seen = "client-closed"
            break
        if seen == "client-silent":
            print("client-sent-more", flush=True)
        seen = "client-sent-more"
        if not until_closed:
            return
        time.sleep(0.2)
    if seen != "client-sent-more":
        print(seen, flush=True)


def accept_service_later(auth, m, accept=AuthHandler._server_handler_table[MSG_SERVICE_REQUEST]):
    stall(auth.transport, "service")
    accept(auth, m)


AuthHandler._server_handler_table[MSG_SERVICE_REQUEST] = accept_service_later


def wait_window_full(t, ch):
    # The client has sent all the window allows (nothing is read here).
    deadline = time.time() + 60
    while len(ch.in_buffer) < t.default_window_size and time.time() < deadline:
        time.sleep(0.01)


def raw(t, byte, *fields):
    m = Message()
    m.add_byte(byte)
    for f in fields:
        if isinstance(f, bool):
            m.add_boolean(f)
        elif isinstance(f, int):
            m.add_int(f)
        else:
            m.add_string(f)
    return m


class Server(paramiko.ServerInterface):
    def __init__(self, t):
        self.t = t
        self.channels = []
        self.kbd_round = 0
        self.lock = threading.Condition()

    def get_banner(self):
        return ("Scripted banner for the tests\r\n", "en")

    def get_allowed_auths(self, username):
        if SCENARIO.startswith("methods:"):
            return SCENARIO[len("methods:"):]
        if SCENARIO.startswith("kbd") or STALL_STAGE == "kbd":
            return "publickey,keyboard-interactive"
        return "publickey,password"

    def check_auth_none(self, username):
        return paramiko.AUTH_SUCCESSFUL if SCENARIO == "none" else paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        if SCENARIO == "report-password":
            print("password-received:" + username, flush=True)
        if SCENARIO == "disconnect-auth":
            disconnect(self.t)
            return paramiko.AUTH_FAILED
        if SCENARIO == "mute-password":
            client_moves(self.t, until_closed=True)
            return paramiko.AUTH_FAILED
        if SCENARIO == "late-password" and password != PASSWORD:
            client_moves(self.t)
        stall(self.t, "password")
        return paramiko.AUTH_SUCCESSFUL if password == PASSWORD else paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        if SCENARIO == "kbd2":
            return paramiko.InteractiveQuery("two", "", ("First: ", False), ("Second: ", False))
        if SCENARIO == "kbdchange":
            return paramiko.InteractiveQuery(
                "change", "", ("Password change requested. Old password: ", False))
        return paramiko.InteractiveQuery("one", "", ("Password: ", False))

    def check_auth_interactive_response(self, responses):
        self.kbd_round += 1
        if SCENARIO == "kbd2":
            if self.kbd_round == 1:
                if len(responses) != 0:
                    return paramiko.AUTH_FAILED
                return paramiko.InteractiveQuery("one", "", ("Password: ", False))
            return paramiko.AUTH_SUCCESSFUL if list(responses) == [PASSWORD] else paramiko.AUTH_FAILED
        if SCENARIO == "kbdchange":
            want = {1: "oldpw", 2: "newpw", 3: "newpw"}[self.kbd_round]
            if list(responses) != [want]:
                return paramiko.AUTH_FAILED
            if self.kbd_round == 1:
                return paramiko.InteractiveQuery("change", "", ("New password: ", False))
            if self.kbd_round == 2:
                return paramiko.InteractiveQuery("change", "", ("Retype new password: ", False))
            return paramiko.AUTH_SUCCESSFUL
        stall(self.t, "kbd")
        return paramiko.AUTH_SUCCESSFUL if list(responses) == [PASSWORD] else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if SCENARIO == "disconnect-open":
            threading.Thread(target=disconnect, args=(self.t,)).start()
        stall(self.t, "open")
        return paramiko.OPEN_SUCCEEDED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight,
                                  modes):
        if SCENARIO == "late-pty":
            client_moves(self.t)
        return True

    def check_channel_exec_request(self, channel, command):
        if SCENARIO == "disconnect-request":
            threading.Thread(target=disconnect, args=(self.t,)).start()
            return True
        if SCENARIO == "late-pty":
            return False
        stall(self.t, "exec")
        with self.lock:
            self.channels.append(channel)
            self.lock.notify_all()
        return True

    def wait_channels(self, n):
        with self.lock:
            while len(self.channels) < n:
                self.lock.wait(10)
        time.sleep(0.1)  # the exec reply goes out first
        return self.channels


def act(t, server):
    if SCENARIO in ("disconnect-read",):
        server.wait_channels(1)
        time.sleep(0.2)
        disconnect(t)
    elif SCENARIO == "disconnect-window":
        ch = server.wait_channels(1)[0]
        wait_window_full(t, ch)
        disconnect(t)
    elif SCENARIO == "ignore":
        server.wait_channels(1)
        while t.is_active():
            t._send_user_message(raw(t, cMSG_IGNORE, b"tick"))
            time.sleep(0.5)
    elif SCENARIO == "keepalive":
        ch = server.wait_channels(1)[0]
        for want in (True, False):
            t._send_user_message(raw(t, cMSG_CHANNEL_REQUEST, ch.remote_chanid,
                                     "keepalive@openssh.com", want))
        failures_seen.wait(5)
        ch.sendall(b"answered")
        ch.send_exit_status(0)
        ch.close()
    elif SCENARIO == "global":
        ch = server.wait_channels(1)[0]
        t._send_user_message(raw(t, cMSG_GLOBAL_REQUEST, "quiet@tests", False))
        reply = t.global_request("loud@tests", wait=True)
        ch.sendall(b"refused" if reply is None else b"accepted")
        ch.send_exit_status(0)
        ch.close()
    elif SCENARIO == "chan2":
        one, two = server.wait_channels(2)
        two.sendall(b"for-two")
        two.send_exit_status(5)
        two.shutdown_write()
        time.sleep(0.1)
        one.sendall(b"for-one")
        one.send_exit_status(0)
        one.close()
        time.sleep(0.1)
        two.close()
    elif SCENARIO == "adjust2":
        one, two = server.wait_channels(2)
        got = b""
        while len(got) < 40000:  # fills the window of channel two; reading re-opens it
            got += two.recv(65536)
        time.sleep(0.3)
        one.sendall(b"on-one")
        while len(got) < 80000:
            got += two.recv(65536)
        two.sendall(b"two-got-%d" % len(got))
        two.close()
        one.close()
    elif SCENARIO in ("chatty2", "chatty2-many"):
        # Channel two's stdout and stderr alternate a byte a packet while
        # channel one, read first, stays quiet until they are all sent.
        one, two = server.wait_channels(2)
        for _ in range(30000 if SCENARIO == "chatty2" else 530000):
            two.send(b"o")
            two.send_stderr(b"E")
        two.send_exit_status(0)
        two.close()
        one.sendall(b"one-done")
        one.send_exit_status(0)
        one.close()
    elif SCENARIO == "late2":
        one, two = server.wait_channels(2)
        time.sleep(1)
        two.sendall(b"two-late")
        two.send_exit_status(0)
        two.close()
        time.sleep(0.5)
        one.sendall(b"one-done")
        one.send_exit_status(0)
        one.close()
    elif SCENARIO in ("data-disconnect", "data-drop"):
        ch = server.wait_channels(1)[0]
        ch.sendall(b"leftover")
        time.sleep(0.3)
        if SCENARIO == "data-disconnect":
            disconnect(t)
        else:
            t.sock.shutdown(socket.SHUT_RDWR)
            t.close()
    elif SCENARIO == "timed":
        # A first piece alone (the rest waits for the client's word), then
        # pieces apart in time, then quiet with the channel left open.
        ch = server.wait_channels(1)[0]
        ch.sendall(b"one;")
        ch.recv(16)
        for piece in (b"two;", b"START", b"x" * 300, b"a\x00b;", b"END", b"user@host:~$ "):
            ch.sendall(piece)
            time.sleep(0.25)
        time.sleep(5)
    elif SCENARIO == "trickle-data":
        # One data packet sent a byte a second.
        ch = server.wait_channels(1)[0]
        t.packetizer._Packetizer__socket.trickle = True
        ch.sendall(b"t" * 2000)
    elif SCENARIO in ("shut-window", "shut-window-ignore"):
        ch = server.wait_channels(1)[0]
        wait_window_full(t, ch)
        for _ in range(120):
            if not t.is_active():
                break
            if SCENARIO == "shut-window-ignore":
                t._send_user_message(raw(t, cMSG_IGNORE, b"still-here"))
            time.sleep(1)
    elif SCENARIO == "close-window":
        ch = server.wait_channels(1)[0]
        wait_window_full(t, ch)
        ch.close()
    elif SCENARIO == "flood2":
        one, two = server.wait_channels(2)
        # Past the window the client granted channel two, sent while it reads one.
        for i in range(40):
            t._send_message(raw(t, cMSG_CHANNEL_DATA, two.remote_chanid, b"f" * 10000))
        one.sendall(b"never-read")
    elif SCENARIO == "overwindow":
        # One piece of extended data larger than the 16384-byte window the
        # test grants (within the maximum packet size).
        ch = server.wait_channels(1)[0]
        t._send_message(raw(t, cMSG_CHANNEL_EXTENDED_DATA, ch.remote_chanid, 1, b"w" * 20000))
    elif SCENARIO == "bigpacket":
        # One data message of 250000 bytes: within the window, far over the
        # 32768-byte maximum packet size the client announced.
        ch = server.wait_channels(1)[0]
        t._send_message(raw(t, cMSG_CHANNEL_DATA, ch.remote_chanid, b"p" * 250000))
    elif SCENARIO == "kexdata":
        ch = server.wait_channels(1)[0]
        t._send_kex_init()
        # Sent behind the KEXINIT, before the exchange ends.
        t._send_message(raw(t, cMSG_CHANNEL_DATA, ch.remote_chanid, b"during-kex"))
    elif SCENARIO == "kexflood":
        ch = server.wait_channels(1)[0]
        # All of it goes out before the exchange's reply can (the writer's
        # lock is re-entrant), so all of it arrives while the exchange runs.
        with t.packetizer._Packetizer__write_lock:
            t._send_kex_init()
            t._send_message(raw(t, cMSG_CHANNEL_DATA, ch.remote_chanid, b"during-kex"))
            for i in range(40):
                t._send_message(raw(t, cMSG_CHANNEL_DATA, ch.remote_chanid, b"k" * 10000))
    elif SCENARIO == "unknown":
        ch = server.wait_channels(1)[0]
        p = t.packetizer
        with p._Packetizer__write_lock:
            sent = p._Packetizer__sequence_number_out
            t._send_message(raw(t, bytes([200]), b"from the future"))
        unimplemented_seen.wait(10)
        ch.sendall(b"unimplemented-ok" if unimplemented == [sent] else
                   ("unimplemented-bad %d %r" % (sent, unimplemented)).encode())
        ch.send_exit_status(0)
        ch.close()
    elif STALL_STAGE == "serverkex":
        server.wait_channels(1)
        t._send_kex_init()
        stall(t, "serverkex")
    elif SCENARIO == "hostkey":
        server.wait_channels(1)
        t.add_server_key(paramiko.RSAKey.generate(1024))
        try:
            t.renegotiate_keys()
        except Exception:
            pass


def serve(conn):
    t = paramiko.Transport(conn)
    t.default_window_size = 40000
    t.default_max_packet_size = 5000
    t.add_server_key(paramiko.RSAKey(filename=RSA_FILE))
    opts = t.get_security_options()
    opts.kex = ("diffie-hellman-group14-sha1",)
    opts.ciphers = ("aes128-cbc",)
    opts.digests = ("hmac-sha1",)
    # CHANNEL_FAILURE is only noted (paramiko would close the channel).
    def failed(chan, m):
        failures_seen.set()
    t._channel_handler_table = dict(t._channel_handler_table)
    t._channel_handler_table[MSG_CHANNEL_FAILURE] = failed
    # paramiko only logs UNIMPLEMENTED; the scenario wants the packet number.
    def unimpl(transport, m):
        unimplemented.append(m.get_int())
        unimplemented_seen.set()
    t._handler_table = dict(t._handler_table)
    t._handler_table[MSG_UNIMPLEMENTED] = unimpl
    t.packetizer._Packetizer__socket = TrickleSocket(conn)
    # The second KEXINIT starts a re-exchange, which can stall.
    negotiate = t._handler_table[MSG_KEXINIT]
    kexinits = []
    def kexinit(transport, m):
        kexinits.append(m)
        if len(kexinits) > 1:
            stall(t, "rekey")
        negotiate(transport, m)
    t._handler_table[MSG_KEXINIT] = kexinit
    server = Server(t)
    try:
        t.start_server(server=server)
        act(t, server)
        # A stalled answer would come after the minute of the stall.
        deadline = time.time() + (90 if STALL_STAGE else 20)
        while t.is_active() and time.time() < deadline:
            time.sleep(0.05)
    except Exception:
        pass
    finally:
        t.close()


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
