/*
 * Wipes the secrets of a connection's protection state and of received records when they are done
 * with, and gives each MAC's output length.
 */
#include "net/tls/TlsSecurityParams.h"

#include "crypto/AlgorithmIds.h"

namespace tessaro {

TlsSecurityParams::TlsSecurityParams() = default;

TlsSecurityParams::~TlsSecurityParams() {
    macSecret.secureClear();
    // The volatile pointer keeps the compiler from dropping these stores as dead writes to a dying
    // object.
    volatile uint8_t* p = fixedIv;
    for (size_t i = 0; i < sizeof fixedIv; ++i)
        p[i] = 0;
}

uint32_t TlsSecurityParams::macLength() const {
    switch (macAlgorithm) {
    case 0:
        return 0;
    case hashid::kMd5:
        return 16;
    case hashid::kSha256:
        return 32;
    case hashid::kSha384:
        return 48;
    default:
        return 20;
    }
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
