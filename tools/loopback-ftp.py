#!/usr/bin/python3
"""Runs tshost and an FTP script beside a loopback FTP server:

  proftpd (installed, or the copy tools/install-deps.sh unpacked where
  another FTP server is installed) on 127.0.0.1:2121 (a free port when 2121
  is taken; the script's "Port = 2121" line is changed to match), plain FTP
  and explicit TLS, user "tester" with password "tester-password", serving a
  folder that holds big.bin (4 MiB). Its certificate comes from a CA made for
  the run, which the command trusts through TS_CERTSTORE_ROOT.

The command runs in a scratch folder of its own, readable by the user only,
that holds a.bin (1 MiB); what the script downloads lands there. Everything
is removed afterwards, also when the run is interrupted.

    tools/loopback-ftp.py TSHOST SCRIPT [ARGS...]
"""
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

from loopback_ports import (die_with_parent, ignore_signals, peer_program, pick_port, script_copy,
                            start_runner, stop, wait_for)

PORT = 2121
USER, PASSWORD = "tester", "tester-password"


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(top):
    ext = os.path.join(top, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    p = lambda name: os.path.join(top, name)
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"),
         "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Tessaro example CA"])
    run(["openssl", "genrsa", "-traditional", "-out", p("server.key"), "2048"])
    run(["openssl", "req", "-new", "-key", p("server.key"), "-out", p("server.csr"),
         "-subj", "/CN=localhost"])
    run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
         p("ca.key"), "-set_serial", "1", "-days", "2", "-extfile", ext, "-out",
         p("server.pem")])
    os.chmod(p("server.key"), 0o600)
    store = p("store/CurrentUser/ROOT")
    os.makedirs(store)
    shutil.copy(p("ca.pem"), store)
    return p("store")


def proftpd_config(top, served, port, modules):
    uid, gid = os.geteuid(), os.getegid()
    hashed = subprocess.run(["openssl", "passwd", "-6", PASSWORD], check=True,
                            capture_output=True, text=True).stdout.strip()
    with open(os.path.join(top, "passwd"), "w") as f:
        f.write("%s:%s:%d:%d::%s:/bin/sh\n" % (USER, hashed, uid, gid, served))
    with open(os.path.join(top, "group"), "w") as f:
        f.write("grp:x:%d:\n" % gid)
    os.chmod(os.path.join(top, "passwd"), 0o600)
    os.chmod(os.path.join(top, "group"), 0o600)
    conf = os.path.join(top, "proftpd.conf")
    with open(conf, "w") as f:
        f.write(
            "ServerName \"Tessaro example\"\nServerType standalone\n"
            "Port {port}\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
            "User {user}\nGroup {group}\nRootLogin on\nPidFile {t}/proftpd.pid\n"
            "ScoreboardFile {t}/scoreboard\nDelayTable none\nWtmpLog off\n"
            "RequireValidShell off\nAuthOrder mod_auth_file.c\nAuthUserFile {t}/passwd\n"
            "AuthGroupFile {t}/group\nDefaultRoot ~\nUseReverseDNS off\n"
            "SystemLog {t}/system.log\nTransferLog none\nMaxInstances 20\n"
            "AllowOverwrite on\nAllowRetrieveRestart on\nAllowStoreRestart on\n"
            "ModulePath {modules}\nLoadModule mod_tls.c\n"
            "<IfModule mod_tls.c>\nTLSEngine on\nTLSLog {t}/tls.log\n"
            "TLSRSACertificateFile {t}/server.pem\nTLSRSACertificateKeyFile {t}/server.key\n"
            "TLSVerifyClient off\nTLSRequired off\n"
            "</IfModule>\n".format(port=port, t=top, modules=modules,
                                   user=pwd.getpwuid(uid).pw_name,
                                   group=grp.getgrgid(gid).gr_name))
    return conf


def main():
    tshost, script, args = start_runner(__doc__)
    # The installed proftpd, or the copy unpacked where another FTP server is installed.
    proftpd, proftpd_root = peer_program("proftpd-core", "/usr/sbin/proftpd", "proftpd")
    top = tempfile.mkdtemp(prefix="ts-ftp-example-")
    os.chmod(top, 0o755)
    server = child = None
    try:
        served = os.path.join(top, "served")
        work = os.path.join(top, "work")
        os.makedirs(served)
        # What the script writes is readable by this user only.
        os.makedirs(work, 0o700)
        with open(os.path.join(served, "big.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        with open(os.path.join(work, "a.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        store = make_pki(top)
        port = pick_port(PORT)
        conf = proftpd_config(top, served, port, proftpd_root + "/usr/lib/proftpd")
        server = subprocess.Popen([proftpd, "-n", "-q", "-c", conf],
                                  preexec_fn=die_with_parent)
        if not wait_for(port):
            print("proftpd did not start (see %s/system.log)" % top, file=sys.stderr)
            return 1
        copy = script_copy(script, top, [(r"(\.Port\s*=\s*)%d\b" % PORT, r"\g<1>%d" % port)])
        print("proftpd on 127.0.0.1:%d for this run (user %s)." % (port, USER))
        sys.stdout.flush()
        env = dict(os.environ, TS_CERTSTORE_ROOT=store)
        child = subprocess.Popen([tshost, copy] + args, cwd=work, env=env,
                                 preexec_fn=die_with_parent)
        rc = child.wait()
        print("Local files after the run:", " ".join(sorted(os.listdir(work))))
        return rc
    finally:
        ignore_signals()
        stop(child)
        stop(server)
        shutil.rmtree(top, ignore_errors=True)


sys.exit(main())
