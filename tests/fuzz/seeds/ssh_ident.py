# Seeds for the SSH identification-line reader: text lines before the
# identification, a bare LF, an SSH-1 line and a long line.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "plain": b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
    "text_first": b"Welcome\r\nto the host\n\x00\x7f\xff\"'?\\\nSSH-1.99-Server\r\n",
    "ssh1": b"SSH-1.5-Old\n",
    "long": b"x" * 9000 + b"\r\n",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
