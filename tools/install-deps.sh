#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Does nothing when everything is already there.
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
  # an FTP server the listing tests capture real listings from
  python3-pyftpdlib
  # a real FTP server with TLS (mod_tls) and XCRC (mod_digest) for the FTP
  # engine's tests and benchmark (conflicts with vsftpd: one ftp-server only)
  proftpd-core proftpd-mod-crypto
  # the libraries of vsftpd, which is unpacked beside (see the end)
  libwrap0 libpam0g libcap2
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
  # Negotiate logins: GSSAPI's headers (the library is opened at run time), a
  # KDC and its admin tools for a realm of the test's own, kinit for the
  # credential cache, and apache2 with mod_auth_gssapi as a Negotiate-only server
  libkrb5-dev krb5-kdc krb5-admin-server krb5-user apache2-bin libapache2-mod-auth-gssapi
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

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

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  [[ " ${missing[*]} " != *" libunrar-dev "* ]] || enable_non_free
  export DEBIAN_FRONTEND=noninteractive
  # No package's own daemon starts at install (proftpd's would take port 21,
  # which the FTP probe tests give to their own servers on 127.0.0.2; the
  # tests start every server they need themselves).
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
    trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  # wine32 is an i386 package: dpkg must know that architecture first.
  if [[ " ${missing[*]} " == *" wine32:i386 "* ]] &&
      ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# vsftpd, the second real FTPS server of the FTP tests (its TLS session-reuse
# rule at its default). As a Debian package it conflicts with proftpd-core,
# so its binary is unpacked into a folder of its own and never installed;
# the tests start it from there.
vsftpd_root=/opt/tessaro-peers/vsftpd
if [ ! -x "$vsftpd_root/usr/sbin/vsftpd" ]; then
  echo "Unpacking vsftpd into $vsftpd_root"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  vsftpd_tmp=$(mktemp -d)
  chmod 755 "$vsftpd_tmp"
  (cd "$vsftpd_tmp" && apt-get download -qq vsftpd 2>/dev/null) ||
    { "${sudo_cmd[@]}" apt-get update -qq && (cd "$vsftpd_tmp" && apt-get download -qq vsftpd); }
  "${sudo_cmd[@]}" mkdir -p "$vsftpd_root"
  "${sudo_cmd[@]}" dpkg-deb -x "$vsftpd_tmp"/vsftpd_*.deb "$vsftpd_root"
  rm -rf "$vsftpd_tmp"
fi
