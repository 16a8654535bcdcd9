#!/usr/bin/env bash
# Cross-builds the self-extractor stub (a 32-bit Windows GUI program) with
# the i686 mingw-w64 compiler and writes OUT/SfxStub.exe. The image is linked
# without relocations and with .rsrc as its last section, which the icon
# editor needs. Usage: tools/build-sfxstub.sh OUTDIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$1"
arch=i686
cxx="$arch-w64-mingw32-g++"
windres="$arch-w64-mingw32-windres"
mkdir -p "$out/obj-$arch"
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

# The stub's icon, drawn here so that no binary is kept in the tree.
python3 "$root/tools/make-icon.py" "$out/SfxStub.ico" 32 "#2a6fb0"
"$windres" -I "$root/zip/sfxstub/win" -I "$out" --include-dir "$out" \
  "$root/zip/sfxstub/win/SfxStub.rc" -O coff -o "$out/obj-$arch/SfxStub.res.o"

srcs=(zip/sfxstub/SfxFormat.cpp zip/sfxstub/SfxReader.cpp zip/sfxstub/SfxCodec.cpp
      zip/sfxstub/SfxSettings.cpp zip/sfxstub/SfxExtractor.cpp crypto/cipher/AesEngine.cpp
      crypto/CpuFeatures.cpp
      zip/sfxstub/win/SfxWin.cpp zip/sfxstub/win/SfxStubMain.cpp)
objs=()
for s in "${srcs[@]}"; do
  o="$out/obj-$arch/$(basename "$s" .cpp).o"
  "${launcher[@]}" "$cxx" -std=c++20 -O2 -municode -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN \
    -I "$root" -c "$root/$s" -o "$o"
  objs+=("$o")
done
"$cxx" -s -mwindows -municode -static -o "$out/SfxStub.exe" "${objs[@]}" \
  "$out/obj-$arch/SfxStub.res.o" \
  -Wl,--disable-dynamicbase,--disable-reloc-section \
  -lz -lcomctl32 -lshell32 -lole32 -ladvapi32 -luser32 -lgdi32
echo "built $(realpath --relative-to="$root" "$out/SfxStub.exe")"
