#pragma once

// The facts path validation reads from one certificate, taken straight from
// its DER: the signature algorithms (inner and outer), the public key's
// algorithm and parameters, and the extensions with their criticality, with
// basic constraints, key usage and extended key usage decoded.

#include "core/text/DataBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

class LogBase;

namespace keyusage {
// Bit n of the KeyUsage BIT STRING is 1 << n here.
constexpr uint32_t kDigitalSignature = 1u << 0;
constexpr uint32_t kNonRepudiation = 1u << 1;
constexpr uint32_t kKeyEncipherment = 1u << 2;
constexpr uint32_t kDataEncipherment = 1u << 3;
constexpr uint32_t kKeyAgreement = 1u << 4;
constexpr uint32_t kKeyCertSign = 1u << 5;
constexpr uint32_t kCrlSign = 1u << 6;
} // namespace keyusage

// One GeneralName: its context tag number (1 rfc822Name, 2 dNSName, 4
// directoryName, 7 iPAddress, ...) and its content, for a directoryName the
// DER of the Name inside it.
struct GeneralName {
    uint8_t type = 0;
    std::vector<uint8_t> value;
};

// One subtree of a nameConstraints extension; plain when it gives no minimum
// or maximum (the only form the constraints define for the name forms).
struct NameSubtree {
    GeneralName base;
    bool plain = true;
};

struct CertExtension {
    std::string oid;
    bool critical = false;
    std::vector<uint8_t> value; // the DER inside the extnValue OCTET STRING
};

class CertProfile {
public:
    // False, logged, when the DER is not a certificate of the expected
    // shape or an extension this class decodes is malformed. Called once on
    // a fresh object.
    [[nodiscard]] bool load(const DataBuffer& der, LogBase& log);

    int32_t version = 1;
    std::string signatureOid;              // the outer signatureAlgorithm
    std::string tbsSignatureOid;           // the one inside tbsCertificate
    bool signatureAlgorithmsMatch = false; // both AlgorithmIdentifiers byte for byte
    DataBuffer tbsDer;                     // the signed bytes
    DataBuffer signature;                  // the signatureValue bits
    std::string keyAlgorithmOid;           // rsaEncryption, id-ecPublicKey, ...
    std::string keyParameterOid;           // the namedCurve of an EC key
    DataBuffer keyBits;                    // the subjectPublicKey bits
    std::vector<uint8_t> subjectName;      // the subject Name's DER

    std::vector<CertExtension> extensions;
    bool hasBasicConstraints = false;
    bool isCa = false;
    int32_t pathLength = -1; // -1: no limit given
    bool hasKeyUsage = false;
    uint32_t keyUsage = 0;
    bool hasExtKeyUsage = false;
    std::vector<std::string> extKeyUsage;
    std::vector<GeneralName> altNames; // the subjectAltName entries in order
    // The alternative names or the name constraints do not decode (the
    // names are then left empty).
    bool namesMalformed = false;
    bool hasNameConstraints = false;
    std::vector<NameSubtree> permittedSubtrees;
    std::vector<NameSubtree> excludedSubtrees;

    const CertExtension* findExtension(const char* oid) const;
    bool hasExtKeyUsageOid(const char* oid) const;
};

} // namespace tessaro
