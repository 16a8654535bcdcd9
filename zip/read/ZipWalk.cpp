#include "zip/read/ZipWalk.h"

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/MemoryData.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/ZipCRC.h"
#include "zip/format/ZipEndOfDir.h"
#include "zip/read/ZipNameStore.h"
#include "zip/read/ZipWalkEntry.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro {

namespace {

constexpr uint32_t kScanChunk = 20000;
constexpr uint32_t kHeartbeatMs = 200;

// Exactly n bytes at addr, or null (logged) when the data does not hold them.
const unsigned char* bytesAt(MemoryData& d, uint64_t addr, uint32_t n, LogBase& log) {
    uint32_t got = 0;
    const unsigned char* p = d.getBytesAt(addr, n, got);
    if (p == nullptr || got < n) {
        log.LogError("Not enough bytes remaining to fulfill memory-data request.");
        log.LogDataInt64("addr64", static_cast<int64_t>(addr));
        log.LogDataLong("numBytes", static_cast<int32_t>(n));
        return nullptr;
    }
    return p;
}

bool read32(MemoryData& d, uint64_t addr, uint32_t& v) {
    uint32_t got = 0;
    const unsigned char* p = d.getBytesAt(addr, 4, got);
    if (p == nullptr || got < 4) return false;
    v = bytes::load32le(p);
    return true;
}

// Searches forward from pos for any of the signatures (b and c may equal
// a); pos is left at the match. False when the data ends first.
bool scanFor(MemoryData& d, uint64_t& pos, uint32_t a, uint32_t b, uint32_t c = 0) {
    if (c == 0) c = a;
    uint64_t at = pos;
    for (;;) {
        uint32_t got = 0;
        const unsigned char* p = d.getBytesAt(at, kScanChunk, got);
        if (p == nullptr || got < 4) return false;
        for (uint32_t i = 0; i + 4 <= got; ++i) {
            if (p[i] != 0x50) continue;
            const uint32_t v = bytes::load32le(p + i);
            if (v == a || v == b || v == c) {
                pos = at + i;
                return true;
            }
        }
        // Keep the last three bytes: a signature may straddle the chunks.
        at += got - 3;
    }
}

// A signature that may follow an entry's data.
bool isRecordSignature(uint32_t sig) {
    return sig == ZipLocalHeader::kSignature || sig == TSZ_DirectoryEntry2::kSignature ||
           sig == ZipEndOfDir::kSignature || sig == ZipDataDescriptor::kSignature;
}

bool isLatinOnlyByte(unsigned char c) {
    return c < 0xA6 || (c >= 0xE0 && c <= 0xEE);
}

// A name as a record stores it, looked at in place: matching a central
// record to its local header needs no copy of the name.
struct NameView {
    const char* p;
    size_t n;
    bool operator==(const NameView& o) const { return n == o.n && std::memcmp(p, o.p, n) == 0; }
};

NameView rawNameOf(const ZipWalkEntry& e) {
    const std::string_view raw = e.rawName();
    return {raw.data(), raw.size()};
}

// What follows the last separator, read as text: up to a NUL byte if the
// name holds one.
NameView lastPart(NameView name) {
    const char* end = static_cast<const char*>(std::memchr(name.p, 0, name.n));
    if (end == nullptr) end = name.p + name.n;
    const char* cut = name.p;
    for (const char* q = name.p; q < end; ++q)
        if (*q == '/' || *q == '\\') cut = q + 1;
    return {cut, static_cast<size_t>(end - cut)};
}

// The Unicode Path field (version 1, the CRC-32 of the stored name, the
// UTF-8 name) stands for the name only while the name is the one it was
// made for: a tool that renamed the entry without knowing the field left
// its old CRC behind.
bool takeUnicodePath(ZipWalkEntry& e, NameView storedName, const unsigned char* d, uint16_t size,
                     LogBase& log) {
    if (size < 5 || d[0] != 1) return false;
    const uint32_t crc =
        ~ZipCRC::update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(storedName.p),
                        static_cast<uint32_t>(storedName.n));
    if (crc != bytes::load32le(d + 1)) {
        log.LogInfo("Unicode path field ignored: its CRC is not the stored name's.");
        return false;
    }
    e.setName(d + 5, size - 5u);
    e.m_unicodeName = true;
    return true;
}

int32_t aesKeyLength(unsigned char strength) {
    return strength == 2 ? 192 : (strength == 3 ? 256 : 128);
}

// Walks the id/size records of a local extra field; a record that claims
// more than the field holds ends the walk.
void parseLocalExtra(ZipWalkEntry& e, const unsigned char* p, uint32_t n, bool verbose,
                     LogBase& log) {
    if (n == 20 && bytes::load32le(p) == 0xAB39F277u) {
        e.m_encryption = static_cast<int32_t>(bytes::load32le(p + 8));
        e.m_keyLength = static_cast<int32_t>(bytes::load32le(p + 12));
        log.LogInfo("Tessaro Encrypted.");
        log.LogDataLong("encryption", e.m_encryption);
        log.LogDataLong("keylen", e.m_keyLength);
        return;
    }
    uint32_t i = 0;
    while (i + 4 <= n) {
        const uint16_t id = bytes::load16le(p + i);
        const uint16_t size = bytes::load16le(p + i + 2);
        const unsigned char* d = p + i + 4;
        if (size > n - i - 4) {
            log.LogInfo("Extra field record runs past the extra field.");
            return;
        }
        if (verbose) {
            log.LogHex("ExtraHeaderId", id);
            log.LogDataLong("ExtraHeaderLen", size);
        }
        if (id == 0x0001) {
            if (size > 7) e.m_local.m_uncompressedSize = bytes::load64le(d);
            if (size > 15) e.m_local.m_compressedSize = bytes::load64le(d + 8);
            if (verbose) log.LogInfo("ZIP64 extra header.");
        } else if (id == 0x7075) {
            if (takeUnicodePath(e, rawNameOf(e), d, size, log) && verbose)
                log.LogData("unicodeFilename", e.name());
        } else if (id == 0x9901 && size >= 7) {
            const unsigned char strength = d[4];
            e.m_encryption = 4;
            e.m_keyLength = aesKeyLength(strength);
            e.m_aesMethod = bytes::load16le(d + 5);
        }
        i += 4u + size;
    }
}

