#!/usr/bin/python3
"""Runs tshost and a mail script beside loopback mail servers:

  SMTP (aiosmtpd, tests/peers/smtp_server.py) on 127.0.0.1:2525, delivering
       every message into the mailbox below as well as keeping a copy;
  POP3 (dovecot) on 127.0.0.1:1110, user "rita", password "example-password";
  DNS  (dnsmasq) on 127.0.0.1:5353 with MX records for example.test, handed
       to the command as TS_DNS_SERVER.

A port that is taken is replaced by a free one, and the script's
"SmtpPort = 2525" and "MailPort = 1110" lines are changed to match in a
copy. When the script ends, the messages the SMTP server received are shown
as a reader sees them, and the servers are stopped (also when the run is
interrupted).

    tools/loopback-mail.py TSHOST SCRIPT [ARGS...]
"""
import os
import shutil
import subprocess
import sys
import tempfile
from email import policy
from email.parser import BytesParser

from loopback_ports import (die_with_parent, ignore_signals, peer_program, pick_port, script_copy,
                            start_runner, stop, wait_for)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMTP_PORT, POP3_PORT, DNS_PORT = 2525, 1110, 5353
USER, PASSWORD = "rita", "example-password"


def dovecot_config(top, pop3_port):
    me = "dovecot"
    extra = ""
    if os.geteuid() != 0:
        import pwd
        me = pwd.getpwuid(os.geteuid()).pw_name
        extra = ("default_internal_user = %s\ndefault_login_user = %s\n"
                 "default_internal_group = %s\n" % (me, me, me))
    with open(os.path.join(top, "passwd"), "w") as f:
        f.write("%s:{PLAIN}%s\n" % (USER, PASSWORD))
    conf = os.path.join(top, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(
            "base_dir = {t}/run\nstate_dir = {t}/state\nlog_path = {t}/dovecot.log\n"
            "protocols = pop3\nlisten = 127.0.0.1\nssl = no\n"
            "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
            "first_valid_uid = 1\nfirst_valid_gid = 1\n"
            "passdb {{\n  driver = passwd-file\n  args = scheme=PLAIN {t}/passwd\n}}\n"
            "userdb {{\n  driver = static\n  args = uid={me} gid={me} home={t}/home/%u\n}}\n"
            "mail_location = maildir:~/Maildir\n"
            "service anvil {{\n  chroot =\n}}\n"
            "service pop3-login {{\n  chroot =\n  inet_listener pop3 {{\n"
            "    address = 127.0.0.1\n    port = {port}\n  }}\n}}\n{extra}".format(
                t=top, me=me, port=pop3_port, extra=extra))
    return conf, me


def show_received(outdir):
    names = sorted((n for n in os.listdir(outdir) if n.startswith("msg-") and n.endswith(".eml")),
                   key=lambda n: int(n[4:-4]))
    print("\nThe loopback SMTP server received %d message(s)." % len(names))
    for name in names:
        with open(os.path.join(outdir, name), "rb") as f:
            msg = BytesParser(policy=policy.default).parse(f)
        print("  Subject:", msg["subject"])
        print("  From:   ", msg["from"])
        print("  To:     ", msg["to"])
        if msg["cc"]:
            print("  Cc:     ", msg["cc"])
        for part in msg.iter_attachments():
            data = part.get_payload(decode=True) or b""
            print("  Attachment: %s (%s, %d bytes)" % (part.get_filename(),
                                                      part.get_content_type(), len(data)))


def main():
    tshost, script, args = start_runner(__doc__)
    dovecot = peer_program("dovecot-pop3d", "/usr/sbin/dovecot")[0]
    dnsmasq = peer_program("dnsmasq-base", "/usr/sbin/dnsmasq")[0]
    smtp_port, pop3_port, dns_port = (pick_port(p) for p in (SMTP_PORT, POP3_PORT, DNS_PORT))
    top = tempfile.mkdtemp(prefix="ts-loopback-mail-")
    os.chmod(top, 0o755)
    maildir = os.path.join(top, "home", USER, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    outdir = os.path.join(top, "smtp")
    os.makedirs(outdir)
    procs = []
    child = None
    try:
        conf, owner = dovecot_config(top, pop3_port)
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", owner + ":", os.path.join(top, "home")], check=True)
            for sub in ("new", "tmp"):
                os.chmod(os.path.join(maildir, sub), 0o777)
        procs.append(subprocess.Popen([dovecot, "-F", "-c", conf],
                                      preexec_fn=die_with_parent))
        procs.append(subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", "smtp_server.py"), outdir,
             "--port", str(smtp_port), "--maildir", maildir], stdout=subprocess.DEVNULL,
            preexec_fn=die_with_parent))
        dns = [dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null",
               "--pid-file=", "--port=%d" % dns_port, "--listen-address=127.0.0.1",
               "--bind-interfaces", "--no-resolv", "--no-hosts", "--local=/test/",
               "--log-facility=/dev/null",
               "--mx-host=example.test,mx2.example.test,20",
               "--mx-host=example.test,mx1.example.test,10"]
        if os.geteuid() == 0:
            dns.append("--user=root")
        procs.append(subprocess.Popen(dns, preexec_fn=die_with_parent))
        for port in (pop3_port, smtp_port, dns_port):
            if not wait_for(port):
                print("A loopback server did not start (port %d)." % port, file=sys.stderr)
                return 1
        copy = script_copy(script, top, [
            (r"(SmtpPort\s*=\s*)%d\b" % SMTP_PORT, r"\g<1>%d" % smtp_port),
            (r"(MailPort\s*=\s*)%d\b" % POP3_PORT, r"\g<1>%d" % pop3_port)])
        print("Mail servers for this run on 127.0.0.1: SMTP port %d, POP3 port %d, DNS port %d."
              % (smtp_port, pop3_port, dns_port))
        sys.stdout.flush()
        env = dict(os.environ, TS_DNS_SERVER="127.0.0.1:%d" % dns_port)
        child = subprocess.Popen([tshost, copy] + args, env=env,
                                 preexec_fn=die_with_parent)
        rc = child.wait()
        show_received(outdir)
        return rc
    finally:
        ignore_signals()
        stop(child)
        for p in procs:
            stop(p)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
