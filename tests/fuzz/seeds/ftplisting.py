# Seeds for the FTP listing fuzzer: one small listing of each family.
import os, sys
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "unix": "drwxr-xr-x  2 owner group 4096 Jan  5 10:20 my dir\r\nlrwxrwxrwx 1 o g 7 Jan 5 2009 a -> b\r\n",
    "mmddyy": "01-05-10  12:30PM       <DIR>          Docs\r\n01-05-2010  12:15AM  1234 a.txt\r\n",
    "rights": "d [RWCEAFMS] owner 512 Jan  5 10:20 Public\r\n",
    "vms": "LONG.TXT;1\r\n  12/15  12-JAN-2010 10:20:30  [G,O]  (RWED,RWED,RE,)\r\n",
    "batch": "b x y z 100 Jan 5 10:20 r.txt\nTotal number of batches listed: 1\n",
    "edi": "Control # Sender ID\n123 S R C 456 0105/1420 ABC\n",
    "mvs": "Volume Unit Recfm Lrecl BlkSz Dsorg Dsname\nW 3390 2010/0105 1 15 FB 80 3120 PS D.S\n",
    "zos": "H CT=1 BID=2\nA CT=5 X BID=F.100105142030\n",
    "gxs": "Filename Sender Class Size Date Time\nF S C 1 000 991231 235959\n",
    "as400": "Q 4096 01/05/10 14:20:30 *FILE L\nQ *MEM L/M\n",
    "u1": "size date time name\n000100 JAN-05-2010 10:20:30 f\n",
    "gateway": "mailbox 1 user 1234 5 Jan 5 10:20 file.one\n",
    "cway": "X Y 000123 05.01 2010 10.20.30 file.cway\n",
    "mlsd": "type=file;size=12;modify=20100105102030; a b\r\ntype=dir;modify=20100105102030;create=20090101000000; d\r\n",
    # MLSD as proftpd sends it (RFC 3659 facts with UNIX ones, cdir and pdir).
    "mlsd-proftpd": "modify=20261214185112;perm=adfrw;size=5;type=file;unique=FE00UA7400A;UNIX.group=0;"
                    "UNIX.groupname=grp;UNIX.mode=0644;UNIX.owner=0;UNIX.ownername=user; a.tmp\r\n"
                    "modify=20261214185112;perm=flcdmpe;type=cdir;unique=FE00UA74009;UNIX.mode=0700; .\r\n"
                    "modify=20261214185112;perm=flcdmpe;type=pdir;unique=FE00UA74009;UNIX.mode=0700; ..\r\n"
                    "modify=20261214185112;perm=flcdmpe;type=dir;unique=FE00UA7400F;UNIX.mode=0755; sub.tmp\r\n",
    # Names a hostile server lists for a tree walk: parents, separators,
    # drive prefixes, a link, a NUL, and one folder inside the next.
    "hostile": "-rw-r--r-- 1 u g 4 Jan 01 2020 ../x\r\n-rw-r--r-- 1 u g 4 Jan 01 2020 /abs/x\r\n"
               "drwxr-xr-x 1 u g 4 Jan 01 2020 c:x\r\ndrwxr-xr-x 1 u g 4 Jan 01 2020 a\\b\r\n"
               "lrwxrwxrwx 1 u g 4 Jan 01 2020 up -> ..\r\n-rw-r--r-- 1 u g 4 Jan 01 2020 n\0ul\r\n"
               "drwxr-xr-x 1 u g 4 Jan 01 2020 d\r\n",
    "mlsd-hostile": "type=file;size=1;modify=20100105102030; ../../etc/passwd\r\n"
                    "type=dir;modify=20100105102030; d/d/d\r\ntype=file;size=1;modify=20100105102030; \r\n",
    # Names whose blanks and backslash are their own; a size past 64 bits.
    "blanks": "-rw-r--r-- 1 u g 5 Jan 05 10:20  lead.txt\r\n-rw-r--r-- 1 u g 5 Jan 05 2020 trail \r\n"
              "-rw-r--r-- 1 u g 18446744073709551621 Jan 05 2020 two  b\\s\r\n"
              "lrwxrwxrwx 1 u g 4 Jan 01 2020  l  -> t\r\n",
    # MLSD facts in any case, without modify or size, and lines no entry can be made of.
    "mlsd-facts": "Type=File;SIZE=3; a\r\ntype=file; b\r\ntype=dir; c \r\n"
                  "type=OS.unix=slink:/x; l\r\nsize=1; untyped\r\nnoblank\r\ntype=file; \r\n",
    # A line ends at its one line end: a name's CR, a name holding LF (and a
    # line forged after it), and lines that end in a bare LF.
    "line-ends": "-rw-r--r-- 1 u g 8 Dec 16 14:42 cr\r\n-rw-r--r-- 1 u g 2 Dec 16 14:42 cr\r\r\n"
                 "-rw-r--r-- 1 u g 2 Dec 16 14:42 l\nf\r\n"
                 "-rw-r--r-- 1 u g 2 Dec 16 14:42 a\n-rw-r--r-- 1 u g 5 Jan 1 2020 forged\r\n",
    "bare-lf": "-rw-r--r-- 1 u g 8 Dec 16 14:42 cr\r\n-rw-r--r-- 1 u g 2 Dec 16 14:42 x\n",
    "mlsd-line-ends": "type=file;size=1; cr\r\r\ntype=file;size=1; l\nf\r\ntype=file;size=1; l\r\n",
    # Unix lines of other shapes: ISO dates (long-iso, full-iso), devices,
    # the day first, links named with arrows, and lines that fit no shape.
    "unix-shapes": "total 12\r\n-rw-r--r-- 1 u g 5 2024-01-31 12:00 my file\r\n"
                   "-rw-r--r-- 1 u g 5 2024-01-31 12:00:59.123456789 +0100 full iso\r\n"
                   "crw-rw-rw- 1 root root 1,   3 Jan  5 10:20 null\r\n"
                   "brw-rw---- 1 root 8,0 Jan  5 10:20 sda\r\n"
                   "-rw-r--r-- 1 u g 5 16. Dez 14:42 datei\r\n"
                   "lrwxrwxrwx 1 u g 1 Jan  5  2009 x->y -> t\r\n"
                   "lrwxrwxrwx 1 u g 1 Jan  5  2009 q -> r -> t\r\n"
                   "-rw-r--r-- 1 u g 5 Jan 5 10:20:30 shifted\r\ngarbage line here that is long\r\n",
    # ls -l under other locales and time styles: headings, month names of
    # other scripts, day-first and year-first dates, times with a dot, years
    # padded after them (German, iso), and the field rule's shapes.
    "locales": "insgesamt 8\r\n-rw-r--r-- 1 root root    0 13. Dez 14:42 new.txt\r\n"
               "-rw-r--r-- 1 root root    0  5. Jan 2009  old.txt\r\n"
               "-rw-r--r-- 1 root root    0 15. M\u00e4r 2009   lead\r\n"
               "-rw-r--r-- 1 root root    0 dec   13 14.42 hu\r\n"
               "-rw-r--r-- 1 root root    0 2009 jan    5 hu old\r\n"
               "-rw-r--r-- 1 root root    0 12\uc6d4 13\uc77c  14:42 ko\r\n"
               "-rw-r--r-- 1 root root    0 2009\u5e74 1\u6708 5\u65e5 zh old\r\n"
               "-rw-r--r-- 1 root root    0 13.12. 14:42 fi\r\n"
               "-rw-r--r-- 1 root root    0 13 de des.  14:42 ca\r\n",
    "iso-padded": "total 1.2M\n-rw-r--r-- 1 u g 9 12-13 14:42 new\n-rw-r--r-- 1 u g 9 2009-01-05  old\n"
                  "-rw-r--r-- 1 u g 9 2009-01-05   lead\n",
    "field-rule": "-rw-r--r-- u g 5 Jan 5 2009 nolinks\r\n-rw-r--r-- 1 u g 1.2K Jan 5 10:20PM pm\r\n"
                  "-rw-r-lr-- 1 u g 123456789012345678901234 Jan 5 09 locked\r\n",
    "repeated": "-rw-r--r-- 1 u g 5 Jan 01 2020 a\r\n-rw-r--r-- 1 u g 5 Jan 01 2020 a\r\n",
    # Lines that read two ways (a date-only style, a name beginning with a
    # time), a month and day alone, and month words read by the locale table.
    "two-ways": "-rw-r--r-- 1 u g 5 2009-01-05 10:20 .profile\n-rw-r--r-- 1 u g 5 2026-12-15 02:40 x\n"
                "-rw-r--r-- 1 u g 5 Jun  1 Jan  5 .v\n",
    "month-words": "-rw-r--r-- 1 u g 5 Tsh 15 02:40 st\n-rw-r--r-- 1 u g 5 Jan  5  2009 june\n"
                   "-rw-r--r-- 1 u g 5 15. \u0434\u0435\u0446. \u0443 02:50 sr\n"
                   "-rw-r--r-- 1 u g 5 15.\u00a0pro 2026 cs\n",
    # Month words no language prints, each its own: past a cap of gathered
    # words the lines are left unread.
    "many-month-words": "".join("-rw-r--r-- 1 u g 5 W%da 15 10:00 f%d\n" % (i, i)
                                for i in range(100)),
}
for name, text in seeds.items():
    with open(os.path.join(out, name), "w", encoding="utf-8") as f:
        f.write(text)
