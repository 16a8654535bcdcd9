#pragma once

// Certificates for the name tests, made on the fly: by openssl, CAs whose
// nameConstraints permit or exclude DNS names, IP ranges, e-mail domains
// and hosts ("@example.com"), directory names and an otherName form (a root
// and intermediates, marked critical and not; one whose constraints do not
// decode, one with an iPAddress base without its mask) with leaves inside
// and outside them, wildcard names and common names among them; by
// python3's cryptography, leaves whose DNS name or common name holds a NUL,
// and one whose organisation is a PrintableString. All leaves share one key (leaf.key) so that one
// openssl s_server option set serves any of them; the store's ROOT holds
// the two roots.

#include "tests/peers/ChainPki.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdlib>
#include <string>

namespace tessaro::testpeer {

namespace namepki {

// The directory names the "dir" CA permits and the "direx" CA excludes (all
// UTF8String); the other sections are written by the script below.
const char kExtensions[] = R"([dir_sect]
O=Allowed Org
[evil_sect]
O=Evil
[evilcorp_sect]
O=Evil Corp
)";

// The leaves with a NUL in a name, signed by the plain root.
const char kNulLeaves[] = R"(import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID
load = lambda f: open(f, "rb").read()
ca = x509.load_pem_x509_certificate(load("root.pem"))
ca_key = serialization.load_pem_private_key(load("root.key"), None)
key = serialization.load_pem_private_key(load("leaf.key"), None)
now = datetime.datetime.now(datetime.timezone.utc)
def leaf(name, cn, dns, serial):
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
         .issuer_name(ca.subject).public_key(key.public_key()).serial_number(serial)
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=20)))
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca.public_key()), False)
    if dns:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(d) for d in dns]), False)
    cert = b.sign(ca_key, hashes.SHA256())
    open(name + ".pem", "wb").write(cert.public_bytes(serialization.Encoding.PEM))
leaf("nuldns", "nul in the DNS name", ["localhost\0.evil.test"], 901)
leaf("nulcn", "localhost\0.evil.test", [], 902)
leaf("plaincn", "localhost", [], 903)
# O=Evil as a PrintableString, under the CA that excludes it as a UTF8String.
from cryptography.x509.name import _ASN1Type
import ipaddress
direx = x509.load_pem_x509_certificate(load("direx.pem"))
direx_key = serialization.load_pem_private_key(load("direx.key"), None)
cert = (x509.CertificateBuilder()
        .subject_name(x509.Name([
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Evil", _ASN1Type.PrintableString),
            x509.NameAttribute(NameOID.COMMON_NAME, "direx-printable")]))
        .issuer_name(direx.subject).public_key(key.public_key()).serial_number(904)
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=20))
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(direx.public_key()),
                       False)
        .add_extension(x509.SubjectAlternativeName([
            x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .sign(direx_key, hashes.SHA256()))
open("direx-printable.pem", "wb").write(cert.public_bytes(serialization.Encoding.PEM))
)";

// casect NAME [CONSTRAINTS]; leafsect NAME [ALTNAMES]: an extension
// section for a CA or a TLS server's leaf.
// ca NAME ISSUER SECTION; leaf NAME ISSUER SECTION [SUBJECT]
const char kScript[] = R"(set -e
casect() { printf '[%s]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' $1
  [ -z "$2" ] || echo "nameConstraints=$2"; } >> ext.cnf
leafsect() { printf '[%s]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n' $1
  echo extendedKeyUsage=serverAuth; [ -z "$2" ] || echo "subjectAltName=$2"; } >> ext.cnf
nc="permitted;DNS:allowed.test,permitted;IP:127.0.0.0/255.0.0.0"
casect ca; casect nc "$nc"; casect nccrit "critical,$nc"
casect excluded "critical,excluded;DNS:bad.allowed.test"
casect dir "critical,permitted;dirName:dir_sect"
casect mail "critical,permitted;email:allowed.test"
casect other "critical,permitted;otherName:1.3.6.1.4.1.55555.2;UTF8:x"
casect badnc; echo "2.5.29.30=critical,DER:3005A2033001FF" >> ext.cnf
casect direx "critical,excluded;dirName:evil_sect,excluded;dirName:evilcorp_sect"
# An excluded iPAddress base of 127.0.0.1 without its mask.
casect ipbare; echo "2.5.29.30=critical,DER:300AA108300687047F000001" >> ext.cnf
casect mailat "critical,excluded;email:@example.com"
casect mailatp "critical,permitted;email:@example.com"
casect wildex "critical,excluded;DNS:a.example.com"
leafsect in DNS:a.allowed.test,IP:127.0.0.1; leafsect host DNS:localhost,IP:127.0.0.1
leafsect ip DNS:a.allowed.test,IP:10.0.0.1; leafsect bad DNS:bad.allowed.test; leafsect nosan
leafsect mailin email:alice@allowed.test,DNS:localhost
leafsect mailout email:bob@evil.test,DNS:localhost
leafsect otherleaf "otherName:1.3.6.1.4.1.55555.2;UTF8:y,DNS:localhost"
leafsect mailatleaf email:user@example.com,DNS:localhost,IP:127.0.0.1
leafsect mailatsubleaf email:user@sub.example.com,DNS:localhost,IP:127.0.0.1
leafsect wild "DNS:*.example.com"; leafsect wildb DNS:b.example.com
leafsect wildallowed "DNS:*.allowed.test"
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $1.key 2>/dev/null; }
n=100
sign() { n=$((n+1)); openssl req -new -key $4 -subj "$5" -out $1.csr
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -set_serial $n -days 20 -sha256 \
    -extfile ext.cnf -extensions $3 -out $1.pem 2>/dev/null; }
