#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

class DataBuffer;

// Decoder of zip method 6 (imploding): LZ77 over a 4 or 8 KiB window with
// Shannon-Fano coded literals (optional), lengths and distances. The whole
// compressed entry is one block in memory and the whole result is built in
// memory. Corrupt input (a tree description that does not fill its tree, a
// code no tree entry matches) stops the decoding with false; nothing is read
// or written outside the tables.
class Implode {
public:
    // A decoded entry never grows past this unless the caller names a size.
    static constexpr uint64_t kDefaultMaxOutput = 1ull << 30;

    Implode() = default;
    virtual ~Implode();

    void setInput(const unsigned char* data, uint32_t length);
    // Decodes the block and appends the result. maxOutput (the entry's
    // uncompressed size when known) ends the decoding once reached, so the
    // fill bits of the last byte never turn into bytes.
    [[nodiscard]] bool explode(bool largeWindow, bool hasLiteralTree, DataBuffer& out,
                               uint64_t maxOutput = kDefaultMaxOutput);

private:
    struct Entry {
        uint16_t code;
        uint8_t value;
        uint8_t bits;
    };
    struct Tree {
        Entry entries[256];
        uint32_t count = 0;
        uint32_t maxBits = 0;
    };

    uint32_t getBits(uint32_t n);
    [[nodiscard]] bool readTree(Tree& tree, uint32_t count);
    // -1 when no entry matches.
    int32_t decodeSymbol(const Tree& tree);

    const unsigned char* m_input = nullptr;
    uint32_t m_inputLength = 0;
    uint32_t m_inputIndex = 0;
    uint32_t m_bitBuffer = 0;
    uint32_t m_bitCount = 0;
    bool m_endOfInput = false;
    Tree m_literalTree, m_lengthTree, m_distanceTree;
};

// Unshrinking (zip method 1): LZW whose codes widen from 9 up to 13 bits,
// with partial clearing. Corrupt input (a chain through a free code or a
// loop, a width past 13 bits) stops with false; a full table adds no code.
class Unshrink {
public:
    static constexpr uint64_t kDefaultMaxOutput = 1ull << 30;

    Unshrink() = default;
    virtual ~Unshrink();

    [[nodiscard]] bool unshrink(const unsigned char* data, uint32_t length, DataBuffer& out,
                                uint64_t maxOutput = kDefaultMaxOutput);
};

} // namespace tessaro
