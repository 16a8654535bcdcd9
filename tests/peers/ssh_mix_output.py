# A command's output for the SSH channel tests: OUT_BYTES on stdout and
# ERR_BYTES on stderr, written in turns of a few KiB so that the two streams
# interleave. Each stream is a run of 8-byte groups: the channel's tag letter
# and the group's number in 7 hex digits written as the letters a to p (the
# tag in lower case and the digits a-p on stdout, upper case on stderr), so
# a reader can tell the streams apart by case and check each byte's place.
#
# Usage: ssh_mix_output.py TAG OUT_BYTES ERR_BYTES
import os
import sys

TAG = sys.argv[1].lower().encode()
OUT_BYTES, ERR_BYTES = int(sys.argv[2]), int(sys.argv[3])
LETTERS = bytes.maketrans(b"0123456789abcdef", b"abcdefghijklmnop")
BLOCK = 65536  # groups made at once


def stream(total, upper):
    digits = b"".join(b"%04x" % i for i in range(BLOCK)).translate(LETTERS)
    block = bytearray(BLOCK * 8)
    block[0::8] = TAG * BLOCK
    for k in range(4):
        block[4 + k::8] = digits[k::4]
    pieces = []
    made = 0
    n = 0
    while made < total:
        high = (b"%03x" % n).translate(LETTERS)
        for k in range(3):
            block[1 + k::8] = high[k:k + 1] * BLOCK
        piece = bytes(block[: total - made])
        pieces.append(piece.upper() if upper else piece)
        made += len(piece)
        n += 1
    return b"".join(pieces)


def write_all(fd, data):
    while data:
        n = os.write(fd, data)
        data = data[n:]


def main():
    out = memoryview(stream(OUT_BYTES, False))
    err = memoryview(stream(ERR_BYTES, True))
    # Turns in the ratio of the two sizes.
    out_turn = 12000
    err_turn = max(1, out_turn * ERR_BYTES // OUT_BYTES) if OUT_BYTES else out_turn
    while out or err:
        write_all(1, out[:out_turn])
        out = out[out_turn:]
        write_all(2, err[:err_turn])
        err = err[err_turn:]


main()