ca() { key $1; sign $1 $2 $3 $1.key "/CN=$1"; }
leaf() { sign $1 $2 $3 leaf.key "${4:-/CN=$1}"; }
key root; openssl req -x509 -new -key root.key -subj /CN=root -days 30 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out root.pem
key ncroot; openssl req -x509 -new -key ncroot.key -subj /CN=ncroot -days 30 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -addext "nameConstraints=critical,$nc" \
  -out ncroot.pem
key leaf
ca underncroot ncroot ca; ca nc root nc; ca nccrit root nccrit
ca excluded root excluded; ca dir root dir; ca mail root mail; ca other root other
ca badnc root badnc; leaf badnc-in badnc in
for i in underncroot nc nccrit; do
  leaf $i-in $i in; leaf $i-host $i host; leaf $i-ip $i ip
  leaf $i-cnin $i nosan /CN=www.allowed.test; leaf $i-cnout $i nosan /CN=evil.test
done
leaf excluded-in excluded in; leaf excluded-bad excluded bad
leaf dir-in dir host "/O=Allowed Org/CN=dir-in"; leaf dir-out dir host "/O=Other Org/CN=dir-out"
leaf mail-in mail mailin; leaf mail-out mail mailout
leaf other-leaf other otherleaf
leaf dir-upper dir host "/O=ALLOWED ORG/CN=dir-upper"
ca direx root direx; leaf direx-in direx host "/O=Good Org/CN=direx-in"
leaf direx-upper direx host "/O=EVIL/CN=direx-upper"
leaf direx-spaces direx host "/O=Evil  Corp/CN=direx-spaces"
ca ipbare root ipbare; leaf ipbare-in ipbare host
ca mailat root mailat; leaf mailat-out mailat mailatleaf; leaf mailat-sub mailat mailatsubleaf
ca mailatp root mailatp; leaf mailatp-in mailatp mailatleaf; leaf mailatp-sub mailatp mailatsubleaf
ca wildex root wildex; leaf wildex-wild wildex wild; leaf wildex-b wildex wildb
leaf nc-cnwild nc nosan "/CN=*.evil.test"; leaf nc-cnwildin nc nosan "/CN=*.allowed.test"
leaf nc-wildin nc wildallowed
python3 nul.py
mkdir -p store/CurrentUser/ROOT
cp root.pem ncroot.pem store/CurrentUser/ROOT/
)";

// A leaf, the intermediate sent with it (the file names without ".pem"),
// the root, the words a refusal gives (null: the chain is accepted), and
// whether `openssl verify` judges the chain otherwise (where it lets a
// wildcard name pass a subtree the name does not lie in).
struct NameCase {
    const char* leaf;
    const char* intermediate;
    const char* root;
    const char* refusal;
    bool opensslDiffers = false;
};

