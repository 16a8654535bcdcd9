/*
 * Collects the data regions of a sparse member from whichever encoding carried them, then hands
 * the stored bytes to a callback at the right file offsets. applyPaxRecord, readGnuHeader and
 * readGnuExtension gather regions through addRegion; begin then judges the map, feed takes the
 * stored bytes in chunks of any size, and complete tells whether all of them arrived. A version
 * 1.0 map sits in the stored data itself, so feed first routes bytes through feedMapText, and the
 * full check waits until that text ends. Faults found while gathering are kept in m_bad, because
 * the gathering methods return nothing.
 */
#include "tar/TarSparseMap.h"

#include "tar/TarHeader.h"

#include <algorithm>
#include <limits>

namespace tessaro {

namespace {

constexpr uint32_t kSparseBlock = TarHeader::kBlockSize;
constexpr uint32_t kSparseEntryWidth = 24; // offset and length, 12 bytes each
constexpr uint32_t kSparseHeaderEntries = 4;
constexpr uint32_t kSparseExtensionEntries = 21;
// Extension blocks beyond what the region limit can fill are not read on.
constexpr uint32_t kSparseMaxExtensionBlocks =
    TarSparseMap::kMaxRegions / kSparseExtensionEntries + 1;

// A decimal number that is the whole text, nothing before or after it.
bool wholeDecimal(std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > TarSparseMap::kMaxMapDigits) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v cannot wrap. With v at 1844674407370955161 a digit 5
        // gives exactly the uint64_t maximum and passes, while a digit 6 is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

} // namespace

void TarSparseMap::markBad(const char* why) {
    // The first fault wins, so the reported reason is the original one and not a consequence of
    // it.
    if (m_bad.empty()) m_bad = why;
}

bool TarSparseMap::addRegion(uint64_t offset, uint64_t length) {
    if (m_regions.size() >= kMaxRegions) {
        markBad("The sparse map has too many regions.");
        return false;
    }
    // Written as a subtraction because offset + length could wrap. Refusing such a region here
    // lets later code add the two without checking again.
    if (length > std::numeric_limits<uint64_t>::max() - offset) {
        markBad("A sparse region reaches past the largest file offset.");
        return false;
    }
    // Comparing with the last region is enough, as the stored ones already ascend. After {0, 512}
    // an offset of 512 touches and is accepted, while 511 is refused.
    if (!m_regions.empty() && offset < m_regions.back().offset + m_regions.back().length) {
        markBad("Sparse regions overlap or are out of order.");
        return false;
    }
    m_regions.push_back({offset, length});
    return true;
}

void TarSparseMap::applyPaxRecord(std::string_view key, std::string_view value) {
    uint64_t v = 0;
    const bool number = wholeDecimal(value, v);
    if (key == "GNU.sparse.name") {
        m_name.assign(value);
        m_haveName = true;
        return;
    }
    if (key == "GNU.sparse.map") {
        // "offset,length,offset,length,..."
        size_t pos = 0;
        bool haveOffset = false;
        uint64_t offset = 0;
        // The test is <= so that an empty piece at the end is still looked at: an empty value or a
        // trailing comma fails in wholeDecimal instead of passing unnoticed.
        while (pos <= value.size()) {
            size_t comma = value.find(',', pos);
            if (comma == std::string_view::npos) comma = value.size();
            uint64_t n = 0;
            if (!wholeDecimal(value.substr(pos, comma - pos), n)) {
                markBad("The sparse map holds something other than numbers.");
                return;
            }
            // Numbers alternate between offset and length. "0,512,1024,256" adds {0, 512} at the
            // second number and {1024, 256} at the fourth; the length left in offset is
            // overwritten before it is used.
            if (haveOffset && !addRegion(offset, n)) return;
            offset = n;
            haveOffset = !haveOffset;
            pos = comma + 1;
        }
        if (haveOffset) markBad("The sparse map ends with an offset and no length.");
        return;
    }
    const bool known = key == "GNU.sparse.size" || key == "GNU.sparse.realsize" ||
                       key == "GNU.sparse.major" || key == "GNU.sparse.minor" ||
                       key == "GNU.sparse.numblocks" || key == "GNU.sparse.offset" ||
                       key == "GNU.sparse.numbytes";
    if (!known) return;
    if (!number) {
        markBad("A sparse record holds something other than a number.");
        return;
    }
    if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
        m_realSize = v;
        m_haveRealSize = true;
    } else if (key == "GNU.sparse.major") {
        // Clamped before the cast because a huge value could turn negative, and negative means
        // "not given" to begin. 1000 is still an unsupported version, so the clamp hides nothing.
        m_major = static_cast<int64_t>(std::min<uint64_t>(v, 1000));
    } else if (key == "GNU.sparse.minor") {
        m_minor = static_cast<int64_t>(std::min<uint64_t>(v, 1000));
    } else if (key == "GNU.sparse.numblocks") {
        if (v > kMaxRegions)
            markBad("The sparse map has too many regions.");
        else
            m_numBlocks = static_cast<int64_t>(v);
    } else if (key == "GNU.sparse.offset") {
        // Here a region arrives as two records, so the offset waits for the numbytes record that
        // follows it. A second offset, or a begin, while one is still waiting is a fault.
        if (m_havePendingOffset) markBad("A sparse offset has no length.");
        m_pendingOffset = v;
        m_havePendingOffset = true;
    } else {
        if (!m_havePendingOffset) {
            markBad("A sparse length has no offset.");
            return;
        }
        m_havePendingOffset = false;
        (void)addRegion(m_pendingOffset, v); // a fault is kept in m_bad
    }
}

