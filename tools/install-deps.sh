#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# and never removes or replaces a package the machine has. A package whose
# install would remove one is not installed: a server the tests can run from
# a folder of its own (proftpd) is unpacked under /opt/tessaro-peers instead,
# and anything else is left out, with a message naming the package in its
# way. Does nothing when everything is already there.
#   tools/install-deps.sh --dry-run [DPKG_DIR]
# says what it would install, unpack and leave out, changing nothing; with
# DPKG_DIR it takes the installed packages from that dpkg database (the
# folder of a status file) instead of the machine's.
set -euo pipefail

packages=(
  # toolchain and test framework
  g++ cmake ninja-build ccache libgtest-dev libgmock-dev libbenchmark-dev
  # the format check the tests run (.clang-format is written for version 14)
  clang-format-14
  # libraries the code links
  zlib1g-dev libbz2-dev libtommath-dev
  # Nettle (with hogweed and GMP): elliptic curves, ECDSA, ECDH, X25519, RSA-PSS,
  # AES-GCM and AES-CTR
  nettle-dev
  # libcrypto: the fast ChaCha20 and Poly1305 behind chacha20-poly1305 (SSH, TLS)
  libssl-dev
  # libidn2: the IDNA A-label of a non-ASCII mail domain (SMTP envelope, headers)
  libidn2-dev
  # libpsl and the system's Public Suffix List: where a cookie may go
  libpsl-dev publicsuffix
  # independent peers used as oracles by the tests and benchmarks
  python3 coreutils openssl libssl-dev icu-devtools unicode-data zip unzip p7zip-full
  libxml2-utils libxml2-dev clang libgcrypt20
  # pugixml: the second peer of the XML parse benchmark
  libpugixml-dev
  # NTLM responses computed by an independent implementation (run with /usr/bin/python3)
  python3-ntlm-auth
  # real SOCKS5 and HTTP CONNECT proxies the proxy-client tests start on 127.0.0.1
  microsocks tinyproxy
  # a SOCKS4 proxy for the proxy and HTTP connection tests
  dante-server
  # ssh-keygen: the oracle for ssh-rsa key fingerprints
  openssh-client
  # the UnRAR library that lists and extracts RAR archives (linked by rar/;
  # Debian's non-free component, enabled below)
  libunrar-dev
  # RAR listing and extraction oracles for the rar tests and benchmark
  unar python3-rarfile
  # an FTP server the listing tests capture real listings from (its TLS
  # handler needs pyOpenSSL)
  python3-pyftpdlib python3-openssl
  # every glibc locale, so that the listing tests read `ls -l` in each
  # language and time style
  locales-all
  # libfaketime: ls run with its clock in each month, so that every month word
  # of a locale shows in a recent line
  faketime
  # a real FTP server with TLS (mod_tls) and XCRC (mod_digest) for the FTP
  # engine's tests and benchmark (Debian allows one ftp-server package: where
  # another is installed, these two are unpacked instead, see copy_of below)
  proftpd-core proftpd-mod-crypto
  # the system CA bundle behind the local machine's ROOT certificate store
  ca-certificates
  # TAR oracles: GNU tar, bsdtar, gzip, bzip2 and pbzip2, compress (.Z), find
  tar libarchive-tools gzip bzip2 pbzip2 ncompress findutils
  # a real web server (plain and TLS) for the HTTP connection tests (danted above serves them too)
  nginx-light
  # a real OpenSSH server the SSH transport tests start on 127.0.0.1
  openssh-server
  # a scripted SSH server (paramiko) and python3-cryptography for SSH wire checks
  python3-paramiko python3-cryptography
  # fast linker for the large sanitizer binaries (used when present)
  lld
  # a real SMTP server (aiosmtpd) the SMTP client tests start on 127.0.0.1
  python3-aiosmtpd
  # gpg: signs and verifies the PGP/MIME messages of the signed-part tests
  gnupg
  # a real POP3 server (dovecot) the POP3 client tests start on 127.0.0.1
  dovecot-pop3d
  # a DNS server (dnsmasq, the binary without its system service) serving MX records
  # to the MX lookup tests on 127.0.0.1
  dnsmasq-base
  # lftp: the speed peer of the FTP tree download benchmark (mirror)
  lftp
  # curl: the client whose HTTP bodies ours must equal (tests and benchmarks)
  curl
  # GNU time: the peer's peak memory in the AppendZip benchmark
  time
  # the self-extractor stub is a 32-bit Windows program, cross-built for i686
  # (the same compiler builds the PE32 input of the image-editor tests)
  g++-mingw-w64-i686
  # zlib for the cross-built stub (its gzip chunks)
  libz-mingw-w64-dev
  # 32-bit wine runs the stub in the self-extractor tests (from the i386
  # architecture, which is added to dpkg below)
  wine32:i386
  # a virtual display for the stub's dialogs under wine
  xvfb
  # xdotool presses the stub's buttons in the dialog test
  xdotool
  # python3-pefile reads the edited PE images independently
  python3-pefile
  # wrestool (icoutils) lists and extracts the icons of edited images
  icoutils
  # lighttpd checking HTTP Digest logins (htdigest files from apache2-utils' format)
  lighttpd
  apache2-utils
  # squid: an HTTP proxy asking for NTLM (ntlm_fake_auth helper)
  squid
  # python3-ntlm-auth: the NTLM hash oracle of the HTTP NTLM test server
  python3-ntlm-auth
  # time-zone rules: the zip entry date tests run fourteen hours east of UTC
  tzdata
  # Negotiate logins: MIT's GSSAPI headers (the library is opened at run time;
  # krb5-multidev keeps them in a folder of their own, so it installs beside
  # Heimdal's, where libkrb5-dev would be left out), a KDC and its admin tools
  # for a realm of the test's own, kinit for the credential cache, and apache2
  # with mod_auth_gssapi as a Negotiate-only server
  krb5-multidev krb5-kdc krb5-admin-server krb5-user apache2-bin libapache2-mod-auth-gssapi
)

