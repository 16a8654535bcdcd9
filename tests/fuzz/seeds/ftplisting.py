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
}
for name, text in seeds.items():
    with open(os.path.join(out, name), "w") as f:
        f.write(text)
