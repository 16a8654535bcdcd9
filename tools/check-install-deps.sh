#!/usr/bin/env bash
# Checks that tools/install-deps.sh removes nothing a machine has. Its plan
# (--dry-run) is made for a machine like this one but with vsftpd and
# squid-openssl installed (each conflicts with a package of the list) and
# proftpd-core, proftpd-mod-crypto, squid and lftp missing: proftpd must be
# unpacked rather than installed, squid left out naming squid-openssl, lftp
# installed, and apt must install what the plan installs without removing a
# package. Nothing on the machine changes.
#   tools/check-install-deps.sh [RESULTS_DIR]
# Where apt's package lists lack the packages, the check is skipped, and the
# skip and its reason go to RESULTS_DIR (as a test program's results would)
# for tools/test.sh to list.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
results=${1:-}

skip() {
  echo "skipped: $1"
  if [ -n "$results" ]; then
    mkdir -p "$results"
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites><testsuite name="InstallDeps">%s</testsuite></testsuites>\n' \
      "<testcase name=\"RemovesNothing\" classname=\"InstallDeps\"><skipped message=\"$1\"/></testcase>" \
      >"$results/install_deps.xml"
  fi
  exit 77
}

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# The dpkg database of that machine: the installed packages of this one,
# less the five, and the two added as installed.
stanza() {  # PACKAGE: its record as apt knows it, marked installed
  apt-cache show --no-all-versions "$1" 2>/dev/null |
    awk 'NR == 1 { print; print "Status: install ok installed"; next }
         /^(Filename|Size|MD5sum|SHA256|Description-md5|Tag):/ { next } { print }'
}
added=()
for p in vsftpd squid-openssl; do
  s=$(stanza "$p" || true)
  [ -n "$s" ] || skip "apt's package lists do not have $p (apt-get update)"
  added+=("$s")
done
awk -v RS= -v ORS='\n\n' '
  { split($0, l, "\n"); name = substr(l[1], 10) }
  l[1] ~ /^Package: / && name ~ /^(proftpd-core|proftpd-mod-crypto|squid|lftp|vsftpd|squid-openssl)$/ { next }
  { print }' /var/lib/dpkg/status >"$work/status"
printf '%s\n\n' "${added[@]}" >>"$work/status"

plan=$("$root/tools/install-deps.sh" --dry-run "$work")
echo "$plan"
fail=0
expect() {  # LINE: one the plan must have
  grep -qxF "$1" <<<"$plan" || { echo "FAILED: the plan lacks: $1"; fail=1; }
}
for p in proftpd-core proftpd-mod-crypto; do
  expect "Not installing $p: that would remove vsftpd, which this machine has; its programs run from /opt/tessaro-peers/proftpd (unpacked, not installed)"
done
expect "Leaving out squid: installing it would remove squid-openssl, which this machine has"
read -ra install <<<"$(sed -n 's/^Would install: //p' <<<"$plan")"
[[ " ${install[*]} " == *" lftp "* ]] || { echo "FAILED: lftp is not installed"; fail=1; }

# apt installs the plan's packages on that machine with removals refused,
# and would remove nothing.
if [ "${install[*]}" != nothing ]; then
  sim=$(apt-get -s -o "Dir::State::status=$work/status" install --no-install-recommends \
        --no-remove "${install[@]}" 2>&1) || { echo "$sim"; echo "FAILED: apt refused the plan"; fail=1; }
  if grep -q '^Remv' <<<"$sim"; then
    grep '^Remv' <<<"$sim"
    echo "FAILED: the plan removes packages"
    fail=1
  fi
fi
exit "$fail"