# Server packages whose programs the tests and the examples can also run from
# a copy unpacked into /opt/tessaro-peers/COPY (tests/peers/PeerProgram.h and
# tools/loopback_ports.py look there), used where installing them would
# remove a package the machine has. vsftpd, the second FTPS server of the FTP
# tests, conflicts with proftpd-core and is always such a copy.
peers=/opt/tessaro-peers
declare -A copy_of=([proftpd-core]=proftpd [proftpd-mod-crypto]=proftpd [vsftpd]=vsftpd)
copies=(vsftpd)
# Each package left out, with the installed packages in its way, one a line:
# the tests and the examples name them when a server is missing, and later
# runs keep the package out without asking apt while one of them is there.
left_out=$peers/left-out

dry_run=0
apt_opts=()
dpkg_opts=()
if [ "${1:-}" = --dry-run ]; then
  dry_run=1
  if [ -n "${2:-}" ]; then
    apt_opts=(-o "Dir::State::status=$2/status")
    dpkg_opts=(--admindir="$2")
  fi
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# The installed packages, by name and by name:architecture (one dpkg-query:
# a call per package would take seconds).
declare -A have=()
while read -r name arch status; do
  [ "$status" != "install ok installed" ] || have[$name]=1 have[$name:$arch]=1
done < <(dpkg-query "${dpkg_opts[@]}" -W -f='${Package} ${Architecture} ${Status}\n')
installed() { [ -n "${have[$1]:-}" ]; }

# The installed packages apt would remove to install these, on one line:
# none when it would remove none (or cannot plan it: the install says why).
removed_by() {
  { apt-get -s "${apt_opts[@]}" install --no-install-recommends "$@" 2>/dev/null || true; } |
    awk '$1 == "Remv" { print $2 }' | sort -u | paste -sd ' ' -
}

