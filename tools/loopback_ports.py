"""Helpers shared by the example runners (loopback-*.py): ports, the copy of
the script that names the ports actually used, and stopping cleanly."""
import ctypes
import os
import re
import signal
import socket
import subprocess
import sys
import time


def port_free(port):
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pick_port(preferred):
    """The script's own port when nothing uses it, otherwise a free one."""
    return preferred if port_free(preferred) else free_port()


def wait_for(port, seconds=15):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def script_copy(script, folder, replacements):
    """Writes the script into folder with each (regex, text) replacement made
    and returns the copy's path. Lines keep their numbers, so a message about
    the copy names the line of the original."""
    with open(script, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    for pattern, new in replacements:
        text = re.sub(pattern, new, text)
    copy = os.path.join(folder, os.path.basename(script))
    with open(copy, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)
    return copy


def find_peer_program(package, program, copy=None):
    """Where a server's program is: installed by its Debian package, or in
    the copy tools/install-deps.sh unpacked into /opt/tessaro-peers/COPY
    where installing the package would remove one the machine has
    (TS_PEERS_ROOT stands for that folder, as for tests/peers/PeerProgram.h,
    whose rule and wording this follows: its test checks both). Answers the
    program's path, the folder of the copy ("" for the installed package)
    and why it is nowhere ("" when it is found)."""
    peers = os.environ.get("TS_PEERS_ROOT") or "/opt/tessaro-peers"
    if os.access(program, os.X_OK):
        return program, "", ""
    root = os.path.join(peers, copy) if copy else ""
    if root and os.access(root + program, os.X_OK):
        return root + program, root, ""
    in_way = ""
    try:
        with open(os.path.join(peers, "left-out")) as f:
            for line in f:
                name, _, rest = line.rstrip("\n").partition(" ")
                if name == package and rest:
                    in_way = rest
                    break
    except OSError:
        pass
    if in_way:
        return "", "", ("%s is left out: installing it would remove %s, which this machine has"
                        " (tools/install-deps.sh)" % (package, in_way))
    if not root:
        return "", "", ("%s is missing: %s is not installed (tools/install-deps.sh installs it)"
                        % (program, package))
    return "", "", ("%s is missing: %s is not installed, nor unpacked into %s"
                    " (tools/install-deps.sh does that)" % (program, package, root))


def peer_program(package, program, copy=None):
    """find_peer_program's path and copy folder; ends the run with the
    reason when the program is nowhere."""
    path, root, why = find_peer_program(package, program, copy)
    if not path:
        print(why, file=sys.stderr)
        sys.exit(1)
    return path, root


def die_with_parent():
    """For subprocess's preexec_fn: the child is sent SIGTERM when the runner
    ends, even when it is killed outright, so no server outlives a run."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def start_runner(usage):
    """Reads TSHOST SCRIPT [ARGS...] from the command line (printing the usage
    and exiting with 2 when they are missing) and lets the stop signals end
    the runner through its clean-up. Answers the paths of tshost and the
    script, and the further arguments."""
    if len(sys.argv) < 3:
        print(usage, file=sys.stderr)
        sys.exit(2)
    stop_on_signals()
    return os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3:]


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP end the runner through its finally blocks
    (Python's defaults would skip them for the last two)."""
    def handler(signum, frame):
        ignore_signals()
        raise SystemExit(128 + signum)
    for s in STOP_SIGNALS:
        signal.signal(s, handler)


def ignore_signals():
    """Called as the clean-up starts, so that a second Ctrl-C cannot cut it short."""
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_IGN)


def stop(proc):
    """Ends a child the runner started (by its process id) and waits for it."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
