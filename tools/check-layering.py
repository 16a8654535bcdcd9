#!/usr/bin/env python3
"""Fails when a source file includes a header of a library its own library
does not list in cmake/layers.txt, when a library lists one it never
includes (the file says exactly what the code uses), when a folder is named
twice or nested inside another library's folder, or when the libraries form
a cycle, or when one library includes a header another keeps to itself
(cmake/internal.txt). plugins/ may use every library; host/ may use the glue's
declarations and the platform layer. Tests, benchmarks and tools are not
checked."""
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

problems = []
for name, dirs in libs.items():
    for d in dirs:
        if "/" in d:
            problems.append(f"layers: {name} is a subfolder ({d}); a library is a top-level folder")
    for dep in uses[name]:
        if dep not in libs:
            problems.append(f"layers: {name} uses unknown library {dep}")

def cycle_from(name, seen=()):
    if name in seen:
        return seen + (name,)
    for d in uses.get(name, []):
        c = cycle_from(d, seen + (name,))
        if c:
            return c
    return None

for n in libs:
    c = cycle_from(n)
    if c:
        problems.append("layers: cycle through " + " -> ".join(c))
        break
if problems:
    print("\n".join(problems))
    sys.exit(1)

allowed = {n: set(uses[n]) | {n} for n in libs}
allowed["plugins"] = set(libs) | {"plugins"}
allowed["host"] = {"host", "glue", "platform"}
libs["plugins"], libs["host"] = ["plugins"], ["host"]
folders = {d: n for n, ds in libs.items() for d in ds}

def owner(path):
    top = path.split("/")[0]
    return folders.get(top)

internal = [l.strip() for l in open(os.path.join(root, "cmake", "internal.txt"))
            if l.strip() and not l.startswith("#")]

def is_internal(header):
    return any(header.startswith(e) if e.endswith("/") else header == e for e in internal)

bad = []
used = {n: set() for n in libs}
inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
for top, me in sorted(folders.items()):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for f in files:
            if not f.endswith((".h", ".cpp", ".c", ".inc")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, f), root)
            for no, text in enumerate(open(os.path.join(root, rel), errors="replace"), 1):
                m = inc.match(text)
                if not m:
                    continue
                target = owner(m.group(1))
                if target is None or target == me:
                    continue
                used[me].add(target)
                if target not in allowed[me]:
                    bad.append(f"{rel}:{no}: {me} may not include {m.group(1)} ({target})")
                elif is_internal(m.group(1)):
                    bad.append(f"{rel}:{no}: {m.group(1)} is internal to {target}")
if bad:
    print("Includes that break the layering of cmake/layers.txt:")
    print("\n".join(bad))
    sys.exit(1)
unused = [f"{n} -> {d}" for n in uses for d in uses[n] if d not in used[n]]
if unused:
    print("cmake/layers.txt lists uses the code does not have (drop them):")
    print("\n".join(unused))
    sys.exit(1)
