/*
 * Runs RIPEMD-320 through the shared ripemd routines, lending them this object's count, block
 * buffer and ten-word state together with compress320 as the block function.
 */
#include "crypto/Ripemd320.h"

#include "core/DataBuffer.h"
#include "crypto/RipemdCore.h"

namespace tessaro {

Ripemd320::Ripemd320() = default;

Ripemd320::~Ripemd320() = default;

void Ripemd320::initialize() {
    m_count[0] = m_count[1] = 0;
    m_buffered = 0;
    ripemd::initialState(m_state, 10);
}

void Ripemd320::update(const void* data, uint32_t length) {
    ripemd::update(m_count, m_block, m_buffered, m_state, ripemd::compress320,
                   static_cast<const uint8_t*>(data), length);
}

void Ripemd320::final(uint8_t* digest) {
    ripemd::finish(m_count, m_block, m_buffered, m_state, ripemd::compress320, 10, digest);
}

void Ripemd320::final(DataBuffer& out) {
    uint8_t digest[kDigestLength];
    final(digest);
    // Appending keeps whatever the buffer already holds in front of the digest.
    out.append(digest, kDigestLength);
}

} // namespace tessaro
