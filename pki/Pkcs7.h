#pragma once

#include "core/TessaroObject.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class Certificate;
class DataBuffer;
class DataSource;
class LogBase;
class SystemCerts;

// A PKCS#7 (CMS) structure: its content type and content.
//
// Reading and opening PKCS#7 is not part of this build yet: loading fails
// with a log line, and so does every operation on the content. The interface
// is the one the crypt facade is written against.
class Pkcs7 : public TessaroObject {
public:
    Pkcs7();
    ~Pkcs7() override;

    Pkcs7(const Pkcs7&) = delete;
    Pkcs7& operator=(const Pkcs7&) = delete;

    // Parses DER into the object; false when the bytes are not PKCS#7.
    bool loadPkcs7Der(const DataBuffer& der, LogBase& log, bool verbose);

    // Decrypts loaded enveloped data for the recipient named by serial
    // number (hex) and issuer CN, with that recipient's private key DER.
    bool unenvelopeWithKey(const char* serialHex, const char* issuerCn,
                           const DataBuffer& privateKeyDer, DataBuffer& out, LogBase& log,
                           bool verbose);

    // Decrypts loaded enveloped data with a recipient certificate found in
    // the stores. `certDerOut` receives the DER of the certificate used.
    // `keyNotExportable` tells the caller that a matching key exists but the
    // system refused to export it (the caller then tries the system route).
    bool unenvelopeFromStores(SystemCerts& stores, DataBuffer& out, DataBuffer& certDerOut,
                              bool& keyNotExportable, LogBase& log, bool verbose);
};

// Builds PKCS#7 enveloped data (1.2.840.113549.1.7.3 around
// 1.2.840.113549.1.7.1) of the source's bytes for every recipient
// certificate, the content encrypted under the crypt facade's algorithm id
// (2 AES, 7 DES or triple DES, 8 RC2, 9 ARC4) and key length. The DER goes
// to `out`. True with the complete DER, or false.
bool createPkcs7Enveloped(DataSource& source, int32_t algorithmId, int32_t keyLengthBits,
                          const std::vector<Certificate*>& recipients, SystemCerts& stores,
                          DataBuffer& out, LogBase& log, bool verbose);

// Decrypts enveloped data through the system's own cryptographic services
// and certificate stores (for keys the system will not export). On success
// `certUsed` receives the recipient certificate when it is known.
bool msDecrypt1(const DataBuffer& pkcs7Der, DataBuffer& out, std::unique_ptr<Certificate>& certUsed,
                LogBase& log);

} // namespace tessaro
