#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) on 127.0.0.1 for the SMTP client tests.

Prints its port on the first line of standard output, then serves until it is
terminated. Every accepted message is written to OUTDIR/msg-N.json (envelope,
the MAIL and RCPT arguments as received, the data after the server's own
dot-unstuffing, base64); every command line is appended to
OUTDIR/transcript.txt.

Options shape the server for one test case:
  --tls none|implicit|starttls   --cert FILE --key FILE
  --client-ca FILE                    (TLS asks for a client certificate issued by
                                       this CA and refuses a client without one; the
                                       record then names its subject's CN)
  --client-cert-optional              (with --client-ca: a client without one is let in)
  --note-connections                  (each connection made puts "CONNECT <client
                                       address>" into the transcript)
  --mechs LOGIN,PLAIN,CRAM-MD5,NTLM   (offered login methods; empty = none)
  --user NAME --password SECRET       (the account the methods check)
  --dsn                               (offer DSN and accept its parameters)
  --refuse ADDR                       (RCPT of ADDR gets 550; repeatable)
  --forward ADDR                      (RCPT of ADDR gets "251 User not local; will
                                       forward" and is taken; repeatable)
  --smtputf8                          (offer SMTPUTF8, RFC 6531)
  --limit N                           (MAIL after N messages on one connection:
                                       421 ... maximum allowed messages)
  --final "CODE TEXT"                 (the reply after the data)
  --no-ehlo                           (EHLO gets 502, so the client says HELO)
  --no-8bitmime                       (EHLO offers no 8BITMIME, RFC 6152)
  --greeting-lines N                  (a greeting of N lines)
  --starttls-needs-ehlo               (STARTTLS before a hello gets 503)
  --maildir DIR                       (also deliver each message into DIR/new, so that
                                       a POP3 server serving that Maildir offers it)
  --port N                            (listen on N instead of a free port)
"""

import argparse
import asyncio
import base64
import hmac
import json
import logging
import os
import ssl
import struct
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, MISSING

# ---- MD4 (RFC 1320), as the system's hashlib may not offer it -------------------


def _md4(data: bytes) -> bytes:
    def f(x, y, z):
        return (x & y) | (~x & z)

    def g(x, y, z):
        return (x & y) | (x & z) | (y & z)

    def h(x, y, z):
        return x ^ y ^ z

    def rol(v, s):
        v &= 0xFFFFFFFF
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF

    msg = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k = [0, 1, 2, 3][i % 4]
            s = [3, 7, 11, 19][i % 4]
            if k == 0:
                a = rol(a + f(b, c, d) + x[i], s)
            elif k == 1:
                d = rol(d + f(a, b, c) + x[i], s)
            elif k == 2:
                c = rol(c + f(d, a, b) + x[i], s)
            else:
                b = rol(b + f(c, d, a) + x[i], s)
        for i in range(16):
            idx = (i % 4) * 4 + i // 4
            s = [3, 5, 9, 13][i % 4]
            t = x[idx] + 0x5A827999
            if i % 4 == 0:
                a = rol(a + g(b, c, d) + t, s)
            elif i % 4 == 1:
                d = rol(d + g(a, b, c) + t, s)
            elif i % 4 == 2:
                c = rol(c + g(d, a, b) + t, s)
            else:
                b = rol(b + g(c, d, a) + t, s)
        order = [0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15]
        for i in range(16):
            t = x[order[i]] + 0x6ED9EBA1
            s = [3, 9, 11, 15][i % 4]
            if i % 4 == 0:
                a = rol(a + h(b, c, d) + t, s)
            elif i % 4 == 1:
                d = rol(d + h(a, b, c) + t, s)
            elif i % 4 == 2:
                c = rol(c + h(d, a, b) + t, s)
            else:
                b = rol(b + h(c, d, a) + t, s)
        a, b, c, d = (a + aa) & 0xFFFFFFFF, (b + bb) & 0xFFFFFFFF, (c + cc) & 0xFFFFFFFF, (
            d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


def _ntlm_v2_ok(type3: bytes, challenge: bytes, user: str, password: str) -> bool:
    """Checks the NTLMv2 proof of an authenticate message against the account."""
    if len(type3) < 64 or type3[:8] != b"NTLMSSP\x00" or struct.unpack("<I", type3[8:12])[0] != 3:
        return False

    def field(off):
        ln, _, pos = struct.unpack("<HHI", type3[off:off + 8])
        return type3[pos:pos + ln]

    nt = field(20)
    domain = field(28).decode("utf-16-le", "replace")
    name = field(36).decode("utf-16-le", "replace")
    if name.upper() != user.upper() or len(nt) <= 24:
        return False
    nthash = _md4(password.encode("utf-16-le"))
    v2 = hmac.new(nthash, (name.upper() + domain).encode("utf-16-le"), "md5").digest()
    proof = hmac.new(v2, challenge + nt[16:], "md5").digest()
    return hmac.compare_digest(proof, nt[:16])


# ---- the server ------------------------------------------------------------------


class Handler:
    def __init__(self, opts):
        self.opts = opts
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.opts.dsn:
            responses.insert(-1, "250-DSN")
        if self.opts.no_8bitmime:
            responses = [r for r in responses if r[4:].upper() != "8BITMIME"]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.opts.limit is not None and getattr(session, "ts_count", 0) >= self.opts.limit:
            return "421 4.7.0 maximum allowed messages per connection, try again"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in (self.opts.refuse or []):
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        if address in (self.opts.forward or []):
            return "251 2.1.5 User not local; will forward"
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        session.ts_count = getattr(session, "ts_count", 0) + 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_args": getattr(session, "ts_mail_args", ""),
            "rcpt_args": getattr(session, "ts_rcpt_args", []),
            "login": str(getattr(session, "auth_data", "") or ""),
            "tls": session.ssl is not None,
            "client_cn": client_cn(server),
            "data": base64.b64encode(envelope.original_content).decode(),
        }
        with open(os.path.join(self.opts.outdir, "msg-%d.eml" % self.count), "wb") as f:
            f.write(envelope.original_content)
        if self.opts.maildir:
            # Maildir delivery: written in tmp/, then moved into new/ whole.
            name = "%d.M%dP%d.tessaro-test" % (int(time.time()), self.count, os.getpid())
            tmp = os.path.join(self.opts.maildir, "tmp", name)
            with open(tmp, "wb") as f:
                f.write(envelope.original_content.replace(b"\r\n", b"\n"))
            os.chmod(tmp, 0o666)
            os.rename(tmp, os.path.join(self.opts.maildir, "new", name))
        path = os.path.join(self.opts.outdir, "msg-%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        session.ts_rcpt_args = []
        if self.opts.final:
            return self.opts.final
        return "250 2.0.0 Message accepted"

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<1896.697170952@postoffice.reston.mci.net>"
        resp = await server.challenge_auth(challenge)
        if resp is MISSING:
            return AuthResult(success=False, handled=True)
        try:
            user, digest = resp.decode().rsplit(" ", 1)
        except ValueError:
            return AuthResult(success=False)
        expect = hmac.new(self.opts.password.encode(), challenge, "md5").hexdigest()
        ok = user == self.opts.user and hmac.compare_digest(digest, expect)
        return AuthResult(success=ok, handled=False, auth_data=user)

    async def auth_NTLM(self, server, args):
        type1 = await server.challenge_auth(b"", encode_to_b64=False)
        if type1 is MISSING or type1[:8] != b"NTLMSSP\x00":
            return AuthResult(success=False)
        challenge = bytes(range(1, 9))
        target = "TESTDOM".encode("utf-16-le")
        info = struct.pack("<HH", 2, len(target)) + target + struct.pack("<HH", 0, 0)
        flags = 0x00028233 | 0x00800000
        type2 = (b"NTLMSSP\x00" + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), 48)
                 + struct.pack("<I", flags) + challenge + b"\x00" * 8
                 + struct.pack("<HHI", len(info), len(info), 48 + len(target)) + target + info)
        type3 = await server.challenge_auth(type2)
        if type3 is MISSING:
            return AuthResult(success=False, handled=True)
        ok = _ntlm_v2_ok(type3, challenge, self.opts.user, self.opts.password)
        return AuthResult(success=ok, handled=False, auth_data=self.opts.user)


class RecordingSMTP(SMTP):
    """Appends every command line to the transcript and keeps the MAIL and
    RCPT arguments; DSN parameters are taken off before aiosmtpd sees them."""

    def __init__(self, handler, opts, **kw):
        super().__init__(handler, **kw)
        self.opts = opts

    def connection_made(self, transport):
        # STARTTLS makes the same connection again over TLS: noted once.
        if self.opts.note_connections and not getattr(self, "ts_noted", False):
            self.ts_noted = True
            self._note("CONNECT", transport.get_extra_info("peername")[0])
        super().connection_made(transport)

    def _note(self, verb, arg):
        with open(os.path.join(self.opts.outdir, "transcript.txt"), "a") as f:
            f.write((verb + " " + (arg or "")).rstrip() + "\n")

    @staticmethod
    def _strip_dsn(arg):
        words = (arg or "").split(" ")
        keep = [w for w in words if not w.upper().startswith(("RET=", "ENVID=", "NOTIFY=", "ORCPT="))]
        return " ".join(keep)

    async def smtp_EHLO(self, arg):
        self._note("EHLO", arg)
        if self.opts.no_ehlo:
            await self.push("502 5.5.2 Command not implemented")
            return
        await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        self._note("HELO", arg)
        await super().smtp_HELO(arg)

    async def smtp_STARTTLS(self, arg):
        self._note("STARTTLS", arg)
        if self.opts.starttls_needs_ehlo and not self.session.host_name:
            await self.push("503 5.5.1 EHLO first")
            return
        await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self._note("AUTH", arg)
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self._note("MAIL", arg)
        self.session.ts_mail_args = arg
        self.session.ts_rcpt_args = []
        await super().smtp_MAIL(self._strip_dsn(arg) if self.opts.dsn else arg)

    async def smtp_RCPT(self, arg):
        self._note("RCPT", arg)
        if not hasattr(self.session, "ts_rcpt_args"):
            self.session.ts_rcpt_args = []
        self.session.ts_rcpt_args.append(arg)
        await super().smtp_RCPT(self._strip_dsn(arg) if self.opts.dsn else arg)

    async def smtp_RSET(self, arg):
        self._note("RSET", arg)
        await super().smtp_RSET(arg)

    async def smtp_NOOP(self, arg):
        self._note("NOOP", arg)
        await super().smtp_NOOP(arg)

    async def smtp_QUIT(self, arg):
        self._note("QUIT", arg)
        await super().smtp_QUIT(arg)

    async def smtp_DATA(self, arg):
        self._note("DATA", arg)
        await super().smtp_DATA(arg)


def client_cn(server):
    transport = getattr(server, "transport", None)
    cert = transport.get_extra_info("peercert") if transport is not None else None
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return ""


def tls_context(opts):
    # python's default server context: TLS 1.2 and later, its own suites.
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(opts.cert, opts.key)
    if opts.client_ca:
        ctx.verify_mode = ssl.CERT_OPTIONAL if opts.client_cert_optional else ssl.CERT_REQUIRED
        ctx.load_verify_locations(opts.client_ca)
    return ctx


def main():
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    p = argparse.ArgumentParser()
    p.add_argument("outdir")
    p.add_argument("--tls", default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--client-ca")
    p.add_argument("--client-cert-optional", action="store_true")
    p.add_argument("--note-connections", action="store_true")
    p.add_argument("--mechs", default="")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--dsn", action="store_true")
    p.add_argument("--refuse", action="append")
    p.add_argument("--forward", action="append")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--limit", type=int)
    p.add_argument("--final")
    p.add_argument("--no-ehlo", action="store_true")
    p.add_argument("--no-8bitmime", action="store_true")
    p.add_argument("--greeting-lines", type=int, default=1)
    p.add_argument("--starttls-needs-ehlo", action="store_true")
    p.add_argument("--maildir")
    p.add_argument("--port", type=int, default=0)
    opts = p.parse_args()

    mechs = [m for m in opts.mechs.split(",") if m]
    handler = Handler(opts)

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode()
        password = auth_data.password.decode()
        ok = login == opts.user and password == opts.password
        return AuthResult(success=ok, handled=False, auth_data=login)

    all_mechs = ["LOGIN", "PLAIN", "CRAM-MD5", "NTLM"]
    ctx = tls_context(opts) if opts.tls != "none" else None
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        smtp = RecordingSMTP(
            handler, opts,
            hostname="mx.test.invalid",
            tls_context=ctx if opts.tls == "starttls" else None,
            auth_require_tls=False,
            auth_required=bool(mechs),
            auth_exclude_mechanism=[m for m in all_mechs if m not in mechs],
            authenticator=authenticator,
            enable_SMTPUTF8=opts.smtputf8,
            loop=loop)
        if opts.greeting_lines > 1:
            smtp.__ident__ = "Tessaro test server"
            first = "220-mx.test.invalid first line\r\n" * (opts.greeting_lines - 1)
            orig_push = smtp.push
            state = {"greeted": False}

            async def push(status):
                if not state["greeted"] and status.startswith("220 "):
                    state["greeted"] = True
                    smtp._writer.write(first.encode())
                await orig_push(status)

            smtp.push = push
        return smtp

    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", opts.port, ssl=ctx if opts.tls == "implicit" else None))
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
