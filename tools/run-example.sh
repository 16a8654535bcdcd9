#!/usr/bin/env bash
# Builds the plug-ins and tshost when needed, then runs a script with them
# from the repository root (the examples name their files from there; the FTP
# example's runner runs it in a folder of its own):
#   tools/run-example.sh examples/hello.tss
# A script with a "# needs: loopback ..." line runs beside the servers it
# names, started on 127.0.0.1 for the run and stopped afterwards. The script
# gets a fresh folder of the run's own as its variable `work`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ]; then
  echo "usage: tools/run-example.sh SCRIPT [tshost options]" >&2
  exit 2
fi
if [ ! -f "$1" ]; then
  echo "run-example: no script $1" >&2
  exit 2
fi
script="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
build=${TS_EXAMPLE_BUILD_DIR:-$root/build/example}
say() { echo "run-example: $*" >&2; }

if [ ! -f "$build/build.ninja" ]; then
  say "first run: installing the Debian packages that are missing, then configuring ${build#"$root"/}"
  "$root/tools/install-deps.sh" >&2
  log="$(mktemp)"
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTS_TESTS=OFF \
      >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    say "configuring the build failed (above)"
    exit 1
  fi
  rm -f "$log"
fi
# The build's progress: what is being built, and ninja's status line, kept
# on one line of a terminal (a line a step elsewhere). ninja reports a step
# when it ends, so a build is announced as soon as it runs for two seconds
# without a word; an up-to-date build says nothing.
announced=0
announce() {
  if [ "$announced" = 0 ]; then
    say "building tshost and the eleven plug-ins it loads (TsMailMan.x32, TsZip.x32, ...)"
    say "in ${build#"$root"/}, optimised, with debug information; a first build takes minutes"
    announced=1
  fi
}
show() {
  case "$1" in
    # CMake checking and refreshing its own files is no news.
    *"Re-checking globbed directories"* | *"Re-running CMake"* | "-- "* | "ninja: no work to do.")
      return ;;
  esac
  announce
  if [ -t 2 ] && [[ "$1" == "["*"/"*"] "* ]]; then
    printf '\r\033[K%s' "${1:0:cols-1}" >&2
  else
    printf '%s\n' "$1" >&2
  fi
}
progress() {
  local line partial="" cols
  cols=$(tput cols 2>/dev/null || echo 80)
  while :; do
    if IFS= read -r -t 2 line; then
      show "$partial$line"
      partial=""
    elif [ $? -gt 128 ]; then
      partial="$partial$line" # read gave up waiting, perhaps inside a line
      announce
    else
      [ -z "$partial$line" ] || show "$partial$line"
      break
    fi
  done
  if [ "$announced" = 1 ]; then
    if [ -t 2 ]; then printf '\r\033[K' >&2; fi
    say "built; running the script"
  fi
}
if ! cmake --build "$build" --target tshost 2>&1 | progress; then
  say "the build failed (above)"
  exit 1
fi

cd "$root"
tshost="$build/bin/tshost"
needs="$(sed -n 's/^# needs: loopback \(.*\)$/\1/p' "$script" | head -n 1)"
case "$needs" in
  "")
    run=("$tshost") ;;
  "mail servers")  # SMTP delivering into a POP3 mailbox, DNS with MX records
    run=(/usr/bin/python3 "$root/tools/loopback-mail.py" "$tshost") ;;
  "ftp server")    # proftpd with TLS and a CA made for the run
    run=(/usr/bin/python3 "$root/tools/loopback-ftp.py" "$tshost") ;;
  "web server")    # python3's http.server with a page and an archive
    run=(/usr/bin/python3 "$root/tools/loopback-web.py" "$tshost") ;;
  "ssh server")    # sshd and a local account made for the run (needs root)
    run=(/usr/bin/python3 "$root/tools/loopback-ssh.py" "$tshost") ;;
  *)
    say "$script needs \"loopback $needs\", which this runner does not start"
    exit 2 ;;
esac

# What the script writes goes into a folder of this run's own (private to
# the user, made afresh, so no other run or user shares a name in it), which
# the script knows as `work`. It is removed afterwards, also when the run is
# stopped by a signal (passed on to the run, which ends first); a script
# that fails leaves it for the logs it wrote.
work="$(mktemp -d "${TMPDIR:-/tmp}/tessaro-example.XXXXXX")"
child=""
trap 'rm -rf -- "$work"' EXIT
stop() {
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  exit "$1"
}
trap 'stop 129' HUP
trap 'stop 130' INT
trap 'stop 143' TERM
# In the background so that a signal reaches the trap at once; stdin stays
# the terminal's.
"${run[@]}" "$script" --set "work=$work" "$@" <&0 &
child=$!
rc=0
wait "$child" || rc=$?
if [ "$rc" -gt 0 ] && [ "$rc" -lt 128 ]; then
  trap - EXIT
  say "the script failed; what it wrote is kept in $work"
fi
exit "$rc"
