#!/usr/bin/python3
"""Runs tshost and an SSH script beside a throw-away OpenSSH server:

  sshd on 127.0.0.1:2222 (a free port when 2222 is taken), with a fresh RSA
  host key, taking password logins only from a local account made for the
  run (tsexample<pid>, a random password, a home under /tmp). The script's
  Connect("127.0.0.1", 2222) and AuthenticatePw("tester", "password") are
  changed to match in a private copy; the host key is recorded in a
  known-hosts file of the run (TS_SSH_KNOWN_HOSTS).

The account, its processes and its home, the server and the copy are
removed when the run ends, whether the script succeeded, failed or was
interrupted (Ctrl-C, SIGTERM, SIGHUP). An account left by a runner that was
killed outright is removed by the next run. Making an account needs root.

    tools/loopback-ssh.py TSHOST SCRIPT [ARGS...]
"""
import os
import pwd
import secrets
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import time

from loopback_ports import (die_with_parent, free_port, ignore_signals, pick_port, script_copy,
                            start_runner, stop)

PORT = 2222
PREFIX = "tsexample"
HOME_PREFIX = "ts-ssh-example-home-"
TOP_PREFIX = "ts-ssh-example-"


def quiet(cmd, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          **kwargs)


def retried(cmd, **kwargs):
    """useradd, chpasswd and userdel fail at once while another program holds
    the account files' lock: try again for a while."""
    for _ in range(100):
        r = quiet(cmd, **kwargs)
        if r.returncode == 0:
            return r
        time.sleep(0.1)
    return r


def end_processes_of(uid):
    """Ends what runs under the account (a shell the script left), by pid."""
    for _ in range(50):
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.stat("/proc/" + entry).st_uid == uid:
                    pids.append(int(entry))
            except OSError:
                pass
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)


def remove_account(name):
    """Removes the account with its processes and its home, if it exists."""
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        return
    end_processes_of(entry.pw_uid)
    r = retried(["userdel", name])
    if r.returncode != 0 and "does not exist" not in r.stderr:
        print("Could not remove the account %s: %s" % (name, r.stderr.strip()), file=sys.stderr)
    if os.path.basename(entry.pw_dir).startswith(HOME_PREFIX):
        shutil.rmtree(entry.pw_dir, ignore_errors=True)


def gone(pid):
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True
    except PermissionError:
        return False


def remove_stale():
    """The accounts and folders of runners that were killed before their
    clean-up (their names carry the runner's process id)."""
    for entry in pwd.getpwall():
        digits = entry.pw_name[len(PREFIX):]
        if entry.pw_name.startswith(PREFIX) and digits.isdigit() and gone(int(digits)):
            remove_account(entry.pw_name)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        parts = name.split("-")
        if name.startswith(TOP_PREFIX) and parts[3].isdigit() and gone(int(parts[3])):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def make_account(name):
    """Makes the account and answers its password; remove_account undoes it
    also when this fails half-way."""
    remove_account(name)  # one left by an earlier runner with this process id
    home = tempfile.mkdtemp(prefix=HOME_PREFIX)
    r = retried(["useradd", "-M", "-d", home, "-s", "/bin/sh", name])
    if r.returncode != 0:
        shutil.rmtree(home, ignore_errors=True)
        raise RuntimeError("useradd failed: " + r.stderr.strip())
    shutil.chown(home, user=name)
    alphabet = string.ascii_letters + string.digits
    password = "".join(secrets.choice(alphabet) for _ in range(24))
    # The password goes through a pipe, never a command line.
    r = retried(["chpasswd"], input="%s:%s\n" % (name, password))
    if r.returncode != 0:
        raise RuntimeError("chpasswd failed: " + r.stderr.strip())
    return password


def start_sshd(top, port, user):
    key = os.path.join(top, "host_rsa")
    if not os.path.exists(key):
        quiet(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", key], check=True)
    conf = os.path.join(top, "sshd_config")
    with open(conf, "w") as f:
        f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile none\n"
                "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers %s\n"
                "AllowTcpForwarding no\nX11Forwarding no\nLoginGraceTime 30\n"
                % (port, key, user))
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege-separation folder
    log = os.path.join(top, "sshd.log")
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", conf, "-E", log],
                            preexec_fn=die_with_parent)
    # Ready once its own log says it listens: a connection test could reach
    # another program's server on the same port, and a port taken since it
    # was picked makes sshd exit.
    listening = "Server listening on 127.0.0.1 port %d." % port
    end = time.time() + 60
    while time.time() < end and proc.poll() is None:
        try:
            with open(log) as f:
                if listening in f.read():
                    return proc
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    stop(proc)
    return None


def start_sshd_on_free_port(top, user):
    """sshd on the script's own port when free, otherwise on another one."""
    port = pick_port(PORT)
    for _ in range(10):
        proc = start_sshd(top, port, user)
        if proc is not None:
            return proc, port
        port = free_port()
    with open(os.path.join(top, "sshd.log")) as f:
        sys.stderr.write(f.read())
    raise RuntimeError("sshd did not start")


def main():
    if os.geteuid() != 0:
        print("The SSH example makes a throw-away local account for its sshd, which needs "
              "root.\nRun it as root, or run build/example/bin/tshost on the script after "
              "putting the port,\nlogin and password of your own SSH server into it.",
              file=sys.stderr)
        return 1
    tshost, script, args = start_runner(__doc__)
    name = PREFIX + str(os.getpid())
    # Private (0700): the copy of the script holds the password.
    top = tempfile.mkdtemp(prefix="%s%d-" % (TOP_PREFIX, os.getpid()))
    sshd = child = None
    try:
        remove_stale()
        password = make_account(name)
        sshd, port = start_sshd_on_free_port(top, name)
        copy = script_copy(script, top, [
            (r'(Connect\("127\.0\.0\.1",\s*)%d\)' % PORT, r"\g<1>%d)" % port),
            (r'AuthenticatePw\("tester",\s*"password"\)',
             'AuthenticatePw("%s", "%s")' % (name, password)),
        ])
        print("sshd on 127.0.0.1:%d for the throw-away account %s (removed after the run)."
              % (port, name))
        sys.stdout.flush()
        env = dict(os.environ, TS_SSH_KNOWN_HOSTS=os.path.join(top, "known_hosts"))
        child = subprocess.Popen([tshost, copy] + args, env=env,
                                 preexec_fn=die_with_parent)
        return child.wait()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print("The SSH example's server could not be set up: %s" % e, file=sys.stderr)
        return 1
    finally:
        ignore_signals()
        stop(child)
        stop(sshd)
        remove_account(name)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
