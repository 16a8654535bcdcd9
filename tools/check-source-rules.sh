#!/usr/bin/env bash
# Fails when library code outside platform/ and host/ reaches the operating
# system directly. Everything that touches files, sockets, clocks, threads or
# the random source goes through the small headers in platform/.
set -uo pipefail
cd "$(dirname "$0")/.."

dirs=()
for d in core charset crypto pki cryptfacade net ssh mime mail http zip ftp tar rar glue plugins; do
  [ -d "$d" ] && dirs+=("$d")
done
((${#dirs[@]})) || exit 0

headers='<(unistd|fcntl|dirent|dlfcn|pthread|netdb|poll|termios)\.h>|<sys/[a-z_]+\.h>|<(netinet|arpa)/[a-z_]+\.h>|<(thread|filesystem|fstream|random)>'
# C library calls that reach the OS even through standard headers. Names that
# are also ordinary method names (open, connect, stat ...) are caught by the
# header rule instead.
calls='(^|[^[:alnum:]_.>])(std::)?(fopen|fopen64|freopen|tmpfile|tmpnam|opendir|readdir|getaddrinfo|gethostbyname|localtime|localtime_r|gmtime|gmtime_r|mktime|getrandom|getenv|setenv|srand|rand|dlopen|popen|fork|system)[[:space:]]*\('

# Socket and name-lookup calls. The names that are also method names
# (connect, bind, send ...) are caught in their global form (::connect),
# which is how code with a method of that name reaches the system call; the
# header rule catches the rest.
netcalls='(^|[^[:alnum:]_.>])(std::)?(setsockopt|getsockopt|getsockname|getpeername|recvfrom|recvmsg|sendto|sendmsg|accept4|inet_addr|inet_aton|inet_ntoa|inet_pton|inet_ntop|gethostname|gethostbyaddr|getnameinfo|freeaddrinfo|getservbyname|epoll_create|epoll_create1|epoll_wait|epoll_ctl|closesocket|ioctlsocket|WSAStartup|WSAGetLastError)[[:space:]]*\(|(^|[^[:alnum:]_])::(socket|connect|bind|listen|accept|poll|ppoll|select|pselect|send|recv|shutdown|getaddrinfo)[[:space:]]*\('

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
hits=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' "$netcalls" "${dirs[@]}" |
       sed -E 's#//.*$##; s#"([^"\\]|\\.)*"##g' | grep -E "$netcalls" || true)
if [ -n "$hits" ]; then
  echo "Socket or name-lookup calls outside platform/:"
  echo "$hits"
  fail=1
fi
# Includes must follow the library layering of cmake/layers.txt.
python3 tools/check-layering.py || fail=1
# File-local names must differ within a library (it compiles in batches).
python3 tools/check-unity-names.py || fail=1
exit $fail