// The WinZip AES field of a central record.
struct CentralAes {
    bool present = false;
    int32_t keyLength = 0;
    uint16_t method = 0;
};

void parseCentralExtra(ZipWalkEntry& e, NameView storedName, const unsigned char* p, uint32_t n,
                       CentralAes& aes, LogBase& log) {
    uint32_t i = 0;
    while (i + 4 <= n) {
        const uint16_t id = bytes::load16le(p + i);
        const uint16_t size = bytes::load16le(p + i + 2);
        const unsigned char* d = p + i + 4;
        if (size > n - i - 4) return;
        if (id == 0x0001) {
            // Only the values the record marks with 0xFFFFFFFF are here, in
            // this order.
            TSZ_DirectoryEntry2& c = e.m_central;
            uint32_t at = 0;
            for (uint64_t* v :
                 {&c.m_uncompressedSize, &c.m_compressedSize, &c.m_localHeaderOffset}) {
                if (*v != 0xFFFFFFFFull) continue;
                if (at + 8 > size) break;
                *v = bytes::load64le(d + at);
                at += 8;
            }
        } else if (id == 0x7075) {
            takeUnicodePath(e, storedName, d, size, log);
        } else if (id == 0x9901 && size >= 7) {
            aes.present = true;
            aes.keyLength = aesKeyLength(d[4]);
            aes.method = bytes::load16le(d + 5);
        } else if (id == 0x0017 && size >= 8) {
            log.LogDataLong("Format", bytes::load16le(d));
            log.LogHex("AlgId", bytes::load16le(d + 2));
            log.LogDataLong("Bitlen", bytes::load16le(d + 4));
            log.LogHex("Flags", bytes::load16le(d + 6));
        }
        i += 4u + size;
    }
}

// Buffers the name decoding reuses from one header to the next.
struct NameScratch {
    StringBuffer raw;
    StringBuffer decoded;
};

// The UTF-8 name of a header without flag 11. An ASCII name read as 437 or
// as UTF-8 comes out of decodeName as it went in, but for each "\" made
// "/": that case is done here without a conversion or a copy.
void decodeEntryName(ZipWalkEntry& e, int32_t codePage, NameScratch& scratch) {
    const std::string_view raw = e.rawName();
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const auto n = static_cast<uint32_t>(raw.size());
    if (codePage == 437 || codePage == 65001) {
        bool ascii = true;
        bool backslash = false;
        for (uint32_t i = 0; i < n; ++i) {
            ascii = ascii && bytes[i] < 0x80;
            backslash = backslash || bytes[i] == '\\';
        }
        if (ascii) {
            if (backslash)
                e.useRawWithSlashesAsName();
            else
                e.useRawAsName();
            return;
        }
    }
    scratch.raw.setExactN(raw.data(), static_cast<int32_t>(n));
    ZipWalk::decodeName(scratch.raw, codePage, scratch.decoded);
    if (scratch.decoded.getSize() == static_cast<int32_t>(n) &&
        std::memcmp(scratch.decoded.getString(), raw.data(), n) == 0)
        e.useRawAsName();
    else
        e.setName(scratch.decoded.getString(), static_cast<uint32_t>(scratch.decoded.getSize()));
}

// The name again from the central record's bytes and flags, when the
// local header's name (or its flag 11, or its Unicode Path field) may
// have read otherwise. The two records name the same entry when they hold
// the same bytes, read the same way (python's zipfile refuses an entry
// whose two names differ).
void nameFromCentral(ZipWalkEntry& e, NameView stored, bool retaken, int32_t codePage,
                     NameScratch& scratch) {
    const std::string_view local = e.rawName();
    const bool sameBytes = std::string_view(stored.p, stored.n) == local;
    const bool utf8 = (e.m_central.m_flags & 0x0800) != 0;
    const bool localUtf8 = (e.m_local.m_flags & 0x0800) != 0;
    const bool sameFlag = utf8 == localUtf8;
    // (A header matched again may hold the name an earlier record gave it.)
    if (sameBytes && sameFlag && !e.m_unicodeName && !retaken) return;
    // Bytes that read differently by the two flags name two entries.
    if (!sameBytes || !(sameFlag || bytesAre7bit(local.data(), local.size())))
        e.m_disagreement |= ZipWalkEntry::kNameDiffers;
    e.m_unicodeName = false;
    if (sameBytes) {
        if (utf8)
            e.useRawAsName();
        else
            decodeEntryName(e, codePage, scratch);
        return;
    }
    if (utf8) {
        e.setName(stored.p, static_cast<uint32_t>(stored.n));
        return;
    }
    scratch.raw.setExactN(stored.p, static_cast<int32_t>(stored.n));
    ZipWalk::decodeName(scratch.raw, codePage, scratch.decoded);
    e.setName(scratch.decoded.getString(), static_cast<uint32_t>(scratch.decoded.getSize()));
}

// The central record rules the encryption as it rules the rest: WinZip AES
// when its method is 99, with its own field's strength and method when it
// has one. The own scheme's block is only ever in the local header.
void encryptionFromCentral(ZipWalkEntry& e, const CentralAes& aes) {
    const bool localAes = e.m_encryption == 4;
    const bool centralAes = e.m_central.m_method == 99;
    if (localAes != centralAes || (localAes && aes.present &&
                                   (aes.keyLength != e.m_keyLength || aes.method != e.m_aesMethod)))
        e.m_disagreement |= ZipWalkEntry::kAesDiffers;
    if (centralAes && aes.present) {
        e.m_encryption = 4;
        e.m_keyLength = aes.keyLength;
        e.m_aesMethod = aes.method;
    } else if (localAes && !centralAes) {
        e.m_encryption = 0;
        e.m_keyLength = 0;
        e.m_aesMethod = 0;
    }
}

