# The far end of SSH binary-packet connections under fixed keys, for the
# packet-layer tests. Listens on 127.0.0.1 and prints its port; each
# connection starts with one text line "<cipher> <mac> <A> <B> <C> <D> <E>
# <F>" (hex keys, - for none), then speaks RFC 4253 section 6 with
# python3-cryptography (AES in CBC, CTR and GCM, ChaCha20 and Poly1305 as
# OpenSSH's chacha20-poly1305 combines them, triple DES, Blowfish, ARC4 with
# the 1536-byte discard) and libgcrypt (Twofish), HMAC with SHA-1, MD5 and
# SHA-2, over the plain packet or, for the -etm names, the encrypted one,
# answering each packet:
#
#   C0 data...   echo: C1, uint32 packet_length, byte padding_length, data
#   C2 command   send a crafted packet (badmac, short11, emptypayload,
#                oversize, misaligned, two, bytewise, smallpad)
#
# A packet of ours that does not decrypt or whose MAC is wrong ends that
# connection with "BAD <reason>" on standard output.
import ctypes
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading
import time
import warnings

warnings.filterwarnings("ignore")
from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.poly1305 import Poly1305  # noqa: E402

BLOCK = {"none": 8, "aes256-cbc": 16, "aes128-cbc": 16, "twofish256-cbc": 16,
         "twofish128-cbc": 16, "blowfish-cbc": 8, "3des-cbc": 8, "arcfour128": 8,
         "arcfour256": 8, "aes128-ctr": 16, "aes192-ctr": 16, "aes256-ctr": 16,
         "aes128-gcm@openssh.com": 16, "aes256-gcm@openssh.com": 16,
         "chacha20-poly1305@openssh.com": 8}
GCM = ("aes128-gcm@openssh.com", "aes256-gcm@openssh.com")
CHACHA = "chacha20-poly1305@openssh.com"
MACS = {"hmac-sha1": ("sha1", 20), "hmac-md5": ("md5", 16), "hmac-sha2-256": ("sha256", 32),
        "hmac-sha2-512": ("sha512", 64), "hmac-sha2-256-etm@openssh.com": ("sha256", 32),
        "hmac-sha2-512-etm@openssh.com": ("sha512", 64)}


def chacha(key, seq, counter, data):
    """Original ChaCha20: a 64-bit block counter, the sequence number as the
    64-bit big-endian nonce."""
    nonce = struct.pack("<Q", counter) + struct.pack(">Q", seq)
    return Cipher(algorithms.ChaCha20(key, nonce), None).encryptor().update(data)


class Twofish:
    """Twofish-CBC through libgcrypt, one direction."""
    def __init__(self, key, iv, encrypt):
        lib = ctypes.CDLL("libgcrypt.so.20")
        lib.gcry_check_version(None)
        self.lib = lib
        self.h = ctypes.c_void_p()
        algo = 10 if len(key) == 32 else 303  # GCRY_CIPHER_TWOFISH / TWOFISH128
        lib.gcry_cipher_open(ctypes.byref(self.h), algo, 3, 0)  # CBC
        lib.gcry_cipher_setkey(self.h, key, len(key))
        lib.gcry_cipher_setiv(self.h, iv, len(iv))
        self.encrypt = encrypt

    def update(self, data):
        out = ctypes.create_string_buffer(len(data))
        f = self.lib.gcry_cipher_encrypt if self.encrypt else self.lib.gcry_cipher_decrypt
        f(self.h, out, len(data), data, len(data))
        return out.raw


def make(cipher, key, iv, encrypt):
    if cipher == "none":
        return None
    if cipher.startswith("twofish"):
        return Twofish(key, iv, encrypt)
    if cipher.startswith("arcfour"):
        c = Cipher(algorithms.ARC4(key), None)
        ctx = c.encryptor() if encrypt else c.decryptor()
        ctx.update(b"\0" * 1536)  # RFC 4345 discard
        return ctx
    if cipher in GCM or cipher == CHACHA:
        return None
    alg = {"aes": algorithms.AES, "3de": algorithms.TripleDES,
           "blo": algorithms.Blowfish}[cipher[:3]](key)
    c = Cipher(alg, modes.CTR(iv) if cipher.endswith("-ctr") else modes.CBC(iv))
    return c.encryptor() if encrypt else c.decryptor()


class Done(Exception):
    pass


