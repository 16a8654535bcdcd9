# TLS framing shared by the TLS seed scripts (tls.py, tls_handshake.py):
# records, handshake messages and extensions.


def rec(t, body, minor):
    return bytes([t, 3, minor]) + len(body).to_bytes(2, "big") + body


def msg(t, body):
    return bytes([t]) + len(body).to_bytes(3, "big") + body


def ext(t, body):
    return t.to_bytes(2, "big") + len(body).to_bytes(2, "big") + body
