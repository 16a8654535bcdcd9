#!/usr/bin/env bash
# Rerun: tools/gen-digest-fixtures.sh   (needs Debian's libcrypto++-dev; only this script does)
# Regenerates tests/data/crypto/digests-independent.txt with Crypto++ as the
# independent implementation.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg-query -W -f='${Status}' libcrypto++-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "needs libcrypto++-dev (apt-get install libcrypto++-dev)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -O1 -std=c++17 tools/fixtures/digest-fixtures.cpp -o "$tmp/gen" -lcrypto++
mkdir -p tests/data/crypto
"$tmp/gen" > tests/data/crypto/digests-independent.txt
echo "wrote tests/data/crypto/digests-independent.txt"