void TarSparseMap::addGnuEntries(const unsigned char* entries, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = entries + i * kSparseEntryWidth;
        if (e[0] == 0) return; // the unused entries are zero
        int64_t offset = 0, length = 0;
        if (!TarHeader::readNumber(e, 12, offset) || !TarHeader::readNumber(e + 12, 12, length) ||
            offset < 0 || length < 0) {
            markBad("A sparse entry is not a number.");
            return;
        }
        if (!addRegion(static_cast<uint64_t>(offset), static_cast<uint64_t>(length))) return;
    }
}

void TarSparseMap::readGnuHeader(const unsigned char* block) {
    // Four entries of 24 bytes from 386 end at 482, where the flag for a following extension block
    // sits; the real size takes the 12 bytes from 483.
    addGnuEntries(block + 386, kSparseHeaderEntries);
    m_gnuExtended = block[482] != 0;
    int64_t real = 0;
    if (!TarHeader::readNumber(block + 483, 12, real) || real < 0) {
        markBad("The real size of a sparse member is not a number.");
        return;
    }
    m_realSize = static_cast<uint64_t>(real);
    m_haveRealSize = true;
}

void TarSparseMap::readGnuExtension(const unsigned char* block) {
    addGnuEntries(block, kSparseExtensionEntries);
    m_gnuExtended = block[kSparseExtensionEntries * kSparseEntryWidth] != 0;
    // An extension block may hold no entries and still announce another, so the limit in addRegion
    // alone would not end the chain. With 21 entries a block the cap is 1000000 / 21 + 1 = 47620
    // blocks; clearing the flag makes moreGnuExtensions tell the reader to stop.
    if (++m_gnuBlocks >= kSparseMaxExtensionBlocks && m_gnuExtended) {
        markBad("The sparse map has too many regions.");
        m_gnuExtended = false;
    }
}

// Judges a finished map against dataSize, the stored bytes without any 1.0 map text. Regions {0,
// 512} and {4096, 512} need a dataSize of 1024 and a real size of at least 4608.
bool TarSparseMap::check(uint64_t dataSize, std::string& why) {
    if (!m_bad.empty()) {
        why = m_bad;
        return false;
    }
    // The upper bound keeps the real size, and through the last-region test below all region
    // offsets, within int64_t.
    if (!m_haveRealSize ||
        m_realSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        why = "The sparse member gives no usable real size.";
        return false;
    }
    if (m_numBlocks >= 0 && static_cast<uint64_t>(m_numBlocks) != m_regions.size()) {
        why = "The sparse map does not hold the number of regions it announces.";
        return false;
    }
    uint64_t total = 0;
    for (const Region& r : m_regions)
        total += r.length; // ascending and not overlapping: no overflow
    // The regions ascend, so the last one has the furthest end and stands for the rest.
    if (!m_regions.empty() && m_regions.back().offset + m_regions.back().length > m_realSize) {
        why = "A sparse region reaches past the real size.";
        return false;
    }
    if (total != dataSize) {
        why = "The sparse map does not match the member's stored data.";
        return false;
    }
    return true;
}

bool TarSparseMap::begin(uint64_t storedSize, std::string& why) {
    m_storedSize = storedSize;
    m_fed = 0;
    m_region = 0;
    m_inRegion = 0;
    if (m_havePendingOffset) markBad("A sparse offset has no length.");
    // Both values stay -1 when no version record came. Once either is given, the pair has to be
    // exactly 1 and 0, and the regions must come from the data alone.
    if (m_major >= 0 || m_minor >= 0) {
        if (m_major != 1 || m_minor != 0) {
            why = m_bad.empty() ? "The sparse format version is not supported." : m_bad;
            return false;
        }
        m_mapInData = true;
        if (!m_regions.empty()) markBad("A sparse map is given twice.");
    }
    // No regions are known yet, so only faults gathered so far can be reported; feedMapText calls
    // check after the last number.
    if (m_mapInData) {
        if (!m_bad.empty()) why = m_bad;
        return m_bad.empty();
    }
    return check(storedSize, why);
}

