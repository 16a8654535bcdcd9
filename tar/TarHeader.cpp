/*
 * Translates between raw 512-byte tar header blocks and TarHeader objects, for ustar, GNU and pax
 * archives. parse() clears the object and fills it from one block, so values from extension
 * records must be applied after it. parsePaxRecords lays such records over a header and notes them
 * in paxFlags, and the merge methods then join that header with the entry it describes. For
 * writing, the store functions fill fields of a caller's block; storeChecksum belongs last,
 * because it sums the other fields.
 */
#include "tar/TarHeader.h"

#include "core/log/LogBase.h"
#include "core/stream/DataSource.h"
#include "core/text/ContentCoding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tessaro {

namespace {

// Places one header field in the block by offset and width; used only to print or log raw headers.
struct RawField {
    const char* label;
    uint32_t offset;
    uint32_t width;
};

constexpr RawField kRawFields[] = {
    {"name", 0, 100},       {"mode", 100, 8},     {"uid", 108, 8},      {"gid", 116, 8},
    {"size", 124, 12},      {"mtime", 136, 12},   {"chksum", 148, 8},   {"typeflag", 156, 1},
    {"linkname", 157, 100}, {"magic", 257, 6},    {"version", 263, 2},  {"uname", 265, 32},
    {"gname", 297, 32},     {"devmajor", 329, 8}, {"devminor", 337, 8}, {"prefix", 345, 155},
};
// The first eleven rows end with "version", so logFields omits the owner names, device numbers and
// prefix. Reordering the table changes what is logged.
constexpr int kLoggedRawFields = 11;

// A field that fills its whole width has no NUL, so the search is bounded: a name of exactly 100
// characters gives 100.
uint32_t fieldLength(const unsigned char* f, uint32_t width) {
    const void* nul = std::memchr(f, 0, width);
    return nul == nullptr ? width
                          : static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - f);
}

void setField(StringBuffer& out, const unsigned char* f, uint32_t width) {
    out.clear();
    out.appendN(f, static_cast<int32_t>(fieldLength(f, width)));
}

// A numeric field. Octal text (leading blanks skipped, digits up to the first
// other character; empty or blank reads 0) or, with the top bit of the first
// byte set, a big-endian binary number (0x80: positive, the first byte's
// other bits belonging to it; 0xFF: negative, two's complement).
bool parseNumber(const unsigned char* f, uint32_t width, int64_t& out) {
    out = 0;
    if (f[0] & 0x80) {
        bool negative = f[0] == 0xFF;
        // Of the bytes with the top bit set, this accepts 0x80 to 0xBF as positive and 0xFF as
        // negative; the rest are refused.
        if (!negative && f[0] != 0x80 && (f[0] & 0xC0) != 0x80) return false;
        // A negative number starts as all ones, which extends its sign: twelve bytes of 0xFF give
        // -1. A positive one starts with the six low bits of its first byte.
        uint64_t v = negative ? ~uint64_t(0) : (f[0] & 0x3F);
        for (uint32_t i = 1; i < width; ++i) {
            // Bits in the top byte would be lost by the next shift. A value that only reaches bit
            // 63 passes here and is refused by the sign test at the end.
            if (!negative && (v >> 56) != 0) return false; // beyond 63 bits
            v = v << 8 | f[i];
        }
        out = static_cast<int64_t>(v);
        return negative ? out < 0 : out >= 0;
    }
    uint32_t n = fieldLength(f, width);
    uint32_t i = 0;
    while (i < n && f[i] == ' ')
        ++i;
    if (i == n) return true;
    if (f[i] < '0' || f[i] > '7') return false;
    uint64_t v = 0;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
        // While v is below 2^60, the shifted value stays below 2^63 and fits the signed result.
        if ((v >> 60) != 0) return false;
        v = v << 3 | static_cast<uint64_t>(f[i] - '0');
    }
    out = static_cast<int64_t>(v);
    return true;
}

