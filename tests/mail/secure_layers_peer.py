#!/usr/bin/python3
"""Signed and encrypted layers made by openssl at every place in a message,
and the check of what became of them, with openssl and python3's email
package as the oracles.

    secure_layers_peer.py make DIR
        DIR holds alice.pem/.key (the signer), bob.pem/.key and dave.pem/.key
        (recipients) and root.pem. Writes DIR/cases/NAME.eml for every layer x
        position x recipient, and DIR/cases.json: per case its layer,
        position, recipient and what must be found again ("der": the DER of a
        layer that must arrive as it came; "verbatim": text that must arrive
        byte for byte; "secret": clear text that must never arrive; "shown":
        the plain body a reader shows once it opened every layer it can).
    secure_layers_peer.py check DIR RESULTS.json
        RESULTS.json: a list of {"case": NAME, "label": TEXT, "sent": PATH or
        "", "saved": DIR or "", "xml": PATH or "", "edited": PATH or "",
        "plain": PATH or "", "body": PATH or ""}: "edited" is the MIME of a
        copy whose body was set, "plain" and "body" what the body getters
        gave. Prints one line per fault and "checked N" at the end.

The layer "detached-unkept" is a signed part whose header holds a comment,
which other readers may read otherwise: its bytes cannot go on as they
came. The positions "alone" and "footer" put the layer first in a mixed
message, alone or before a mailing list's footer; "file-alone" and
"file-named" make the whole message a user's .p7m file (with an attachment
disposition, or only a name).
"""
import base64
import concurrent.futures
import email
import json
import os
import re
import subprocess
import sys
from email import policy

LAYERS = ["detached", "opaque", "enveloped", "signed-then-enveloped", "enveloped-then-signed",
          "detached-unkept"]
POSITIONS = ["whole", "part", "attached-message", "p7m-file", "two-deep", "alone", "footer",
             "file-alone", "file-named"]
NEW_POSITIONS = ["alone", "footer", "file-alone", "file-named"]
FOOTER = "-- list footer, in clear\r\n"
RECIPIENTS = ["bob", "dave"]  # bob's key is in the reader's store, dave's is not

HEAD = "From: alice@example.com\r\nTo: bob@example.com\r\nMIME-Version: 1.0\r\n"


def crlf(b):
    return re.sub(rb"\r?\n", b"\r\n", b)


def run(d, args, data=None):
    p = subprocess.run(["openssl"] + args, cwd=d, input=data, capture_output=True)
    if p.returncode != 0:
        raise SystemExit("openssl %s: %s" % (" ".join(args), p.stderr.decode(errors="replace")))
    return p.stdout


def sign(d, content, detached):
    args = ["cms", "-sign", "-signer", "alice.pem", "-inkey", "alice.key"]
    if not detached:
        args.append("-nodetach")
    return crlf(run(d, args, content))


def encrypt(d, content, who):
    return crlf(run(d, ["cms", "-encrypt", "-aes128", who + ".pem"], content))


def split(entity):
    head, _, body = entity.partition(b"\r\n\r\n")
    return head, body


def der_of(entity):
    return base64.b64decode(b"".join(split(entity)[1].split()))


def layered(d, name, secret, who):
    """The layered entity (MIME-Version line off), the DER blobs that stay
    shut when no key opens the envelope, and its outer kind."""
    content = ("Content-Type: text/plain\r\n\r\n%s inside\r\n" % secret).encode()
    if name == "detached-unkept":
        e = sign(d, content.replace(b"text/plain", b"text/plain; charset=(c)us-ascii", 1), True)
    elif name == "detached":
        e = sign(d, content, True)
    elif name == "opaque":
        e = sign(d, content, False)
    elif name == "enveloped":
        e = encrypt(d, content, who)
    elif name == "signed-then-enveloped":
        e = encrypt(d, sign(d, content, True), who)
    else:
        inner = encrypt(d, content, who)
        e = sign(d, inner, False)
    e = re.sub(rb"^MIME-Version: 1.0\r\n", b"", e)
    return e


def verify_entity(d, entity, who):
    """openssl opens every layer of the entity with the recipient's key and
    the trusted root; returns the innermost text, or None."""
    data = entity
    for _ in range(4):
        head = split(data)[0].lower()
        if b"multipart/signed" in head or b"signed-data" in head:
            p = subprocess.run(["openssl", "cms", "-verify", "-CAfile", "root.pem"], cwd=d,
                               input=data, capture_output=True)
        elif b"pkcs7-mime" in head:
            p = subprocess.run(["openssl", "cms", "-decrypt", "-recip", who + ".pem", "-inkey",
                                who + ".key"], cwd=d, input=data, capture_output=True)
        else:
            return data
        if p.returncode != 0:
            return None
        data = crlf(p.stdout)
    return data


