// StringBuffer operations that need other parts of the library: codecs,
// charset conversion, files, containers, digests.

#include "charset/EncodingConvert.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/WholeFileReader.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"
#include "core/text/XString.h"
#include "crypto/digest/Md5.h"
#include "platform/codepage.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaro {

namespace {

// Growth step given to a buffer once takeDataBuffer has made a foreign block its own.
constexpr int32_t kAdoptedGrowthStep = 1024;
// Size of the stack piece that hexDecodeAppend fills before each append to its output.
constexpr int32_t kHexPiece = 500;
// Room a created buffer keeps beyond the file it holds.
constexpr int64_t kCreateSlack = 200;

// Maps any byte without checking it: digits and the letters A to F in either case give 0 to 15,
// while other bytes give values outside that range, such as -16 for a space. The caller's cast
// keeps the low eight bits of what it builds from them.
int looseHexValue(unsigned char c) {
    if (c <= '9') return c - 48;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 55;
}

// The permutation shared by unscramble and scramble: keyed by the length and
// the byte sum, which a permutation leaves unchanged.
std::vector<int32_t> scrambleTable(const unsigned char* p, int32_t n) {
    uint64_t sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += p[i];
    const int64_t product = static_cast<int64_t>(n) * static_cast<int64_t>(sum);
    // The product is laid out lowest byte first by shifting, so the digest, and with it the
    // permutation, is the same on hosts of either byte order. For "abc" the sum is 294 and the
    // product 882, giving the bytes 0x72, 0x03 and six zeros.
    uint8_t le[8];
    for (int i = 0; i < 8; ++i)
        le[i] = static_cast<uint8_t>(static_cast<uint64_t>(product) >> (8 * i));
    uint8_t d[Md5::kDigestLength];
    Md5 md5;
    md5.digestBytes(le, sizeof le, d);

    std::vector<int32_t> table(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        table[i] = i;
    // A keyed shuffle: each round moves j on by a digest byte and the current entry, then swaps
    // two entries, so the table always holds each of 0 to n-1 once. The 64-bit j keeps the sum
    // from overflowing when n is large.
    int64_t j = 0;
    int k = 0;
    for (int32_t i = 0; i < n; ++i) {
        j = (j + d[k] + table[i]) % n;
        std::swap(table[i], table[j]);
        // The sixteen digest bytes are used in turn, over and over, for texts longer than that.
        k = (k + 1) % 16;
    }
    return table;
}

// Replaces sb's text with the converted bytes and records their encoding when
// it is known.
void replaceWithConverted(StringBuffer& sb, const DataBuffer& out, int32_t toCodePage) {
    // The conversion has to be finished by now, since its input was sb's own text, which this
    // clears.
    sb.clear();
    sb.appendDb(out);
    // UTF-8 is tested first, so a system whose ANSI code page is itself 65001 gets the UTF-8 tag.
    if (toCodePage == 65001)
        sb.setCharsetTag(StringBuffer::kTagUtf8);
    else if (toCodePage == platform::ansiCodePage())
        sb.setCharsetTag(StringBuffer::kTagAnsi);
    else
        sb.setCharsetTag(StringBuffer::kTagNone);
}

// Finds needle (m bytes) in hay (n bytes) at or after from; -1 when absent.
int32_t findBytes(const char* hay, int32_t n, const char* needle, int32_t m, int32_t from) {
    if (m <= 0) return -1;
    for (int32_t i = from; i + m <= n; ++i) {
        // The length given to memchr is the number of start positions left, so a hit always has
        // room for the whole needle. With n = 10, m = 3 and i = 2 it is 6, covering starts 2 to 7.
        // After a failed comparison the loop goes on one byte past the hit.
        const void* hit = std::memchr(hay + i, needle[0], static_cast<size_t>(n - m - i + 1));
        if (hit == nullptr) return -1;
        i = static_cast<int32_t>(static_cast<const char*>(hit) - hay);
        if (std::memcmp(hay + i, needle, static_cast<size_t>(m)) == 0) return i;
    }
    return -1;
}

} // namespace

// Decodes in stack-sized pieces to spare out an append per byte. Null or empty input succeeds and
// adds nothing; when an append fails, the pieces appended before it stay in out.
bool hexDecodeAppend(const char* hex, int32_t n, DataBuffer& out) {
    if (hex == nullptr || n <= 0) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(hex);
    unsigned char piece[kHexPiece];
    int32_t filled = 0;
    int32_t i = 0;
    auto emit = [&](int value) -> bool {
        piece[filled++] = static_cast<unsigned char>(value);
        if (filled == kHexPiece) {
            if (!out.append(piece, static_cast<uint32_t>(filled))) return false;
            filled = 0;
        }
        return true;
    };
    // With an odd count the first digit stands alone as a low nibble, as if a zero preceded it:
    // "ABC" gives 0x0A, 0xBC. The remaining digits then pair up evenly.
    if (n % 2 == 1) {
        if (!emit(looseHexValue(p[0]))) return false;
        i = 1;
    }
    for (; i + 1 < n; i += 2)
        if (!emit(looseHexValue(p[i]) * 16 + looseHexValue(p[i + 1]))) return false;
    // Flushes the last, partly filled piece: 1001 decoded bytes go out as 500, 500 and 1.
    return filled == 0 || out.append(piece, static_cast<uint32_t>(filled));
}

// Replaces the text with db's bytes, taking over the block itself where possible. The size counts
// a terminator, so the text is one byte shorter and a size of 1 leaves it empty. The old text is
// gone whichever way the call ends.
bool StringBuffer::takeDataBuffer(DataBuffer& db) {
    checkGuard();
    clear();
    const uint32_t size = db.getSize();
    if (size < 2) return true;
    // A block we cannot own, or one without the terminator the text needs, is
    // copied; so is one whose size a text length cannot express.
    if (db.isBorrowed() || db.lastByte() != 0 || db.getCapacity() > INT32_MAX) {
        if (size - 1 > INT32_MAX) return false;
        return appendN(db.getData(), static_cast<int32_t>(size - 1));
    }
    // Capacity and pointer must be read before abandonData makes db let go of the block;
    // adoptBlock then makes this buffer its one owner.
    const int32_t capacity = static_cast<int32_t>(db.getCapacity());
    char* block = reinterpret_cast<char*>(db.getData());
    db.abandonData();
    adoptBlock(block, capacity, static_cast<int32_t>(size - 1));
    m_growthStep = kAdoptedGrowthStep;
    return true;
}

// Folds ASCII letters only. An empty s is reported as not contained, because stristr returns null
// for it, and the search ends at the first NUL in the text.
bool StringBuffer::containsIgnoreCase(const char* s) const {
    checkGuard();
    if (s == nullptr) return false;
    return stristr(m_text, s) != nullptr;
}

// Appends the bytes as they are, with no terminator expected in db. The size is checked first
// because a larger one would turn negative in the cast.
bool StringBuffer::appendDb(const DataBuffer& db) {
    checkGuard();
    if (db.getSize() > INT32_MAX) return false;
    return appendN(db.getData(), static_cast<int32_t>(db.getSize()));
}

// Reverses two layers: the characters are put back in order, then decoded from base64. The work is
// done on a copy because unscramble permutes in place. A literal that decodes to nothing counts as
// success.
bool StringBuffer::appendScrambled(const char* literal) {
    checkGuard();
    StringBuffer plain(literal);
    plain.unscramble();
    uint32_t n = 0;
    unsigned char* decoded =
        base64DecodeAlloc(plain.getString(), static_cast<uint32_t>(plain.getSize()), n);
    bool ok = n == 0 || (n <= INT32_MAX && appendN(decoded, static_cast<int32_t>(n)));
    freeContentBlock(decoded);
    return ok;
}

// Returns at once when the byte a does not occur. In 7-bit text each character is one byte, so a
// swap in place will do; other text goes through XString, which works on characters, and comes
// back as UTF-8.
bool StringBuffer::replaceCharUtf8(char a, char b) {
    checkGuard();
    if (std::memchr(m_text, a, static_cast<size_t>(m_length)) == nullptr) return true;
    if (is7bit(0)) {
        replaceChar(a, b);
        return true;
    }
    XString x;
    x.setFromUtf8N(m_text, m_length);
    x.replaceChar(a, b);
    const StringBuffer& utf8 = x.getCurrentUtf8Sb();
    return setSb(utf8);
}

// Appends newly allocated pieces to out. Empty text gives none; otherwise empty pieces are kept,
// so ",a," split at the comma gives "", "a" and "". Quotes and backslashes that are honoured still
// stay in the pieces.
bool StringBuffer::split(char delimiter, bool honourQuotes, bool honourBackslash,
                         ExtPtrArray& out) const {
    checkGuard();
    if (m_length == 0) return true;
    if (!honourQuotes && !honourBackslash) {
        // Plain splitting copies whole runs between delimiters.
        int32_t start = 0;
        for (;;) {
            const void* hit =
                std::memchr(m_text + start, delimiter, static_cast<size_t>(m_length - start));
            int32_t end =
                hit ? static_cast<int32_t>(static_cast<const char*>(hit) - m_text) : m_length;
            out.appendPtr(new StringBuffer(m_text + start, end - start, 0));
            if (hit == nullptr) break;
            start = end + 1;
        }
        return true;
    }
    auto piece = std::make_unique<StringBuffer>();
    auto finish = [&]() {
        piece->shrinkToFit();
        // The piece is released only after appendPtr, so it still has an owner should the append
        // throw.
        out.appendPtr(piece.get());
        piece.release();
    };
    bool inQuotes = false;
    for (int32_t i = 0; i < m_length; ++i) {
        const char c = m_text[i];
        // Tested before quotes and delimiters, so the character after a backslash is copied
        // without acting as either: a\,b,c splits into a\,b and c. A backslash at the very end is
        // copied alone.
        if (honourBackslash && c == '\\') {
            piece->appendChar(c);
            if (i + 1 < m_length) piece->appendChar(m_text[++i]);
            continue;
        }
        // Between quotes a delimiter is plain text, so "a,b",c gives "a,b" and c. An unclosed
        // quote makes the rest of the text one piece.
        if (honourQuotes && c == '"') {
            inQuotes = !inQuotes;
            piece->appendChar(c);
            continue;
        }
        if (c == delimiter && !inQuotes) {
            finish();
            piece = std::make_unique<StringBuffer>();
            continue;
        }
        piece->appendChar(c);
    }
    finish();
    return true;
}

// Unlike split, this never yields empty pieces: "--a----b" with separator "--" gives "a" and "b".
// A positive maxPieces ends the work at that many pieces and leaves the remaining text out; zero
// or less sets no limit.
bool StringBuffer::splitUsingString(const StringBuffer& separator, ExtPtrArray& out,
                                    int32_t maxPieces) const {
    checkGuard();
    const StringBuffer copy(*this);
    const char* s = copy.getString();
    const int32_t n = copy.getSize();
    const char* sep = separator.getString();
    const int32_t m = separator.getSize();
    if (m == 0) {
        // Outside the contract; one piece keeps the text rather than looping.
        if (n > 0) out.appendPtr(new StringBuffer(copy));
        return true;
    }
    int32_t pos = 0;
    int32_t pieces = 0;
    while (pos < n) {
        // Skips separators at the start of a piece, which is what swallows leading and repeated
        // ones.
        if (pos + m <= n && std::memcmp(s + pos, sep, static_cast<size_t>(m)) == 0) {
            pos += m;
            continue;
        }
        int32_t next = findBytes(s, n, sep, m, pos);
        int32_t end = next < 0 ? n : next;
        out.appendPtr(new StringBuffer(s + pos, end - pos, 0));
        ++pieces;
        if (maxPieces > 0 && pieces >= maxPieces) break;
        pos = next < 0 ? n : next + m;
    }
    return true;
}

bool StringBuffer::utf8ToAnsi() {
    return convertEncoding(65001, platform::ansiCodePage());
}

bool StringBuffer::ansiToUtf8() {
    checkGuard();
    if (m_length == 0) return true;
    EncodingConvert conv;
    DataBuffer out(static_cast<uint32_t>(m_length) + 32);
    // A byte the code page has no character for has no better form.
    (void)conv.convertFromAnsi(65001, reinterpret_cast<const uint8_t*>(m_text),
                               static_cast<uint32_t>(m_length), out);
    // The added zero is the terminator takeDataBuffer looks for; with it, out's block can be
    // adopted instead of copied.
    if (!out.appendByte(0)) return false;
    bool ok = takeDataBuffer(out);
    setCharsetTag(kTagUtf8);
    return ok;
}

bool StringBuffer::convertToAnsi(int32_t fromCodePage) {
    return convertEncoding(fromCodePage, platform::ansiCodePage());
}

bool StringBuffer::convertFromAnsi(int32_t toCodePage) {
    return convertEncoding(platform::ansiCodePage(), toCodePage);
}

bool StringBuffer::convertEncoding(int32_t fromCodePage, int32_t toCodePage) {
    checkGuard();
    // Empty text or a zero code page is a successful no-op that leaves the charset tag alone.
    if (m_length == 0 || fromCodePage == 0 || toCodePage == 0) return true;
    // Code page 437 shares its printable ASCII range with these three targets, so 7-bit text is
    // kept as it stands and its tag is not changed.
    if (fromCodePage == 437 && (toCodePage == 1252 || toCodePage == 28591 || toCodePage == 65001) &&
        is7bit(0))
        return true;
    EncodingConvert conv;
    DataBuffer out;
    // The in-place form keeps what the target code page holds.
    (void)conv.convert(fromCodePage, toCodePage, reinterpret_cast<const uint8_t*>(m_text),
                       static_cast<uint32_t>(m_length), out);
    // Checked before the text is replaced, so a result too long for a text length and its
    // terminator leaves the old text intact.
    if (out.getSize() > INT32_MAX - 1) return false;
    replaceWithConverted(*this, out, toCodePage);
    return true;
}

bool StringBuffer::hexDecodeInto(DataBuffer& out) const {
    checkGuard();
    return hexDecodeAppend(m_text, m_length, out);
}

// Undoes scramble by making the same swaps in reverse order. The table can be rebuilt from the
// scrambled text because its length and byte sum have not changed. With table {1, 2, 0}, scramble
// turns "abc" into "acb", and going from index 2 down to 0 restores "abc".
void StringBuffer::unscramble() {
    const int32_t n = m_length;
    if (n < 2) return;
    std::vector<int32_t> table = scrambleTable(reinterpret_cast<unsigned char*>(m_text), n);
    for (int32_t i = n - 1; i >= 0; --i)
        std::swap(m_text[i], m_text[table[i]]);
}

// Swaps upward from index 0; unscramble depends on this direction, so the two loops must change
// together.
void StringBuffer::scramble() {
    checkGuard();
    const int32_t n = m_length;
    if (n < 2) return;
    std::vector<int32_t> table = scrambleTable(reinterpret_cast<unsigned char*>(m_text), n);
    for (int32_t i = 0; i < n; ++i)
        std::swap(m_text[i], m_text[table[i]]);
}

// Appends the file to the present text, then looks for a byte order mark at the start of the whole
// buffer. A conversion therefore covers all the text, not just the part that was read. The log may
// be null.
bool StringBuffer::loadFromFile(const XString& path, LogBase* log) {
    checkGuard();
    WholeFileReader file;
    if (!file.open(path, log)) return false;
    const int64_t size = file.size64(log);
    if (size < 0) {
        if (log) {
            log->LogData("filename", path.getAnsi());
            log->LogError("Failed to get file size when loading string from file");
        }
        return false;
    }
    // The text and the file together must fit a text length with room for
    // the terminator and the few bytes of slack the loader keeps.
    if (size > int64_t(INT32_MAX) - 8 - m_length) {
        if (log) {
            log->LogData("filename", path.getAnsi());
            log->LogDataInt64("fileSize", size);
            log->LogError("File too large to hold in memory");
        }
        return false;
    }
    if (size > 0) {
        // The file is read straight into the space after the old text. The length is raised only
        // once every byte has arrived, and each failure puts the terminator back at oldLength, so
        // the old text survives a partial read.
        const int32_t oldLength = m_length;
        if (!growFor(static_cast<int32_t>(size) + 4, 1, true)) return false;
        uint64_t got = 0;
        bool ok = file.readFully(m_text + oldLength, static_cast<uint64_t>(size), got, log);
        if (!ok) {
            m_text[oldLength] = 0;
            if (log) {
                log->LogData("filename", path.getAnsi());
                log->LogError("Failed to read data from file");
            }
            return false;
        }
        if (got != static_cast<uint64_t>(size)) {
            m_text[oldLength] = 0;
            if (log) {
                log->LogDataInt64("filesize", size);
                log->LogDataInt64("bytes_received", static_cast<int64_t>(got));
                log->LogData("filename", path.getAnsi());
                log->LogError("Failed to read the entire file");
            }
            return false;
        }
        m_length = oldLength + static_cast<int32_t>(size);
        m_text[m_length] = 0;
    }

    const auto* p = reinterpret_cast<const unsigned char*>(m_text);
    if (m_length >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        // FF FE marks little-endian UTF-16, code page 1200; FE FF marks big-endian, 1201.
        const int32_t from = p[0] == 0xFF ? 1200 : 1201;
        EncodingConvert conv;
        DataBuffer out;
        // Lone surrogates are kept: only an odd last byte can be lost.
        (void)conv.convert(from, 65001, p, static_cast<uint32_t>(m_length), out);
        if (out.getSize() > INT32_MAX - 1) return false;
        replaceWithConverted(*this, out, 65001);
    } else if (m_length > 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        removeChunk(0, 3);
    }
    return true;
}

// Accepts a plain path or a file URL and returns a new buffer that the caller owns, or null on
// failure.
StringBuffer* createFromFile(const XString& path, LogBase* log) {
    StringBuffer name(path.getUtf8());
    if (name.beginsWithIgnoreCase("file:///")) {
        name.removeChunk(0, 8);
        // A file URL names an absolute path: on Windows it begins with the
        // drive ("C:" or "C|"), elsewhere the third slash is the root.
        const char* s = name.getString();
        // Setting bit 0x20 folds a letter to lower case. An empty name fails the letter test, so
        // s[1] is not read past its terminator.
        const bool drive =
            ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z') && (s[1] == ':' || s[1] == '|');
        if (!drive) name.prepend("/");
    }
    // Applies to plain paths as well as URLs, and to every bar in the name.
    name.replaceChar('|', ':');
    XString fixed;
    fixed.setFromUtf8(name.getString());

    bool ok = false;
    const int64_t size = getFileSizeX(fixed, &ok, log);
    if (!ok) return nullptr;
    if (size + kCreateSlack > INT32_MAX) {
        if (log) log->LogError("File too large to hold in memory");
        return nullptr;
    }
    auto sb = std::make_unique<StringBuffer>(static_cast<int32_t>(size + kCreateSlack));
    // On failure the unique_ptr frees the buffer; release hands it over only after a complete
    // load.
    if (!sb->loadFromFile(fixed, log)) return nullptr;
    return sb.release();
}

} // namespace tessaro
