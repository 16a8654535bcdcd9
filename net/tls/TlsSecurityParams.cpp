#include "net/tls/TlsSecurityParams.h"

#include "crypto/AlgorithmIds.h"

namespace tessaro {

TlsSecurityParams::TlsSecurityParams() = default;

TlsSecurityParams::~TlsSecurityParams() {
    macSecret.secureClear();
}

uint32_t TlsSecurityParams::macLength() const {
    if (macAlgorithm == 0) return 0;
    return macAlgorithm == hashid::kMd5 ? 16 : 20;
}

TlsRawRecord::~TlsRawRecord() {
    payload.secureClear();
}

void TlsRawRecord::clear() {
    contentType = majorVersion = minorVersion = 0;
    payload.secureClear();
    isSsl2Hello = false;
}

} // namespace tessaro