def der_opens(d, der, who):
    entity = (b"Content-Type: application/pkcs7-mime; smime-type=%s\r\n"
              b"Content-Transfer-Encoding: base64\r\n\r\n" %
              (b"signed-data" if is_signed_der(d, der) else b"enveloped-data")) + \
        base64.encodebytes(der).replace(b"\n", b"\r\n")
    return verify_entity(d, entity, who) is not None


def is_signed_der(d, der):
    p = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER"], cwd=d,
                       input=der, capture_output=True)
    return b"pkcs7-signedData" in p.stdout


def wanted(layer, pos, who):
    """The new positions and the unkept layer in the rows that tell: the
    recipient matters only for an envelope, and an attached message keeps
    any layer as it came."""
    if pos == "file-named" and who != "bob":
        return False
    if layer == "detached-unkept" and pos not in ("whole", "part", "alone", "footer"):
        return False
    signed_only = layer in ("detached", "opaque", "detached-unkept")
    return not (signed_only and who != "bob" and (pos in NEW_POSITIONS or layer == "detached-unkept"))


def user_file(part):
    names = [part.get_param("name") or "", part.get_filename() or ""]
    return any(n.strip().lower().endswith((".p7m", ".p7s")) and
               n.strip().lower() not in ("smime.p7m", "smime.p7s") for n in names)


def opened(d, part, who):
    """A part with every layer a reader holding `who`'s key opens replaced
    by what it holds (openssl opens; python's email reads)."""
    ctype = part.get_content_type()
    if ctype == "multipart/signed" and "pkcs7" in (part.get_param("protocol") or "").lower():
        for p in part.get_payload():
            if "pkcs7" not in p.get_content_type():
                return opened(d, p, who)
        return part
    if ctype in ("application/pkcs7-mime", "application/x-pkcs7-mime") and not user_file(part):
        der = part.get_payload(decode=True) or b""
        kind = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER"], cwd=d,
                              input=der, capture_output=True).stdout
        if b"pkcs7-signedData" in kind:
            args = ["cms", "-verify", "-noverify", "-inform", "DER"]
        elif who == "bob":
            args = ["cms", "-decrypt", "-inform", "DER", "-recip", "bob.pem", "-inkey", "bob.key"]
        else:
            return part  # no key for dave's envelope
        p = subprocess.run(["openssl"] + args, cwd=d, input=der, capture_output=True)
        if p.returncode != 0:
            return part
        return opened(d, email.message_from_bytes(crlf(p.stdout), policy=policy.default), who)
    if part.is_multipart() and ctype != "message/rfc822":
        part.set_payload([opened(d, p, who) for p in part.get_payload()])
    return part


def shown_text(d, raw, who):
    """The plain body python's email shows of the message once its layers
    are opened; "" for none."""
    msg = opened(d, email.message_from_bytes(raw, policy=policy.default), who)
    body = msg.get_body(preferencelist=("plain",)) if hasattr(msg, "get_body") else None
    return "" if body is None else body.get_content()


def normal(text):
    return text.replace("\r", "").rstrip("\n")