// "%d"-like: an optional sign and the digits up to the first other
// character; a fractional part rounds down, so that a time before 1970
// with a fraction is the second it falls in.
int64_t parseDecimal(const char* s, const char* end) {
    while (s < end && (*s == ' ' || *s == '\t'))
        ++s;
    bool neg = false;
    if (s < end && (*s == '-' || *s == '+')) neg = *s++ == '-';
    uint64_t v = 0;
    for (; s < end && *s >= '0' && *s <= '9'; ++s) {
        if (v > (~uint64_t(0) >> 1) / 10) break;
        v = v * 10 + static_cast<uint64_t>(*s - '0');
    }
    // Only negative numbers need the step: "-1.5" reads 1, finds a nonzero fraction and becomes
    // -2, while "1.5" is already rounded down to 1. "-1.0" stays -1.
    if (neg && s < end && *s == '.') {
        bool fraction = false;
        for (++s; s < end && *s >= '0' && *s <= '9'; ++s)
            fraction = fraction || *s != '0';
        if (fraction) ++v;
    }
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Times kept where the caller's 100 ns file-time count cannot overflow.
int64_t boundedTime(int64_t t) {
    constexpr int64_t kEarliest = -11644473600LL; // 1601-01-01
    // Counted from 1601, this limit comes to 911644473600 seconds, or about 9.12e18 units of 100
    // ns, just under the signed 64-bit maximum of about 9.22e18.
    constexpr int64_t kLatest = 900000000000LL;
    return std::clamp(t, kEarliest, kLatest);
}

void logBlockHex(const unsigned char* block, LogBase& log) {
    log.LogDataHex("tarHeader", block, TarHeader::kBlockSize);
}

// Ownership passes to the target. A null source also clears the target, so a text the entry lacks
// does not survive from the extension header.
void moveText(std::unique_ptr<StringBuffer>& to, std::unique_ptr<StringBuffer>& from) {
    to = std::move(from);
}

// Lays one record over the header. Each recognised key outside GNU.sparse sets its flag, by which
// mergeAfterPax knows to keep the value; sparse keys go to the map and set none. Unknown keys are
// ignored, and a repeated key overrides the earlier one.
void applyPaxRecord(const char* key, uint32_t keyLen, const char* value, uint32_t valueLen,
                    TarHeader& h) {
    // The key is not NUL-terminated, so its length is compared before its bytes.
    auto is = [&](const char* k) {
        return std::strlen(k) == keyLen && std::memcmp(key, k, keyLen) == 0;
    };
    constexpr std::string_view kSparse = "GNU.sparse.";
    if (keyLen > kSparse.size() && std::memcmp(key, kSparse.data(), kSparse.size()) == 0) {
        if (!h.sparse) h.sparse = std::make_unique<TarSparseMap>();
        h.sparse->applyPaxRecord(std::string_view(key, keyLen), std::string_view(value, valueLen));
        return;
    }
    const char* vend = value + valueLen;
    auto text = [&]() {
        auto sb = std::make_unique<StringBuffer>();
        sb->appendN(value, static_cast<int32_t>(valueLen));
        return sb;
    };
    if (is("atime")) {
        h.atime = boundedTime(parseDecimal(value, vend));
        h.paxFlags |= TarHeader::kPaxAtime;
    } else if (is("ctime")) {
        h.ctime = boundedTime(parseDecimal(value, vend));
        h.paxFlags |= TarHeader::kPaxCtime;
    } else if (is("mtime")) {
        h.mtime = boundedTime(parseDecimal(value, vend));
        h.paxFlags |= TarHeader::kPaxMtime;
    } else if (is("path")) {
        h.path.clear();
        h.path.appendN(value, static_cast<int32_t>(valueLen));
        // The record holds the whole path, so the pieces from the header block no longer apply.
        h.name.clear();
        h.prefix.clear();
        h.paxFlags |= TarHeader::kPaxPath;
    } else if (is("size")) {
        int64_t v = parseDecimal(value, vend);
        // A negative size would turn into a huge unsigned one; it is read as 0.
        h.size = v < 0 ? 0 : static_cast<uint64_t>(v);
        h.paxFlags |= TarHeader::kPaxSize;
    } else if (is("gid")) {
        h.gid = static_cast<int32_t>(parseDecimal(value, vend));
        h.paxFlags |= TarHeader::kPaxGid;
    } else if (is("gname")) {
        h.gname = text();
        h.paxFlags |= TarHeader::kPaxGname;
    } else if (is("linkpath")) {
        h.linkname = text();
        h.paxFlags |= TarHeader::kPaxLinkpath;
    } else if (is("uid")) {
        h.uid = static_cast<int32_t>(parseDecimal(value, vend));
        h.paxFlags |= TarHeader::kPaxUid;
    } else if (is("uname")) {
        h.uname = text();
        h.paxFlags |= TarHeader::kPaxUname;
    }
}

} // namespace