bool readLocalFileHeader(MemoryData& d, uint64_t& pos, ZipWalkEntry& e, LogBase& log,
                         int32_t codePage, bool verbose, int32_t& scanCount, NameScratch& scratch) {
    std::optional<LogContextExitor> ctx;
    if (verbose) {
        ctx.emplace(log, "FileHeader");
        log.LogDataInt64("offset", static_cast<int64_t>(pos));
    }
    const unsigned char* p = bytesAt(d, pos, ZipLocalHeader::kSize, log);
    if (p == nullptr) {
        log.LogError("Failed to get file header");
        log.LogDataInt64("filePosition", static_cast<int64_t>(pos));
        return false;
    }
    e.m_local.parse(p);
    if (verbose) e.m_local.logLocalHeader(log);
    pos += ZipLocalHeader::kSize;
    const uint32_t nameLen = e.m_local.m_nameLength;
    if (nameLen > 0) {
        p = bytesAt(d, pos, nameLen, log);
        if (p == nullptr) {
            log.LogError("Failed to get filename after file header");
            log.LogDataInt64("filePosition", static_cast<int64_t>(pos));
            return false;
        }
        e.setRawName(p, nameLen);
        pos += nameLen;
    }
    if (e.m_local.m_flags & 0x0800)
        e.useRawAsName();
    else
        decodeEntryName(e, codePage, scratch);
    if (verbose) {
        log.logDataQp("rawFilenameQP", e.rawNameText());
        log.LogData("utf8Filename_fromRaw", e.name());
    }
    const uint32_t extraLen = e.m_local.m_extraLength;
    if (extraLen > 0) {
        p = bytesAt(d, pos, extraLen, log);
        if (p == nullptr) {
            log.LogError("Failed to get extra field after file header");
            log.LogDataInt64("filePosition", static_cast<int64_t>(pos));
            return false;
        }
        parseLocalExtra(e, p, extraLen, verbose, log);
        pos += extraLen;
    }
    e.m_dataOffset = pos;
    if (e.usesTraditionalEncryption()) {
        uint32_t got = 0;
        p = d.getBytesAt(pos, 12, got);
        if (p != nullptr && got == 12) {
            e.m_encryptionHeader = std::make_unique<DataBuffer>();
            e.m_encryptionHeader->appendExact(p, 12);
        }
    }
    // A size that would carry the position past any address is a lie.
    if (e.m_local.m_compressedSize > UINT64_MAX - pos) {
        log.LogError("Compressed size runs past the end of the data.");
        log.LogDataInt64("filePosition", static_cast<int64_t>(pos));
        return false;
    }
    if ((e.m_local.m_flags & 0x0008) == 0) {
        if (verbose) {
            log.LogDataInt64("compressedSize64", static_cast<int64_t>(e.m_local.m_compressedSize));
            log.LogDataInt64("curAddr64_1", static_cast<int64_t>(pos));
        }
        pos += e.m_local.m_compressedSize;
        if (verbose) log.LogDataInt64("curAddr64_2", static_cast<int64_t>(pos));
        return true;
    }
    // Sizes follow the data: find the signed descriptor whose compressed size
    // matches the distance from the data.
    pos += e.m_local.m_compressedSize;
    for (;;) {
        ++scanCount;
        uint64_t at = pos;
        if (!scanFor(d, at, ZipDataDescriptor::kSignature, ZipDataDescriptor::kSignature))
            return true;
        p = bytesAt(d, at + 4, 12, log);
        if (p == nullptr) {
            log.LogError("Failed to get data descriptor after file header");
            log.LogDataInt64("filePosition", static_cast<int64_t>(at));
            return false;
        }
        e.m_descriptor = std::make_unique<ZipDataDescriptor>();
        e.m_descriptor->copyFrom(p);
        pos = at + 16;
        if (at - e.m_dataOffset == e.m_descriptor->m_compressedSize) {
            // The Zip64 form has 8-byte sizes (24 bytes in all): the record
            // after it starts 8 bytes later.
            uint32_t next = 0, later = 0;
            if (!(read32(d, pos, next) && isRecordSignature(next)) && read32(d, at + 24, later) &&
                isRecordSignature(later)) {
                e.m_descriptor->m_uncompressedSize = next;
                pos = at + 24;
            }
            return true;
        }
    }
}

// The walked headers grouped by a key taken from each (its raw name, or
// the last part of it): one open-addressing table of (hash, group) sized
// once for all of them, and each group's headers side by side in archive
// order, so that building and asking cost no allocation per header. The
// keys look into the headers' own names.
class HeaderGroups {
public:
    struct Group {
        const char* key;
        uint32_t keyLength;
        int32_t start; // in m_members
        int32_t count;
        int32_t next; // the first member that may still be free
    };

