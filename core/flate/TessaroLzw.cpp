/*
 * Decodes a compress-style LZW stream from a DataSource into an Output. Each decompress call
 * builds one decoder and runs it once: it tops up an input buffer, reads codes of growing width,
 * and rebuilds strings by following prefix links backwards. Decoded bytes gather in a buffer that
 * is handed on when full and at the normal end. A width change or table clear returns to the outer
 * loop, which moves the next code group to the buffer's start, so group boundaries follow from
 * buffer offsets alone.
 */
#include "core/flate/TessaroLzw.h"

#include "core/log/LogBase.h"
#include "core/output/Output.h"
#include "core/stream/DataSource.h"

#include <cstring>
#include <memory>

namespace tessaro {

namespace {

constexpr uint32_t kMaxBits = 16;
constexpr uint32_t kTableSize = 1u << kMaxBits;
constexpr uint32_t kClearCode = 256;
constexpr uint32_t kInputChunk = 65536;
// Room to shift leftovers in front of a chunk, plus slack so a code read at
// the very end may touch three bytes without leaving the buffer.
constexpr uint32_t kInputCapacity = kInputChunk + 1024 + 8;
constexpr uint32_t kOutputCapacity = 65536;

// Codes come in groups of eight, each group width bytes long; a width change
// or a table clear abandons the rest of the current group.
int64_t nextGroupBoundary(int64_t posBits, uint32_t width) {
    // At width 9 a group is 72 bits: position 9 moves to 72, while 72 itself stays. Adding group
    // before the remainder keeps position 0 from giving a negative one.
    const int64_t group = static_cast<int64_t>(width) * 8;
    return (posBits - 1) + (group - (posBits - 1 + group) % group);
}

class LzwDecoder {
public:
    LzwDecoder(DataSource& src, Output& out, LogBase& log) : m_src(src), m_out(out), m_log(log) {}

    // Meant for one call per object, since leftover input and the output position are not reset
    // here.
    int run(bool withHeader);

private:
    // Appends what the source gives; got is what one read delivered.
    bool fill(uint32_t& got);
    bool emit(const unsigned char* p, uint32_t n);
    bool flushOutput();

