/*
 * Decodes imploded and shrunk zip data held in memory, collecting the result in a vector and
 * appending it to the caller's DataBuffer at the end. For imploded data setInput comes first, then
 * explode, which reads its trees from the front of the bit stream and then loops over literals and
 * matches. getBits alone reads that stream, and the m_endOfInput flag it sets is what readTree,
 * decodeSymbol and explode test before they trust a value. Unshrink keeps nothing between calls:
 * its code table, bit buffer and stack live inside one unshrink call.
 */
#include "zip/decode/Implode.h"

#include "core/text/DataBuffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessaro {

Implode::~Implode() = default;
Unshrink::~Unshrink() = default;

void Implode::setInput(const unsigned char* data, uint32_t length) {
    m_input = data;
    m_inputLength = data ? length : 0;
    m_inputIndex = 0;
    m_bitBuffer = 0;
    m_bitCount = 0;
    m_endOfInput = false;
}

// Takes n bits, least significant first. When the input runs short it returns the leftover bits,
// drops them and sets m_endOfInput, so the flag and not the value tells a caller that the read
// failed.
uint32_t Implode::getBits(uint32_t n) {
    while (m_bitCount < n) {
        if (m_inputIndex >= m_inputLength) {
            m_endOfInput = true;
            uint32_t v = m_bitBuffer;
            m_bitBuffer = 0;
            m_bitCount = 0;
            return v;
        }
        m_bitBuffer |= uint32_t(m_input[m_inputIndex++]) << m_bitCount;
        m_bitCount += 8;
    }
    uint32_t v = m_bitBuffer & ((1u << n) - 1);
    m_bitBuffer >>= n;
    m_bitCount -= n;
    return v;
}

bool Implode::readTree(Tree& tree, uint32_t count) {
    tree.count = count;
    tree.maxBits = 0;
    // One byte gives the number of descriptor bytes less one. Each descriptor holds the bit length
    // less one in its low half and the run less one in its high half: 0x12 means two values of 3
    // bits each.
    const uint32_t bytes = getBits(8) + 1;
    uint32_t next = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        const uint32_t bits = getBits(4) + 1;
        const uint32_t run = getBits(4) + 1;
        // Tested before the run is stored, so next never passes count and the writes stay inside
        // entries.
        if (m_endOfInput || next + run > count) return false;
        for (uint32_t k = 0; k < run; ++k) {
            tree.entries[next] = {0, static_cast<uint8_t>(next), static_cast<uint8_t>(bits)};
            ++next;
        }
        tree.maxBits = std::max(tree.maxBits, bits);
    }
    if (next != count) return false;
    // By bit length, then value (already ascending, so a stable sort keeps it).
    std::stable_sort(tree.entries, tree.entries + count,
                     [](const Entry& a, const Entry& b) { return a.bits < b.bits; });
    // Codes from the longest entry up; each shorter length steps further.
    uint32_t code = 0, increment = 0, lastBits = 0;
    for (uint32_t i = count; i-- > 0;) {
        // The step added here belongs to the entry handled before this one. For lengths 1, 2, 2
        // the walk from the end gives 0x0000, 0x4000 and 0x8000, which are the left-aligned codes
        // 00, 01 and 1.
        code = (code + increment) & 0xFFFF;
        Entry& e = tree.entries[i];
        e.code = static_cast<uint16_t>(code);
        if (e.bits != lastBits) {
            lastBits = e.bits;
            increment = 1u << (16 - lastBits);
        }
    }
    // Reversed, so a code compares with bits read least significant first.
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t c = tree.entries[i].code, r = 0;
        for (int b = 0; b < 16; ++b)
            r = static_cast<uint16_t>((r << 1) | ((c >> b) & 1));
        tree.entries[i].code = r;
    }
    return true;
}

