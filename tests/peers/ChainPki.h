#pragma once

// A family of certificate chains made by openssl on the fly for the path
// validation tests: a good RSA chain and chains with one fault each, ECDSA
// chains on P-256 and P-384, and a store whose ROOT holds their three roots.
// Every certificate names localhost and 127.0.0.1, so the TLS tests can
// serve them.

#include "tests/support/OsTestHelpers.h"

#include <string>

namespace tessaro::testpeer {

namespace chainpki {

// Extension sections: each bad one differs from the good one in one point.
const char kExtensions[] = R"([ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[ca0]
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[notca]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyCertSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[nocertsign]
basicConstraints=critical,CA:TRUE
keyUsage=critical,digitalSignature,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[clientleaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[critleaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
1.3.6.1.4.1.55555.1=critical,ASN1:NULL
)";

// key NAME TYPE; root NAME TYPE; cert NAME TYPE ISSUER SECTION DIGEST [DAYS]
const char kScript[] = R"(set -e
key() { case $2 in
  rsa*) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:${2#rsa} -out $1.key 2>/dev/null;;
  p256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key;;
  p384) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out $1.key;;
esac; }
root() { key $1 $2; openssl req -x509 -new -key $1.key -subj "/CN=$1" -days 30 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out $1.pem; }
n=16
cert() { key $1 $2; n=$((n+1)); openssl req -new -key $1.key -subj "/CN=$1" -out $1.csr
  openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -set_serial $n -days ${6:-20} -$5 \
    -extfile ext.cnf -extensions $4 -out $1.pem 2>/dev/null; }
root root rsa2048
cert inter rsa2048 root ca sha256
cert leaf rsa2048 inter leaf sha256
cert notca rsa2048 root notca sha256; cert leafnotca rsa2048 notca leaf sha256
cert ca0 rsa2048 root ca0 sha256; cert inter2 rsa2048 ca0 ca sha256
cert leafdeep rsa2048 inter2 leaf sha256; cat inter2.pem ca0.pem > deep.pem
cert nocs rsa2048 root nocertsign sha256; cert leafnocs rsa2048 nocs leaf sha256
cert client rsa2048 inter clientleaf sha256
cert md5 rsa2048 inter leaf md5
cert sha1 rsa2048 inter leaf sha1
cert short rsa1024 inter leaf sha256
cert old rsa2048 root ca sha256 -1; cert leafold rsa2048 old leaf sha256
cert crit rsa2048 inter critleaf sha256
root ecroot p256; cert ecinter p256 ecroot ca sha256; cert ecleaf p256 ecinter leaf sha256
root ec384 p384; cert ec384inter p384 ec384 ca sha384; cert ec384leaf p256 ec384inter leaf sha384
cert ecunderrsa p384 inter leaf sha256
mkdir -p store/CurrentUser/ROOT
cp root.pem ecroot.pem ec384.pem store/CurrentUser/ROOT/
)";

// The chains made above as a peer presents them: its leaf, the
// intermediates it sends (a PEM file, "" for none), the root that should
// anchor it, and the words a refusal names in the plain log (null: the
// chain is accepted). ecLeaf: the leaf's key is on an elliptic curve.
struct ChainCase {
    const char* name;
    const char* root;
    const char* leaf;
    const char* intermediates;
    const char* refusal;
    bool ecLeaf;
};

inline const ChainCase kChainCases[] = {
    {"good RSA chain", "root", "leaf", "inter", nullptr, false},
    {"issuer with CA:FALSE", "root", "leafnotca", "notca", "the issuer is not a CA", false},
    {"path length exceeded", "root", "leafdeep", "deep", "path length constraint is exceeded",
     false},
    {"issuer without keyCertSign", "root", "leafnocs", "nocs", "does not allow certificate signing",
     false},
    {"clientAuth-only leaf", "root", "client", "inter", "does not include serverAuth", false},
    {"MD5-signed leaf", "root", "md5", "inter", "signed with MD2, MD5 or SHA-1", false},
    {"SHA-1-signed leaf", "root", "sha1", "inter", "signed with MD2, MD5 or SHA-1", false},
    {"1024-bit leaf key", "root", "short", "inter", "shorter than 2048 bits", false},
    {"expired intermediate", "root", "leafold", "old", "expired or not yet valid", false},
    {"unknown critical extension", "root", "crit", "inter", "critical extension", false},
    {"no intermediate sent", "root", "leaf", "", "no issuer of this certificate is a trusted root",
     false},
    {"ECDSA P-256 chain", "ecroot", "ecleaf", "ecinter", nullptr, true},
    {"ECDSA P-384 chain", "ec384", "ec384leaf", "ec384inter", nullptr, true},
    {"P-384 leaf under an RSA intermediate", "root", "ecunderrsa", "inter", nullptr, true},
};

} // namespace chainpki

// `openssl verify`'s verdict, as strict as it gets, for a TLS server's leaf
// in `dir` with the given intermediates (a PEM file name without ".pem", or
// "") under one root.
inline bool opensslVerifies(const std::string& dir, const std::string& root,
                            const std::string& leaf, const std::string& untrusted) {
    const std::string out = testhelp::runCommand(
        "cd '" + dir +
        "' && openssl verify -x509_strict -auth_level 2 "
        "-purpose sslserver -CAfile " +
        root + ".pem" + (untrusted.empty() ? "" : " -untrusted " + untrusted + ".pem") + " " +
        leaf + ".pem 2>&1");
    return out.find(leaf + ".pem: OK") != std::string::npos;
}

class ChainPki {
public:
    ChainPki() {
        testhelp::writeAll(m_dir.file("ext.cnf"), chainpki::kExtensions);
        testhelp::writeAll(m_dir.file("make.sh"), chainpki::kScript);
        testhelp::runCommand("cd '" + m_dir.path() + "' && bash make.sh >make.log 2>&1");
        made = testhelp::pathExists(m_dir.file("ecunderrsa.pem"));
    }
    ChainPki(const ChainPki&) = delete;
    ChainPki& operator=(const ChainPki&) = delete;

    const std::string& dir() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    // The store root for TS_CERTSTORE_ROOT or setCertStoreRoot.
    std::string store() const { return m_dir.file("store"); }
    std::string makeLog() const { return testhelp::readAll(m_dir.file("make.log")); }

    bool opensslAccepts(const std::string& root, const std::string& leaf,
                        const std::string& untrusted) const {
        return opensslVerifies(m_dir.path(), root, leaf, untrusted);
    }

    bool made = false;

private:
    testhelp::TempDir m_dir;
};

} // namespace tessaro::testpeer