void TarHeader::clear() {
    linkname.reset();
    uname.reset();
    gname.reset();
    mode = uid = gid = checksum = 0;
    size = 0;
    mtime = atime = ctime = 0;
    typeflag = 0;
    std::memset(magic, 0, sizeof magic);
    std::memset(version, 0, sizeof version);
    isDirectory = false;
    paxFlags = 0;
    sparse.reset();
    name.clear();
    prefix.clear();
    path.clear();
}

// True with end set means an all-zero block, and the fields are then just cleared. False means the
// block cannot be used, though some fields may already be filled.
bool TarHeader::parse(const unsigned char* block, bool& end, LogBase& log) {
    clear();
    end = false;
    if (block == nullptr) {
        log.LogError("Internal error parsing TAR header.");
        return false;
    }
    // Three bytes that are seldom all zero in a real header are tested first, so the full scan is
    // rare.
    if (block[0] == 0 && block[156] == 0 && block[124] == 0) {
        bool allZero = true;
        for (uint32_t i = 0; i < kBlockSize && allZero; ++i)
            allZero = block[i] == 0;
        if (allZero) {
            end = true;
            return true;
        }
    }

    setField(name, block, 100);
    path.setString(name.getString());
    typeflag = static_cast<char>(block[156]);
    // A GNU incremental archive's 'D' member is a folder; its data list the
    // folder's contents at dump time and are no file's content.
    isDirectory = typeflag == '5' || typeflag == 'D';

    int64_t v = 0;
    // A negative size is refused here because the member is unsigned.
    if (!parseNumber(block + 124, 12, v) || v < 0) {
        logFields(block, log);
        log.LogError("Failed to parse file size in TAR header");
        logBlockHex(block, log);
        return false;
    }
    size = static_cast<uint64_t>(v);

    struct NumberField {
        uint32_t offset, width;
        const char* error;
    };
    // The row order fixes the indexes into values[] used after the loop; row 0 is the mode, whose
    // raw text is logged as well.
    static const NumberField kNumbers[] = {
        {100, 8, "Failed to parse mode/permissions in TAR header"},
        {108, 8, "Failed to parse uid in TAR header"},
        {116, 8, "Failed to parse gid in TAR header"},
        {136, 12, "Failed to parse mtime in TAR header"},
        {148, 8, "Failed to parse checksum in TAR header"},
    };
    int64_t values[5] = {0};
    for (int i = 0; i < 5; ++i) {
        const NumberField& nf = kNumbers[i];
        if (!parseNumber(block + nf.offset, nf.width, values[i])) {
            log.LogError(nf.error);
            if (i == 0) {
                StringBuffer raw;
                setField(raw, block + nf.offset, nf.width);
                log.LogData("octalNum", raw.getString());
            }
            logBlockHex(block, log);
            return false;
        }
    }
    mode = static_cast<int32_t>(values[0]);
    uid = static_cast<int32_t>(values[1]);
    gid = static_cast<int32_t>(values[2]);
    mtime = boundedTime(values[3]);
    checksum = static_cast<int32_t>(values[4]);
    // A damaged header would put its member under a wrong name or size and
    // throw every later header off. Old writers summed signed chars.
    if (values[4] != static_cast<int64_t>(headerChecksum(block)) &&
        values[4] != static_cast<int64_t>(signedHeaderChecksum(block))) {
        log.LogError("TAR header checksum mismatch: the header is damaged.");
        log.LogDataInt64("storedChecksum", values[4]);
        log.LogDataInt64("computedChecksum", static_cast<int64_t>(headerChecksum(block)));
        logFields(block, log);
        return false;
    }

    StringBuffer text;
    setField(text, block + 157, 100);
    // An empty field leaves the pointer null, which is how mergeAfterLongName sees that no link
    // target is set.
    if (text.getSize() > 0) linkname = std::make_unique<StringBuffer>(text.getString());
    std::memcpy(magic, block + 257, 6);
    std::memcpy(version, block + 263, 2);
    setField(text, block + 265, 32);
    if (text.getSize() > 0) uname = std::make_unique<StringBuffer>(text.getString());
    setField(text, block + 297, 32);
    if (text.getSize() > 0) gname = std::make_unique<StringBuffer>(text.getString());

    if (typeflag == 'S') {
        sparse = std::make_unique<TarSparseMap>();
        // The header block holds only the start of a long map. While moreGnuExtensions() is true,
        // the caller has to pass the following blocks to the map before reading data.
        sparse->readGnuHeader(block);
    }
    // The GNU format keeps times and its sparse map where ustar has the
    // prefix (GNU tar fills the times in incremental archives).
    if (typeflag != 'S' && std::memcmp(block + 257, "ustar  \0", 8) != 0)
        setField(prefix, block + 345, 155);
    // The slash goes in front first and the prefix before it: prefix "usr/share" and name
    // "doc/a.txt" give "usr/share/doc/a.txt".
    if (prefix.getSize() > 0) {
        path.prepend("/");
        path.prepend(prefix.getString());
    }
    // Old archives have no directory type and mark one only by a trailing slash.
    if (typeflag == 0 && size == 0 && path.getSize() > 0 &&
        path.getString()[path.getSize() - 1] == '/')
        isDirectory = true;
    return true;
}

