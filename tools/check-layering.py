#!/usr/bin/env python3
"""Fails when a source file includes a header of a library its own library
may not use (cmake/layers.txt), or when the layers themselves form a cycle.
plugins/ may use every library; host/ may use the glue's declarations and the
platform layer. Tests, benchmarks and tools are not checked."""
import os, re, sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
libs, uses = {}, {}
for line in open(os.path.join(root, "cmake", "layers.txt")):
    m = re.match(r"^([a-z_]+):\s*([^-#]*?)\s*(?:->\s*(.*))?$", line.strip())
    if not m:
        continue
    name, dirs, deps = m.group(1), m.group(2).split(), (m.group(3) or "").split()
    libs[name] = dirs
    uses[name] = deps
uses["plugins"] = list(libs)
libs["plugins"] = ["plugins"]
uses["host"] = ["glue"]
libs["host"] = ["host"]

def closure(name, seen=()):
    if name in seen:
        sys.exit("layers: cycle through " + " -> ".join(seen + (name,)))
    out = set()
    for d in uses.get(name, []):
        if d not in libs:
            sys.exit(f"layers: {name} uses unknown library {d}")
        out |= {d} | closure(d, seen + (name,))
    return out

allowed = {n: closure(n) | {n} for n in libs}
# host may read the glue's headers only, not link the library behind them.
allowed["host"] = {"host", "glue", "platform"}
folders = sorted(((d, n) for n, ds in libs.items() for d in ds), key=lambda x: -len(x[0]))

def owner(path):
    for d, n in folders:
        if path == d or path.startswith(d + "/"):
            return n
    return None

bad = []
inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
for top in sorted({d.split("/")[0] for d, _ in folders}):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for f in files:
            if not f.endswith((".h", ".cpp", ".c", ".inc")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, f), root)
            me = owner(rel)
            if me is None:
                continue
            for no, text in enumerate(open(os.path.join(root, rel), errors="replace"), 1):
                m = inc.match(text)
                if not m:
                    continue
                target = owner(m.group(1))
                if target is not None and target not in allowed[me]:
                    bad.append(f"{rel}:{no}: {me} may not include {m.group(1)} ({target})")
if bad:
    print("Includes that break the layering of cmake/layers.txt:")
    print("\n".join(bad))
    sys.exit(1)