    template <class KeyOf> void build(const ZipWalk::Entries& entries, KeyOf keyOf) {
        const auto n = static_cast<int32_t>(entries.size());
        size_t size = 16;
        while (size < 2 * static_cast<size_t>(n))
            size *= 2;
        m_mask = size - 1;
        m_slots.assign(size, Slot{});
        m_groups.clear();
        m_groups.reserve(static_cast<size_t>(n));
        m_groupOf.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            const NameView key = keyOf(*entries[static_cast<size_t>(i)]);
            const uint64_t h = hashOf(key);
            Slot* s = probe(key, h);
            if (s->group == 0) {
                m_groups.push_back(Group{key.p, static_cast<uint32_t>(key.n), 0, 0, 0});
                *s = Slot{static_cast<uint32_t>(h >> 32), static_cast<int32_t>(m_groups.size())};
            }
            Group& g = m_groups[static_cast<size_t>(s->group - 1)];
            m_groupOf[static_cast<size_t>(i)] = s->group - 1;
            ++g.count;
        }
        // Each group's run of members, filled in archive order (next serves
        // as the fill position meanwhile).
        int32_t at = 0;
        for (Group& g : m_groups) {
            g.start = at;
            at += g.count;
        }
        m_members.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            Group& g = m_groups[static_cast<size_t>(m_groupOf[static_cast<size_t>(i)])];
            m_members[static_cast<size_t>(g.start + g.next++)] = i;
        }
        for (Group& g : m_groups)
            g.next = 0;
    }

    Group* find(NameView key) {
        const Slot* s = probe(key, hashOf(key));
        return s->group == 0 ? nullptr : &m_groups[static_cast<size_t>(s->group - 1)];
    }

    // Whether header i is the only one whose key is this.
    bool holdsAlone(int32_t i, NameView key) const {
        const Group& g = m_groups[static_cast<size_t>(m_groupOf[static_cast<size_t>(i)])];
        return g.count == 1 && g.keyLength == key.n && std::memcmp(g.key, key.p, key.n) == 0;
    }

    int32_t member(const Group& g, int32_t k) const {
        return m_members[static_cast<size_t>(g.start + k)];
    }

    // The first header of the group at or after the cursor, else its first.
    int32_t firstAtOrAfter(const Group& g, int32_t cursor) const {
        const auto* begin = m_members.data() + g.start;
        const auto* end = begin + g.count;
        const auto* it = std::lower_bound(begin, end, cursor);
        return it != end ? *it : *begin;
    }

private:
    struct Slot {
        uint32_t hashHigh = 0;
        int32_t group = 0; // 1-based, 0 = empty
    };

    static uint64_t hashOf(NameView key) {
        return std::hash<std::string_view>{}(std::string_view(key.p, key.n));
    }
    // The slot holding the key, else the empty slot where it would go.
    Slot* probe(NameView key, uint64_t h) {
        const auto high = static_cast<uint32_t>(h >> 32);
        for (size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.group == 0) return &s;
            if (s.hashHigh != high) continue;
            const Group& g = m_groups[static_cast<size_t>(s.group - 1)];
            if (g.keyLength == key.n && std::memcmp(g.key, key.p, key.n) == 0) return &s;
        }
    }

    size_t m_mask = 0;
    std::vector<Slot> m_slots;
    std::vector<Group> m_groups;
    std::vector<int32_t> m_members;
    std::vector<int32_t> m_groupOf; // by header
};

// Matches each central record to a walked local header in constant time
// whatever order the central directory lists the entries in. Within one
// name the headers are handed out in archive order, each once; a record for
// which every header of its name is taken already gets the first at or
// after the cursor (the last match), as a lone lookup would. A directory
// that lists the headers in their order (the usual case) is matched one by
// one without the tables: the one by name is built at the first record that
// does not name the first header not yet matched, the one by last part at
// the first name that has no free header of its own.
class LocalIndex {
public:
    explicit LocalIndex(ZipWalk::Entries& entries) : m_entries(entries) {}

    // taken tells whether the header had been matched by an earlier record.
    ZipWalkEntry* match(NameView name, int32_t& cursor, bool& taken, LogBase& log) {
        taken = false;
        const auto n = static_cast<int32_t>(m_entries.size());
        while (m_matchedPrefix < n && at(m_matchedPrefix)->m_matched)
            ++m_matchedPrefix;
        // Every header before this one is matched: if it carries the name,
        // it is the first free header of that name, the one the tables give.
        if (m_matchedPrefix < n && rawNameOf(*at(m_matchedPrefix)) == name)
            return pick(m_matchedPrefix, cursor);
        if (!m_exactBuilt) {
            m_exactBuilt = true;
            m_exact.build(m_entries, rawNameOf);
        }
        // A directory in reverse order, or in any order a run at a time,
        // names the header beside the last one matched: when that header
        // alone carries the name and is free, it is what the table gives.
        if (m_step == 1 || m_step == -1) {
            const int32_t j = cursor + m_step;
            if (j >= 0 && j < n && m_exact.holdsAlone(j, name) && !at(j)->m_matched)
                return pick(j, cursor);
        }
        // The first free header of the exact name, else of the name's last
        // part as a whole name, else of the same last part; the tables are
        // asked only as far as needed.
        using Group = HeaderGroups::Group;
        auto freeIn = [&](const HeaderGroups& t, Group* g) -> ZipWalkEntry* {
            if (g == nullptr) return nullptr;
            while (g->next < g->count && at(t.member(*g, g->next))->m_matched)
                ++g->next;
            return g->next < g->count ? pick(t.member(*g, g->next++), cursor) : nullptr;
        };
        Group* exact = m_exact.find(name);
        if (ZipWalkEntry* e = freeIn(m_exact, exact)) return e;
        const NameView reduced = lastPart(name);
        Group* reducedExact = !(reduced == name) ? m_exact.find(reduced) : nullptr;
        if (ZipWalkEntry* e = freeIn(m_exact, reducedExact)) return e;
        if (!m_lastPartBuilt) {
            m_lastPartBuilt = true;
            m_lastPart.build(m_entries,
                             [](const ZipWalkEntry& e) { return lastPart(rawNameOf(e)); });
        }
        Group* byPart = m_lastPart.find(reduced);
        if (ZipWalkEntry* e = freeIn(m_lastPart, byPart)) return e;
        const std::pair<const HeaderGroups*, Group*> found[] = {
            {&m_exact, exact}, {&m_exact, reducedExact}, {&m_lastPart, byPart}};
        for (const auto& [t, g] : found) {
            if (g == nullptr) continue;
            taken = true;
            return pick(t->firstAtOrAfter(*g, cursor), cursor);
        }
        const StringBuffer text(name.p, static_cast<int32_t>(name.n), 0);
        if (n == 0) {
            log.LogError("Failed to match directory entry with file header (2)");
            log.LogData("filename", text.getString());
        } else {
            log.LogError("Failed to match directory entry with file header (1)");
            log.logDataQp("targetFilenameQP", text.getString());
        }
        return nullptr;
    }

private:
    ZipWalkEntry* at(int32_t i) const { return m_entries[static_cast<size_t>(i)].get(); }
    ZipWalkEntry* pick(int32_t i, int32_t& cursor) {
        m_step = i - cursor;
        cursor = i;
        return at(i);
    }