// Collects a full block from a source that may deliver less per read. If the source ends early,
// the object is cleared, false is returned and copyOut stays untouched.
bool TarHeader::readHeader(DataSource& source, unsigned char* copyOut, bool& end, LogBase& log) {
    unsigned char block[kBlockSize];
    uint32_t have = 0;
    while (have < kBlockSize) {
        uint32_t got = 0;
        if (!source.readChunk(block + have, kBlockSize - have, &got, log) || got == 0) break;
        have += got;
    }
    if (have < kBlockSize) {
        clear();
        end = false;
        log.LogError("Failed to read TAR header.");
        return false;
    }
    if (copyOut != nullptr) std::memcpy(copyOut, block, kBlockSize);
    return parse(block, end, log);
}

// Completes the extension header with the fields of the entry that follows it, so that this object
// then describes the member. The records must have been applied already, since paxFlags decides
// which side wins. Texts and the sparse map are moved out of entry, which should not be used as a
// header afterwards.
void TarHeader::mergeAfterPax(TarHeader& entry) {
    typeflag = entry.typeflag;
    isDirectory = entry.isDirectory;
    // A record's time the octal field cannot hold is the exact one (the
    // field is then only a stand-in); otherwise the member's field is used.
    if ((paxFlags & kPaxMtime) == 0 || timeFitsOctal(mtime)) mtime = entry.mtime;
    // The pax block's own mode and ids describe the extension header, not
    // the member, so the member's values come from the entry header.
    mode = entry.mode;
    if ((paxFlags & kPaxUid) == 0) uid = entry.uid;
    if ((paxFlags & kPaxGid) == 0) gid = entry.gid;
    if ((paxFlags & kPaxLinkpath) == 0) moveText(linkname, entry.linkname);
    // Without a size record, size still holds the length of the extension data, and reading on
    // with it would lose the next header.
    if ((paxFlags & kPaxSize) == 0) size = entry.size;
    if ((paxFlags & kPaxPath) == 0) {
        path.setString(entry.path.getString());
        name.clear();
        prefix.clear();
    }
    if ((paxFlags & kPaxGname) == 0) moveText(gname, entry.gname);
    if ((paxFlags & kPaxUname) == 0) moveText(uname, entry.uname);
    std::memcpy(magic, entry.magic, sizeof magic);
    std::memcpy(version, entry.version, sizeof version);
    checksum = entry.checksum;
    // A map built from GNU.sparse records takes precedence over the entry's own.
    if (!sparse) sparse = std::move(entry.sparse);
    // A sparse member's header holds a made-up name; the record has the
    // file's own.
    if (sparse && sparse->hasName()) {
        path.setString(sparse->name().c_str());
        name.clear();
        prefix.clear();
    }
}

// Here nothing depends on paxFlags: the long path is kept, along with a link target if one is
// already set, and the other values come from the entry. The texts are moved out of it.
void TarHeader::mergeAfterLongName(TarHeader& entry) {
    typeflag = entry.typeflag;
    isDirectory = entry.isDirectory;
    mtime = entry.mtime;
    gid = entry.gid;
    uid = entry.uid;
    mode = entry.mode;
    size = entry.size;
    moveText(gname, entry.gname);
    moveText(uname, entry.uname);
    if (!linkname) moveText(linkname, entry.linkname);
    std::memcpy(magic, entry.magic, sizeof magic);
    std::memcpy(version, entry.version, sizeof version);
    checksum = entry.checksum;
    if (!sparse) sparse = std::move(entry.sparse);
    // A long name ending in "/" over a typeflag-0 entry names a directory, as
    // a short one would.
    if (typeflag == 0 && size == 0 && path.getSize() > 0 &&
        path.getString()[path.getSize() - 1] == '/')
        isDirectory = true;
}