// Takes the number just ended by a line feed. The first one is the region count, and after it
// offsets and lengths alternate. "1\n0\n512\n" sets the count to 1, keeps offset 0, then adds {0,
// 512}, which completes the map.
bool TarSparseMap::finishMapNumber(std::string& why) {
    const uint64_t num = m_mapNumber;
    m_mapNumber = 0;
    m_mapDigits = 0;
    if (m_mapCount < 0) {
        if (num > kMaxRegions) {
            why = "The sparse map has too many regions.";
            return false;
        }
        m_mapCount = static_cast<int64_t>(num);
    } else if (!m_mapHaveOffset) {
        m_mapOffset = num;
        m_mapHaveOffset = true;
    } else {
        m_mapHaveOffset = false;
        if (!addRegion(m_mapOffset, num)) {
            why = m_bad;
            return false;
        }
    }
    // Also reached right after a count of 0, so an empty map ends without waiting for another
    // number.
    if (!m_mapHaveOffset && m_regions.size() == static_cast<uint64_t>(m_mapCount)) {
        // The data begin at the next block boundary.
        m_mapPadding = true;
        // The outer remainder turns a full block of fill into none: 8 bytes of map text need 504
        // more, 512 bytes need 0.
        m_mapPad = (kSparseBlock - m_mapBytes % kSparseBlock) % kSparseBlock;
        if (m_mapBytes + m_mapPad > m_storedSize) {
            why = "The sparse map is longer than the member.";
            return false;
        }
    }
    return true;
}

// Can stop at any byte and resume with the next chunk, since the partial number, its digit count
// and the remaining fill are members. It returns true either with the whole chunk consumed or with
// the map read, so the loop in feed always advances.
bool TarSparseMap::feedMapText(const unsigned char* data, uint32_t n, uint32_t& consumed,
                               std::string& why) {
    consumed = 0;
    while (!m_mapRead) {
        // Comes before the end-of-chunk test so that a map needing no fill is finished and checked
        // even when its last line feed was the chunk's last byte. Otherwise complete would stay
        // false for a member with no data after the map.
        if (m_mapPadding) {
            const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(m_mapPad, n - consumed));
            m_mapPad -= take;
            m_mapBytes += take;
            consumed += take;
            if (m_mapPad > 0) return true;
            m_mapRead = true;
            return check(m_storedSize - m_mapBytes, why);
        }
        if (consumed == n) return true;
        const unsigned char c = data[consumed++];
        if (++m_mapBytes > m_storedSize) {
            why = "The sparse map is longer than the member.";
            return false;
        }
        if (c >= '0' && c <= '9') {
            const uint64_t d = c - '0';
            if (++m_mapDigits > kMaxMapDigits ||
                m_mapNumber > (std::numeric_limits<uint64_t>::max() - d) / 10) {
                why = "A number of the sparse map is too long.";
                return false;
            }
            m_mapNumber = m_mapNumber * 10 + d;
        } else if (c == '\n' && m_mapDigits > 0) {
            if (!finishMapNumber(why)) return false;
        } else {
            why = "The sparse map holds something other than numbers.";
            return false;
        }
    }
    return true;
}

bool TarSparseMap::feed(const unsigned char* data, uint32_t n, const Put& put, std::string& why) {
    while (n > 0) {
        if (m_mapInData && !m_mapRead) {
            uint32_t used = 0;
            if (!feedMapText(data, n, used, why)) return false;
            data += used;
            n -= used;
            continue;
        }
        // Moves past filled regions and those of length zero, so the run handed to put below is at
        // least one byte long.
        while (m_region < m_regions.size() && m_inRegion == m_regions[m_region].length) {
            ++m_region;
            m_inRegion = 0;
        }
        if (m_region == m_regions.size()) {
            why = "The member holds more data than its sparse map places.";
            return false;
        }
        const Region& r = m_regions[m_region];
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n, r.length - m_inRegion));
        if (!put(r.offset + m_inRegion, data, take)) {
            why = "Failed to write the member's data.";
            return false;
        }
        m_inRegion += take;
        // Counted after put succeeds, so complete stays false when a write fails.
        m_fed += take;
        data += take;
        n -= take;
    }
    return true;
}

// The stored size of a 1.0 member includes map text and fill, hence m_mapBytes in the sum; for the
// other encodings it is 0.
bool TarSparseMap::complete() const {
    return (!m_mapInData || m_mapRead) && m_mapBytes + m_fed == m_storedSize;
}

} // namespace tessaro