    DataSource& m_src;
    Output& m_out;
    LogBase& m_log;
    std::unique_ptr<unsigned char[]> m_in{new unsigned char[kInputCapacity]};
    uint32_t m_inSize = 0;
    std::unique_ptr<unsigned char[]> m_outBuf{new unsigned char[kOutputCapacity]};
    uint32_t m_outPos = 0;
};

bool LzwDecoder::fill(uint32_t& got) {
    got = 0;
    // True with got at 0 means the end of the data; callers must check got to tell it from
    // progress.
    if (m_src.endOfStream()) return true;
    uint32_t room = kInputChunk + 1024 - m_inSize;
    if (room > kInputChunk) room = kInputChunk;
    if (!m_src.readChunk(m_in.get() + m_inSize, room, &got, m_log)) {
        // A failed read that delivered nothing at the end of the data is the
        // end; anything else is an error.
        if (got == 0 && m_src.endOfStream()) return true;
        return false;
    }
    m_inSize += got;
    return true;
}

bool LzwDecoder::flushOutput() {
    if (m_outPos == 0) return true;
    uint32_t n = m_outPos;
    m_outPos = 0;
    return m_out.write(m_outBuf.get(), 1, n, nullptr, m_log) == n;
}

bool LzwDecoder::emit(const unsigned char* p, uint32_t n) {
    while (n > 0) {
        // Room is at least one byte here because a full buffer is flushed at once; otherwise k
        // would be 0 and the loop would not end.
        uint32_t k = kOutputCapacity - m_outPos;
        if (k > n) k = n;
        std::memcpy(m_outBuf.get() + m_outPos, p, k);
        m_outPos += k;
        p += k;
        n -= k;
        if (m_outPos == kOutputCapacity && !flushOutput()) return false;
    }
    return true;
}

int LzwDecoder::run(bool withHeader) {
    uint32_t maxBits = kMaxBits;
    bool blockMode = true;
    int64_t posBits = 0;
    uint32_t got = 0;
    bool more = true;

    if (withHeader) {
        // A read may deliver fewer than three bytes, so keep reading until the header is whole or
        // the data ends.
        while (m_inSize < 3) {
            if (!fill(got)) return -1;
            if (got == 0) break;
        }
        if (m_inSize < 3 || m_in[0] != 0x1F || m_in[1] != 0x9D) {
            m_log.LogError("Invalid header.");
            return -1;
        }
        // A flags byte of 0x90 gives 16-bit codes with block mode on.
        maxBits = m_in[2] & 0x1F;
        blockMode = (m_in[2] & 0x80) != 0;
        if (maxBits > kMaxBits) return -1;
        posBits = 24;
    }

    // prefix and suffix of every table entry; the stack takes one chain
    // (never longer than the table) backwards.
    std::unique_ptr<uint16_t[]> prefix(new uint16_t[kTableSize]);
    std::unique_ptr<unsigned char[]> suffix(new unsigned char[kTableSize]);
    std::unique_ptr<unsigned char[]> stack(new unsigned char[kTableSize + 1]);
    std::memset(prefix.get(), 0, kTableSize * sizeof(uint16_t));
    std::memset(suffix.get(), 0, kTableSize);
    for (uint32_t i = 0; i < 256; ++i)
        suffix[i] = static_cast<unsigned char>(i);

    const uint32_t tableLimit = 1u << maxBits;
    uint32_t width = 9;
    // At the widest size the limit is tableLimit, which freeEnt never exceeds, so the width stops
    // growing.
    uint32_t maxCode = width == maxBits ? tableLimit : (1u << width) - 1;
    uint32_t mask = (1u << width) - 1;
    // Block mode reserves 256 as the clear code; without it 256 is an ordinary entry.
    uint32_t freeEnt = blockMode ? 257 : 256;
    int64_t oldCode = -1;
    unsigned char finChar = 0;

    for (;;) {
        // Drop the consumed bytes, then top the buffer up.
        uint32_t consumed = static_cast<uint32_t>(posBits >> 3);
        if (consumed > m_inSize) consumed = m_inSize;
        std::memmove(m_in.get(), m_in.get() + consumed, m_inSize - consumed);
        m_inSize -= consumed;
        posBits &= 7;
        if (more && m_inSize < 1024) {
            if (!fill(got)) return -1;
            more = got > 0;
        }
        std::memset(m_in.get() + m_inSize, 0, 4);
        // While more input may come, stop at whole groups: 1000 bytes at width 9 give 999, or 111
        // groups. At the end, accept any complete code; the signed result goes negative for an
        // empty buffer.
        int64_t inBits = more ? static_cast<int64_t>(m_inSize - m_inSize % width) * 8
                              : static_cast<int64_t>(m_inSize) * 8 - (width - 1);

        bool restart = false;
        while (posBits < inBits) {
            // When entry 511 is filled, freeEnt is 512 and the next code is 10 bits wide. inBits
            // was computed for the old width, hence the restart.
            if (freeEnt > maxCode) {
                posBits = nextGroupBoundary(posBits, width);
                ++width;
                maxCode = width == maxBits ? tableLimit : (1u << width) - 1;
                mask = (1u << width) - 1;
                restart = true;
                break;
            }
            const unsigned char* p = m_in.get() + (posBits >> 3);
            // A code starts at most 7 bits into a byte, so 16 bits end within 23 and three bytes
            // suffice.
            uint32_t code = (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16) >>
                                (posBits & 7) &
                            mask;
            posBits += width;

            // The first code has no predecessor, so it adds no table entry.
            if (oldCode == -1) {
                finChar = static_cast<unsigned char>(code);
                oldCode = code;
                if (!emit(&finChar, 1)) return -1;
                continue;
            }
            if (code == kClearCode && blockMode) {
                // Not 257: oldCode survives the clear, so the next code fills slot 256 with a
                // meaningless entry, and real ones start at 257.
                freeEnt = 256;
                posBits = nextGroupBoundary(posBits, width);
                width = 9;
                maxCode = width == maxBits ? tableLimit : (1u << width) - 1;
                mask = (1u << width) - 1;
                restart = true;
                break;
            }
            uint32_t inCode = code;
            unsigned char* sp = stack.get() + kTableSize + 1;
            // The code may name the entry about to be made: the previous string plus its own first
            // byte. After 97, code 257 yields "aa".
            if (code >= freeEnt) {
                if (code > freeEnt) return -1;
                *--sp = finChar;
                code = static_cast<uint32_t>(oldCode);
            }
            while (code >= 256) {
                // Stale entries of a corrupt stream could point in a circle.
                if (sp == stack.get()) return -1;
                *--sp = suffix[code];
                code = prefix[code];
            }
            finChar = suffix[code];
            *--sp = finChar;
            uint32_t n = static_cast<uint32_t>(stack.get() + kTableSize + 1 - sp);
            if (n <= kOutputCapacity - m_outPos) {
                std::memcpy(m_outBuf.get() + m_outPos, sp, n);
                m_outPos += n;
                if (m_outPos == kOutputCapacity && !flushOutput()) return -1;
            } else if (!emit(sp, n)) {
                return -1;
            }
            if (freeEnt < tableLimit) {
                prefix[freeEnt] = static_cast<uint16_t>(oldCode);
                suffix[freeEnt] = finChar;
                ++freeEnt;
            }
            // Keep the code as read, because code has been walked down to a single byte.
            oldCode = inCode;
        }
        if (restart) continue;
        if (!more) break;
    }
    return flushOutput() ? 0 : -1;
}

} // namespace

TessaroLzw::~TessaroLzw() = default;

int TessaroLzw::decompress(DataSource& source, Output& output, bool withHeader, LogBase& log) {
    LzwDecoder decoder(source, output, log);
    return decoder.run(withHeader);
}

} // namespace tessaro