def make(d):
    os.makedirs(os.path.join(d, "cases"), exist_ok=True)
    cases = {}
    for layer in LAYERS:
        for who in RECIPIENTS:
            secret = "SECRET-%s-%s" % (layer, who)
            e = layered(d, layer, secret, who)
            if verify_entity(d, e, who) is None:
                raise SystemExit("openssl does not open its own %s layer" % layer)
            head, body = split(e)
            outer_p7m = b"pkcs7-mime" in head.lower()
            for pos in POSITIONS:
                if pos in ("p7m-file", "file-alone", "file-named") and not outer_p7m:
                    continue  # a detached signature is no .p7m file
                if not wanted(layer, pos, who):
                    continue
                name = "%s.%s.%s" % (layer, pos, who)
                clear = "clear text beside %s\r\n" % name
                inner_msg = (b"From: carol@example.com\r\nTo: alice@example.com\r\n"
                             b"Subject: forwarded\r\nMIME-Version: 1.0\r\n") + e
                stype = b"signed-data" if layer == "enveloped-then-signed" else \
                    b"enveloped-data"
                if pos == "whole":
                    text = HEAD.encode() + b"Subject: whole\r\n" + e
                elif pos in ("file-alone", "file-named"):
                    disposition = b"Content-Disposition: attachment; filename=\"report.pdf.p7m\"\r\n" \
                        if pos == "file-alone" else b""
                    text = (HEAD.encode() + b"Subject: scan\r\nContent-Type: application/pkcs7-mime; "
                            b"smime-type=" + stype + b"; name=\"report.pdf.p7m\"\r\n"
                            b"Content-Transfer-Encoding: base64\r\n" + disposition + b"\r\n" + body)
                elif pos in ("alone", "footer"):
                    footer = [b"Content-Type: text/plain\r\n\r\n" + FOOTER.encode()] \
                        if pos == "footer" else []
                    text = (HEAD.encode() + b"Subject: " + pos.encode() +
                            b"\r\nContent-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n" +
                            b"".join(b"--OUTER\r\n" + p + b"\r\n" for p in [e] + footer) +
                            b"--OUTER--\r\n")
                else:
                    if pos == "part":
                        below = e
                    elif pos == "p7m-file":
                        below = (b"Content-Type: application/pkcs7-mime; smime-type=" + stype +
                                 b"; name=\"report.pdf.p7m\"\r\nContent-Transfer-Encoding: "
                                 b"base64\r\nContent-Disposition: attachment; "
                                 b"filename=\"report.pdf.p7m\"\r\n\r\n" + body)
                    elif pos == "attached-message":
                        below = (b"Content-Type: message/rfc822\r\n"
                                 b"Content-Disposition: attachment; filename=\"fwd.eml\"\r\n\r\n" +
                                 inner_msg)
                    else:
                        deeper = (b"From: carol@example.com\r\nTo: alice@example.com\r\n"
                                  b"Subject: forwarded twice\r\nMIME-Version: 1.0\r\n"
                                  b"Content-Type: multipart/mixed; boundary=\"INNER\"\r\n\r\n"
                                  b"--INNER\r\nContent-Type: text/plain\r\n\r\nclear inside\r\n"
                                  b"--INNER\r\n" + e + b"\r\n--INNER--\r\n")
                        below = b"Content-Type: message/rfc822\r\n\r\n" + deeper
                    text = (HEAD.encode() + b"Subject: " + pos.encode() +
                            b"\r\nContent-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
                            b"--OUTER\r\nContent-Type: text/plain\r\n\r\n" + clear.encode() +
                            b"--OUTER\r\n" + below + b"\r\n--OUTER--\r\n")
                with open(os.path.join(d, "cases", name + ".eml"), "wb") as f:
                    f.write(text)
                # A signature alone hides nothing: only an envelope's text is secret.
                hidden = secret if "enveloped" in layer else ""
                want = {"layer": layer, "position": pos, "recipient": who, "secret": hidden,
                        "der": [], "verbatim": [], "signed_body": [], "file": "", "unsigned": ""}
                if pos == "whole":
                    # The top opens where a key does; what stays shut is kept.
                    if who == "dave" and layer in ("enveloped", "signed-then-enveloped"):
                        want["der"].append(der_of(e).hex())
                    elif who == "dave" and layer == "enveloped-then-signed":
                        inner = run(d, ["cms", "-verify", "-CAfile", "root.pem"], e)
                        want["der"].append(der_of(crlf(inner)).hex())
                    else:
                        want["secret"] = ""  # opened for reading, as before
                elif pos in ("attached-message", "two-deep"):
                    want["verbatim"].append((inner_msg if pos == "attached-message"
                                             else deeper).decode())
                elif outer_p7m:
                    want["der"].append(der_of(e).hex())
                    user_file = pos in ("p7m-file", "file-alone", "file-named")
                    want["file"] = "report.pdf.p7m" if user_file else "smime.p7m"
                elif layer == "detached":
                    want["signed_body"].append(body.decode())
                else:
                    # Its bytes cannot go on as they came: its text goes on,
                    # without the signature.
                    want["unsigned"] = secret + " inside"
                want["shown"] = shown_text(d, text, who)
                cases[name] = want
    with open(os.path.join(d, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)


def blobs(raw):
    """Everything base64 in a text decoded, for a search of its bytes."""
    out = []
    for m in re.finditer(rb"[A-Za-z0-9+/=\r\n]{60,}", raw):
        s = b"".join(m.group(0).split())
        s = s[: len(s) - len(s) % 4]
        try:
            out.append(base64.b64decode(s))
        except Exception:
            pass
    return out


def leaves(raw):
    msg = email.message_from_bytes(raw, policy=policy.compat32)
    out = []
    for p in msg.walk():
        if not p.is_multipart():
            b = p.get_payload(decode=True)
            if b is not None:
                out.append((p.get_filename() or "", b))
    return out


def signed_entity(raw, body):
    m = re.search(rb"(?m)^--([^\r\n]+)\r\n", body)
    return (b"Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
            b"micalg=sha-256; boundary=\"" + m.group(1) + b"\"\r\n\r\n" + body)


def check_one(d, want, label, where, raw, faults, is_mime):
    found = [b for _, b in leaves(raw)] if is_mime else blobs(raw)
    secret = want["secret"].encode()
    if secret:
        if secret in raw or any(secret in b for b in found):
            faults.append("%s: %s holds the text of a layer below the top in clear" %
                          (label, where))
    for h in want["der"]:
        der = bytes.fromhex(h)
        if not any(b == der or der in b for b in found):
            faults.append("%s: %s lacks a layer's DER as it came" % (label, where))
        elif is_mime and not der_opens(d, der, want["recipient"]):
            faults.append("%s: openssl does not open the layer in %s" % (label, where))
    texts = [raw] + ([] if is_mime else found)
    for v in want["verbatim"]:
        vb = v.encode().rstrip(b"\r\n")
        if not any(vb in t for t in texts):
            faults.append("%s: %s lacks the attached message byte for byte" % (label, where))
        elif is_mime:
            if verify_entity(d, after_headers_entity(vb), want["recipient"]) is None:
                faults.append("%s: openssl does not open the attached message in %s" %
                              (label, where))
    for s in want["signed_body"]:
        sb = s.encode().rstrip(b"\r\n")
        if not any(sb in t for t in texts):
            faults.append("%s: %s lacks the signed part byte for byte" % (label, where))
        elif is_mime and verify_entity(d, signed_entity(raw, sb + b"\r\n"),
                                       want["recipient"]) is None:
            faults.append("%s: openssl does not verify the signed part in %s" % (label, where))


def signatures_break(d, raw):
    """How many S/MIME signed entities in a message no longer verify."""
    msg = email.message_from_bytes(raw, policy=policy.compat32)
    broken = 0
    for p in msg.walk():
        if p.get_content_type() != "multipart/signed" or \
                "pkcs7" not in (p.get_param("protocol") or "").lower():
            continue
        delim = b"--" + (p.get_boundary() or "").encode()
        start = raw.find(delim + b"\r\n")
        end = raw.find(delim + b"--", start)
        if start < 0 or end < 0:
            broken += 1
            continue
        entity = signed_entity(raw, raw[start:end + len(delim) + 2] + b"\r\n")
        v = subprocess.run(["openssl", "cms", "-verify", "-CAfile", "root.pem"], cwd=d,
                           input=entity, capture_output=True)
        broken += v.returncode != 0
    return broken


def after_headers_entity(msg):
    """The layered entity inside an attached message: the message itself
    when it is the layer, else its part that is."""
    if b"multipart/mixed" not in split(msg)[0].lower():
        return msg
    parts = msg.split(b"--INNER\r\n")
    return parts[2].rsplit(b"\r\n--INNER--", 1)[0]


def check_row(d, want, r):
    """The faults of one row."""
    faults = []
    if r.get("sent"):
        raw = open(r["sent"], "rb").read()
        check_one(d, want, r["label"], "the message sent", raw, faults, True)
        if signatures_break(d, raw):
            faults.append("%s: the message sent holds a signature that does not verify" %
                          r["label"])
        if want["unsigned"] and not any(want["unsigned"].encode() in b for _, b in leaves(raw)):
            faults.append("%s: the message sent lacks the signed part's text" % r["label"])
    if r.get("edited"):
        # A body set leaves every layer as it came.
        edited = dict(want, verbatim=[], signed_body=[], unsigned="")
        check_one(d, edited, r["label"], "the copy with a body set",
                  open(r["edited"], "rb").read(), faults, True)
    for getter in ("plain", "body"):
        if getter not in r:
            continue
        got = open(r[getter], "rb").read().decode("utf-8", "replace") if r[getter] else ""
        if normal(got) != normal(want["shown"]):
            faults.append("%s: the %s getter shows %r, a reader %r" %
                          (r["label"], getter, normal(got)[:80], normal(want["shown"])[:80]))
    if r.get("saved"):
        names = sorted(os.listdir(r["saved"]))
        for nm in names:
            b = open(os.path.join(r["saved"], nm), "rb").read()
            if want["secret"] and want["secret"].encode() in b:
                faults.append("%s: saved file %s holds a layer's text in clear" % (r["label"], nm))
        if want["file"]:
            der = bytes.fromhex(want["der"][0])
            p = os.path.join(r["saved"], want["file"])
            if not os.path.exists(p):
                faults.append("%s: no file %s saved (saved: %s)" % (r["label"], want["file"],
                                                                    names))
            elif open(p, "rb").read() != der:
                faults.append("%s: %s not saved as it came" % (r["label"], want["file"]))
    if r.get("xml"):
        check_one(d, want, r["label"], "the XML", open(r["xml"], "rb").read(), faults, False)
    return faults


def check(d, results_path):
    cases = json.load(open(os.path.join(d, "cases.json")))
    rows = json.load(open(results_path))
    # The rows are independent and mostly wait for openssl: several at once.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        found = list(pool.map(lambda r: check_row(d, cases[r["case"]], r), rows))
    for faults in found:
        for f in faults:
            print(f)
    print("checked %d" % len(rows))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        check(sys.argv[2], sys.argv[3])
