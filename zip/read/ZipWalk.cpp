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

// Searches forward from pos for the signature; pos is left at the match.
// False when the data ends first.
bool scanFor(MemoryData& d, uint64_t& pos, uint32_t sig) {
    uint64_t at = pos;
    for (;;) {
        uint32_t got = 0;
        const unsigned char* p = d.getBytesAt(at, kScanChunk, got);
        if (p == nullptr || got < 4) return false;
        for (uint32_t i = 0; i + 4 <= got; ++i) {
            if (p[i] != 0x50 || bytes::load32le(p + i) != sig) continue;
            pos = at + i;
            return true;
        }
        // Keep the last three bytes: a signature may straddle the chunks.
        at += got - 3;
    }
}

bool isLatinOnlyByte(unsigned char c) {
    return c < 0xA6 || (c >= 0xE0 && c <= 0xEE);
}

// A name as a record stores it.
struct NameView {
    const char* p;
    size_t n;
};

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

// What a local extra field says beside the sizes of its Zip64 field (which
// go into the header): the own scheme's block, the WinZip AES field.
struct LocalExtra {
    int32_t own = 0; // the own scheme's code (1-3), 0 for none
    int32_t ownKeyLength = 0;
    bool aes = false;
    int32_t aesKeyLength = 0;
    uint16_t aesMethod = 0;
    bool zip64 = false;
};