// Adds one bit at a time and compares only with entries of exactly that length. It relies on
// readTree's sort by length, which lets i move forward without ever going back. It also returns -1
// at the end of input, so callers look at m_endOfInput first to tell that from a bad code.
int32_t Implode::decodeSymbol(const Tree& tree) {
    uint32_t acc = 0, read = 0, i = 0;
    while (read < tree.maxBits) {
        acc |= getBits(1) << read;
        ++read;
        if (m_endOfInput) return -1;
        const uint32_t mask = (1u << read) - 1;
        while (i < tree.count && tree.entries[i].bits < read)
            ++i;
        for (uint32_t k = i; k < tree.count && tree.entries[k].bits == read; ++k) {
            if ((tree.entries[k].code & mask) == acc) return tree.entries[k].value;
        }
    }
    return -1;
}

bool Implode::explode(bool largeWindow, bool hasLiteralTree, DataBuffer& out, uint64_t maxOutput) {
    const uint32_t minMatch = hasLiteralTree ? 3 : 2;
    const uint32_t lowBits = largeWindow ? 7 : 6;
    // The trees lie in the stream in this order, and reading them in another would shift every
    // later bit.
    if (hasLiteralTree && !readTree(m_literalTree, 256)) return false;
    if (!readTree(m_lengthTree, 64) || !readTree(m_distanceTree, 64)) return false;

    std::vector<unsigned char> result;
    result.reserve(static_cast<size_t>(std::min<uint64_t>(maxOutput, 1u << 20)));
    bool ok = true;
    while (!m_endOfInput && result.size() < maxOutput) {
        const uint32_t flag = getBits(1);
        // Running out of bits ends the loop with ok still true. When the caller knows no size,
        // this is the normal end of the data.
        if (m_endOfInput) break;
        if (flag) {
            int32_t lit =
                hasLiteralTree ? decodeSymbol(m_literalTree) : static_cast<int32_t>(getBits(8));
            if (m_endOfInput) break;
            if (lit < 0) {
                ok = false;
                break;
            }
            result.push_back(static_cast<unsigned char>(lit));
            continue;
        }
        uint32_t distance = getBits(lowBits);
        if (m_endOfInput) break;
        const int32_t high = decodeSymbol(m_distanceTree);
        if (m_endOfInput) break;
        if (high < 0) {
            ok = false;
            break;
        }
        // The symbol supplies the upper six bits. With the large window the greatest value is 63 *
        // 128 + 127 = 8191, so a match reaches back at most 8192 bytes.
        distance |= uint32_t(high) << lowBits;
        const int32_t lenSym = decodeSymbol(m_lengthTree);
        if (m_endOfInput) break;
        if (lenSym < 0) {
            ok = false;
            break;
        }
        uint32_t length = uint32_t(lenSym) + minMatch;
        // Symbol 63 announces an extra byte. With a literal tree the longest match is 63 + 3 + 255
        // = 321 bytes.
        if (lenSym == 63) {
            length += getBits(8);
            if (m_endOfInput) break;
        }
        // The match starts distance + 1 bytes back; positions before the
        // first byte read as zero.
        const uint64_t back = uint64_t(distance) + 1;
        uint64_t todo = std::min<uint64_t>(length, maxOutput - result.size());
        const size_t start = result.size();
        for (uint64_t k = 0; k < todo; ++k) {
            const uint64_t pos = start + k;
            // Copied byte by byte because a match may overlap its own output: distance 0 repeats
            // the last byte length times.
            result.push_back(pos >= back ? result[pos - back] : 0);
        }
    }
    if (!result.empty() && !out.append(result.data(), static_cast<uint32_t>(result.size())))
        return false;
    return ok;
}

