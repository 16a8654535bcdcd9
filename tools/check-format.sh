#!/usr/bin/env bash
# Fails when a C++ file differs from what .clang-format makes of it. The
# whole tree was formatted once, so checking every tracked file costs a few
# seconds and catches a change's lines wherever they are.
set -uo pipefail
cd "$(dirname "$0")/.."

fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "clang-format is not installed (tools/install-deps.sh installs it)"
  exit 1
fi

if [ -d .git ] || git rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' '*.cc' '*.hpp')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
fi
((${#files[@]})) || exit 0

# --dry-run -Werror prints each difference and exits non-zero on any.
out=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 50 -P "$(nproc)" "$fmt" --dry-run -Werror --style=file 2>&1)
if [ -n "$out" ]; then
  echo "$out" | grep -E '^[^ ].*: (error|warning):' | cut -d: -f1 | sort -u |
    sed 's/^/not formatted: /'
  echo "Run: $fmt -i --style=file <file> (or git clang-format-14 on your change)"
  exit 1
fi