    ZipWalk::Entries& m_entries;
    int32_t m_matchedPrefix = 0;
    int32_t m_step = 0; // from the header matched before the last to the last
    // Each table is built when first asked: a directory in another order
    // whose names all match exactly never needs the one by last part.
    bool m_exactBuilt = false;
    bool m_lastPartBuilt = false;
    HeaderGroups m_exact;
    HeaderGroups m_lastPart;
};

bool readCentralDirRecord(MemoryData& d, uint64_t& pos, LocalIndex& index, int32_t& cursor,
                          LogBase& log, ZipWalk::Output& out, bool verbose, NameScratch& scratch,
                          int32_t& matchedHeaders, int32_t codePage) {
    const unsigned char* p = bytesAt(d, pos, TSZ_DirectoryEntry2::kSize, log);
    if (p == nullptr) {
        log.LogError("Failed to get directory entry");
        return false;
    }
    TSZ_DirectoryEntry2 rec;
    rec.parse(p);
    const uint32_t centralC = bytes::load32le(p + 20);
    const uint32_t centralU = bytes::load32le(p + 24);
    const uint64_t recordAt = pos;
    std::optional<LogContextExitor> ctx;
    if (verbose) {
        ctx.emplace(log, "CentralDirRec");
        log.LogDataInt64("offset", static_cast<int64_t>(recordAt));
        log.LogDataInt64("CentralDirEntryAddr", static_cast<int64_t>(recordAt));
        rec.logDirectoryEntry(log);
    }
    pos += TSZ_DirectoryEntry2::kSize;
    if (rec.m_nameLength == 0) {
        log.LogError("No filename for directory entry.");
        return false;
    }
    p = bytesAt(d, pos, rec.m_nameLength, log);
    if (p == nullptr) {
        log.LogError("Failed to get directory entry filename");
        return false;
    }
    const NameView name{reinterpret_cast<const char*>(p), rec.m_nameLength};
    pos += rec.m_nameLength;
    if (verbose) {
        log.LogDataInt64("OffsetAfterFilename", static_cast<int64_t>(pos));
        log.logDataQp("filenameQP",
                      StringBuffer(name.p, static_cast<int32_t>(name.n), 0).getString());
    }
    bool taken = false;
    ZipWalkEntry* e = index.match(name, cursor, taken, log);
    if (e == nullptr) return false;
    if (taken) {
        // Two records for one header: the entry of one of them has no data
        // of its own in the archive.
        log.LogError("Two central directory records name the same local header.");
        log.logDataQp("filenameQP",
                      StringBuffer(name.p, static_cast<int32_t>(name.n), 0).getString());
        out.formatErrors = true;
        out.damaged = true;
    }
    if (!e->m_matched) ++matchedHeaders;
    e->m_matched = true;
    e->m_central = rec;
    e->m_disagreement = 0;
    nameFromCentral(*e, name, taken, codePage, scratch);
    ZipWalk::nameForMadeBy(*e, codePage, std::string_view(name.p, name.n));
    // Sizes that differ between the two headers mark the archive; a central
    // 0xFFFFFFFF only says the value is in its Zip64 field.
    if ((centralC != 0xFFFFFFFFu &&
         centralC != static_cast<uint32_t>(e->m_local.m_compressedSize)) ||
        (centralU != 0xFFFFFFFFu &&
         centralU != static_cast<uint32_t>(e->m_local.m_uncompressedSize)))
        out.formatErrors = true;
    CentralAes aes;
    if (rec.m_extraLength > 0) {
        if (verbose) log.LogDataLong("extraFieldLen", rec.m_extraLength);
        // The name points into the reader's window, which the next read may
        // move: the Unicode Path check needs it after that read.
        StringBuffer& nameCopy = scratch.raw;
        nameCopy.setExactN(name.p, static_cast<int32_t>(name.n));
        const NameView storedName{nameCopy.getString(), name.n};
        p = bytesAt(d, pos, rec.m_extraLength, log);
        if (p == nullptr) {
            log.LogError("Failed to get directory entry extra field");
            return false;
        }
        parseCentralExtra(*e, storedName, p, rec.m_extraLength, aes, log);
        pos += rec.m_extraLength;
        if (verbose) log.LogDataInt64("AddrAfterExtraField", static_cast<int64_t>(pos));
    } else if (verbose) {
        log.LogInfo("No extra field for this central dir entry");
    }
    if (rec.m_commentLength > 0) {
        p = bytesAt(d, pos, rec.m_commentLength, log);
        if (p == nullptr) {
            log.LogError("Failed to get directory entry comment");
            return false;
        }
        e->m_comment = std::make_unique<StringBuffer>(p, rec.m_commentLength, 0);
        pos += rec.m_commentLength;
    }
    encryptionFromCentral(*e, aes);
    // Encrypted by the central record alone: its header is read now.
    if (e->usesTraditionalEncryption() && !e->m_encryptionHeader) {
        uint32_t got = 0;
        p = d.getBytesAt(e->m_dataOffset, 12, got);
        if (p != nullptr && got == 12) {
            e->m_encryptionHeader = std::make_unique<DataBuffer>();
            e->m_encryptionHeader->appendExact(p, 12);
        }
    }
    return true;
}

