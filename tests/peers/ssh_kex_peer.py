# A server side of the SSH key exchange written with python3's integers,
# hashlib and python3-cryptography (and openssl for the 4096-bit MODP group),
# for checking the client's exchange hash, derived keys and strict key
# exchange, and its refusals of bad server values. Listens on 127.0.0.1,
# prints its port, serves one connection after another. After sending
# NEWKEYS it prints two lines: "H=<hex>" and "A=<hex> ... F=<hex>" (the keys
# for aes128-cbc and hmac-sha1), or "FAIL <reason>"; then it reads the
# client's next packet under the new keys and prints "SEQ=<n>", the sequence
# number its MAC was made with, and answers a SERVICE_REQUEST with
# SERVICE_ACCEPT under its own numbering.
#
#   ssh_kex_peer.py --kex NAME --key KIND --rsa FILE --dss FILE [--strict]
#                   [--tamper WHAT]
# KIND: rsa (ssh-rsa), rsa-sha2-256, rsa-sha2-512, dss, ed25519, ecdsa256,
# ecdsa384. --strict offers kex-strict-s-v00@openssh.com.
# WHAT: sig (a flipped signature byte), blob (K_S cut short), sigblob (the
# signature blob cut short), f1 (f = 1), fpm1 (f = p - 1), small (a 512-bit
# group), gen1 (g = 1), dssp (the DSS p mpint without its leading zero),
# signame (an RSA SHA-2 signature named ssh-rsa), trailing (K_S with bytes
# after its key, signed as sent), e1 (an RSA key with e = 1, "signed" by
# the padded digest itself, as anyone could), qoff (an ECDH value off the
# curve, or X25519's all-zero point), ignore-kex (an IGNORE before the
# reply), ignore-first (an IGNORE before the KEXINIT), renumber (the
# sequence numbers do not restart after NEWKEYS although strict).
import argparse
import hashlib
import os
import socket
import struct
import sys
import threading
import warnings

warnings.filterwarnings("ignore")
import subprocess  # noqa: E402
from cryptography.hazmat.primitives import hashes, hmac as chmac, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, x25519  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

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
        self.sent = 0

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
        self.sent += 1


def get_string(p, at):
    n = struct.unpack(">I", p[at:at + 4])[0]
    return p[at + 4:at + 4 + n], at + 4 + n


def modp16():
    pem = subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                          "group:modp_4096"], capture_output=True, check=True).stdout
    return serialization.load_pem_parameters(pem).parameter_numbers().p


KEY_NAMES = {"rsa": b"ssh-rsa", "rsa-sha2-256": b"rsa-sha2-256", "rsa-sha2-512": b"rsa-sha2-512",
             "dss": b"ssh-dss", "ed25519": b"ssh-ed25519", "ecdsa256": b"ecdsa-sha2-nistp256",
             "ecdsa384": b"ecdsa-sha2-nistp384"}


