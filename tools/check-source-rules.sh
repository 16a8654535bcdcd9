#!/usr/bin/env bash
# Fails when library code outside platform/ and host/ reaches the operating
# system directly. Everything that touches files, sockets, clocks, threads or
# the random source goes through the small headers in platform/.
set -uo pipefail
cd "$(dirname "$0")/.."

dirs=()
for d in core charset crypto pki net mail http zip ftp ssh tar rar glue plugins; do
  [ -d "$d" ] && dirs+=("$d")
done
((${#dirs[@]})) || exit 0

headers='<(unistd|fcntl|dirent|dlfcn|pthread|netdb|poll|termios)\.h>|<sys/[a-z_]+\.h>|<(netinet|arpa)/[a-z_]+\.h>|<(thread|filesystem|fstream|random)>'
# C library calls that reach the OS even through standard headers. Names that
# are also ordinary method names (open, connect, stat ...) are caught by the
# header rule instead.
calls='(^|[^[:alnum:]_.>])(std::)?(fopen|fopen64|freopen|tmpfile|tmpnam|opendir|readdir|getaddrinfo|gethostbyname|localtime|localtime_r|gmtime|gmtime_r|mktime|getrandom|getenv|setenv|srand|rand|dlopen|popen|fork|system)[[:space:]]*\('

fail=0
hits=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' "$headers" "${dirs[@]}" || true)
if [ -n "$hits" ]; then
  echo "OS headers included outside platform/ and host/:"
  echo "$hits"
  fail=1
fi
# Strip // comments and string literals before looking for calls.
hits=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' "$calls" "${dirs[@]}" |
       sed -E 's#//.*$##; s#"([^"\\]|\\.)*"##g' | grep -E "$calls" || true)
if [ -n "$hits" ]; then
  echo "OS calls outside platform/ and host/:"
  echo "$hits"
  fail=1
fi
# Includes must follow the library layering of cmake/layers.txt.
python3 tools/check-layering.py || fail=1
exit $fail