bool aborted(ProgressMonitor* monitor, LogBase& log) {
    if (monitor && monitor->checkAbortAtInterval(kHeartbeatMs)) {
        log.LogError("Open aborted by application.");
        return true;
    }
    return false;
}

// What the steps of one walk share: the data, where the walk stands (the
// position and the signature found there), and what it has counted.
struct WalkState {
    MemoryData& d;
    LogBase& log;
    ZipWalk::Output& out;
    int32_t codePage;
    bool verbose;
    ProgressMonitor* monitor;

    uint64_t pos = 0;
    uint32_t sig = 0;
    int32_t scanCount = 0;
    int32_t numRecords = 0;
    NameScratch scratch{};
    uint64_t zip64Entries = 0;
    uint64_t zip64Total = 0;
};

// The first record: at one of the first four words, else the first local
// header found by scanning.
bool findFirstRecord(WalkState& w) {
    LogBase& log = w.log;
    uint32_t got = 0;
    const unsigned char* head = w.d.getBytesAt(0, 16, got);
    if (head == nullptr || got < 4) {
        log.LogError("Failed to read Zip (11)");
        return false;
    }
    bool found = false;
    for (uint32_t off = 0; off + 4 <= got && off <= 12; off += 4) {
        const uint32_t sig = bytes::load32le(head + off);
        if (sig == ZipLocalHeader::kSignature || sig == TSZ_DirectoryEntry2::kSignature ||
            sig == ZipEndOfDir::kSignature) {
            w.pos = off;
            found = true;
            break;
        }
    }
    if (!found) {
        w.scanCount = 1;
        w.pos = 12;
        if (!scanFor(w.d, w.pos, ZipLocalHeader::kSignature, ZipLocalHeader::kSignature)) {
            log.LogError("Zip file is corrupt (1)");
            return false;
        }
    }
    return true;
}

// The local headers up to the central directory, passing over (and
// reporting) bytes that are no record.
bool walkLocalHeaders(WalkState& w) {
    LogBase& log = w.log;
    MemoryData& d = w.d;
    ZipWalk::Output& out = w.out;
    ZipWalk::Entries& entries = *out.entries;
    int32_t numHeaders = 0;
    // Every entry of the walk keeps its names in this one store.
    auto names = std::make_shared<ZipNameStore>();
    std::optional<LogContextExitor> headersCtx;
    if (w.verbose) headersCtx.emplace(log, "LocalFileHeaders");
    for (;;) {
        if (aborted(w.monitor, log)) return false;
        if (w.sig == ZipLocalHeader::kSignature) {
            entries.push_back(std::make_unique<ZipWalkEntry>(names));
            ZipWalkEntry* e = entries.back().get();
            if (!readLocalFileHeader(d, w.pos, *e, log, w.codePage, w.verbose, w.scanCount,
                                     w.scratch)) {
                log.LogError("Failed to read Zip (9)");
                return false;
            }
            ++numHeaders;
            if (out.firstEncrypted == nullptr && e->m_encryption != 0) out.firstEncrypted = e;
            if (!read32(d, w.pos, w.sig)) {
                log.LogDataInt64("curAddr64", static_cast<int64_t>(w.pos));
                log.LogError("Failed to read Zip (10)");
                return false;
            }
            continue;
        }
        if (w.sig == TSZ_DirectoryEntry2::kSignature || w.sig == ZipEndOfDir::kSignature) break;
        ++w.scanCount;
        // Between two records there is nothing in a sound archive: these
        // bytes are a damaged header (its entry lost) or a wrong size.
        const uint64_t junkAt = w.pos;
        if (!scanFor(d, w.pos, ZipLocalHeader::kSignature, TSZ_DirectoryEntry2::kSignature)) {
            log.LogError("Zip file is corrupt (2)");
            return false;
        }
        log.LogError("Bytes that are no zip record lie between the entries; an entry may be lost.");
        log.LogDataInt64("damagedFrom", static_cast<int64_t>(junkAt));
        log.LogDataInt64("damagedLength", static_cast<int64_t>(w.pos - junkAt));
        out.formatErrors = true;
        out.damaged = true;
        read32(d, w.pos, w.sig);
    }
    headersCtx.reset();
    log.LogDataLong("NumFileHeaders", numHeaders);
    return true;
}

// The central directory's records, each matched to its local header.
bool walkCentralDirectory(WalkState& w) {
    LogBase& log = w.log;
    MemoryData& d = w.d;
    ZipWalk::Output& out = w.out;
    ZipWalk::Entries& entries = *out.entries;
    log.LogDataInt64("CentralDirAddr", static_cast<int64_t>(w.pos));
    const uint64_t dirStart = w.pos;
    int32_t cursor = 0;
    int32_t matchedHeaders = 0;
    LocalIndex index(entries);
    std::optional<LogContextExitor> dirCtx;
    if (w.verbose) dirCtx.emplace(log, "CentralDirectory");
    for (;;) {
        while (w.sig == TSZ_DirectoryEntry2::kSignature) {
            if (aborted(w.monitor, log)) return false;
            if (!readCentralDirRecord(d, w.pos, index, cursor, log, out, w.verbose, w.scratch,
                                      matchedHeaders, w.codePage))
                return false;
            ++w.numRecords;
            if (!read32(d, w.pos, w.sig)) {
                log.LogError("Failed to read Zip (13)");
                return false;
            }
        }
        if (w.sig == ZipEndOfDir::kZip64Signature || w.sig == ZipEndOfDir::kLocatorSignature ||
            w.sig == ZipEndOfDir::kSignature)
            break;
        // A record whose signature is damaged: the records after it are
        // still read, and the end record's count tells whether it was one.
        const uint64_t junkAt = w.pos;
        if (!scanFor(d, w.pos, TSZ_DirectoryEntry2::kSignature, ZipEndOfDir::kSignature,
                     ZipEndOfDir::kZip64Signature))
            break;
        log.LogError("Bytes that are no record lie in the central directory.");
        log.LogDataInt64("damagedFrom", static_cast<int64_t>(junkAt));
        out.formatErrors = true;
        read32(d, w.pos, w.sig);
    }
    dirCtx.reset();
    // The central records may have said otherwise about encryption.
    out.firstEncrypted = nullptr;
    for (const auto& e : entries) {
        if (e->m_encryption == 0) continue;
        out.firstEncrypted = e.get();
        break;
    }
    // A header the central directory does not list is not an entry for
    // other readers (looked for only when some header went unmatched).
    const auto numEntries = static_cast<int32_t>(entries.size());
    for (int32_t i = 0; matchedHeaders < numEntries && i < numEntries; ++i) {
        const ZipWalkEntry* e = entries[static_cast<size_t>(i)].get();
        if (e->m_matched) continue;
        log.LogError("A local header has no central directory record.");
        log.logDataQp("filenameQP", e->rawNameText());
        out.formatErrors = true;
    }
    log.LogDataLong("NumCentralDirRecords", w.numRecords);
    log.LogDataInt64("CentralDirSize", static_cast<int64_t>(w.pos - dirStart));
    return true;
}

