#include "rar/RarBlockWalker.h"

#include "core/log/LogBase.h"
#include "core/text/XString.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/ZipCRC.h"

#include <cstring>

namespace tessaro {

namespace {

const uint8_t kMarker15[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
const uint8_t kMarker50[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

constexpr uint8_t kBlockMain = 0x73;
constexpr uint8_t kBlockFile = 0x74;
constexpr uint8_t kBlockFirstAfterMain = kBlockFile;
constexpr uint8_t kBlockNewSub = 0x7A;
constexpr uint8_t kBlockEnd = 0x7B;
constexpr uint16_t kLongBlock = 0x8000;

// Fixed part of a file header, without the two high size words.
constexpr size_t kFileFixed = 32;
constexpr size_t kMainFixed = 13;
constexpr size_t kBlockBase = 7;

void logError(LogBase* log, const char* text) {
    if (log) log->LogError(text);
}

void logAt(LogBase* log, const char* text, uint64_t offset) {
    if (!log) return;
    log->LogError(text);
    log->LogDataInt64("offset", static_cast<int64_t>(offset));
}

// Looks for the marker in the first kRarMaxSfxSize bytes. 1 found (pos set),
// 5 a RAR 5 marker, 0 none, -1 a read failure.
int findMarker(RarByteSource& src, uint64_t& pos) {
    const uint64_t total = src.size();
    const uint64_t limit = total < kRarMaxSfxSize ? total : kRarMaxSfxSize;
    constexpr uint32_t kChunk = 65536;
    std::vector<uint8_t> buf(kChunk + sizeof kMarker50);
    for (uint64_t at = 0; at < limit; at += kChunk) {
        uint64_t want = total - at;
        if (want > buf.size()) want = buf.size();
        if (want < sizeof kMarker15) break;
        if (!src.readAt(at, buf.data(), static_cast<uint32_t>(want))) return -1;
        for (uint64_t i = 0; i + sizeof kMarker15 <= want && i < kChunk && at + i < limit; ++i) {
            if (buf[i] != 0x52 || std::memcmp(&buf[i], kMarker15, 6) != 0) continue;
            if (buf[i + 6] == 0x00) {
                pos = at + i;
                return 1;
            }
            if (buf[i + 6] == 0x01 && i + 8 <= want && buf[i + 7] == 0x00) return 5;
        }
    }
    return 0;
}

bool headerCrcMatches(const uint8_t* block, size_t size, size_t covered) {
    uint16_t stored = bytes::load16le(block);
    if (rarHeaderCrc(block, size) == stored) return true;
    // Older writers covered only the part of the header their reader parses
    // (a main header or file header followed by an embedded comment).
    return covered > 2 && covered < size && rarHeaderCrc(block, covered) == stored;
}

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        int extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const uint8_t d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// A name without a Unicode form: archives made where names are UTF-8 (Unix
// systems) store UTF-8 here, Windows ones the ANSI code page. Text that is
// valid UTF-8 is taken as such; anything else as ANSI.
std::string narrowToUtf8(const std::string& narrow) {
    if (isValidUtf8(narrow)) return narrow;
    XString x;
    x.setFromAnsi(narrow.c_str());
    return std::string(x.getUtf8());
}

std::string utf16ToUtf8(const std::u16string& w) {
    XString x;
    x.setFromUtf16Count(w.data(), static_cast<int32_t>(w.size()));
    return std::string(x.getUtf8());
}

// Fills the header's fields from a complete, CRC-checked file block.
void parseFileBlock(const uint8_t* b, size_t headSize, uint64_t offset, RarFileHeader& h) {
    h.headerOffset = offset;
    h.flags = bytes::load16le(b + 3);
    h.packSize = bytes::load32le(b + 7);
    h.unpSize = bytes::load32le(b + 11);
    h.hostOs = b[15];
    h.fileCrc = bytes::load32le(b + 16);
    h.dosTime = bytes::load32le(b + 20);
    h.unpVersion = b[24];
    h.method = b[25];
    const uint16_t nameSize = bytes::load16le(b + 26);
    h.attributes = bytes::load32le(b + 28);
    size_t namePos = kFileFixed;
    if (h.flags & kRarFileLarge) {
        h.packSize |= static_cast<uint64_t>(bytes::load32le(b + 32)) << 32;
        h.unpSize |= static_cast<uint64_t>(bytes::load32le(b + 36)) << 32;
        namePos += 8;
    }
    h.dataOffset = offset + headSize;
    const uint8_t* name = b + namePos;
    size_t narrowLen = 0;
    while (narrowLen < nameSize && name[narrowLen] != 0)
        ++narrowLen;
    h.rawName.assign(reinterpret_cast<const char*>(name), narrowLen);
    if (h.flags & kRarFileUnicode) {
        if (narrowLen == nameSize) {
            // No encoded part: the name field is UTF-8 as it stands.
            XString x;
            x.setFromUtf8N(h.rawName.data(), static_cast<int32_t>(h.rawName.size()));
            h.nameUtf8 = x.getUtf8();
        } else {
            std::u16string w =
                decodeRarUnicodeName(h.rawName, name + narrowLen + 1, nameSize - narrowLen - 1);
            h.nameUtf8 = w.empty() ? narrowToUtf8(h.rawName) : utf16ToUtf8(w);
        }
    } else {
        h.nameUtf8 = narrowToUtf8(h.rawName);
    }
}

} // namespace

bool RarFileHeader::isDirectory() const {
    if ((flags & kRarFileDictMask) == kRarFileDirectory) return true;
    if (hostOs <= kRarHostWin32) return (attributes & 0x10) != 0;
    return (attributes & 0xF000) == 0x4000;
}

bool RarFileHeader::isReadOnly() const {
    if (hostOs <= kRarHostWin32) return (attributes & 0x01) != 0;
    // A Unix mode: read-only when the owner may not write.
    return (attributes & 0x80) == 0;
}

bool RarFileHeader::isSymlink() const {
    return hostOs > kRarHostWin32 && (attributes & 0xF000) == 0xA000;
}

uint16_t rarHeaderCrc(const uint8_t* block, size_t size) {
    if (size < 3) return 0;
    ZipCRC crc;
    crc.moreData(block + 2, static_cast<uint32_t>(size - 2));
    return static_cast<uint16_t>(crc.endStream() & 0xFFFF);
}

std::u16string decodeRarUnicodeName(const std::string& narrow, const uint8_t* enc, size_t encSize) {
    std::u16string out;
    // The encoded form never yields more characters than the field has bytes
    // (plus the runs copied from the narrow name).
    const size_t maxOut = kRarMaxNameSize;
    size_t pos = 0;
    if (encSize == 0) return out;
    const uint8_t high = enc[pos++];
    uint8_t flags = 0;
    int flagBits = 0;
    auto narrowAt = [&](size_t i) -> uint8_t {
        return i < narrow.size() ? static_cast<uint8_t>(narrow[i]) : 0;
    };
    while (pos < encSize && out.size() < maxOut) {
        if (flagBits == 0) {
            flags = enc[pos++];
            flagBits = 8;
        }
        switch (flags >> 6) {
        case 0:
            if (pos >= encSize) return out;
            out.push_back(enc[pos++]);
            break;
        case 1:
            if (pos >= encSize) return out;
            out.push_back(static_cast<char16_t>(enc[pos++] | high << 8));
            break;
        case 2:
            if (pos + 1 >= encSize) return out;
            out.push_back(static_cast<char16_t>(enc[pos] | enc[pos + 1] << 8));
            pos += 2;
            break;
        default: {
            if (pos >= encSize) return out;
            uint8_t length = enc[pos++];
            if (length & 0x80) {
                if (pos >= encSize) return out;
                uint8_t correction = enc[pos++];
                for (int n = (length & 0x7F) + 2; n > 0 && out.size() < maxOut; --n) {
                    uint8_t c = static_cast<uint8_t>(narrowAt(out.size()) + correction);
                    out.push_back(static_cast<char16_t>(c | high << 8));
                }
            } else {
                for (int n = length + 2; n > 0 && out.size() < maxOut; --n)
                    out.push_back(narrowAt(out.size()));
            }
            break;
        }
        }
        flags = static_cast<uint8_t>(flags << 2);
        flagBits -= 2;
    }
    // A NUL decoded from the field ends the name.
    size_t nul = out.find(u'\0');
    if (nul != std::u16string::npos) out.resize(nul);
    return out;
}

RarWalkStatus walkRarBlocks(RarByteSource& src, std::vector<RarFileHeader>& out,
                            RarArchiveInfo* info, LogBase* log) {
    RarArchiveInfo local;
    RarArchiveInfo& inf = info ? *info : local;
    inf = RarArchiveInfo();

    uint64_t marker = 0;
    int found = findMarker(src, marker);
    if (found < 0) {
        logError(log, "Failed to read the archive");
        return RarWalkStatus::ReadFailed;
    }
    if (found == 5) {
        logError(log, "RAR 5 archives are not supported");
        return RarWalkStatus::NotRar;
    }
    if (found == 0) return RarWalkStatus::NotRar;
    inf.markerOffset = marker;

    const uint64_t total = src.size();
    uint64_t pos = marker + sizeof kMarker15;
    std::vector<uint8_t> head;

    // The main header must follow the marker.
    uint8_t base[kBlockBase];
    if (pos + kBlockBase > total || !src.readAt(pos, base, kBlockBase) || base[2] != kBlockMain) {
        logError(log, "No main header after the marker");
        return RarWalkStatus::NotRar;
    }
    {
        const uint16_t headSize = bytes::load16le(base + 5);
        if (headSize < kMainFixed || pos + headSize > total) {
            logError(log, "Main header out of bounds");
            return RarWalkStatus::NotRar;
        }
        head.resize(headSize);
        if (!src.readAt(pos, head.data(), headSize)) return RarWalkStatus::ReadFailed;
        inf.mainFlags = bytes::load16le(head.data() + 3);
        size_t covered = kMainFixed + ((inf.mainFlags & kRarMainEncryptVersion) ? 1 : 0);
        if (!headerCrcMatches(head.data(), headSize, covered)) {
            // A damaged main header is noted; its flags are still used.
            inf.damaged = true;
            logAt(log, "Main header CRC mismatch", pos);
        }
        if (inf.mainFlags & kRarMainHeadersEncrypted) {
            logError(log, "Archive headers are encrypted and no password is supported");
            return RarWalkStatus::HeadersEncrypted;
        }
        pos += headSize;
    }

    while (pos < total) {
        if (pos + kBlockBase > total) {
            // Bytes too few for a block: a copy cut inside a header.
            logAt(log, "Block header out of bounds", pos);
            inf.damaged = true;
            break;
        }
        if (!src.readAt(pos, base, kBlockBase)) {
            logAt(log, "Failed to read a block header", pos);
            inf.damaged = true;
            break;
        }
        const uint8_t type = base[2];
        const uint16_t flags = bytes::load16le(base + 3);
        const uint16_t headSize = bytes::load16le(base + 5);
        if (headSize < kBlockBase || pos + headSize > total) {
            logAt(log, "Block header out of bounds", pos);
            inf.damaged = true;
            break;
        }
        if (type == kBlockEnd) {
            // Its flags tell whether another volume follows, so they are
            // trusted only with the header's CRC.
            head.resize(headSize);
            if (!src.readAt(pos, head.data(), headSize) ||
                !headerCrcMatches(head.data(), headSize, kBlockBase)) {
                logAt(log, "End block CRC mismatch", pos);
                inf.damaged = true;
                break;
            }
            inf.sawEnd = true;
            inf.endFlags = flags;
            break;
        }
        if (type < kBlockFirstAfterMain || type > kBlockEnd) {
            // Not a block of these archive versions: the walk has lost its
            // way (a damaged size or type), so what follows cannot be trusted.
            logAt(log, "Unknown block type", pos);
            inf.damaged = true;
            break;
        }

        const bool knownLayout = type == kBlockFile || type == kBlockNewSub;
        uint64_t dataSize = 0;
        if (knownLayout) {
            const size_t need = kFileFixed + ((flags & kRarFileLarge) ? 8 : 0);
            if (headSize < need) {
                logAt(log, "File header too short", pos);
                inf.damaged = true;
                break;
            }
            head.resize(headSize);
            if (!src.readAt(pos, head.data(), headSize)) {
                logAt(log, "Failed to read a block header", pos);
                inf.damaged = true;
                break;
            }
            const uint16_t nameSize = bytes::load16le(head.data() + 26);
            if (need + nameSize > headSize) {
                logAt(log, "File name runs past its header", pos);
                inf.damaged = true;
                break;
            }
            size_t covered = need + nameSize + ((flags & kRarFileSalt) ? 8 : 0);
            if (!headerCrcMatches(head.data(), headSize, covered)) {
                logAt(log, "Header CRC mismatch", pos);
                inf.damaged = true;
                break;
            }
            dataSize = bytes::load32le(head.data() + 7);
            if (flags & kRarFileLarge)
                dataSize |= static_cast<uint64_t>(bytes::load32le(head.data() + 32)) << 32;
            if (type == kBlockFile) {
                RarFileHeader h;
                parseFileBlock(head.data(), headSize, pos, h);
                out.push_back(std::move(h));
            }
        } else if (flags & kLongBlock) {
            // Other blocks are skipped; the 32-bit size after the base tells
            // how much data follows them.
            if (headSize < kBlockBase + 4) {
                logAt(log, "Block header too short", pos);
                inf.damaged = true;
                break;
            }
            uint8_t add[4];
            if (!src.readAt(pos + kBlockBase, add, 4)) {
                inf.damaged = true;
                break;
            }
            dataSize = bytes::load32le(add);
        }
        const uint64_t next = pos + headSize + dataSize;
        if (next > total || next < pos) {
            // The header is whole but its data is cut off: it stays listed,
            // and nothing after it can be found.
            logAt(log, "Block data runs past the end of the file", pos);
            inf.damaged = true;
            break;
        }
        pos = next;
    }
    return RarWalkStatus::Ok;
}

} // namespace tessaro