inline constexpr const char* kOutside = "the certificate at position 0 has a name outside";

inline const NameCase kNameCases[] = {
    {"underncroot-in", "underncroot", "ncroot", nullptr},
    {"underncroot-host", "underncroot", "ncroot", kOutside},
    {"underncroot-ip", "underncroot", "ncroot", kOutside},
    {"underncroot-cnin", "underncroot", "ncroot", nullptr},
    {"underncroot-cnout", "underncroot", "ncroot", kOutside},
    {"nc-in", "nc", "root", nullptr},
    {"nc-host", "nc", "root", kOutside},
    {"nc-ip", "nc", "root", kOutside},
    {"nc-cnin", "nc", "root", nullptr},
    {"nc-cnout", "nc", "root", kOutside},
    {"nccrit-in", "nccrit", "root", nullptr},
    {"nccrit-host", "nccrit", "root", kOutside},
    {"nccrit-ip", "nccrit", "root", kOutside},
    {"nccrit-cnin", "nccrit", "root", nullptr},
    {"nccrit-cnout", "nccrit", "root", kOutside},
    {"excluded-in", "excluded", "root", nullptr},
    {"excluded-bad", "excluded", "root", kOutside},
    {"dir-in", "dir", "root", nullptr},
    {"dir-out", "dir", "root", kOutside},
    {"mail-in", "mail", "root", nullptr},
    {"mail-out", "mail", "root", kOutside},
    {"other-leaf", "other", "root",
     "a critical name constraint is of a form that is not checked (otherName"},
    // A nameConstraints value that does not decode.
    {"badnc-in", "badnc", "root", "its alternative names or name constraints cannot be read"},
    // Directory names compare without regard to case, blanks and string
    // type, on both sides.
    {"dir-upper", "dir", "root", nullptr},
    {"direx-in", "direx", "root", nullptr},
    {"direx-upper", "direx", "root", kOutside},
    {"direx-spaces", "direx", "root", kOutside},
    {"direx-printable", "direx", "root", kOutside},
    // A base that does not decode refuses the chain.
    {"ipbare-in", "ipbare", "root", "an iPAddress base of 4 bytes is no address and mask"},
    // "@example.com": every mailbox at that host, none below it.
    {"mailat-out", "mailat", "root", kOutside},
    {"mailat-sub", "mailat", "root", nullptr},
    {"mailatp-in", "mailatp", "root", nullptr},
    {"mailatp-sub", "mailatp", "root", kOutside},
    // Wildcards: excluded when any name they stand for is, permitted only
    // when all are; a common name with one counts as a host name.
    {"wildex-wild", "wildex", "root", kOutside, true},
    {"wildex-b", "wildex", "root", nullptr},
    {"nc-cnwild", "nc", "root", kOutside, true},
    {"nc-cnwildin", "nc", "root", nullptr},
    {"nc-wildin", "nc", "root", nullptr},
};

} // namespace namepki

class NamePki {
public:
    NamePki() {
        char tmpl[] = "/tmp/ts-names-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        files.dir = tmpl;
        testhelp::writeAll(file("ext.cnf"), namepki::kExtensions);
        testhelp::writeAll(file("make.sh"), namepki::kScript);
        testhelp::writeAll(file("nul.py"), namepki::kNulLeaves);
        testhelp::runCommand("cd '" + files.dir + "' && bash make.sh >make.log 2>&1");
        made = testhelp::pathExists(file("direx-printable.pem"));
    }
    NamePki(const NamePki&) = delete;
    NamePki& operator=(const NamePki&) = delete;

    std::string file(const std::string& name) const { return files.dir + "/" + name; }
    std::string store() const { return file("store"); }
    std::string makeLog() const { return testhelp::readAll(file("make.log")); }

    bool opensslAccepts(const std::string& root, const std::string& leaf,
                        const std::string& untrusted) const {
        return opensslVerifies(files.dir, root, leaf, untrusted);
    }

    // The folder, for OpensslServer (which serves its files by name).
    TestPki files;
    bool made = false;
};

} // namespace tessaro::testpeer
