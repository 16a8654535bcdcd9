// libFuzzer target for what path validation reads from a certificate: the
// profile of a DER certificate (algorithms, key, extensions with basic
// constraints, key usage, extended key usage, alternative names and name
// constraints), the certificate's names matched against its own name
// constraints (directory names in their prepared form, wildcard names) and
// against host names and mailboxes, the input as a directory-name text
// value of the string type its first byte names, the signature check with
// the certificate's own key (RSA or an EC point on a NIST curve), and ECDSA
// signatures in DER. Build and run with tools/fuzz.sh certprofile [seconds].
//
// Any crash, leak, hang or undefined behaviour is a finding; each becomes a
// named fixture in tests/data/pki/certprofile/ with a regression test.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "pki/ec/EcKey.h"
#include "pki/x509/CertNames.h"
#include "pki/x509/CertProfile.h"
#include "pki/x509/DirectoryNameMatch.h"
#include "pki/x509/NameConstraints.h"
#include "pki/x509/SignatureCheck.h"

#include <cstdint>
#include <string>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 16)) return 0;
    LogNull log;
    DataBuffer der;
    der.append(data, static_cast<uint32_t>(size));

    CertProfile p;
    if (p.load(der, log)) {
        sigcheck::verifySignature(p.keyAlgorithmOid.c_str(), p.keyParameterOid.c_str(), p.keyBits,
                                  p.signatureOid.c_str(), p.tbsDer, p.signature, log);
        ec::EcPublicKey key;
        // Only the point parser is under test; the key goes unused.
        (void)ec::loadPublicPoint(ec::curveFromOid(p.keyParameterOid.c_str()), p.keyBits.getData(),
                                  p.keyBits.getSize(), key, log);

        // The certificate as its own CA: every name it holds against every
        // subtree it sets (those of unchecked forms passed over, as when
        // they are not critical).
        std::string why;
        if (nameConstraintsCheckable(p, false, why))
            (void)namesWithinConstraints(p, p, true, true, why);
        for (const auto& n : p.altNames) {
            const std::string name(n.value.begin(), n.value.end());
            (void)certnames::dnsNameMatches(name, "a.allowed.test");
            (void)certnames::mailboxMatches(name, "alice@allowed.test");
            (void)certnames::loggable(name);
        }
        for (const auto& cn :
             certnames::nameAttributeValues(p.subjectName, certnames::kCommonNameOid))
            (void)certnames::dnsNameMatches(cn, "localhost");
    }

    std::string prepared;
    (void)dirnames::prepareText(data[0], data + 1, static_cast<uint32_t>(size - 1), prepared);

    // The input as an ECDSA signature under the P-256 generator.
    static const uint8_t kGenerator[65] = {
        0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5,
        0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4,
        0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96, 0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A,
        0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33,
        0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};
    ec::EcPublicKey g;
    if (ec::loadPublicPoint(ec::Curve::P256, kGenerator, sizeof kGenerator, g, log)) {
        static const uint8_t digest[32] = {1, 2, 3};
        // A random signature is expected to fail; only crashes matter.
        (void)ec::ecdsaVerifyDer(g, digest, sizeof digest, data, static_cast<uint32_t>(size), log);
    }
    return 0;
}
