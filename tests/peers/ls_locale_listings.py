#!/usr/bin/env python3
"""Writes `ls -l` listings of one folder under every installed locale.

    ls_locale_listings.py OUTDIR

Makes OUTDIR/tree (files dated this year and in older years, names with
blanks at either end, a folder and a link), then runs
`ls -l --time-style=STYLE` under LC_ALL=LOCALE (TZ=UTC) for every locale
`locale -a` lists and the styles locale, long-iso, full-iso and iso.
OUTDIR/listings holds the records: a line "= LOCALE STYLE BYTECOUNT", then
that many bytes of listing. OUTDIR/names holds os.listdir's names (as bytes),
one per line; OUTDIR/times the same names with their mtime (seconds, UTC).
"""
import concurrent.futures
import os
import subprocess
import sys
import time


def main():
    out = sys.argv[1]
    tree = os.path.join(out, "tree")
    os.makedirs(tree)
    now = time.time()
    day = 86400
    # Recent files (ls prints a time) and older ones (ls prints a year),
    # months of every name width, and names ls pads nothing into.
    files = {
        "plain.txt": now - 1 * day,
        "march old": time.mktime((2009, 3, 15, 10, 0, 0, 0, 0, 0)),
        "old.txt": time.mktime((2009, 1, 5, 10, 0, 0, 0, 0, 0)),
        " lead old": time.mktime((2009, 12, 24, 10, 0, 0, 0, 0, 0)),
        " lead new": now - 20 * day,
        "two  blanks": now - 100 * day,
        "trail ": time.mktime((1999, 6, 30, 10, 0, 0, 0, 0, 0)),
        "gr\u00fc\u00dfe.txt": now - 250 * day,
        "-> not a link": now - 2 * day,
    }
    for name, mtime in files.items():
        path = os.path.join(tree, name)
        with open(path, "wb") as f:
            f.write(b"x" * len(name))
        os.utime(path, (mtime, mtime))
    os.mkdir(os.path.join(tree, "sub dir"))
    os.utime(os.path.join(tree, "sub dir"), (now - 3 * day, now - 3 * day))
    os.symlink("plain.txt", os.path.join(tree, "lnk"))

    names = sorted(os.listdir(os.fsencode(tree)))
    with open(os.path.join(out, "names"), "wb") as f:
        for n in names:
            f.write(n + b"\n")
    with open(os.path.join(out, "times"), "wb") as f:
        for n in names:
            st = os.lstat(os.path.join(os.fsencode(tree), n))
            f.write(n + b"\t" + str(int(st.st_mtime)).encode() + b"\n")

    locales = subprocess.run(["locale", "-a"], capture_output=True,
                             check=True).stdout.split()
    runs = [(loc, style) for loc in locales
            for style in ("locale", "long-iso", "full-iso", "iso")]

    def listing(run):
        env = {"LC_ALL": run[0].decode(), "TZ": "UTC", "PATH": os.environ["PATH"]}
        return subprocess.run(["ls", "-l", "--time-style=" + run[1], tree],
                              capture_output=True, env=env, check=True).stdout

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        texts = list(pool.map(listing, runs))
    with open(os.path.join(out, "listings"), "wb") as f:
        for (loc, style), text in zip(runs, texts):
            f.write(b"= %s %s %d\n" % (loc, style.encode(), len(text)))
            f.write(text)


if __name__ == "__main__":
    main()