// Reads records of the form "12 uid=1000\n", where 12 counts the whole record, its own digits and
// the newline included. For this one the body ends at 11, the key starts at 3 and the value is the
// four bytes from 7. Later records win over earlier ones.
void TarHeader::parsePaxRecords(const char* data, uint32_t length, TarHeader& header, bool verbose,
                                LogBase& log) {
    uint32_t pos = 0;
    while (pos < length) {
        const char* rec = data + pos;
        uint32_t left = length - pos;
        // The record's own length, when it is sound, bounds the value, so a
        // value may hold any byte, a newline included.
        uint32_t digits = 0;
        uint64_t recLen = 0;
        // At most ten digits are read, so recLen cannot overflow; a longer number fails the test
        // for the blank after it.
        while (digits < left && digits < 10 && rec[digits] >= '0' && rec[digits] <= '9')
            recLen = recLen * 10 + static_cast<uint32_t>(rec[digits++] - '0');
        uint32_t bodyEnd;
        uint32_t next;
        if (digits > 0 && digits < left && rec[digits] == ' ' && recLen > digits + 1 &&
            recLen <= left && rec[recLen - 1] == '\n') {
            bodyEnd = static_cast<uint32_t>(recLen) - 1;
            next = static_cast<uint32_t>(recLen);
        } else {
            // If the stated length does not fit the data, the record is taken to end at the next
            // newline, or at the end of the data.
            const void* lf = std::memchr(rec, '\n', left);
            bodyEnd =
                lf == nullptr ? left : static_cast<uint32_t>(static_cast<const char*>(lf) - rec);
            next = lf == nullptr ? left : bodyEnd + 1;
        }
        // next is at least 1 in either case, so the loop always moves on, even past a record that
        // is skipped below.
        pos += next;

        uint32_t i = 0;
        while (i < bodyEnd && rec[i] != ' ')
            ++i;
        while (i < bodyEnd && rec[i] == ' ')
            ++i;
        const char* key = rec + i;
        // The first '=' divides the record, so a value may contain others.
        const void* eq = std::memchr(key, '=', bodyEnd - i);
        if (eq == nullptr) continue;
        uint32_t keyLen = static_cast<uint32_t>(static_cast<const char*>(eq) - key);
        if (keyLen > 99) continue;
        const char* value = key + keyLen + 1;
        uint32_t valueLen = static_cast<uint32_t>(rec + bodyEnd - value);
        if (verbose) {
            StringBuffer k, v;
            k.appendN(key, static_cast<int32_t>(keyLen));
            v.appendN(value, static_cast<int32_t>(valueLen));
            log.LogData("paxName", k.getString());
            log.LogData("paxValue", v.getString());
        }
        applyPaxRecord(key, keyLen, value, valueLen, header);
    }
}

// Writes the whole table, one field per line. Quoted-printable keeps bytes that are not printable
// text legible in the output.
void TarHeader::dumpFieldsText(const unsigned char* block, StringBuffer& out) {
    out.clear();
    ContentCoding qp;
    bool first = true;
    for (const RawField& f : kRawFields) {
        if (!first) out.append("\r\n");
        first = false;
        out.append(f.label);
        out.append(": ");
        qp.encodeQuotedPrintable(block + f.offset, fieldLength(block + f.offset, f.width), out);
    }
}

void TarHeader::logFields(const unsigned char* block, LogBase& log) {
    LogContextExitor ctx(log, "tarHeader");
    ContentCoding qp;
    for (int i = 0; i < kLoggedRawFields; ++i) {
        const RawField& f = kRawFields[i];
        StringBuffer value;
        qp.encodeQuotedPrintable(block + f.offset, fieldLength(block + f.offset, f.width), value);
        log.LogData(f.label, value.getString());
    }
}

bool TarHeader::readNumber(const unsigned char* field, uint32_t width, int64_t& out) {
    return parseNumber(field, width, out);
}

// The eight checksum bytes count as blanks, so the sum does not depend on what is stored there. An
// all-zero block gives 8 * 32 = 256.
uint32_t TarHeader::headerChecksum(const unsigned char* block) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kBlockSize; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : block[i];
    return sum;
}