def session(sock):
    header = b""
    while not header.endswith(b"\n"):
        d = sock.recv(1)
        if not d:
            return
        header += d
    words = header.decode().split()
    cipher, mac = words[0], words[1]
    keys = [b"" if k == "-" else bytes.fromhex(k) for k in words[2:8]]
    A, B, C, D, E, F = keys
    dec = make(cipher, C, A, False)
    enc = make(cipher, D, B, True)
    aead = cipher in GCM or cipher == CHACHA
    hname, maclen = (None, 16) if aead else MACS.get(mac, (None, 0))
    etm = mac.endswith("-etm@openssh.com")
    # The length stays out of the cipher (and of the padding arithmetic).
    apart = aead or etm
    block = BLOCK[cipher]
    seq_in = [0]
    seq_out = [0]
    nonce_in = [bytearray(A)]
    nonce_out = [bytearray(B)]

    def crypt(ctx, data):
        return ctx.update(data) if ctx else data

    def step(nonce):
        counter = (int.from_bytes(nonce[4:], "big") + 1) % (1 << 64)
        nonce[4:] = counter.to_bytes(8, "big")

    def read_exact(n):
        out = b""
        while len(out) < n:
            d = sock.recv(n - len(out))
            if not d:
                raise Done()
            out += d
        return out

    def bad(reason):
        print("BAD " + reason, flush=True)
        raise Done()

    def read_packet():
        seq = seq_in[0]
        if apart:
            head = read_exact(4)
            clear = chacha(C[32:], seq, 0, head) if cipher == CHACHA else head
            plen = struct.unpack(">I", clear)[0]
            if plen > 262144 or plen % block:
                bad("length %d" % plen)
            body = read_exact(plen)
            got = read_exact(maclen)
            if cipher == CHACHA:
                if Poly1305.generate_tag(chacha(C[:32], seq, 0, b"\0" * 32), head + body) != got:
                    bad("mac")
                packet = clear + chacha(C[:32], seq, 1, body)
            elif cipher in GCM:
                try:
                    packet = head + AESGCM(C).decrypt(bytes(nonce_in[0]), body + got, head)
                except InvalidTag:
                    bad("mac")
                step(nonce_in[0])
            else:
                want = hmac.new(E, struct.pack(">I", seq) + head + body, hname).digest()
                if got != want:
                    bad("mac")
                packet = head + crypt(dec, body)
        else:
            first = crypt(dec, read_exact(block))
            plen = struct.unpack(">I", first[:4])[0]
            if plen > 262144 or (plen + 4) % block:
                bad("length %d" % plen)
            rest = crypt(dec, read_exact(plen + 4 - block))
            packet = first + rest
            if maclen:
                got = read_exact(maclen)
                want = hmac.new(E, struct.pack(">I", seq) + packet, hname).digest()
                if got != want:
                    bad("mac")
        seq_in[0] += 1
        pad = packet[4]
        if pad < 4 or len(packet) < (12 if apart else 16):
            bad("padding %d" % pad)
        return plen, pad, packet[5:4 + plen - pad]

    def frame(payload, pad=None, plen=None):
        if pad is None:
            counted = len(payload) + (1 if apart else 5)
            pad = block - counted % block
            if pad < 4:
                pad += block
        body = bytes([pad]) + payload + os.urandom(pad)
        if plen is None:
            plen = len(body)
        return struct.pack(">I", plen) + body

    def seal(packet, corrupt=False):
        seq = seq_out[0]
        seq_out[0] += 1
        if cipher == CHACHA:
            out = chacha(D[32:], seq, 0, packet[:4]) + chacha(D[:32], seq, 1, packet[4:])
            tag = Poly1305.generate_tag(chacha(D[:32], seq, 0, b"\0" * 32), out)
        elif cipher in GCM:
            sealed = AESGCM(D).encrypt(bytes(nonce_out[0]), packet[4:], packet[:4])
            step(nonce_out[0])
            out, tag = packet[:4] + sealed[:-16], sealed[-16:]
        elif etm:
            out = packet[:4] + crypt(enc, packet[4:])
            tag = hmac.new(F, struct.pack(">I", seq) + out, hname).digest()
        else:
            tag = b""
            if maclen:
                tag = hmac.new(F, struct.pack(">I", seq) + packet, hname).digest()
            out = crypt(enc, packet)
        if corrupt:
            tag = tag[:-1] + bytes([tag[-1] ^ 1])
        return out + tag

    def length_only(plen):
        """Just the bytes that tell the length, as the reader sees them first."""
        head = struct.pack(">I", plen)
        if cipher == CHACHA:
            return chacha(D[32:], seq_out[0], 0, head)
        if apart:
            return head
        return crypt(enc, head + b"\4" + b"\0" * (block - 5))

    while True:
        plen, pad, payload = read_packet()
        if payload[:1] == b"\xc0":
            reply = b"\xc1" + struct.pack(">IB", plen, pad) + payload[1:]
            sock.sendall(seal(frame(reply)))
        elif payload[:1] == b"\xc2":
            cmd = payload[1:].decode()
            if cmd == "badmac":
                sock.sendall(seal(frame(b"\xc1mac"), corrupt=True))
            elif cmd == "short11":
                # Only the length goes out: the reader must stop there.
                sock.sendall(length_only(4 if apart else 11))
            elif cmd == "emptypayload":
                plen = block if apart else 12
                sock.sendall(seal(struct.pack(">IB", plen, plen - 1) + b"\0" * (plen - 1)))
            elif cmd == "smallpad":
                plen = block if apart else 2 * block - 4
                body = bytes([2]) + b"\xc1" + b"x" * (plen - 4) + b"\0\0"
                sock.sendall(seal(struct.pack(">I", plen) + body))
            elif cmd == "oversize":
                sock.sendall(length_only(0x7FFFFFF8))
            elif cmd == "misaligned":
                sock.sendall(length_only(21))
            elif cmd == "two":
                sock.sendall(seal(frame(b"\xc1one")) + seal(frame(b"\xc1two")))
            elif cmd == "bytewise":
                data = seal(frame(b"\xc1" + b"slow" * 10))
                for i in range(len(data)):
                    sock.sendall(data[i:i + 1])
                    time.sleep(0.001)
        else:
            bad("command %r" % payload[:1])


def serve(sock):
    try:
        session(sock)
    except (Done, OSError):
        pass
    finally:
        sock.close()


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
