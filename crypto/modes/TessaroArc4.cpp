/*
 * Generates a key stream from a 256-byte permutation and two indexes, and XORs it into the data.
 * setKey must come first; after that encryptBuffer and dropInitialKeystream both advance the same
 * state through crypt, so their order decides which stream bytes meet the data.
 */
#include "crypto/modes/TessaroArc4.h"

#include "core/log/LogBase.h"
#include "crypto/modes/CipherBuffers.h"

namespace tessaro {

TessaroArc4::TessaroArc4() = default;

TessaroArc4::~TessaroArc4() {
    cipher::wipe(m_s, sizeof m_s);
    m_i = m_j = 0;
}

void TessaroArc4::setKey(const DataBuffer& key, int keyBytes) {
    if (keyBytes < 1) keyBytes = 1;
    if (keyBytes > kMaxKeyBytes) keyBytes = kMaxKeyBytes;
    m_keyBytes = keyBytes;
    uint8_t k[kMaxKeyBytes] = {};
    // Reading stops at the buffer's end; a 3-byte key with keyBytes 5 becomes k0 k1 k2 0 0,
    // repeated.
    const uint32_t have = key.getSize() < uint32_t(keyBytes) ? key.getSize() : uint32_t(keyBytes);
    for (uint32_t i = 0; i < have; ++i)
        k[i] = key.getData()[i];
    for (int i = 0; i < 256; ++i)
        m_s[i] = uint8_t(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = uint8_t(j + m_s[i] + k[i % keyBytes]);
        uint8_t t = m_s[i];
        m_s[i] = m_s[j];
        m_s[j] = t;
    }
    m_i = m_j = 0;
    m_haveKey = true;
    cipher::wipe(k, sizeof k);
}

void TessaroArc4::crypt(const uint8_t* in, uint8_t* out, uint32_t n) {
    uint8_t i = m_i, j = m_j;
    for (uint32_t k = 0; k < n; ++k) {
        i = uint8_t(i + 1);
        uint8_t si = m_s[i];
        j = uint8_t(j + si);
        uint8_t sj = m_s[j];
        m_s[i] = sj;
        m_s[j] = si;
        // The index wraps at 256: si = 200 and sj = 100 select m_s[44].
        out[k] = in[k] ^ m_s[uint8_t(si + sj)];
    }
    m_i = i;
    m_j = j;
}

std::unique_ptr<DataBuffer> TessaroArc4::encryptBuffer(const DataBuffer& in, LogBase& log) {
    // An unkeyed state would pass the input through unchanged.
    if (!m_haveKey) {
        log.LogError("No key has been set for this cipher.");
        return nullptr;
    }
    auto out = cipher::newOutput(in.getSize());
    if (out && in.getSize()) crypt(in.getData(), out->getData(), in.getSize());
    return out;
}

void TessaroArc4::dropInitialKeystream() {
    uint8_t zero[kDropBytes] = {};
    // Input and output can be the same array because crypt reads each byte before writing it.
    crypt(zero, zero, kDropBytes);
    cipher::wipe(zero, sizeof zero);
}

} // namespace tessaro
