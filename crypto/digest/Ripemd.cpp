/*
 * Binds the shared RIPEMD routines to one class template: Bits picks the compression function and
 * the number of chaining words, and the object lends its count, block and state to each call. The
 * order is initialize, update, final; final leaves the state finished, so another message needs
 * initialize again.
 */
#include "crypto/digest/Ripemd.h"

#include "core/text/DataBuffer.h"
#include "crypto/digest/DigestSourceLoop.h"
#include "crypto/digest/RipemdCore.h"

namespace tessaro {

namespace {

template <int Bits> constexpr ripemd::CompressFn compressionFor() {
    // The class accepts only four widths, so whatever passes the three tests is 320.
    if constexpr (Bits == 128) return ripemd::compress128;
    if constexpr (Bits == 160) return ripemd::compress160;
    if constexpr (Bits == 256) return ripemd::compress256;
    return ripemd::compress320;
}

} // namespace

template <int Bits> Ripemd<Bits>::Ripemd() = default;

template <int Bits> Ripemd<Bits>::~Ripemd() = default;

template <int Bits> void Ripemd<Bits>::initialize() {
    m_count[0] = m_count[1] = 0;
    // The block needs no clearing, since bytes at or beyond m_buffered are written before they are
    // read.
    m_buffered = 0;
    ripemd::initialState(m_state, kWords);
}

template <int Bits> void Ripemd<Bits>::update(const void* data, uint32_t length) {
    ripemd::update(m_count, m_block, m_buffered, m_state, compressionFor<Bits>(),
                   static_cast<const uint8_t*>(data), length);
}

template <int Bits> void Ripemd<Bits>::final(uint8_t* digest) {
    ripemd::finish(m_count, m_block, m_buffered, m_state, compressionFor<Bits>(), kWords, digest);
}

template <int Bits> void Ripemd<Bits>::final(DataBuffer& out) {
    uint8_t digest[kDigestLength];
    final(digest);
    out.append(digest, kDigestLength);
}

// All four widths log the one RIPEMD abort text.
template <int Bits>
bool Ripemd<Bits>::digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log,
                                DataBuffer& out, DataBuffer* copy) {
    initialize();
    if (!digestloop::run(source, monitor, log, copy, "RIPEMD128 aborted by application",
                         [this](const uint8_t* p, uint32_t n) { update(p, n); }))
        return false;
    final(out);
    return true;
}

// The member bodies are visible only here, so a width without a line here would not link.
template class Ripemd<128>;
template class Ripemd<160>;
template class Ripemd<256>;
template class Ripemd<320>;

} // namespace tessaro
