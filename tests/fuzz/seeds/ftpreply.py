#!/usr/bin/python3
"""Seeds for the ftpreply fuzz target: a flags byte, then server text."""
import os, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = [
    b"\x0f220 Ready\r\n",
    b"\x0f230-Welcome\r\n230-more\r\n 230 inner\r\n230 Done\r\n",
    b"\x01150 STOR file\r\n226 Done\r\n",
    b"\x0fHey-there\r\n500 bad\r\n",
    b"\x00211-Features:\r\n UTF8\r\n EPSV\r\n MDTM\r\n SIZE\r\n XCRC\r\n211 End\r\n",
    b"\x00331 Response to otp-md5 499 ke1234 required for skey.\r\n",
    b"\x00227 Entering Passive Mode (192,168,1,20,195,80)\r\n",
    b"\x00229 Entering Extended Passive Mode (|||50123|)\r\n",
    b"\x00150 Opening BINARY mode data connection for f (1234 bytes)\r\n",
    b"\x00150 2.5 kbytes to send\r\n",
    b"\x00257 \"/home/user\" is current\r\n",
    b"\x00215 UNIX Type: L8 Version: BSD-44\r\n",
]
for i, s in enumerate(seeds):
    with open(os.path.join(out, "seed%02d" % i), "wb") as f:
        f.write(s)
