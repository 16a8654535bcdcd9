#!/usr/bin/env python3
# Writes seed inputs for tests/fuzz/tls_handshake_fuzz.cpp into the corpus
# directory given as the only argument: servers' flights after a ClientHello
# (ECDHE with RSA and ECDSA certificates made by openssl, each group, RSA key
# transport, a TLS 1.0 answer, a downgrade signal, a CertificateRequest, an
# Ed25519 certificate the offer has no scheme for, the offered session resumed
# by id or by ticket, a full handshake that issues a ticket), each behind its
# mode byte. Rerun: python3 tests/fuzz/seeds/tls_handshake.py <dir>
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519

import tlswire
from tlswire import ext, msg

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def rec(t, body):
    return tlswire.rec(t, body, 3)


def server_hello(minor, suite, exts=b"", tail=b"", session=b""):
    random = bytes(range(32 - len(tail))) + tail
    body = (bytes([3, minor]) + random + bytes([len(session)]) + session +
            suite.to_bytes(2, "big") + b"\x00")
    if exts:
        body += len(exts).to_bytes(2, "big") + exts
    return msg(2, body)


def certificate(der):
    return msg(11, (len(der) + 3).to_bytes(3, "big") + len(der).to_bytes(3, "big") + der)


def key_exchange(group, point, scheme, sig):
    return msg(12, b"\x03" + group.to_bytes(2, "big") + bytes([len(point)]) + point +
               scheme.to_bytes(2, "big") + len(sig).to_bytes(2, "big") + sig)


def make_cert(tmp, name, newkey):
    der = os.path.join(tmp, name + ".der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", newkey[0]] + newkey[1:] +
                   ["-nodes", "-keyout", os.path.join(tmp, name + ".key"), "-out", der,
                    "-outform", "DER", "-subj", "/CN=localhost", "-days", "2"],
                   check=True, capture_output=True)
    return open(der, "rb").read()


def nist_point(curve):
    k = ec.generate_private_key(curve)
    return k.public_key().public_bytes(serialization.Encoding.X962,
                                       serialization.PublicFormat.UncompressedPoint)


with tempfile.TemporaryDirectory() as tmp:
    rsa = make_cert(tmp, "rsa", ["rsa:2048"])
    ecc = make_cert(tmp, "ec", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"])
    ed = make_cert(tmp, "ed", ["ed25519"])

x = x25519.X25519PrivateKey.generate().public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
exts = ext(0xFF01, b"\x00") + ext(0x0017, b"") + ext(0x000B, b"\x01\x00")
done = msg(14, b"")
request = msg(13, b"\x02\x01\x40" + b"\x00\x06\x08\x04\x04\x01\x04\x03" + b"\x00\x00")
ending = rec(20, b"\x01") + rec(22, msg(20, bytes(12)))
seeds = {
    "ecdhe_rsa": (0, server_hello(3, 0xC02F, exts) + certificate(rsa) +
                  key_exchange(0x001D, x, 0x0804, bytes(256)) + done),
    "ecdhe_rsa_pkcs1": (2, server_hello(3, 0xC030, exts) + certificate(rsa) +
                        key_exchange(0x0017, nist_point(ec.SECP256R1()), 0x0401, bytes(256)) +
                        request + done),
    "ecdhe_ecdsa": (0, server_hello(3, 0xC02B, exts) + certificate(ecc) +
                    key_exchange(0x0018, nist_point(ec.SECP384R1()), 0x0403,
                                 b"\x30\x06\x02\x01\x01\x02\x01\x01") + done),
    "chacha": (2, server_hello(3, 0xCCA9, exts) + certificate(ecc) +
               key_exchange(0x001D, x, 0x0503, b"\x30\x06\x02\x01\x01\x02\x01\x01") + request +
               done),
    "rsa_transport": (2, server_hello(3, 0x009C, exts) + certificate(rsa) + request + done),
    "ed25519": (0, server_hello(3, 0xC02B, exts) + certificate(ed) +
                key_exchange(0x001D, x, 0x0807, bytes(64)) + done),
    "tls10": (1, server_hello(1, 0x002F, ext(0xFF01, b"\x00")) + certificate(rsa) + done),
    "downgrade": (0, server_hello(2, 0x002F, b"", b"DOWNGRD\x00") + certificate(rsa) + done),
}
# The fuzz target offers session id 32 x 0x11 (mode bit 4), with a ticket
# (bit 16), and asks for a ticket (bit 8).
offered = b"\x11" * 32
ticket = msg(4, b"\x00\x00\x1c\x20" + (40).to_bytes(2, "big") + b"\x22" * 40)
seeds["resumed_id"] = (4, server_hello(3, 0xC02F, exts, session=offered))
seeds["resumed_ticket"] = (4 | 8 | 16, server_hello(3, 0xC02F, exts + ext(0x0023, b""),
                                                    session=offered) + ticket)
seeds["full_with_ticket"] = (8, server_hello(3, 0xC02F, exts + ext(0x0023, b"")) +
                             certificate(rsa) + key_exchange(0x001D, x, 0x0804, bytes(256)) +
                             done + ticket)
for name, (mode, flight) in seeds.items():
    data = bytes([mode]) + rec(22, flight) + ending
    open(os.path.join(out, name), "wb").write(data)
