#!/usr/bin/python3
"""Oracles for the FTP tree walks, from python3's standard library.

  ftp_tree_check.py mirror SRC DST  -- DST equals SRC (filecmp, byte for byte,
      recursively, names included), except that lost+found is absent from
      DST; every file and folder of DST has the whole-second modification
      time of its counterpart (os.stat).
  ftp_tree_check.py xml FILE SRC    -- the dirTree XML in FILE parses
      (xml.etree) and names exactly the files and folders of SRC; lost+found
      appears as an empty folder.
Prints what differs and exits 1, or exits 0 silently."""
import filecmp
import os
import sys
import xml.etree.ElementTree as ET

problems = []


def mirror(src, dst):
    want = {n: n for n in os.listdir(src) if n != "lost+found"}
    got = set(os.listdir(dst))
    for name in sorted(set(want) - got):
        problems.append("missing " + os.path.join(dst, name))
    for name in sorted(got - set(want)):
        problems.append("extra " + os.path.join(dst, name))
    for name in sorted(set(want) & got):
        a, b = os.path.join(src, want[name]), os.path.join(dst, name)
        if os.path.isdir(a) != os.path.isdir(b):
            problems.append("kind differs " + b)
            continue
        if os.path.isdir(a):
            mirror(a, b)
        elif not filecmp.cmp(a, b, shallow=False):
            problems.append("content differs " + b)
        if int(os.stat(a).st_mtime) != int(os.stat(b).st_mtime):
            problems.append("time differs %s: %d %d" % (b, os.stat(a).st_mtime, os.stat(b).st_mtime))


def xml_tree(elem):
    files = sorted(e.text or "" for e in elem.findall("file"))
    dirs = {d.get("name"): xml_tree(d) for d in elem.findall("dir")}
    return (files, dirs)


def fs_tree(path):
    files, dirs = [], {}
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full):
            dirs[name] = ([], {}) if name == "lost+found" else fs_tree(full)
        else:
            files.append(name)
    return (sorted(files), dirs)


if sys.argv[1] == "mirror":
    mirror(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "xml":
    root = ET.parse(sys.argv[2]).getroot()
    if root.tag != "dirTree":
        problems.append("root element " + root.tag)
    got, want = xml_tree(root), fs_tree(sys.argv[3])
    if got != want:
        problems.append("xml %r\nfs  %r" % (got, want))
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
