/*
 * Queues copies of input chunks in a ring of slots and hands them back as one run of bits or
 * bytes. appendChunk fills the write slot and moves on once it holds at least 4 bytes; the reader
 * follows with m_readSlot and m_readBit, and both consume calls go through advance. settle runs
 * after each change and carries the reader over used-up slots, keeping m_fullSlots equal to the
 * distance between reader and writer. window and readable only look, so the caller must consume
 * what it used.
 */
#include "core/stream/CircBuf.h"

#include <cstdlib>
#include <cstring>

namespace tessaro {

CircBuf::CircBuf() {
    for (uint32_t i = 0; i < kSlots; ++i) {
        m_data[i] = nullptr;
        m_len[i] = 0;
        m_cap[i] = 0;
    }
}

CircBuf::~CircBuf() {
    for (uint32_t i = 0; i < kSlots; ++i)
        std::free(m_data[i]);
}

void CircBuf::reset() {
    for (uint32_t i = 0; i < kSlots; ++i) {
        std::free(m_data[i]);
        m_data[i] = nullptr;
        m_len[i] = 0;
        m_cap[i] = 0;
    }
    m_readSlot = 0;
    m_readBit = 0;
    m_writeSlot = 0;
    m_fullSlots = 0;
}

bool CircBuf::appendChunk(const unsigned char* data, uint32_t length) {
    if (data == nullptr || length == 0) return true;
    // Moving the write slot on must never make it meet the read slot.
    if (m_fullSlots >= kSlots - 1) return false;
    uint32_t w = m_writeSlot;
    uint64_t held = m_len[w];
    // Computed in 64 bits so the sum cannot wrap before the limit test.
    uint64_t need = held + length + 8;
    if (need > 0xFFFFFFFFu) return false;
    if (m_cap[w] < need) {
        auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(need)));
        if (block == nullptr) return false;
        if (held) std::memcpy(block, m_data[w], static_cast<size_t>(held));
        std::free(m_data[w]);
        m_data[w] = block;
        m_cap[w] = static_cast<uint32_t>(need);
    }
    std::memcpy(m_data[w] + held, data, length);
    m_len[w] = static_cast<uint32_t>(held + length);
    // A 2-byte chunk stays in the write slot; a 5-byte chunk after it makes 7 bytes, and only then
    // does the writer move on.
    if (m_len[w] > 3) {
        m_writeSlot = next(w);
        ++m_fullSlots;
        // The slot now written to starts empty; its block is kept for reuse.
        m_len[m_writeSlot] = 0;
    }
    settle();
    return true;
}

void CircBuf::settle() {
    // A used-up read slot is left only when the writer has moved past it; the
    // write slot keeps its bytes so a later chunk is joined to them.
    while (m_readSlot != m_writeSlot && m_readBit >= uint64_t(m_len[m_readSlot]) * 8) {
        m_readBit -= uint64_t(m_len[m_readSlot]) * 8;
        m_len[m_readSlot] = 0;
        m_readSlot = next(m_readSlot);
        --m_fullSlots;
    }
}

uint64_t CircBuf::unreadBytes() const {
    uint64_t total = 0;
    uint32_t s = m_readSlot;
    // Only the read slot has a used part. At bit 12 of a 10-byte slot, byte 1 is partly used and
    // still counts, which leaves 9.
    uint64_t firstByte = m_readBit >> 3;
    for (;;) {
        uint64_t len = m_len[s];
        total += len > firstByte ? len - firstByte : 0;
        firstByte = 0;
        if (s == m_writeSlot) break;
        s = next(s);
    }
    return total;
}

bool CircBuf::hasBytes(uint32_t n, uint64_t& found) const {
    found = unreadBytes();
    if (found == 0) return false;
    return found >= n;
}

bool CircBuf::hasBytes(uint32_t n) const {
    uint64_t found;
    return hasBytes(n, found);
}

bool CircBuf::consumeBits(uint32_t n) {
    return advance(n);
}

bool CircBuf::advance(uint64_t want) {
    if (unreadBytes() == 0) return false;
    for (;;) {
        uint64_t slotBits = uint64_t(m_len[m_readSlot]) * 8;
        uint64_t left = slotBits > m_readBit ? slotBits - m_readBit : 0;
        if (want <= left) {
            m_readBit += want;
            settle();
            return true;
        }
        // Takes what this slot has and carries the rest over: with 8 bits left and 20 wanted, 12
        // come from the following slots.
        want -= left;
        m_readBit = slotBits;
        if (m_readSlot == m_writeSlot) return false; // nothing follows
        settle();
    }
}

uint32_t CircBuf::window() const {
    // Up to 5 bytes cover 32 bits at any bit offset.
    unsigned char bytes[5] = {0, 0, 0, 0, 0};
    uint32_t got = 0;
    uint32_t s = m_readSlot;
    uint64_t pos = m_readBit >> 3;
    while (got < 5) {
        if (pos < m_len[s]) {
            bytes[got++] = m_data[s][pos++];
            continue;
        }
        if (s == m_writeSlot) break;
        s = next(s);
        pos = 0;
    }
    uint64_t word = 0;
    for (uint32_t i = 0; i < 5; ++i)
        word |= uint64_t(bytes[i]) << (8 * i);
    // Drops the used bits of the first byte: at bit 13, reading starts at byte 1 and shifts by 5.
    return static_cast<uint32_t>(word >> (m_readBit & 7));
}

// The pointer leads into the slot's own block, so a later appendChunk or reset may free it.
uint32_t CircBuf::readable(const unsigned char** p) const {
    uint64_t pos = (m_readBit + 7) >> 3;
    uint32_t len = m_len[m_readSlot];
    if (pos >= len) {
        *p = nullptr;
        return 0;
    }
    *p = m_data[m_readSlot] + pos;
    return static_cast<uint32_t>(len - pos);
}

bool CircBuf::consumeBytes(uint32_t n) {
    // Widened before multiplying, since 0x20000000 bytes are already 2^32 bits.
    return n == 0 || advance(uint64_t(n) * 8);
}

} // namespace tessaro
