#!/usr/bin/env bash
# A minimal Windows program with two icon groups, linked like the stub
# (no relocations, .rsrc last): input of the PE image-editor tests.
# Usage: tools/build-pe-fixture.sh OUTDIR ARCH   (ARCH i686 or x86_64)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$1"; arch="$2"
mkdir -p "$out"
python3 "$root/tools/make-icon.py" "$out/a.ico" 16,32 "#cc3333"
python3 "$root/tools/make-icon.py" "$out/b.ico" 16 "#33cc33"
cat > "$out/fixture.rc" <<RC
1 ICON "a.ico"
2 ICON "b.ico"
STRINGTABLE
BEGIN
  1 "fixture"
END
RC
cat > "$out/fixture.c" <<C
#include <windows.h>
int WINAPI WinMain(HINSTANCE i, HINSTANCE p, LPSTR c, int s) { return 7; }
C
"$arch-w64-mingw32-windres" --include-dir "$out" "$out/fixture.rc" -O coff -o "$out/fixture.res.o"
"$arch-w64-mingw32-gcc" -s -mwindows -O1 -o "$out/Pe32Fixture.exe" "$out/fixture.c" "$out/fixture.res.o" \
  -Wl,--disable-dynamicbase,--disable-reloc-section