// Walks the id/size records of a local extra field; a record that claims
// more than the field holds ends the walk. A Unicode Path field here names
// nothing: the central record gives the name.
void parseLocalExtra(ZipLocalHeader& h, LocalExtra& x, const unsigned char* p, uint32_t n,
                     bool verbose, LogBase& log) {
    if (n == 20 && bytes::load32le(p) == 0xAB39F277u) {
        x.own = static_cast<int32_t>(bytes::load32le(p + 8));
        x.ownKeyLength = static_cast<int32_t>(bytes::load32le(p + 12));
        log.LogInfo("Tessaro Encrypted.");
        log.LogDataLong("encryption", x.own);
        log.LogDataLong("keylen", x.ownKeyLength);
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
            if (size > 7) h.m_uncompressedSize = bytes::load64le(d);
            if (size > 15) h.m_compressedSize = bytes::load64le(d + 8);
            x.zip64 = true;
            if (verbose) log.LogInfo("ZIP64 extra header.");
        } else if (id == 0x9901 && size >= 7) {
            x.aes = true;
            x.aesKeyLength = aesKeyLength(d[4]);
            x.aesMethod = bytes::load16le(d + 5);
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

// Whether a local header's name is the central record's: the same bytes,
// read the same way (python's zipfile refuses an entry whose two names
// differ). Bytes that read differently by the two flags name two entries.
bool sameName(const ZipWalkEntry& e, const unsigned char* local, uint32_t n, uint16_t localFlags) {
    const std::string_view central = e.rawName();
    if (central.size() != n || std::memcmp(central.data(), local, n) != 0) return false;
    const bool utf8 = (e.m_central.m_flags & 0x0800) != 0;
    return utf8 == ((localFlags & 0x0800) != 0) || bytesAre7bit(local, n);
}

// The central record rules the encryption as it rules the rest: WinZip AES
// when its method is 99, with its own field's strength and method when it
// has one (read with the record), else the local field's. The own scheme's
// block is only ever in the local header.
void takeEncryption(ZipWalkEntry& e, const LocalExtra& x) {
    const bool centralAes = e.m_central.m_method == 99;
    const bool centralField = e.m_encryption == 4;
    if (x.aes != centralAes || (x.aes && centralField &&
                                (x.aesKeyLength != e.m_keyLength || x.aesMethod != e.m_aesMethod)))
        e.m_disagreement |= ZipWalkEntry::kAesDiffers;
    if (centralAes) {
        if (!centralField && x.aes) {
            e.m_encryption = 4;
            e.m_keyLength = x.aesKeyLength;
            e.m_aesMethod = x.aesMethod;
        }
        return;
    }
    e.m_encryption = x.own;
    e.m_keyLength = x.own != 0 ? x.ownKeyLength : 0;
    e.m_aesMethod = 0;
}

bool aborted(ProgressMonitor* monitor, LogBase& log) {
    if (monitor && monitor->checkAbortAtInterval(kHeartbeatMs)) {
        log.LogError("Open aborted by application.");
        return true;
    }
    return false;
}

// What the steps of one walk share: the data, where the archive's records
// lie, and what has been counted.
struct WalkState {
    MemoryData& d;
    LogBase& log;
    ZipWalk::Output& out;
    int32_t codePage;
    bool verbose;
    ProgressMonitor* monitor;

    uint64_t size = 0;
    uint64_t endAt = 0; // the end record
    // The central directory's bytes, from its first record up to the Zip64
    // end record or the end record.
    uint64_t dirStart = 0;
    uint64_t dirEnd = 0;
    // Bytes in front of what the archive's offsets count from (a stub put
    // before an archive without moving its offsets); may be negative.
    int64_t prefix = 0;
    // The local header offsets already count the prefix.
    bool prefixCounted = false;
    bool zip64 = false;
    uint64_t zip64Entries = 0;
    uint64_t zip64Total = 0;
    int32_t numRecords = 0;
    NameScratch scratch{};
    // Every entry of the walk keeps its names in this one store.
    std::shared_ptr<ZipNameStore> names = std::make_shared<ZipNameStore>();
};

// The Zip64 end record: right before its locator, else where the locator
// says. Its counts and directory size and offset replace the end record's.
void readZip64Records(WalkState& w, uint64_t& dirSize, uint64_t& dirOffset) {
    LogBase& log = w.log;
    MemoryData& d = w.d;
    if (w.endAt < ZipEndOfDir::kLocatorSize) return;
    const uint64_t locAt = w.endAt - ZipEndOfDir::kLocatorSize;
    uint32_t got = 0;
    const unsigned char* loc = d.getBytesAt(locAt, ZipEndOfDir::kLocatorSize, got);
    if (loc == nullptr || got < ZipEndOfDir::kLocatorSize ||
        bytes::load32le(loc) != ZipEndOfDir::kLocatorSignature)
        return;
    const uint32_t locDisk = bytes::load32le(loc + 4);
    const uint64_t recordOffset = bytes::load64le(loc + 8);
    const uint32_t numDisks = bytes::load32le(loc + 16);
    const uint64_t candidates[] = {
        locAt >= ZipEndOfDir::kZip64Size ? locAt - ZipEndOfDir::kZip64Size : UINT64_MAX,
        recordOffset};
    for (const uint64_t at : candidates) {
        if (at >= locAt) continue;
        const unsigned char* p = d.getBytesAt(at, ZipEndOfDir::kZip64Size, got);
        if (p == nullptr || got < ZipEndOfDir::kZip64Size ||
            bytes::load32le(p) != ZipEndOfDir::kZip64Signature || bytes::load64le(p + 4) < 44)
            continue;
        log.LogInfo("Processing Zip64 End-of-Central-Dir Record");
        w.zip64 = true;
        w.zip64Entries = bytes::load64le(p + 24);
        w.zip64Total = bytes::load64le(p + 32);
        dirSize = bytes::load64le(p + 40);
        dirOffset = bytes::load64le(p + 48);
        w.dirEnd = at;
        log.LogDataInt64("Zip64EOCD_Addr", static_cast<int64_t>(at));
        LogContextExitor z(log, "Zip64EndOfCentralDir");
        log.LogHex("signature", bytes::load32le(p));
        log.LogDataInt64("size", static_cast<int64_t>(bytes::load64le(p + 4)));
        log.LogDataLong("versionMadeBy", bytes::load16le(p + 12));
        log.LogDataLong("versionNeeded", bytes::load16le(p + 14));
        log.LogDataLong("thisDiskNum", static_cast<int32_t>(bytes::load32le(p + 16)));
        log.LogDataLong("diskNumWithCD", static_cast<int32_t>(bytes::load32le(p + 20)));
        log.LogDataInt64("numEntries", static_cast<int64_t>(w.zip64Entries));
        log.LogDataInt64("totalNumEntries", static_cast<int64_t>(w.zip64Total));
        log.LogDataInt64("centralDirSize", static_cast<int64_t>(dirSize));
        log.LogDataInt64("offset", static_cast<int64_t>(dirOffset));
        break;
    }
    if (!w.zip64) {
        log.LogError("The Zip64 end record its locator points to is missing.");
        w.out.formatErrors = true;
    }
    log.LogInfo("Processing Zip64 End-of-Central-Dir Locator");
    log.LogDataInt64("Zip64Locator_Addr", static_cast<int64_t>(locAt));
    LogContextExitor z(log, "Zip64Locator");
    log.LogHex("signature", ZipEndOfDir::kLocatorSignature);
    log.LogDataLong("diskNum", static_cast<int32_t>(locDisk));
    log.LogDataInt64("offset", static_cast<int64_t>(recordOffset));
    log.LogDataLong("numDisks", static_cast<int32_t>(numDisks));
}

// The end record, found backwards from the end of the data (a comment, and
// bytes after it, may follow), the Zip64 records before it, and from them
// where the central directory lies. Its first record is where the
// directory's size says, counted back from the end records, else at the
// offset the end record gives; the difference between the two is the
// prefix every local header offset is moved by.
bool findEndRecords(WalkState& w) {
    LogBase& log = w.log;
    w.size = w.d.size();
    const uint64_t span = std::min<uint64_t>(w.size, 0xFFFFu + ZipEndOfDir::kSize);
    uint32_t got = 0;
    const unsigned char* tail =
        span >= ZipEndOfDir::kSize ? w.d.getBytesAt(w.size - span, static_cast<uint32_t>(span), got)
                                   : nullptr;
    uint64_t at = 0;
    if (tail == nullptr || got != span || !ZipEndOfDir::locate(tail, span, at)) {
        log.LogError("No end of central directory record was found.");
        log.LogError("Zip file is corrupt (1)");
        return false;
    }
    w.endAt = w.size - span + at;
    ZipEndOfDir& end = *w.out.endRecord;
    end.parse(tail + at);
    w.dirEnd = w.endAt;
    uint64_t dirSize = end.m_dirSize;
    uint64_t dirOffset = end.m_dirOffset;
    readZip64Records(w, dirSize, dirOffset);
    if (w.zip64Entries & 0xFFFFFFFFu) end.m_entriesOnDisk = static_cast<uint32_t>(w.zip64Entries);
    if (w.zip64Total & 0xFFFFFFFFu) end.m_totalEntries = static_cast<uint32_t>(w.zip64Total);
    auto holdsRecord = [&](uint64_t a) {
        uint32_t sig = 0;
        return a < w.dirEnd && read32(w.d, a, sig) && sig == TSZ_DirectoryEntry2::kSignature;
    };
    const bool sized = dirSize <= w.dirEnd;
    const uint64_t bySize = sized ? w.dirEnd - dirSize : 0;
    if (sized && (holdsRecord(bySize) || dirSize == 0)) {
        w.dirStart = bySize;
    } else if (holdsRecord(dirOffset)) {
        w.dirStart = dirOffset;
    } else if (sized) {
        // Its first record is damaged: the others are still read.
        w.dirStart = bySize;
    } else {
        log.LogError("The central directory the end record describes lies outside the data.");
        log.LogDataInt64("dirSize", static_cast<int64_t>(dirSize));
        log.LogDataInt64("dirOffset", static_cast<int64_t>(dirOffset));
        return false;
    }
    w.prefix = static_cast<int64_t>(w.dirStart - dirOffset);
    if (w.prefix != 0) log.LogDataInt64("prefixBytes", w.prefix);
    return true;
}

// One central record at pos: a new entry, named as the record names it.
bool readCentralDirRecord(WalkState& w, uint64_t& pos) {
    LogBase& log = w.log;
    MemoryData& d = w.d;
    const unsigned char* p = bytesAt(d, pos, TSZ_DirectoryEntry2::kSize, log);
    if (p == nullptr) {
        log.LogError("Failed to get directory entry");
        return false;
    }
    TSZ_DirectoryEntry2 rec;
    rec.parse(p);
    std::optional<LogContextExitor> ctx;
    if (w.verbose) {
        ctx.emplace(log, "CentralDirRec");
        log.LogDataInt64("offset", static_cast<int64_t>(pos));
        log.LogDataInt64("CentralDirEntryAddr", static_cast<int64_t>(pos));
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
    auto entry = std::make_unique<ZipWalkEntry>(w.names);
    ZipWalkEntry& e = *entry;
    e.setRawName(p, rec.m_nameLength);
    pos += rec.m_nameLength;
    if (w.verbose) {
        log.LogDataInt64("OffsetAfterFilename", static_cast<int64_t>(pos));
        log.logDataQp("filenameQP", e.rawNameText());
    }
    e.m_central = rec;
    if (rec.m_flags & 0x0800)
        e.useRawAsName();
    else
        decodeEntryName(e, w.codePage, w.scratch);
    ZipWalk::nameForMadeBy(e, w.codePage);
    if (rec.m_extraLength > 0) {
        if (w.verbose) log.LogDataLong("extraFieldLen", rec.m_extraLength);
        p = bytesAt(d, pos, rec.m_extraLength, log);
        if (p == nullptr) {
            log.LogError("Failed to get directory entry extra field");
            return false;
        }
        const std::string_view stored = e.rawName();
        CentralAes aes;
        parseCentralExtra(e, NameView{stored.data(), stored.size()}, p, rec.m_extraLength, aes,
                          log);
        // The record's own AES field, checked against the local one once
        // the local header is read.
        if (aes.present && rec.m_method == 99) {
            e.m_encryption = 4;
            e.m_keyLength = aes.keyLength;
            e.m_aesMethod = aes.method;
        }
        pos += rec.m_extraLength;
        if (w.verbose) log.LogDataInt64("AddrAfterExtraField", static_cast<int64_t>(pos));
    } else if (w.verbose) {
        log.LogInfo("No extra field for this central dir entry");
    }
    if (rec.m_commentLength > 0) {
        p = bytesAt(d, pos, rec.m_commentLength, log);
        if (p == nullptr) {
            log.LogError("Failed to get directory entry comment");
            return false;
        }
        e.m_comment = std::make_unique<StringBuffer>(p, rec.m_commentLength, 0);
        pos += rec.m_commentLength;
    }
    w.out.entries->push_back(std::move(entry));
    return true;
}

// The central directory's records, one entry each, in their order.
bool walkCentralDirectory(WalkState& w) {
    LogBase& log = w.log;
    ZipWalk::Output& out = w.out;
    log.LogDataInt64("CentralDirAddr", static_cast<int64_t>(w.dirStart));
    std::optional<LogContextExitor> dirCtx;
    if (w.verbose) dirCtx.emplace(log, "CentralDirectory");
    uint64_t pos = w.dirStart;
    while (pos < w.dirEnd) {
        if (aborted(w.monitor, log)) return false;
        uint32_t sig = 0;
        if (read32(w.d, pos, sig) && sig == TSZ_DirectoryEntry2::kSignature) {
            if (!readCentralDirRecord(w, pos)) return false;
            ++w.numRecords;
            continue;
        }
        // A record whose signature is damaged: its entry is lost, the
        // records after it are still read.
        log.LogError(
            "Bytes that are no record lie in the central directory; an entry may be lost.");
        log.LogDataInt64("damagedFrom", static_cast<int64_t>(pos));
        out.formatErrors = true;
        out.damaged = true;
        uint64_t next = pos + 1;
        if (!scanFor(w.d, next, TSZ_DirectoryEntry2::kSignature) || next >= w.dirEnd) break;
        pos = next;
    }
    dirCtx.reset();
    log.LogDataLong("NumCentralDirRecords", w.numRecords);
    log.LogDataInt64("CentralDirSize", static_cast<int64_t>(w.dirEnd - w.dirStart));
    return true;
}

// An entry the walk cannot read: the archive has lost it.
void unplaced(WalkState& w, ZipWalkEntry& e, const char* why) {
    w.log.LogError(why);
    w.log.logDataQp("filenameQP", e.rawNameText());
    e.m_disagreement |= ZipWalkEntry::kUnplaced;
    w.out.formatErrors = true;
    w.out.damaged = true;
}

// A data descriptor behind the entry's data (where the central record's
// compressed size ends it): signed or not, in the 12-byte form or the
// Zip64 one, whichever repeats the central record's sizes (else the Zip64
// one when the local header has a Zip64 field). Bytes without a signature
// count only when they repeat the central record: they may be the next
// header.
void readDescriptor(WalkState& w, ZipWalkEntry& e, bool zip64) {
    const TSZ_DirectoryEntry2& c = e.m_central;
    const uint64_t at = e.m_dataOffset + c.m_compressedSize;
    uint32_t got = 0;
    const unsigned char* p = w.d.getBytesAt(at, 24, got);
    if (p == nullptr || got < 12) return;
    const bool isSigned = got >= 16 && bytes::load32le(p) == ZipDataDescriptor::kSignature;
    const unsigned char* v = isSigned ? p + 4 : p;
    const uint32_t have = isSigned ? got - 4 : got;
    ZipDataDescriptor narrow, wide;
    narrow.copyFrom(v);
    const bool hasWide = have >= 20;
    if (hasWide) wide.copyFrom64(v);
    auto repeats = [&](const ZipDataDescriptor& x) {
        return x.m_compressedSize == c.m_compressedSize &&
               x.m_uncompressedSize == c.m_uncompressedSize;
    };
    const bool narrowFits = repeats(narrow);
    const bool wideFits = hasWide && repeats(wide);
    if (!isSigned && !((narrowFits || wideFits) && narrow.m_crc == c.m_crc)) return;
    const bool useWide = hasWide && !narrowFits && (wideFits || zip64);
    e.m_descriptor = std::make_unique<ZipDataDescriptor>(useWide ? wide : narrow);
}

// Where a record's local header lies once the prefix moves it; false when
// the move leaves the 64-bit range.
bool movedOffset(const WalkState& w, const ZipWalkEntry& e, uint64_t& at) {
    const uint64_t listed = e.m_central.m_localHeaderOffset;
    at = listed + static_cast<uint64_t>(w.prefix);
    return w.prefix >= 0 ? at >= listed : at < listed;
}

bool holdsLocalHeader(WalkState& w, uint64_t at) {
    uint32_t sig = 0;
    return at < w.size && read32(w.d, at, sig) && sig == ZipLocalHeader::kSignature;
}

// The local header at the offset the central record gives, moved by the
// prefix; as it stands only when no record's moved offset holds a header
// (an archive whose offsets already count the prefix). A header found at
// the unmoved offset beside entries at moved ones lies in the prefix, not
// in the archive.
void placeEntry(WalkState& w, ZipWalkEntry& e) {
    LogBase& log = w.log;
    MemoryData& d = w.d;
    uint64_t at = e.m_central.m_localHeaderOffset;
    const bool found = w.prefixCounted ? holdsLocalHeader(w, at)
                                       : movedOffset(w, e, at) && holdsLocalHeader(w, at);
    if (!found) {
        unplaced(w, e, "An entry's local header is not where its central record says.");
        return;
    }
    std::optional<LogContextExitor> ctx;
    if (w.verbose) {
        ctx.emplace(log, "FileHeader");
        log.LogDataInt64("offset", static_cast<int64_t>(at));
    }
    const unsigned char* p = bytesAt(d, at, ZipLocalHeader::kSize, log);
    if (p == nullptr) {
        unplaced(w, e, "Failed to get file header");
        return;
    }
    e.m_local.parse(p);
    if (w.verbose) e.m_local.logLocalHeader(log);
    uint64_t pos = at + ZipLocalHeader::kSize;
    const uint32_t nameLen = e.m_local.m_nameLength;
    p = nameLen > 0 ? bytesAt(d, pos, nameLen, log) : reinterpret_cast<const unsigned char*>("");
    if (p == nullptr) {
        unplaced(w, e, "Failed to get filename after file header");
        return;
    }
    if (!sameName(e, p, nameLen, e.m_local.m_flags)) {
        e.m_disagreement |= ZipWalkEntry::kNameDiffers;
        w.out.formatErrors = true;
    }
    if (w.verbose) {
        log.logDataQp("rawFilenameQP", StringBuffer(reinterpret_cast<const char*>(p),
                                                    static_cast<int32_t>(nameLen), 0)
                                           .getString());
        log.LogData("utf8Filename_fromRaw", e.name());
    }
    pos += nameLen;
    LocalExtra x;
    const uint32_t extraLen = e.m_local.m_extraLength;
    if (extraLen > 0) {
        p = bytesAt(d, pos, extraLen, log);
        if (p == nullptr) {
            unplaced(w, e, "Failed to get extra field after file header");
            return;
        }
        parseLocalExtra(e.m_local, x, p, extraLen, w.verbose, log);
        pos += extraLen;
    }
    e.m_dataOffset = pos;
    const uint64_t csize = e.m_central.m_compressedSize;
    if (pos > w.size || csize > w.size - pos) {
        unplaced(w, e, "The entry's data runs past the end of the archive.");
        return;
    }
    if (w.verbose) {
        log.LogDataInt64("compressedSize64", static_cast<int64_t>(csize));
        log.LogDataInt64("curAddr64_1", static_cast<int64_t>(pos));
        log.LogDataInt64("curAddr64_2", static_cast<int64_t>(pos + csize));
    }
    takeEncryption(e, x);
    if ((e.m_local.m_flags | e.m_central.m_flags) & 0x0008) readDescriptor(w, e, x.zip64);
    // Sizes the local header gives otherwise mark the archive (a streamed
    // entry's zeros among them).
    if (e.m_local.m_compressedSize != csize ||
        e.m_local.m_uncompressedSize != e.m_central.m_uncompressedSize)
        w.out.formatErrors = true;
    if (e.usesTraditionalEncryption()) {
        uint32_t got = 0;
        p = d.getBytesAt(e.m_dataOffset, 12, got);
        if (p != nullptr && got == 12) {
            e.m_encryptionHeader = std::make_unique<DataBuffer>();
            e.m_encryptionHeader->appendExact(p, 12);
        }
    }
}

// Each listed entry's local header, in the order they lie in the data so
// that a file is read forwards.
bool placeLocalHeaders(WalkState& w) {
    LogBase& log = w.log;
    ZipWalk::Entries& entries = *w.out.entries;
    std::vector<uint32_t> order(entries.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return entries[a]->m_central.m_localHeaderOffset <
               entries[b]->m_central.m_localHeaderOffset;
    });
    // With a prefix, the offsets either all leave it out (a stub put in
    // front) or all count it already (a stub whose writer moved them).
    w.prefixCounted = w.prefix != 0;
    for (size_t k = 0; k < order.size() && w.prefixCounted; ++k) {
        uint64_t at = 0;
        if (movedOffset(w, *entries[order[k]], at) && holdsLocalHeader(w, at))
            w.prefixCounted = false;
    }
    std::optional<LogContextExitor> ctx;
    if (w.verbose) ctx.emplace(log, "LocalFileHeaders");
    for (size_t k = 0; k < order.size(); ++k) {
        if (aborted(w.monitor, log)) return false;
        ZipWalkEntry& e = *entries[order[k]];
        // Two entries of one header's data: a forged archive (python3 and
        // unzip refuse it), whose data would count twice.
        if (k > 0 && entries[order[k - 1]]->m_central.m_localHeaderOffset ==
                         e.m_central.m_localHeaderOffset) {
            log.LogError("Two central directory records name the same local header.");
            log.logDataQp("filenameQP", e.rawNameText());
            w.out.formatErrors = true;
            w.out.damaged = true;
        }
        placeEntry(w, e);
    }
    ctx.reset();
    log.LogDataLong("NumFileHeaders", static_cast<int32_t>(entries.size()));
    w.out.firstEncrypted = nullptr;
    for (const auto& e : entries) {
        if (e->m_encryption == 0) continue;
        w.out.firstEncrypted = e.get();
        break;
    }
    return true;
}

// The archive comment, in UTF-8 from the code page (437 when that gives
// nothing).
void readArchiveComment(WalkState& w, uint16_t length) {
    uint32_t avail = 0;
    const unsigned char* c = w.d.getBytesAt(w.endAt + ZipEndOfDir::kSize, length, avail);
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

// The end record's fields and comment, and whether its count agrees with
// the records read.
void walkEndRecord(WalkState& w) {
    LogBase& log = w.log;
    ZipWalk::Output& out = w.out;
    const ZipEndOfDir& end = *out.endRecord;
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
    // Without a Zip64 record, the 16-bit count of a directory of more than
    // 65,535 records wraps (most writers) or saturates at 0xFFFF.
    const uint64_t counted = w.zip64 ? w.zip64Total : end.m_totalEntries;
    const auto records = static_cast<uint64_t>(w.numRecords);
    const bool agrees =
        counted == records ||
        (!w.zip64 && records > 0xFFFF && (counted == (records & 0xFFFF) || counted == 0xFFFF));
    if (!agrees) {
        log.LogError("The end record counts other entries than the central directory holds.");
        log.LogDataInt64("endRecordCount", static_cast<int64_t>(counted));
        log.LogDataLong("recordsRead", w.numRecords);
        out.formatErrors = true;
        out.damaged = true;
    }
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

void ZipWalk::nameForMadeBy(ZipWalkEntry& e, int32_t codePage) {
    constexpr int kHostUnix = 3;
    if ((e.m_central.m_flags & 0x0800) || e.m_central.madeOnDosOrWindows()) return;
    const std::string_view name = e.rawName();
    if ((e.m_central.m_versionMadeBy >> 8) == kHostUnix) {
        // A Unix name is the file system's bytes, in no stated encoding:
        // unzip, 7z and bsdtar write them back as stored, and so do we
        // (bytes that are no UTF-8 reach a script as U+FFFD, a file name
        // unchanged). A Unicode Path field names it in UTF-8 for us.
        if (!e.m_unicodeName) e.useRawAsName();
        return;
    }
    // Only a name read with "\" turned into "/" is read again.
    if (e.m_unicodeName || std::memchr(name.data(), '\\', name.size()) == nullptr) return;
    if (bytesAre7bit(name.data(), name.size())) {
        e.useRawAsName();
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
    if (!findEndRecords(w)) return false;
    LogContextExitor ctx(log, "ZipStructure");
    if (!walkCentralDirectory(w) || !placeLocalHeaders(w)) return false;
    walkEndRecord(w);
    return true;
}

} // namespace tessaro