// The Zip64 end record and its locator, when present.
bool walkZip64Records(WalkState& w) {
    LogBase& log = w.log;
    MemoryData& d = w.d;
    log.LogHex("PeekSig1", w.sig);
    if (w.sig == ZipEndOfDir::kZip64Signature) {
        log.LogInfo("Processing Zip64 End-of-Central-Dir Record");
        const unsigned char* p = bytesAt(d, w.pos, ZipEndOfDir::kZip64Size, log);
        if (p == nullptr) return false;
        const uint64_t size = bytes::load64le(p + 4);
        w.zip64Entries = bytes::load64le(p + 24);
        w.zip64Total = bytes::load64le(p + 32);
        log.LogDataInt64("Zip64EOCD_Addr", static_cast<int64_t>(w.pos));
        log.LogDataInt64("Zip64EOCD_Size", static_cast<int64_t>(size));
        {
            LogContextExitor z(log, "Zip64EndOfCentralDir");
            log.LogHex("signature", bytes::load32le(p));
            log.LogDataInt64("size", static_cast<int64_t>(size));
            log.LogDataLong("versionMadeBy", bytes::load16le(p + 12));
            log.LogDataLong("versionNeeded", bytes::load16le(p + 14));
            log.LogDataLong("thisDiskNum", static_cast<int32_t>(bytes::load32le(p + 16)));
            log.LogDataLong("diskNumWithCD", static_cast<int32_t>(bytes::load32le(p + 20)));
            log.LogDataInt64("numEntries", static_cast<int64_t>(w.zip64Entries));
            log.LogDataInt64("totalNumEntries", static_cast<int64_t>(w.zip64Total));
            log.LogDataInt64("centralDirSize", static_cast<int64_t>(bytes::load64le(p + 40)));
            log.LogDataInt64("offset", static_cast<int64_t>(bytes::load64le(p + 48)));
        }
        // The record's own size field may claim anything; it only moves us
        // within the data we can read.
        if (size < 44 || size > (1u << 20)) {
            log.LogError("Zip64 end record size is invalid.");
            return false;
        }
        w.pos += 12 + size;
        read32(d, w.pos, w.sig);
        log.LogHex("PeekSig2", w.sig);
    }
    if (w.sig == ZipEndOfDir::kLocatorSignature) {
        log.LogInfo("Processing Zip64 End-of-Central-Dir Locator");
        const unsigned char* loc = bytesAt(d, w.pos, ZipEndOfDir::kLocatorSize, log);
        if (loc == nullptr) return false;
        log.LogDataInt64("Zip64Locator_Addr", static_cast<int64_t>(w.pos));
        {
            LogContextExitor z(log, "Zip64Locator");
            log.LogHex("signature", bytes::load32le(loc));
            log.LogDataLong("diskNum", static_cast<int32_t>(bytes::load32le(loc + 4)));
            log.LogDataInt64("offset", static_cast<int64_t>(bytes::load64le(loc + 8)));
            log.LogDataLong("numDisks", static_cast<int32_t>(bytes::load32le(loc + 16)));
        }
        w.pos += ZipEndOfDir::kLocatorSize;
    }
    return true;
}

// The archive comment, in UTF-8 from the code page (437 when that gives
// nothing).
void readArchiveComment(WalkState& w, uint16_t length) {
    uint32_t avail = 0;
    const unsigned char* c = w.d.getBytesAt(w.pos + ZipEndOfDir::kSize, length, avail);
    if (c == nullptr || avail != length) return;
    StringBuffer& comment = *w.out.commentUtf8;
    StringBuffer raw(c, length, 0);
    const int32_t cp = w.codePage == 437 ? 1252 : w.codePage;
    comment.setSb(raw);
    if (cp != 65001) comment.convertEncoding(cp, 65001);
    if (comment.getSize() == 0) {
        comment.setSb(raw);
        comment.convertEncoding(437, 65001);
    }
    w.log.LogData("zipFileComment", comment.getString());
    w.log.LogDataLong("commentCodePage", cp);
}