def host_key(args):
    """K_S, and a function signing H into a signature blob."""
    kind = args.key
    name = KEY_NAMES[kind]
    if kind.startswith("rsa"):
        priv = serialization.load_pem_private_key(open(args.rsa, "rb").read(), None)
        pub = priv.public_key().public_numbers()
        h = {"rsa": hashes.SHA1, "rsa-sha2-256": hashes.SHA256,
             "rsa-sha2-512": hashes.SHA512}[kind]
        signed_as = b"ssh-rsa" if args.tamper == "signame" else name
        if args.tamper == "e1":
            # x^1 mod n = x: the EMSA-PKCS1-v1_5 block of the digest is its
            # own signature, no private key needed.
            k = (pub.n.bit_length() + 7) // 8
            prefix = {"rsa": "3021300906052b0e03021a05000414",
                      "rsa-sha2-256": "3031300d060960864801650304020105000420",
                      "rsa-sha2-512": "3051300d060960864801650304020305000440"}[kind]

            def forge(H):
                di = bytes.fromhex(prefix) + hashlib.new(h.name, H).digest()
                return b"\x00\x01" + b"\xff" * (k - len(di) - 3) + b"\x00" + di
            return (sstr(b"ssh-rsa") + mpint(1) + mpint(pub.n),
                    lambda H: sstr(signed_as) + sstr(forge(H)))
        return (sstr(b"ssh-rsa") + mpint(pub.e) + mpint(pub.n),
                lambda H: sstr(signed_as) + sstr(priv.sign(H, padding.PKCS1v15(), h())))
    if kind == "dss":
        priv = serialization.load_pem_private_key(open(args.dss, "rb").read(), None)
        pn = priv.public_key().public_numbers()
        pp = pn.parameter_numbers
        pm = mpint(pp.p)
        if args.tamper == "dssp":
            pm = sstr(pp.p.to_bytes((pp.p.bit_length() + 7) // 8, "big"))

        def sign(H):
            r, s_ = decode_dss_signature(priv.sign(H, hashes.SHA1()))
            return sstr(b"ssh-dss") + sstr(r.to_bytes(20, "big") + s_.to_bytes(20, "big"))
        return sstr(b"ssh-dss") + pm + mpint(pp.q) + mpint(pp.g) + mpint(pn.y), sign
    if kind == "ed25519":
        priv = ed25519.Ed25519PrivateKey.generate()
        raw = priv.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)
        return (sstr(name) + sstr(raw), lambda H: sstr(name) + sstr(priv.sign(H)))
    curve, h, ident = ((ec.SECP256R1(), hashes.SHA256, b"nistp256") if kind == "ecdsa256" else
                       (ec.SECP384R1(), hashes.SHA384, b"nistp384"))
    priv = ec.generate_private_key(curve)
    q = priv.public_key().public_bytes(serialization.Encoding.X962,
                                       serialization.PublicFormat.UncompressedPoint)

    def sign_ec(H):
        r, s_ = decode_dss_signature(priv.sign(H, ec.ECDSA(h())))
        return sstr(name) + sstr(mpint(r) + mpint(s_))
    return sstr(name) + sstr(ident) + sstr(q), sign_ec


def exchange_hash_function(kex):
    if kex.endswith("sha512"):
        return hashlib.sha512
    if kex.endswith("nistp384"):
        return hashlib.sha384
    if kex.endswith("sha1"):
        return hashlib.sha1
    return hashlib.sha256


def session(sock, args):
    c = Conn(sock)
    v_s = b"SSH-2.0-KexPeer_1.0"
    sock.sendall(v_s + b"\r\n")
    v_c = c.line()
    kex_list = args.kex + (",kex-strict-s-v00@openssh.com" if args.strict else "")
    i_s = b"\x14" + os.urandom(16)
    for name in [kex_list.encode(), KEY_NAMES[args.key], b"aes128-cbc", b"aes128-cbc",
                 b"hmac-sha1", b"hmac-sha1", b"none", b"none", b"", b""]:
        i_s += sstr(name)
    i_s += b"\0\0\0\0\0"
    if args.tamper == "ignore-first":
        c.send(b"\x02" + sstr(b"before"))
    c.send(i_s)
    i_c = c.read()
    client_strict = b"kex-strict-c-v00@openssh.com" in get_string(i_c, 17)[0].split(b",")
    strict = args.strict and client_strict
    print("CLIENT-STRICT=%d" % int(client_strict), flush=True)
    gex = "group-exchange" in args.kex
    ecdh = args.kex.startswith("curve25519") or args.kex.startswith("ecdh")
    sha = exchange_hash_function(args.kex)
    g = 2
    p = OAKLEY2 if "group1-" in args.kex else modp16() if "group16" in args.kex else MODP14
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
    k_s, sign = host_key(args)
    if args.tamper == "trailing":
        k_s += sstr(b"appended")
    if ecdh:
        q_c = get_string(m, 1)[0]
        if args.kex.startswith("curve25519"):
            priv = x25519.X25519PrivateKey.generate()
            q_s = priv.public_key().public_bytes(serialization.Encoding.Raw,
                                                 serialization.PublicFormat.Raw)
            shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(q_c))
            if args.tamper == "qoff":
                q_s = b"\0" * 32
        else:
            curve = ec.SECP256R1() if args.kex.endswith("256") else ec.SECP384R1()
            priv = ec.generate_private_key(curve)
            q_s = priv.public_key().public_bytes(serialization.Encoding.X962,
                                                 serialization.PublicFormat.UncompressedPoint)
            shared = priv.exchange(ec.ECDH(),
                                   ec.EllipticCurvePublicKey.from_encoded_point(curve, q_c))
            if args.tamper == "qoff":
                q_s = q_s[:-1] + bytes([q_s[-1] ^ 1])
        K = int.from_bytes(shared, "big")
        h_tail = sstr(q_c) + sstr(q_s) + mpint(K)
    else:
        e = int.from_bytes(get_string(m, 1)[0], "big")
        y = int.from_bytes(os.urandom(64), "big")
        f = pow(g, y, p)
        if args.tamper == "f1":
            f = 1
        if args.tamper == "fpm1":
            f = p - 1
        K = pow(e, y, p)
        h_tail = (req + mpint(p) + mpint(g) if gex else b"") + mpint(e) + mpint(f) + mpint(K)
    H = sha(sstr(v_c) + sstr(v_s) + sstr(i_c) + sstr(i_s) + sstr(k_s) + h_tail).digest()
    sig = sign(H)
    if args.tamper == "sig":
        sig = sig[:-1] + bytes([sig[-1] ^ 0x40])
    if args.tamper == "blob":
        k_s = k_s[:len(k_s) // 2]
    if args.tamper == "sigblob":
        sig = sig[:12]
    if args.tamper == "ignore-kex":
        c.send(b"\x02" + sstr(b"between"))
    if ecdh:
        c.send(b"\x1f" + sstr(k_s) + sstr(q_s) + sstr(sig))
    else:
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
    newkeys = c.read()
    if newkeys != b"\x15":
        print("FAIL newkeys %r" % newkeys[:1], flush=True)
        return
    # Under strict key exchange both sides number from 0 again after NEWKEYS.
    renumber = strict and args.tamper != "renumber"
    sent_out = 0 if renumber else c.sent
    A, B, C, D, E, F = keys
    dec = Cipher(algorithms.AES(C), modes.CBC(A)).decryptor()
    enc = Cipher(algorithms.AES(D), modes.CBC(B)).encryptor()
    first = dec.update(c.exact(16))
    plen = struct.unpack(">I", first[:4])[0]
    packet = first + dec.update(c.exact(plen + 4 - 16))
    mac = c.exact(20)
    seq = None
    for n in range(0, 16):
        h = chmac.HMAC(E, hashes.SHA1())
        h.update(struct.pack(">I", n) + packet)
        if h.finalize() == mac:
            seq = n
            break
    print("SEQ=%s" % seq, flush=True)
    payload = packet[5:4 + plen - packet[4]]
    if payload[:1] == b"\x05":
        reply = b"\x06" + payload[1:]
        pad = 16 - (len(reply) + 5) % 16
        if pad < 4:
            pad += 16
        out = struct.pack(">IB", len(reply) + pad + 1, pad) + reply + os.urandom(pad)
        h = chmac.HMAC(F, hashes.SHA1())
        h.update(struct.pack(">I", sent_out) + out)
        sock.sendall(enc.update(out) + h.finalize())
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
    ap.add_argument("--strict", action="store_true")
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