# Each of these packages whose install would remove installed ones, with
# those ("proftpd-core vsftpd"). A simulation takes seconds: halving the list
# asks apt only about the halves that remove something.
find_blocked() {
  local gone half
  gone=$(removed_by "$@")
  [ -n "$gone" ] || return 0
  if [ $# -eq 1 ]; then
    echo "$1 $gone"
    return 0
  fi
  half=$(($# / 2))
  find_blocked "${@:1:half}"
  find_blocked "${@:half+1}"
}

# libunrar-dev is in Debian's non-free component. On Debian 12 (bookworm) one
# sources entry enables it when no configured source has it yet; the entry
# takes the mirror that serves bookworm's main component.
enable_non_free() {
  local codename uri keyring file=/etc/apt/sources.list.d/tessaro-non-free.sources
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  [ "$codename" = bookworm ] || return 0
  if apt-get indextargets --no-release-info --format '$(RELEASE) $(COMPONENT)' \
      'Identifier: Packages' | grep -qx 'bookworm non-free'; then
    return 0
  fi
  uri=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(COMPONENT) $(REPO_URI)' \
      'Identifier: Packages' | awk '$1 == "bookworm" && $2 == "main" { print $3; exit }')
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  echo "Enabling Debian's non-free component for bookworm (libunrar-dev): $file"
  {
    echo "Types: deb"
    echo "URIs: ${uri:-http://deb.debian.org/debian/}"
    echo "Suites: bookworm bookworm-updates"
    echo "Components: non-free"
    [ ! -r "$keyring" ] || echo "Signed-By: $keyring"
  } | "${sudo_cmd[@]}" tee "$file" >/dev/null
}

# Once, before apt is asked about missing packages: the sources and the
# architecture they need, and fresh package lists.
updated=0
update_lists() {
  ((updated == 0)) || return 0
  updated=1
  [[ " ${missing[*]} " != *" libunrar-dev "* ]] || enable_non_free
  # wine32 is an i386 package: dpkg must know that architecture first.
  if [[ " ${missing[*]} " == *" wine32:i386 "* ]] &&
      ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -qq
}

made_policy=0
scratch=()
finish() {
  ((made_policy == 0)) || "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d
  ((${#scratch[@]} == 0)) || "${sudo_cmd[@]}" rm -rf -- "${scratch[@]}"
}
trap finish EXIT

# The packages of a copy, one a line.
copy_packages() {
  local p
  for p in "${!copy_of[@]}"; do [ "${copy_of[$p]}" != "$1" ] || echo "$p"; done | sort
}

# Unpacks a copy's packages into $peers/NAME without installing them; their
# programs run from there. A copy once in place is never replaced (a test may
# be running it): a new one is unpacked beside it and renamed into place, and
# lists in its file .needs the packages its programs need installed.
unpack_copy() {  # NAME
  local dest=$peers/$1 debs tmp deb pkgs
  [ ! -e "$dest" ] || return 0
  mapfile -t pkgs < <(copy_packages "$1")
  echo "Unpacking ${pkgs[*]} into $dest (not installed)"
  debs=$(mktemp -d)
  scratch+=("$debs")
  chmod 755 "$debs"
  (cd "$debs" && apt-get download -qq "${pkgs[@]}" 2>/dev/null) ||
    { update_lists && (cd "$debs" && apt-get download -qq "${pkgs[@]}"); }
  "${sudo_cmd[@]}" mkdir -p "$peers"
  tmp=$("${sudo_cmd[@]}" mktemp -d "$peers/.$1.XXXXXX")
  scratch+=("$tmp")
  for deb in "$debs"/*.deb; do
    "${sudo_cmd[@]}" dpkg-deb -x "$deb" "$tmp"
  done
  # Each dependency's first choice, without versions, less the copy's own.
  for deb in "$debs"/*.deb; do
    dpkg-deb -f "$deb" Pre-Depends
    dpkg-deb -f "$deb" Depends
  done | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' |
    { grep -vxF -e '' "${pkgs[@]/#/-e}" || true; } | sort -u |
    "${sudo_cmd[@]}" tee "$tmp/.needs" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$tmp"
  # Another run may have put its copy in place meanwhile: that one stays.
  "${sudo_cmd[@]}" mv -T "$tmp" "$dest" 2>/dev/null || true
}

# Rewrites the record of what is left out when it changed.
note_left_out() {  # TEXT: the record's lines
  local text=$1 tmp
  if [ -z "$text" ]; then
    [ ! -e "$left_out" ] || "${sudo_cmd[@]}" rm -f "$left_out"
  elif ! printf %s "$text" | cmp -s - "$left_out"; then
    "${sudo_cmd[@]}" mkdir -p "$peers"
    tmp=$("${sudo_cmd[@]}" mktemp "$peers/.left-out.XXXXXX")
    scratch+=("$tmp")
    printf %s "$text" | "${sudo_cmd[@]}" tee "$tmp" >/dev/null
    "${sudo_cmd[@]}" chmod 644 "$tmp"
    "${sudo_cmd[@]}" mv -f "$tmp" "$left_out"
  fi
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# A package left out by an earlier run stays out while a package in its way
# is still installed; apt is asked about every other missing one.
declare -A noted=() blocked=()
if [ -r "$left_out" ]; then
  while read -r p way; do
    [ -z "$p" ] || noted[$p]=$way
  done <"$left_out"
fi
todo=()
for p in "${missing[@]}"; do
  way=""
  for w in ${noted[$p]:-}; do
    ! installed "$w" || way+="${way:+ }$w"
  done
  if [ -n "$way" ]; then blocked[$p]=$way; else todo+=("$p"); fi
done
install=()
if ((${#todo[@]})); then
  ((dry_run)) || update_lists
  while read -r p way; do
    blocked[$p]=$way
  done < <(find_blocked "${todo[@]}")
  for p in "${todo[@]}"; do
    [ -n "${blocked[$p]:-}" ] || install+=("$p")
  done
fi

record=""
for p in $(printf '%s\n' "${!blocked[@]}" | sort); do
  record+="$p ${blocked[$p]}"$'\n'
  c=${copy_of[$p]:-}
  if [ -n "$c" ]; then
    echo "Not installing $p: that would remove ${blocked[$p]}, which this machine has;" \
         "its programs run from $peers/$c (unpacked, not installed)"
    [[ " ${copies[*]} " == *" $c "* ]] || copies+=("$c")
  else
    echo "Leaving out $p: installing it would remove ${blocked[$p]}, which this machine has"
  fi
done

if ((dry_run)); then
  for c in "${copies[@]}"; do
    [ -e "$peers/$c" ] || echo "Would unpack into $peers/$c: $(copy_packages "$c" | paste -sd ' ' -)"
  done
  echo "Would install: ${install[*]:-nothing}"
  exit 0
fi

note_left_out "$record"
# Each copy, and what its programs need (libraries, users) installed.
for c in "${copies[@]}"; do
  unpack_copy "$c"
  [ -r "$peers/$c/.needs" ] || continue
  while read -r p; do
    installed "$p" || [[ " ${install[*]} " == *" $p "* ]] || install+=("$p")
  done <"$peers/$c/.needs"
done

if ((${#install[@]})); then
  update_lists
  echo "Installing: ${install[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # No package's own daemon starts at install (proftpd's would take port 21,
  # which the FTP probe tests give to their own servers on 127.0.0.2; the
  # tests start every server they need themselves).
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  # --no-remove: apt stops rather than remove a package the machine has.
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends --no-remove "${install[@]}"
fi
