#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "pki/asn1/Asn1.h"

#include <cstdint>

namespace tessaro {

class ClsXml;
class LogBase;

// The algorithm-identifier record of PKCS#7 content encryption and of the
// password-based schemes: the object identifier in dotted decimal, the salt
// and iteration count of a password scheme, the IV and the key length in
// bits. The crypt facade fills one for enveloping and configures itself from
// one when opening.
class AlgorithmIdentifier : public TessaroObject {
public:
    AlgorithmIdentifier() = default;
    ~AlgorithmIdentifier() override;

    AlgorithmIdentifier(const AlgorithmIdentifier&) = delete;
    AlgorithmIdentifier& operator=(const AlgorithmIdentifier&) = delete;

    // Empties every field.
    void clear();
    void copyFrom(const AlgorithmIdentifier& other);

    // Reads the SEQUENCE the cursor rests on (ASN.1 XML form). False for a
    // malformed element or an RC2 version that names no known key length.
    [[nodiscard]] bool loadXml(ClsXml& xml, LogBase& log, bool verbose);
    // SEQUENCE { OID, parameters }; null for an OID it cannot encode.
    Asn1::Ptr toAsn(LogBase& log);
    void logParams(LogBase& log) const;

    // Decrypts with one of the PKCS#12 password schemes named by the OID.
    [[nodiscard]] bool passwordDecrypt(const DataBuffer& encrypted, DataBuffer& out,
                                       const char* password, LogBase& log) const;

    StringBuffer m_oid;
    DataBuffer m_salt;
    int32_t m_iterationCount = 0;
    DataBuffer m_iv;
    int32_t m_keyLength = 0;
};

// The crypt-facade algorithm id (2 AES, 7 DES family, 8 RC2, 9 ARC4) and key
// length of a content-encryption OID; false for an OID outside those.
[[nodiscard]] bool symmetricAlgForOid(const StringBuffer& oid, int32_t identifierKeyLength,
                                      int32_t& algorithmId, int32_t& keyLengthBits);

// Fills the content-encryption identifier for an algorithm id and requested
// key length, with a fresh random IV; false for an id it has no OID for.
[[nodiscard]] bool contentEncryptionAlgFor(int32_t algorithmId, int32_t keyLength,
                                           AlgorithmIdentifier& alg, LogBase& log);

} // namespace tessaro
