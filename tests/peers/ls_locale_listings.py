#!/usr/bin/env python3
"""Writes `ls -l` listings of one folder under every installed locale.

    ls_locale_listings.py OUTDIR

Makes OUTDIR/tree (files dated in every month of this year and in older
years, names with blanks at either end and names that begin with digits,
times, dates, zones, month words, sizes and headings, a folder and a link),
then runs `ls -l --time-style=STYLE` under LC_ALL=LOCALE (TZ=UTC) with the
clock (libfaketime) on June 20th and December 20th of this year, so that
every month word is once a month of this year in a recent line: every
locale `locale -a` lists in its own style, and a sample of them in the
styles long-iso, full-iso, iso and a few +FORMAT ones. OUTDIR/listings holds the records: a line
"= LOCALE STYLE BYTECOUNT CLOCK" (CLOCK the day ls ran, YYYY-MM-DD), then
that many bytes of listing. OUTDIR/names holds os.listdir's names (as bytes),
one per line; OUTDIR/times the same names with their mtime (seconds, UTC)
and size (os.lstat), tab-separated.

A second folder, OUTDIR/tree2, is listed the same way (records with
"tree2" after CLOCK; its files OUTDIR/names2 and OUTDIR/times2 without the
dotfile ls hides): every name there begins with a time, so that each of
its lines reads two ways in the styles that print some dates without one.

Twelve more folders, OUTDIR/single01 .. single12, hold one file each, dated
the 15th of that month of this year (names and times with the suffix
"single01" ...), listed in every locale's own style with both clocks: a
listing whose one month word looks like the start of an English one.
"""
import concurrent.futures
import glob
import os
import subprocess
import sys
import time

# The exit status that tells the test this machine cannot make the
# listings (its reason on standard error).
CANNOT_RUN = 77