// The end record: its counts (from Zip64 when given), the comment, and
// whether its count agrees with the records read.
bool walkEndRecord(WalkState& w) {
    LogBase& log = w.log;
    ZipWalk::Output& out = w.out;
    const unsigned char* p = bytesAt(w.d, w.pos, ZipEndOfDir::kSize, log);
    if (p == nullptr) {
        log.LogError("Failed to get end-of-directory record.");
        return false;
    }
    ZipEndOfDir& end = *out.endRecord;
    end.parse(p);
    if (w.zip64Entries & 0xFFFFFFFFu) end.m_entriesOnDisk = static_cast<uint32_t>(w.zip64Entries);
    if (w.zip64Total & 0xFFFFFFFFu) end.m_totalEntries = static_cast<uint32_t>(w.zip64Total);
    if (end.m_signature != ZipEndOfDir::kSignature) {
        log.LogError("End of Dir signature is unexpected.");
        log.LogHex("signature", end.m_signature);
        out.formatErrors = true;
        out.damaged = true;
        return true;
    }
    if (w.verbose) {
        LogContextExitor ec(log, "EndOfDir");
        log.LogHex("signature", end.m_signature);
        log.LogDataLong("diskNum", end.m_diskNumber);
        log.LogDataLong("dirDiskNum", end.m_dirDiskNumber);
        log.LogDataLong("numDirEntriesOnDisk", static_cast<int32_t>(end.m_entriesOnDisk));
        log.LogDataLong("numDirEntries", static_cast<int32_t>(end.m_totalEntries));
        log.LogDataInt64("dirSize", static_cast<int64_t>(end.m_dirSize));
        log.LogDataInt64("dirOffset", static_cast<int64_t>(end.m_dirOffset));
        log.LogDataLong("commentLen", end.m_commentLength);
    }
    if (end.m_commentLength > 0) readArchiveComment(w, end.m_commentLength);
    log.LogDataLong("scanCount", w.scanCount);
    // The count of a 32-bit end record saturates at 0xFFFF when no Zip64
    // record gives the real one.
    const uint64_t counted = end.m_totalEntries;
    const bool saturated = counted == 0xFFFF && w.numRecords >= 0xFFFF;
    if (counted != static_cast<uint64_t>(w.numRecords) && !saturated) {
        log.LogError("The end record counts other entries than the central directory holds.");
        log.LogDataInt64("endRecordCount", static_cast<int64_t>(counted));
        log.LogDataLong("recordsRead", w.numRecords);
        out.formatErrors = true;
        out.damaged = true;
    }
    return true;
}

} // namespace

void ZipWalk::decodeName(const StringBuffer& raw, int32_t codePage, StringBuffer& out,
                         bool backslashSeparates) {
    int32_t cp = codePage;
    // A UTF-8 system still meets archives from DOS and Windows.
    if (cp == 65001 && !isWellFormedUtf8(reinterpret_cast<const uint8_t*>(raw.getString()),
                                         static_cast<uint32_t>(raw.getSize())))
        cp = 437;
    if (cp == 437 || cp == 850) {
        const auto* s = reinterpret_cast<const unsigned char*>(raw.getString());
        for (int32_t i = 0; i < raw.getSize(); ++i) {
            if (!isLatinOnlyByte(s[i])) {
                cp = 1252;
                break;
            }
        }
    }
    out.setExactN(raw.getString(), raw.getSize());
    if (cp != 65001) out.convertEncoding(cp, 65001);
    if (out.getSize() == 0 && raw.getSize() > 0) {
        out.setSb(raw);
        out.convertEncoding(437, 65001);
    }
    if (backslashSeparates) out.replaceChar('\\', '/');
}

void ZipWalk::nameForMadeBy(ZipWalkEntry& e, int32_t codePage, std::string_view name) {
    constexpr int kHostUnix = 3;
    if ((e.listedFlags() & 0x0800) || e.m_central.madeOnDosOrWindows()) return;
    auto useStored = [&] {
        if (name == e.rawName())
            e.useRawAsName();
        else
            e.setName(name.data(), static_cast<uint32_t>(name.size()));
    };
    if ((e.m_central.m_versionMadeBy >> 8) == kHostUnix) {
        // A Unix name is the file system's bytes, in no stated encoding:
        // unzip, 7z and bsdtar write them back as stored, and so do we
        // (bytes that are no UTF-8 reach a script as U+FFFD, a file name
        // unchanged). A Unicode Path field names it in UTF-8 for us.
        if (!e.m_unicodeName) useStored();
        return;
    }
    // Only a name read with "\" turned into "/" is read again.
    if (e.m_unicodeName || std::memchr(name.data(), '\\', name.size()) == nullptr) return;
    if (bytesAre7bit(name.data(), name.size())) {
        useStored();
        return;
    }
    StringBuffer stored, decoded;
    stored.setExactN(name.data(), static_cast<int32_t>(name.size()));
    decodeName(stored, codePage, decoded, false);
    e.setName(decoded.getString(), static_cast<uint32_t>(decoded.getSize()));
}

bool ZipWalk::walkFile(const char* pathUtf8, LogBase& log, Output& out, int32_t codePage,
                       bool verbose, ProgressMonitor* monitor) {
    MemoryData data;
    if (!data.openFile(pathUtf8, log)) return false;
    return walkZipStructure(data, log, out, codePage, verbose, monitor);
}

bool ZipWalk::walkMemory(const unsigned char* bytes, uint64_t length, LogBase& log, Output& out,
                         int32_t codePage, bool verbose, ProgressMonitor* monitor) {
    MemoryData data;
    data.setMemory(bytes, length);
    return walkZipStructure(data, log, out, codePage, verbose, monitor);
}

bool ZipWalk::walkZipStructure(MemoryData& d, LogBase& log, Output& out, int32_t codePage,
                               bool verbose, ProgressMonitor* monitor) {
    out.formatErrors = false;
    out.damaged = false;
    WalkState w{d, log, out, codePage, verbose, monitor};
    if (!findFirstRecord(w)) return false;
    LogContextExitor ctx(log, "ZipStructure");
    read32(d, w.pos, w.sig);
    log.LogHex("FirstSignature", w.sig);
    log.LogDataInt64("FirstSigAddr", static_cast<int64_t>(w.pos));
    return walkLocalHeaders(w) && walkCentralDirectory(w) && walkZip64Records(w) &&
           walkEndRecord(w);
}

} // namespace tessaro