// The same sum with bytes taken as signed: 0xE9 adds -23 here and 233 above. The two agree when no
// byte outside the checksum field is over 0x7F.
int32_t TarHeader::signedHeaderChecksum(const unsigned char* block) {
    int32_t sum = 0;
    for (uint32_t i = 0; i < kBlockSize; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(block[i]);
    return sum;
}

// Call it after the other fields are final, as any later change invalidates the sum. The layout is
// six octal digits, NUL and blank: 5000 is stored as "011610". The largest possible sum, 128776,
// fits in six digits.
void TarHeader::storeChecksum(unsigned char* block) {
    char text[16];
    std::snprintf(text, sizeof text, "%06o", headerChecksum(block) & 0777777u);
    std::memcpy(block + 148, text, 6);
    block[154] = 0;
    block[155] = ' ';
}

// Fills width - 1 digits from the right, padded with zeros, and ends with NUL: 420 in a field of 8
// becomes "0000644". Higher bits that find no room are dropped, so the caller must check the range
// first.
void TarHeader::storeOctal(unsigned char* field, uint32_t width, uint64_t value) {
    for (uint32_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<unsigned char>('0' + (value & 7));
        value >>= 3;
    }
    field[width - 1] = 0;
}

void TarHeader::storeSize(unsigned char* field, uint64_t size) {
    // Eleven octal digits hold 33 bits, so sizes from 8 GiB up are stored in binary behind a 0x80
    // marker. Exactly 2^33 puts a 2 in field[7] and leaves the other value bytes zero. parseNumber
    // reads both forms.
    if (size < (uint64_t(1) << 33)) {
        storeOctal(field, 12, size);
        return;
    }
    std::memset(field, 0, 12);
    field[0] = 0x80;
    for (int i = 11; i >= 4; --i) {
        field[i] = static_cast<unsigned char>(size & 0xFF);
        size >>= 8;
    }
}

// False means the time did not fit and the field holds the nearest limit instead: 0 for a time
// before 1970, the largest octal value for a late one. With base256 the exact time is stored; -1
// becomes twelve bytes of 0xFF.
bool TarHeader::storeTime(unsigned char* field, int64_t seconds, bool base256) {
    if (timeFitsOctal(seconds)) {
        storeOctal(field, 12, static_cast<uint64_t>(seconds));
        return true;
    }
    if (!base256) {
        storeOctal(field, 12, seconds < 0 ? 0 : (uint64_t(1) << 33) - 1);
        return false;
    }
    // Two's complement in the last eleven bytes (the shift keeps the sign);
    // the first marks the sign.
    int64_t v = seconds;
    field[0] = seconds < 0 ? 0xFF : 0x80;
    for (int i = 11; i >= 1; --i) {
        field[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    return true;
}

// Appends to out, so several records can be built one after another.
void TarHeader::buildPaxRecord(const char* key, const char* value, uint32_t valueLength,
                               StringBuffer& out) {
    // " key=value\n" plus the length's own digits, which may add a digit.
    uint64_t body = 1 + std::strlen(key) + 1 + valueLength + 1;
    uint64_t total = body + 1;
    // The length counts its own digits, so it is refined until it agrees with itself. A body of 98
    // starts at 99, goes to 100 with two digits, then to 101 with three, where it holds.
    for (;;) {
        uint64_t digits = 1;
        for (uint64_t t = total; t >= 10; t /= 10)
            ++digits;
        if (body + digits == total) break;
        total = body + digits;
    }
    char num[24];
    std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(total));
    out.append(num);
    out.appendChar(' ');
    out.append(key);
    out.appendChar('=');
    out.appendN(value, static_cast<int32_t>(valueLength));
    out.appendChar('\n');
}

// Searches from the end for a slash that leaves at most 155 bytes before it and 1 to 100 after it.
// In a path of 200 with slashes at 110 and 170, the one at 170 leaves too long a prefix, so the
// split is at 110 with a name of 89. A trailing slash is passed over and stays in the name. The
// dividing slash is not stored; parse() puts it back. On false, both outputs are unchanged.
bool TarHeader::splitUstarPath(const char* path, StringBuffer& prefix, StringBuffer& name) {
    size_t len = std::strlen(path);
    for (size_t i = len; i-- > 0;) {
        if (path[i] != '/') continue;
        size_t after = len - i - 1;
        if (after >= 1 && after <= 100 && i <= 155) {
            prefix.clear();
            prefix.appendN(path, static_cast<int32_t>(i));
            name.setString(path + i + 1);
            return true;
        }
    }
    return false;
}

} // namespace tessaro
