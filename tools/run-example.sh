#!/usr/bin/env bash
# Builds the plug-ins and tshost when needed, then runs a script with them:
#   tools/run-example.sh examples/hello.tss
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ]; then
  echo "usage: tools/run-example.sh SCRIPT [tshost options]" >&2
  exit 2
fi
build=${TS_EXAMPLE_BUILD_DIR:-$root/build/example}
if [ ! -f "$build/build.ninja" ]; then
  "$root/tools/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTS_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target tshost >/dev/null
# A script that sends mail says so; it then runs beside loopback servers.
if grep -q '^# needs: loopback mail servers' "$1" 2>/dev/null; then
  exec /usr/bin/python3 "$root/tools/loopback-mail.py" "$build/bin/tshost" "$@"
fi
# A script that talks to an FTP server gets one on 127.0.0.1:2121.
if grep -q '^# needs: loopback ftp server' "$1" 2>/dev/null; then
  exec /usr/bin/python3 "$root/tools/loopback-ftp.py" "$build/bin/tshost" "$@"
fi
exec "$build/bin/tshost" "$@"
