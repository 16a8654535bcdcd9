#pragma once

#include <cstdint>

namespace tessaro {

// The input queue of the chunk-fed inflater: a ring of chunk copies read as
// one continuous little-endian bit stream across chunk boundaries.
//
// Each appended chunk goes to the write slot. A slot that still holds fewer
// than 4 bytes keeps them in front of the next chunk appended to it, so tiny
// chunks are read together with what follows them. The ring never holds more
// than kSlots - 1 unread full slots: an append beyond that is refused.
//
// The reader position is a bit position in the read slot; the decoder takes
// whole bytes (readable / consumeBytes), other users may take bits
// (window / consumeBits).
class CircBuf {
public:
    static constexpr uint32_t kSlots = 400;

    CircBuf();
    ~CircBuf();

    CircBuf(const CircBuf&) = delete;
    CircBuf& operator=(const CircBuf&) = delete;

    // Copies the chunk into the ring (null or empty: a no-op that succeeds).
    // False when the ring is full or memory runs out.
    [[nodiscard]] bool appendChunk(const unsigned char* data, uint32_t length);

    // Unread whole bytes (a partly used byte counts as unread) reach n. An
    // empty ring gives false.
    bool hasBytes(uint32_t n) const;
    // The same, also giving the count found.
    bool hasBytes(uint32_t n, uint64_t& found) const;
    // Unread whole bytes in all slots.
    uint64_t unreadBytes() const;

    // Moves the reader n bits on. False when fewer than n bits were held (the
    // reader then stops at the end of what is held) or the ring is empty.
    [[nodiscard]] bool consumeBits(uint32_t n);
    // The next 32 input bits, first bit in bit 0; zero bits past the end.
    uint32_t window() const;
    // Bits already used of the current byte (0 to 7).
    uint32_t bitOffset() const { return static_cast<uint32_t>(m_readBit & 7); }

    // The unread bytes of the read slot as one contiguous piece; 0 when none.
    // Only meaningful when the reader stands on a byte boundary.
    uint32_t readable(const unsigned char** p) const;
    // Moves the reader n bytes on (across slots); false when fewer were held.
    [[nodiscard]] bool consumeBytes(uint32_t n);

    // Frees every chunk and starts again with kSlots empty slots.
    void reset();

private:
    uint32_t next(uint32_t slot) const { return slot + 1 == kSlots ? 0 : slot + 1; }
    [[nodiscard]] bool advance(uint64_t bits);
    // Leaves read slots that are used up and no longer written to.
    void settle();

    unsigned char* m_data[kSlots];
    uint32_t m_len[kSlots];
    uint32_t m_cap[kSlots];
    uint32_t m_readSlot = 0;
    uint64_t m_readBit = 0; // bit position inside the read slot
    uint32_t m_writeSlot = 0;
    uint32_t m_fullSlots = 0; // slots the write slot has moved past, not yet read
};

} // namespace tessaro
