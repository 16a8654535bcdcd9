/*
 * Answers the PKCS7 calls defined here by logging that PKCS7 is unavailable in this build and
 * returning false, without reading the input or writing to the output buffers.
 */
#include "pki/Pkcs7.h"

#include "core/log/LogBase.h"

namespace tessaro {

namespace {
void logUnavailable(LogBase& log) {
    log.LogError("PKCS7 is not available in this build.");
}
} // namespace

Pkcs7::Pkcs7() = default;

Pkcs7::~Pkcs7() = default;

bool Pkcs7::loadPkcs7Der(const DataBuffer& der, LogBase& log, bool verbose) {
    logUnavailable(log);
    return false;
}

bool Pkcs7::unenvelopeWithKey(const char* serialHex, const char* issuerCn,
                              const DataBuffer& privateKeyDer, DataBuffer& out, LogBase& log,
                              bool verbose) {
    logUnavailable(log);
    return false;
}

bool Pkcs7::unenvelopeFromStores(SystemCerts& stores, DataBuffer& out, DataBuffer& certDerOut,
                                 bool& keyNotExportable, LogBase& log, bool verbose) {
    // Cleared because no store is searched here, so a caller does not take this failure for a key
    // that exists but may not leave its store.
    keyNotExportable = false;
    logUnavailable(log);
    return false;
}

bool createPkcs7Enveloped(DataSource& source, int32_t algorithmId, int32_t keyLengthBits,
                          const std::vector<Certificate*>& recipients, SystemCerts& stores,
                          DataBuffer& out, LogBase& log, bool verbose) {
    logUnavailable(log);
    // The second error names the operation that failed, since the first one is the same for every
    // call.
    log.LogError("Failed to build PKCS7 enveloped.");
    return false;
}

bool msDecrypt1(const DataBuffer& pkcs7Der, DataBuffer& out, std::unique_ptr<Certificate>& certUsed,
                LogBase& log) {
    LogContextExitor ctx(log, "msDecrypt1");
    logUnavailable(log);
    return false;
}

} // namespace tessaro