bool Unshrink::unshrink(const unsigned char* data, uint32_t length, DataBuffer& out,
                        uint64_t maxOutput) {
    constexpr uint32_t kCodes = 8192;
    // Both flags lie above the 13 bits of a code, so one table word holds the parent and its
    // state. Single bytes have 256 as parent, which ends every intact chain.
    constexpr uint16_t kFree = 0x2000, kMarked = 0x4000, kRoot = 256;
    std::vector<uint16_t> parent(kCodes, kFree);
    std::vector<unsigned char> suffix(kCodes, 0), stack(kCodes);
    for (uint32_t c = 0; c < 256; ++c) {
        parent[c] = kRoot;
        suffix[c] = static_cast<unsigned char>(c);
    }
    std::vector<unsigned char> result;

    uint64_t bitBuf = 0;
    uint32_t bitCount = 0, pos = 0, width = 9, nextFree = 257;
    auto fill = [&]() {
        while (bitCount <= 24 && pos < length) {
            bitBuf |= uint64_t(data[pos++]) << bitCount;
            bitCount += 8;
        }
    };
    auto get = [&](uint32_t& v) {
        fill();
        if (bitCount < width) return false;
        v = static_cast<uint32_t>(bitBuf & ((1u << width) - 1));
        bitBuf >>= width;
        bitCount -= width;
        return true;
    };
    // The string of a code onto the stack (reversed); its length, 0 when
    // the chain is broken or loops.
    auto unwind = [&](uint32_t code) -> uint32_t {
        uint32_t n = 0;
        while (code != kRoot) {
            // The count limit also ends a chain that loops, which can arise when a new entry is
            // given a parent freed by a partial clear.
            if (code >= kCodes || (parent[code] & kFree) || n >= kCodes) return 0;
            stack[n++] = suffix[code];
            code = parent[code] & 0x1FFF;
        }
        return n;
    };
    auto finish = [&](bool ok) {
        if (!result.empty() && !out.append(result.data(), static_cast<uint32_t>(result.size())))
            return false;
        return ok;
    };

    uint32_t prev = 0;
    if (!data || !get(prev)) return finish(true);
    if (prev > 255) return finish(false);
    result.push_back(static_cast<unsigned char>(prev));

    uint32_t code = 0;
    while (result.size() < maxOutput && get(code)) {
        if (code == kRoot) {
            uint32_t ctl = 0;
            if (!get(ctl)) break;
            if (ctl == 1) {
                // Codes widen only on this request, never because the table has filled up.
                if (++width > 13) return finish(false);
            } else if (ctl == 2) {
                // Partial clearing frees the codes that no other code builds on. The first pass
                // marks the parents, the second unmarks those and frees the rest. If 258 extends
                // 257 and nothing extends 258, then 257 stays and 258 goes.
                for (uint32_t c = 257; c < kCodes; ++c) {
                    const uint32_t p = parent[c] & 0x1FFF;
                    if (!(parent[c] & kFree) && p > 256) parent[p] |= kMarked;
                }
                for (uint32_t c = 257; c < kCodes; ++c) {
                    if (parent[c] & kMarked)
                        parent[c] &= static_cast<uint16_t>(~kMarked);
                    else
                        parent[c] = kFree;
                }
                nextFree = 257;
            }
            continue;
        }
        uint32_t n;
        unsigned char first;
        if (code < kCodes && (parent[code] & kFree)) {
            // A code not yet defined: the previous string and its own first byte.
            n = unwind(prev);
            if (n == 0 || n + 1 > kCodes) return finish(false);
            first = stack[n - 1];
            // The stack is reversed, so the string's last byte goes in at the bottom: after "ab"
            // such a code stands for "aba".
            std::memmove(stack.data() + 1, stack.data(), n);
            stack[0] = first;
            ++n;
        } else {
            n = unwind(code);
            if (n == 0) return finish(false);
            first = stack[n - 1];
        }
        for (uint32_t k = n; k-- > 0;)
            result.push_back(stack[k]);
        // After a partial clear the used codes are scattered, so the search steps over those still
        // taken.
        while (nextFree < kCodes && !(parent[nextFree] & kFree))
            ++nextFree;
        if (nextFree < kCodes) {
            // The new entry is the previous string plus the first byte of this one, so it must be
            // made before prev moves on. After "a" then "b", code 257 stands for "ab".
            parent[nextFree] = static_cast<uint16_t>(prev);
            suffix[nextFree] = first;
            ++nextFree;
        }
        prev = code;
    }
    // Strings are added whole, so the last one may run past the limit and is cut here.
    if (result.size() > maxOutput) result.resize(static_cast<size_t>(maxOutput));
    return finish(true);
}

} // namespace tessaro