def faketime_library():
    """libfaketime as the package installed it (Debian puts it in the
    machine's multiarch folder), checked to move the clock; None when no
    copy does."""
    found = []
    try:
        listed = subprocess.run(["dpkg", "-L", "libfaketime"], capture_output=True).stdout
        found += [p.decode() for p in listed.split(b"\n") if p.endswith(b"/libfaketime.so.1")]
    except OSError:
        pass
    found += sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    found += sorted(glob.glob("/usr/lib*/faketime/libfaketime.so.1"))
    for lib in found:
        env = {"PATH": os.environ["PATH"], "TZ": "UTC", "LD_PRELOAD": lib,
               "FAKETIME": "2001-02-03 12:00:00", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        try:
            out = subprocess.run(["date", "+%Y-%m-%d"], capture_output=True, env=env).stdout
        except OSError:
            continue
        if out.strip() == b"2001-02-03":
            return lib
    return None


def write_names(tree, out, suffix):
    """os.listdir's names of the folder but the dotfiles ls hides, and their
    times and sizes."""
    names = sorted(n for n in os.listdir(os.fsencode(tree)) if not n.startswith(b"."))
    with open(os.path.join(out, "names" + suffix), "wb") as f:
        for n in names:
            f.write(n + b"\n")
    with open(os.path.join(out, "times" + suffix), "wb") as f:
        for n in names:
            st = os.lstat(os.path.join(os.fsencode(tree), n))
            f.write(n + b"\t%d\t%d\n" % (int(st.st_mtime), st.st_size))


def main():
    out = sys.argv[1]
    faketime = faketime_library()
    if faketime is None:
        sys.stderr.write("libfaketime (package libfaketime) is not installed where it moves "
                         "ls's clock: the listings of every month cannot be made\n")
        sys.exit(CANNOT_RUN)
    tree = os.path.join(out, "tree")
    os.makedirs(tree)
    now = time.time()
    day = 86400
    # Recent files (ls prints a time) and older ones (ls prints a year),
    # months of every name width, and names ls pads nothing into.
    year = time.gmtime(now).tm_year

    def at(y, mo, d):
        return time.mktime((y, mo, d, 10, 0, 0, 0, 0, 0))

    files = {
        "plain.txt": now - 1 * day,
        "march old": at(2009, 3, 15),
        "old.txt": at(2009, 1, 5),
        " lead old": at(2009, 12, 24),
        " lead new": now - 20 * day,
        "two  blanks": now - 100 * day,
        "trail ": at(1999, 6, 30),
        "gr\u00fc\u00dfe.txt": now - 250 * day,
        "-> not a link": now - 2 * day,
        # Names that begin like more of a date, a size or a heading.
        "12 digits": at(2010, 2, 5),
        "10:20 time": at(2011, 4, 5),
        "10:20  time2": at(2011, 5, 5),
        "2009-01-05 date": at(2012, 7, 5),
        "+0100 .zone": at(2013, 8, 5),
        "Jan 5 z": at(2014, 9, 5),
        "5. Dez de": at(2015, 10, 5),
        "d\u00e9c. fr": at(2016, 11, 5),
        "\u0434\u0435\u043a ru": at(2017, 12, 5),
        "12\u6708 ja": at(2018, 1, 5),
        "4,0K size": at(2019, 2, 5),
        "4\u066b0K ps": at(2019, 3, 5),
        "total 8": at(2020, 4, 5),
        "  two lead": at(2021, 5, 5),
    }
    # The 5th of every month of this year.
    for mo in range(1, 13):
        files["m%02d" % mo] = at(year, mo, 5)
    for name, mtime in files.items():
        path = os.path.join(tree, name)
        with open(path, "wb") as f:
            f.write(b"x" * len(name))
        os.utime(path, (mtime, mtime))
    os.mkdir(os.path.join(tree, "sub dir"))
    os.utime(os.path.join(tree, "sub dir"), (now - 3 * day, now - 3 * day))
    os.symlink("plain.txt", os.path.join(tree, "lnk"))

    write_names(tree, out, "")

    # Old files only (and one recent), every name beginning with a time,
    # beside the dotfile a shorter reading would name.
    tree2 = os.path.join(out, "tree2")
    os.makedirs(tree2)
    for name, mtime in {"10:20 .profile": at(2009, 1, 5), "10:20 a": at(2010, 3, 7),
                        "23:59  b c": at(2015, 11, 30), ".profile": at(2009, 1, 5),
                        "00:00 new": now - 2 * day}.items():
        path = os.path.join(tree2, name)
        with open(path, "wb") as f:
            f.write(b"y" * len(name))
        os.utime(path, (mtime, mtime))
    write_names(tree2, out, "2")

    singles = []
    for mo in range(1, 13):
        folder = os.path.join(out, "single%02d" % mo)
        os.makedirs(folder)
        path = os.path.join(folder, "f%02d" % mo)
        with open(path, "wb") as f:
            f.write(b"z")
        os.utime(path, (at(year, mo, 15), at(year, mo, 15)))
        write_names(folder, out, os.path.basename(folder))
        singles.append(folder)

    locales = subprocess.run(["locale", "-a"], capture_output=True,
                             check=True).stdout.split()
    styles = ("long-iso", "full-iso", "iso", "+%Y-%m-%d %H:%M", "+%b %e  %Y",
              "+%e. %b %Y", "+%b %e")
    runs = []
    for k, loc in enumerate(locales):
        for clock in ("%d-06-20" % year, "%d-12-20" % year):
            runs.append((loc, "locale", clock, tree))
            runs.append((loc, "locale", clock, tree2))
            runs.append((loc, "locale", clock, singles))
            # Every tenth locale in the other styles.
            if k % 10 == 0:
                # A month and day alone before names that all begin with a
                # time is the default style's listing byte for byte: that
                # folder is left out of that style.
                runs += [(loc, st, clock, t) for st in styles for t in (tree, tree2)
                         if st != "+%b %e" or t == tree]
            # Full English month names, as C and English locales print them.
            if loc.lower() in (b"c", b"c.utf8", b"posix", b"en_us.utf8"):
                runs += [(loc, "+%B %e %Y", clock, t) for t in (tree, tree2)]

    def listing(run):
        env = {"LC_ALL": run[0].decode(), "TZ": "UTC", "PATH": os.environ["PATH"],
               "LD_PRELOAD": faketime,
               "FAKETIME": run[2] + " 12:00:00", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        folders = run[3] if isinstance(run[3], list) else [run[3]]
        text = subprocess.run(["ls", "-l", "--time-style=" + run[1]] + folders,
                              capture_output=True, env=env, check=True).stdout
        if len(folders) == 1:
            return [(folders[0], text)]
        # One ls over several folders lays out each as if listed alone,
        # after a "FOLDER:" line and parted by an empty line.
        parts = []
        for k, folder in enumerate(folders):
            head = (b"\n" if k else b"") + os.fsencode(folder) + b":\n"
            assert text.startswith(head), (run, text[:200])
            text = text[len(head):]
            end = text.find(b"\n\n" + os.fsencode(folders[k + 1]) + b":\n") + 1 \
                if k + 1 < len(folders) else len(text)
            parts.append((folder, text[:end]))
            text = text[end:]
        return parts

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        texts = list(pool.map(listing, runs))
    with open(os.path.join(out, "listings"), "wb") as f:
        for (loc, style, clock, _), parts in zip(runs, texts):
            for folder, text in parts:
                # Blanks in a style would part the record's fields.
                f.write(b"= %s %s %d %s %s\n" % (loc, style.replace(" ", "_").encode(),
                                                  len(text), clock.encode(),
                                                  os.path.basename(folder).encode()))
                f.write(text)

if __name__ == "__main__":
    main()
