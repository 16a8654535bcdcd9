# A server side of the SSH key exchange written with python3's integers,
# hashlib and python3-cryptography, for checking the client's exchange hash
# and derived keys and its refusals of bad server values. Listens on
# 127.0.0.1, prints its port, serves one connection after another. After
# sending NEWKEYS it prints two lines: "H=<hex>" and "A=<hex> ... F=<hex>"
# (the keys for aes128-cbc and hmac-sha1), or "FAIL <reason>".
#
#   ssh_kex_peer.py --kex NAME --key rsa|dss --rsa FILE --dss FILE [--tamper WHAT]
# WHAT: sig (a flipped signature byte), blob (K_S cut short), sigblob (the
# signature blob cut short), f1 (f = 1), fpm1 (f = p - 1), small (a 512-bit
# group), gen1 (g = 1), dssp (the DSS p mpint without its leading zero).
import argparse
import hashlib
import os
import socket
import struct
import sys
import threading
import warnings

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature  # noqa: E402

OAKLEY2 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)
MODP14 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA4836"
    "1C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804"
    "F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6"
    "955817183995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


def sstr(b):
    return struct.pack(">I", len(b)) + b


def mpint(v):
    if v == 0:
        return sstr(b"")
    b = v.to_bytes((v.bit_length() + 8) // 8, "big")  # room for a sign byte
    while len(b) > 1 and b[0] == 0 and b[1] < 0x80:
        b = b[1:]
    return sstr(b)


class Conn:
    def __init__(self, sock):
        self.sock = sock

    def exact(self, n):
        out = b""
        while len(out) < n:
            d = self.sock.recv(n - len(out))
            if not d:
                raise EOFError
            out += d
        return out

    def line(self):
        out = b""
        while not out.endswith(b"\n"):
            out += self.exact(1)
        return out.rstrip(b"\r\n")

    def read(self):
        plen = struct.unpack(">I", self.exact(4))[0]
        body = self.exact(plen)
        return body[1:len(body) - body[0]]

    def send(self, payload):
        pad = 8 - (len(payload) + 5) % 8
        if pad < 4:
            pad += 8
        self.sock.sendall(struct.pack(">IB", len(payload) + pad + 1, pad) + payload +
                          os.urandom(pad))


def get_string(p, at):
    n = struct.unpack(">I", p[at:at + 4])[0]
    return p[at + 4:at + 4 + n], at + 4 + n


def session(sock, args):
    c = Conn(sock)
    v_s = b"SSH-2.0-KexPeer_1.0"
    sock.sendall(v_s + b"\r\n")
    v_c = c.line()
    keyname = b"ssh-rsa" if args.key == "rsa" else b"ssh-dss"
    i_s = b"\x14" + os.urandom(16)
    for name in [args.kex.encode(), keyname, b"aes128-cbc", b"aes128-cbc", b"hmac-sha1",
                 b"hmac-sha1", b"none", b"none", b"", b""]:
        i_s += sstr(name)
    i_s += b"\0\0\0\0\0"
    c.send(i_s)
    i_c = c.read()
    gex = "group-exchange" in args.kex
    sha = hashlib.sha256 if args.kex.endswith("sha256") else hashlib.sha1
    g = 2
    p = OAKLEY2 if "group1-" in args.kex else MODP14
    req = b""
    if gex:
        m = c.read()
        if m[0] != 34:
            print("FAIL request %d" % m[0], flush=True)
            return
        req = m[1:13]
        if args.tamper == "small":
            p = (1 << 511) | 0x17
        if args.tamper == "gen1":
            g = 1
        c.send(b"\x1f" + mpint(p) + mpint(g))
    m = c.read()
    e = int.from_bytes(get_string(m, 1)[0], "big")
    y = int.from_bytes(os.urandom(64), "big")
    f = pow(g, y, p)
    if args.tamper == "f1":
        f = 1
    if args.tamper == "fpm1":
        f = p - 1
    K = pow(e, y, p)
    if args.key == "rsa":
        priv = serialization.load_pem_private_key(open(args.rsa, "rb").read(), None)
        pub = priv.public_key().public_numbers()
        k_s = sstr(b"ssh-rsa") + mpint(pub.e) + mpint(pub.n)
    else:
        priv = serialization.load_pem_private_key(open(args.dss, "rb").read(), None)
        pn = priv.public_key().public_numbers()
        pp = pn.parameter_numbers
        pm = mpint(pp.p)
        if args.tamper == "dssp":
            pm = sstr(pp.p.to_bytes((pp.p.bit_length() + 7) // 8, "big"))
        k_s = sstr(b"ssh-dss") + pm + mpint(pp.q) + mpint(pp.g) + mpint(pn.y)
    h_in = sstr(v_c) + sstr(v_s) + sstr(i_c) + sstr(i_s) + sstr(k_s)
    if gex:
        h_in += req + mpint(p) + mpint(g)
    h_in += mpint(e) + mpint(f) + mpint(K)
    H = sha(h_in).digest()
    if args.key == "rsa":
        sig = sstr(b"ssh-rsa") + sstr(priv.sign(H, padding.PKCS1v15(), hashes.SHA1()))
    else:
        r, s = decode_dss_signature(priv.sign(H, hashes.SHA1()))
        sig = sstr(b"ssh-dss") + sstr(r.to_bytes(20, "big") + s.to_bytes(20, "big"))
    if args.tamper == "sig":
        sig = sig[:-1] + bytes([sig[-1] ^ 0x40])
    if args.tamper == "blob":
        k_s = k_s[:len(k_s) // 2]
    if args.tamper == "sigblob":
        sig = sig[:12]
    c.send(bytes([33 if gex else 31]) + sstr(k_s) + mpint(f) + sstr(sig))
    c.send(b"\x15")
    keys = []
    for letter, n in zip(b"ABCDEF", [16, 16, 16, 16, 20, 20]):
        k = sha(mpint(K) + H + bytes([letter]) + H).digest()
        while len(k) < n:
            k += sha(mpint(K) + H + k).digest()
        keys.append(k[:n])
    print("H=" + H.hex(), flush=True)
    print(" ".join("%s=%s" % (chr(l), k.hex()) for l, k in zip(b"ABCDEF", keys)), flush=True)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kex", default="diffie-hellman-group14-sha1")
    ap.add_argument("--key", default="rsa")
    ap.add_argument("--rsa")
    ap.add_argument("--dss")
    ap.add_argument("--tamper")
    args = ap.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()

        def serve(s=conn):
            try:
                session(s, args)
            except (EOFError, OSError):
                pass
            finally:
                s.close()
        threading.Thread(target=serve, daemon=True).start()


main()
