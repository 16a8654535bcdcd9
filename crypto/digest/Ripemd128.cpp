/*
 * Runs the shared RIPEMD buffering and padding with the four-word, 128-bit compression on this
 * object's count, block and state. Call initialize before each message, because final empties the
 * buffer but leaves the count and chaining words as they ended.
 */
#include "crypto/digest/Ripemd128.h"

#include "core/text/DataBuffer.h"
#include "crypto/digest/DigestSourceLoop.h"
#include "crypto/digest/RipemdCore.h"

namespace tessaro {

Ripemd128::Ripemd128() = default;

Ripemd128::~Ripemd128() = default;

void Ripemd128::initialize() {
    m_count[0] = m_count[1] = 0;
    m_buffered = 0;
    ripemd::initialState(m_state, 4);
}

void Ripemd128::update(const void* data, uint32_t length) {
    ripemd::update(m_count, m_block, m_buffered, m_state, ripemd::compress128,
                   static_cast<const uint8_t*>(data), length);
}

void Ripemd128::final(uint8_t* digest) {
    // The 4 is the number of chaining words written out, 4 bytes each, which makes 16 bytes.
    ripemd::finish(m_count, m_block, m_buffered, m_state, ripemd::compress128, 4, digest);
}

void Ripemd128::final(DataBuffer& out) {
    uint8_t digest[kDigestLength];
    final(digest);
    out.append(digest, kDigestLength);
}

// All four widths log the one RIPEMD abort text.
bool Ripemd128::digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log,
                             DataBuffer& out, DataBuffer* copy) {
    initialize();
    if (!digestloop::run(source, monitor, log, copy, "RIPEMD128 aborted by application",
                         [this](const uint8_t* p, uint32_t n) { update(p, n); }))
        return false;
    // Reached only when the run succeeded, so a failure appends nothing to out.
    final(out);
    return true;
}

} // namespace tessaro
