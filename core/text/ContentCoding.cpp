#include "core/text/ContentCoding.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/output/Output.h"
#include "core/text/DataBuffer.h"
#include "core/text/SpentText.h"
#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessaro {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Index 32 is the pad character.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Encoders build their text in a local piece and append it to the target in
// large steps, so the target sees one append per piece instead of one per byte.
constexpr size_t kStageSize = 4096;

// Decoding table markers.
constexpr uint8_t kSkip = 0x80; // not part of the text: ignored
constexpr uint8_t kStop = 0xC0; // ends the text (NUL and "=" in base64)
constexpr uint8_t kPad = 32;    // base32 pad

// Base64 lookup: every 12-bit value to its two characters, so three input
// bytes take two lookups.
struct Base64Pairs {
    char pair[4096][2];
};

constexpr Base64Pairs makeBase64Pairs() {
    Base64Pairs t{};
    for (int v = 0; v < 4096; ++v) {
        t.pair[v][0] = kBase64Alphabet[v >> 6];
        t.pair[v][1] = kBase64Alphabet[v & 63];
    }
    return t;
}
constexpr Base64Pairs kBase64Pairs = makeBase64Pairs();

// Every byte to its base64 value. The decoder accepts only the 64 alphabet
// characters; every other byte (line breaks, blanks, and also the characters
// between "+" and "z" that are not in the alphabet) is skipped, except NUL and
// "=", which end the text.
constexpr std::array<uint8_t, 256> makeBase64Decode() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = kSkip;
    for (int i = 0; i < 64; ++i)
        t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
    t[0] = kStop;
    t['='] = kStop;
    return t;
}
constexpr std::array<uint8_t, 256> kBase64Decode = makeBase64Decode();

// The same values shifted to their place in a group of four characters; a
// byte that is not in the alphabet carries 0xFF in the top byte.
struct Base64Shifted {
    uint32_t t[4][256];
};

constexpr Base64Shifted makeBase64Shifted() {
    Base64Shifted s{};
    for (int pos = 0; pos < 4; ++pos)
        for (int c = 0; c < 256; ++c) {
            uint8_t v = kBase64Decode[c];
            s.t[pos][c] = v < 64 ? uint32_t(v) << (18 - 6 * pos) : 0xFF000000u;
        }
    return s;
}
constexpr Base64Shifted kBase64Shifted = makeBase64Shifted();

// Base32 over the low seven bits of a character: letters of either case,
// "2"-"7", "=" as the pad; everything else is skipped.
constexpr std::array<uint8_t, 128> makeBase32Decode() {
    std::array<uint8_t, 128> t{};
    for (auto& v : t)
        v = kSkip;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<uint8_t>(i);
        t['a' + i] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 6; ++i)
        t['2' + i] = static_cast<uint8_t>(26 + i);
    t['='] = kPad;
    return t;
}
constexpr std::array<uint8_t, 128> kBase32Decode = makeBase32Decode();

// Hex digit value of either case, or -1.
constexpr std::array<int8_t, 256> makeHexValue() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['A' + i] = static_cast<int8_t>(10 + i);
        t['a' + i] = static_cast<int8_t>(10 + i);
    }
    return t;
}
constexpr std::array<int8_t, 256> kHexValue = makeHexValue();

inline int hexValue(unsigned char c) {
    return kHexValue[c];
}

// Appends staged text to a StringBuffer in pieces.
class SbStage {
public:
    explicit SbStage(StringBuffer& sb) : m_sb(sb) {}
    ~SbStage() = default;
    SbStage(const SbStage&) = delete;
    SbStage& operator=(const SbStage&) = delete;

    // Room for at least n more characters (n <= kStageSize).
    char* need(size_t n) {
        if (m_pos + n > kStageSize) flush();
        return m_buf + m_pos;
    }
    void advance(size_t n) { m_pos += n; }
    void put(char c) {
        need(1);
        m_buf[m_pos++] = c;
    }
    void put2(char a, char b) {
        char* p = need(2);
        p[0] = a;
        p[1] = b;
        m_pos += 2;
    }
    void putEscape(unsigned char c, char lead) {
        char* p = need(3);
        p[0] = lead;
        p[1] = kHexUpper[c >> 4];
        p[2] = kHexUpper[c & 15];
        m_pos += 3;
    }
    size_t room() const { return kStageSize - m_pos; }
    void flush() {
        if (m_pos && !m_sb.appendN(m_buf, static_cast<int32_t>(m_pos))) m_ok = false;
        m_pos = 0;
    }
    // Flushes the rest; false when any append was refused.
    bool finish() {
        flush();
        return m_ok;
    }

private:
    StringBuffer& m_sb;
    bool m_ok = true;
    size_t m_pos = 0;
    char m_buf[kStageSize];
};

// Runs an encoder that writes through a stage into out, after reserving the
// expected size. On failure (memory, or a text too long for a StringBuffer)
// out is cut back to what it held before and the result is false.
template <class Body> bool appendEncoded(StringBuffer& out, uint64_t reserve, Body&& body) {
    const int32_t start = out.getSize();
    try {
        if (reserve > kMaxEncodedLength ||
            (reserve && !out.reserveMore(static_cast<int32_t>(reserve))))
            return false;
        SbStage stage(out);
        body(stage);
        if (stage.finish()) return true;
    } catch (const std::bad_alloc&) {
    }
    out.shorten(out.getSize() - start);
    return false;
}

// Encodes `groups` full 3-byte groups into 4*groups characters.
inline void base64Groups(const unsigned char* src, size_t groups, char* dst) {
    // Two groups per step from one 8-byte big-endian load; it reads 2 bytes
    // beyond the 6 it uses, so it stops while 3 or more groups remain.
    while (groups >= 3) {
        uint64_t v = 0;
        for (int b = 0; b < 8; ++b)
            v = (v << 8) | src[b];
        std::memcpy(dst, kBase64Pairs.pair[(v >> 52) & 0xFFF], 2);
        std::memcpy(dst + 2, kBase64Pairs.pair[(v >> 40) & 0xFFF], 2);
        std::memcpy(dst + 4, kBase64Pairs.pair[(v >> 28) & 0xFFF], 2);
        std::memcpy(dst + 6, kBase64Pairs.pair[(v >> 16) & 0xFFF], 2);
        src += 6;
        dst += 8;
        groups -= 2;
    }
    for (size_t g = 0; g < groups; ++g) {
        uint32_t v = (uint32_t(src[0]) << 16) | (uint32_t(src[1]) << 8) | src[2];
        std::memcpy(dst, kBase64Pairs.pair[v >> 12], 2);
        std::memcpy(dst + 2, kBase64Pairs.pair[v & 0xFFF], 2);
        src += 3;
        dst += 4;
    }
}

// The padded last group of 1 or 2 bytes.
inline void base64Tail(const unsigned char* src, size_t rest, char* dst) {
    uint32_t v = uint32_t(src[0]) << 16;
    if (rest == 2) v |= uint32_t(src[1]) << 8;
    dst[0] = kBase64Alphabet[(v >> 18) & 63];
    dst[1] = kBase64Alphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
}

// Length of base64 without line breaks.
inline uint64_t base64PlainLength(uint64_t n) {
    return (n + 2) / 3 * 4;
}

// Writes base64 without line breaks; dst holds base64PlainLength(n) bytes.
void base64EncodePlain(const unsigned char* src, size_t n, char* dst) {
    size_t groups = n / 3;
    base64Groups(src, groups, dst);
    if (n % 3) base64Tail(src + groups * 3, n % 3, dst + groups * 4);
}

// Appends base64 without line breaks through the stage.
void base64EncodeStaged(const unsigned char* src, size_t n, SbStage& stage) {
    size_t groups = n / 3;
    while (groups) {
        size_t k = stage.room() / 4;
        if (k == 0) {
            stage.flush();
            continue;
        }
        if (k > groups) k = groups;
        base64Groups(src, k, stage.need(k * 4));
        stage.advance(k * 4);
        src += k * 3;
        groups -= k;
    }
    if (n % 3) {
        base64Tail(src, n % 3, stage.need(4));
        stage.advance(4);
    }
}

// Decodes base64 into dst, which has room for base64DecodeCapacity(len)
// bytes; returns the number of bytes written. With `mend` the text is read
// as received mail needs it: NUL and an "=" that pads nothing are passed
// over like other characters outside the alphabet, and what was passed over
// or left behind the padding is counted there.
size_t base64DecodeRaw(const unsigned char* s, size_t len, unsigned char* dst,
                       ContentCoding::Base64Mending* mend = nullptr) {
    const auto& dec = kBase64Decode;
    unsigned char* out = dst;
    size_t i = 0;
    uint32_t acc = 0;
    int count = 0;
    int pads = 0; // "=" seen in a group that may yet be padding (mending only)
    for (;;) {
        if (count == 0) {
            // Whole groups of four alphabet characters, the common case. The
            // tables hold each value already shifted into place, with a high
            // marker byte for everything that is not an alphabet character.
            while (i + 4 <= len) {
                const unsigned char* p = s + i;
                uint32_t v = kBase64Shifted.t[0][p[0]] | kBase64Shifted.t[1][p[1]] |
                             kBase64Shifted.t[2][p[2]] | kBase64Shifted.t[3][p[3]];
                if (v & 0xFF000000u) break;
                out[0] = static_cast<unsigned char>(v >> 16);
                out[1] = static_cast<unsigned char>(v >> 8);
                out[2] = static_cast<unsigned char>(v);
                out += 3;
                i += 4;
            }
        }
        if (i >= len) break;
        uint8_t v = dec[s[i++]];
        if (v < 64) {
            // An "=" that turned out not to pad was a stray one.
            if (pads != 0) {
                mend->skipped += pads;
                pads = 0;
            }
            acc = (acc << 6) | v;
            if (++count == 4) {
                out[0] = static_cast<unsigned char>(acc >> 16);
                out[1] = static_cast<unsigned char>(acc >> 8);
                out[2] = static_cast<unsigned char>(acc);
                out += 3;
                acc = 0;
                count = 0;
            }
        } else if (mend == nullptr) {
            if (v == kStop) break;
        } else if (s[i - 1] == '=' && count >= 2) {
            // Padding that completes the group ends the data; alphabet
            // characters behind it are lost, and counted so that the caller
            // can say so.
            if (count + ++pads < 4) continue;
            for (; i < len; ++i)
                if (dec[s[i]] < 64) ++mend->afterEnd;
            break;
        } else if (s[i - 1] != '\r' && s[i - 1] != '\n' && s[i - 1] != ' ' && s[i - 1] != '\t') {
            ++mend->skipped;
        }
    }
    // A byte counts once its last bits have arrived.
    if (count == 2) {
        *out++ = static_cast<unsigned char>(acc >> 4);
    } else if (count == 3) {
        *out++ = static_cast<unsigned char>(acc >> 10);
        *out++ = static_cast<unsigned char>(acc >> 2);
    }
    return static_cast<size_t>(out - dst);
}

// Room for the decoded bytes of len characters and a NUL.
inline size_t base64DecodeCapacity(size_t len) {
    return len / 4 * 3 + 4;
}

unsigned char* allocCodingBlock(size_t n) {
    return static_cast<unsigned char*>(std::malloc(n));
}

// Shared by the two block-returning base64 decoders.
unsigned char* base64DecodeBlock(const char* text, uint32_t len, uint32_t& outLen, bool& ok) {
    outLen = 0;
    ok = true;
    if (!text || len == 0) return nullptr;
    unsigned char* block = allocCodingBlock(base64DecodeCapacity(len));
    if (!block) {
        ok = false;
        return nullptr;
    }
    size_t n = base64DecodeRaw(reinterpret_cast<const unsigned char*>(text), len, block);
    block[n] = 0;
    outLen = static_cast<uint32_t>(n);
    return block;
}

char* base64EncodeBlock(const void* data, uint32_t n, uint32_t& outLen) {
    outLen = 0;
    if (!data || n == 0) return nullptr;
    uint64_t len = base64PlainLength(n);
    if (len > kMaxEncodedLength) return nullptr;
    char* block = reinterpret_cast<char*>(allocCodingBlock(static_cast<size_t>(len) + 1));
    if (!block) return nullptr;
    base64EncodePlain(static_cast<const unsigned char*>(data), n, block);
    block[len] = 0;
    outLen = static_cast<uint32_t>(len);
    return block;
}

// Character classes of the Q text.
enum QClass : uint8_t { QCopy, QBlank, QEscape };

constexpr std::array<uint8_t, 256> makeQClass() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool copy =
            (c >= '!' && c <= '<') || c == '>' || (c >= '@' && c <= '^') || (c >= '`' && c <= '~');
        t[c] = copy ? QCopy : QEscape;
    }
    t[' '] = QBlank;
    return t;
}
constexpr std::array<uint8_t, 256> kQClass = makeQClass();

char* qEncode(const void* data, uint32_t n, uint32_t& outLen, bool commas) {
    outLen = 0;
    if (!data || n == 0) return nullptr;
    if (uint64_t(n) * 3 > kMaxEncodedLength) return nullptr;
    const auto* src = static_cast<const unsigned char*>(data);
    // Size the block exactly: one pass to count, one to write.
    uint64_t len = 0;
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char c = src[i];
        len += (kQClass[c] == QEscape || (commas && c == ',')) ? 3 : 1;
    }
    char* block = reinterpret_cast<char*>(allocCodingBlock(static_cast<size_t>(len) + 1));
    if (!block) return nullptr;
    char* p = block;
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char c = src[i];
        uint8_t cls = kQClass[c];
        if (commas && c == ',') cls = QEscape;
        if (cls == QCopy) {
            *p++ = static_cast<char>(c);
        } else if (cls == QBlank) {
            *p++ = '_';
        } else {
            p[0] = '=';
            p[1] = kHexUpper[c >> 4];
            p[2] = kHexUpper[c & 15];
            p += 3;
        }
    }
    *p = 0;
    outLen = static_cast<uint32_t>(p - block);
    return block;
}

bool isQuotedPrintableTrailing(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Decodes quoted-printable text (every byte of it, NULs included) into dst,
// which has room for len plus the number of LFs in the text.
size_t quotedPrintableDecodeRaw(const unsigned char* s, size_t len, unsigned char* dst) {
    unsigned char* out = dst;
    size_t pos = 0;
    while (pos < len) {
        const void* lf = std::memchr(s + pos, '\n', len - pos);
        size_t lineEnd = lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - s) : len;
        size_t end = lineEnd;
        while (end > pos && isQuotedPrintableTrailing(s[end - 1]))
            --end;
        bool soft = false;
        size_t i = pos;
        while (i < end) {
            unsigned char c = s[i];
            if (c != '=') {
                *out++ = c;
                ++i;
                continue;
            }
            if (i + 1 == end) {
                soft = true;
                break;
            }
            if (i + 2 < end) {
                int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    // Always one byte from two digits: "=FF" followed by the
                    // text "FFFF41" is that byte and then the text.
                    *out++ = static_cast<unsigned char>((hi << 4) | lo);
                    i += 3;
                    continue;
                }
            }
            *out++ = '=';
            ++i;
        }
        if (lf && !soft) {
            *out++ = '\r';
            *out++ = '\n';
        }
        pos = lineEnd + 1;
    }
    return static_cast<size_t>(out - dst);
}

// UTF-8 as a reader that replaces reads it: runs of whole characters (NUL
// among them) as they are, each piece that does not decode one U+FFFD.
void appendUtf8Replacing(const unsigned char* p, uint32_t n, DataBuffer& out) {
    static const unsigned char kReplacement[] = {0xEF, 0xBF, 0xBD};
    uint32_t i = 0;
    while (i < n) {
        const uint32_t start = i;
        uint32_t cp = 0;
        int32_t len = 0;
        while (i < n && (len = decodeUtf8Char(p + i, n - i, cp)) > 0 &&
               !(cp >= 0xD800 && cp <= 0xDFFF))
            i += static_cast<uint32_t>(len);
        // A failed append leaves a shorter word; the caller sees no other harm.
        if (i > start) (void)out.append(p + start, i - start);
        if (i < n) {
            (void)out.append(kReplacement, sizeof kReplacement);
            i += utf8BadSequenceLength(p + i, n - i);
        }
    }
}

// A block for the decoded form of the whole text (a raw NUL is data like
// any other byte): each LF may become CRLF, nothing else grows. Null for no
// text or no memory.
unsigned char* quotedPrintableOutputBlock(const char* text, uint32_t& len) {
    if (!text || len == 0) return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t lfs = 0;
    for (const unsigned char* p = s;
         (p = static_cast<const unsigned char*>(std::memchr(p, '\n', len - size_t(p - s)))) !=
         nullptr;
         ++p)
        ++lfs;
    return allocCodingBlock(size_t(len) + lfs + 1);
}

unsigned char* quotedPrintableDecodeBlock(const char* text, uint32_t len, uint32_t& outLen) {
    outLen = 0;
    unsigned char* block = quotedPrintableOutputBlock(text, len);
    if (!block) return nullptr;
    size_t n = quotedPrintableDecodeRaw(reinterpret_cast<const unsigned char*>(text), len, block);
    block[n] = 0;
    outLen = static_cast<uint32_t>(n);
    return block;
}

} // namespace

void freeContentBlock(void* block) {
    std::free(block);
}

ContentCoding::~ContentCoding() = default;

// ---- base64 ----

bool ContentCoding::encodeBase64(const void* data, uint32_t n, StringBuffer& out) const {
    if (!data || n == 0) return true;
    // A line holds whole groups until it has reached the line length.
    const size_t groupsPerLine = (static_cast<size_t>(m_lineLength) + 3) / 4;
    const uint64_t fullGroups = n / 3;
    const uint64_t fullLines = fullGroups / groupsPerLine;
    const uint64_t total = fullLines * (groupsPerLine * 4 + 2) + (fullGroups % groupsPerLine) * 4 +
                           (n % 3 ? 4 : 0) + 2;
    return appendEncoded(out, total, [&](SbStage& stage) {
        const auto* src = static_cast<const unsigned char*>(data);
        size_t groups = n / 3;
        size_t onLine = 0;
        while (groups) {
            size_t k = groupsPerLine - onLine;
            if (k > groups) k = groups;
            size_t fit = (stage.room() - 2) / 4; // keep room for the CRLF
            if (fit == 0) {
                stage.flush();
                continue;
            }
            if (k > fit) k = fit;
            base64Groups(src, k, stage.need(k * 4));
            stage.advance(k * 4);
            src += k * 3;
            groups -= k;
            onLine += k;
            if (onLine == groupsPerLine) {
                stage.put2('\r', '\n');
                onLine = 0;
            }
        }
        if (n % 3) {
            base64Tail(src, n % 3, stage.need(4));
            stage.advance(4);
        }
        stage.put2('\r', '\n');
    });
}

char* ContentCoding::encodeBase64ToBlock(const void* data, uint32_t n, uint32_t& outLen) const {
    return base64EncodeBlock(data, n, outLen);
}

unsigned char* ContentCoding::decodeBase64ToBlock(const char* text, uint32_t len, uint32_t& outLen,
                                                  bool& ok) const {
    return base64DecodeBlock(text, len, outLen, ok);
}

bool ContentCoding::decodeBase64(const char* text, uint32_t len, DataBuffer& out) const {
    if (!text || len == 0) {
        out.clear();
        return true;
    }
    // Decode straight into the buffer's own block when it may be written and
    // the text does not lie inside it (a growth would move the text away).
    const unsigned char* block = out.getData();
    bool inside = block &&
                  reinterpret_cast<const unsigned char*>(text) < block + out.getCapacity() &&
                  reinterpret_cast<const unsigned char*>(text) + len > block;
    if (!out.isBorrowed() && !inside) {
        out.clear();
        size_t cap = base64DecodeCapacity(len);
        if (cap > DataBuffer::kMaxSize || !out.ensureBuffer(static_cast<uint32_t>(cap)))
            return false;
        size_t n =
            base64DecodeRaw(reinterpret_cast<const unsigned char*>(text), len, out.getData());
        out.setDataSize(static_cast<uint32_t>(n));
        return true;
    }
    uint32_t n = 0;
    bool ok = false;
    unsigned char* decoded = base64DecodeBlock(text, len, n, ok);
    if (!ok) return false;
    // The block is malloc'd like the buffer's own, so it is handed over whole.
    return out.adoptData(decoded, n);
}

bool ContentCoding::decodeBase64Mending(const char* text, uint32_t len, DataBuffer& out,
                                        Base64Mending& mend) const {
    mend = Base64Mending{};
    out.clear();
    if (!text || len == 0) return true;
    // A separate block: the text may lie inside the target buffer.
    unsigned char* block = allocCodingBlock(base64DecodeCapacity(len));
    if (!block) return false;
    size_t n = base64DecodeRaw(reinterpret_cast<const unsigned char*>(text), len, block, &mend);
    block[n] = 0;
    return out.adoptData(block, static_cast<uint32_t>(n));
}

uint32_t ContentCoding::decodeBase64MendingInPlace(char* text, uint32_t len,
                                                   Base64Mending& mend) const {
    mend = Base64Mending{};
    if (!text || len == 0) return 0;
    // Each output byte is written only after the characters it comes from
    // (and every earlier one) have been read.
    auto* p = reinterpret_cast<unsigned char*>(text);
    return static_cast<uint32_t>(base64DecodeRaw(p, len, p, &mend));
}

bool base64EncodeToSb(const void* data, uint32_t n, StringBuffer& out) {
    if (!data || n == 0) return true;
    uint64_t total = base64PlainLength(n);
    return appendEncoded(out, total, [&](SbStage& stage) {
        base64EncodeStaged(static_cast<const unsigned char*>(data), n, stage);
    });
}

char* base64EncodeAlloc(const void* data, uint32_t n, uint32_t& outLen) {
    return base64EncodeBlock(data, n, outLen);
}

unsigned char* base64DecodeAlloc(const char* text, uint32_t len, uint32_t& outLen) {
    bool ok = false;
    return base64DecodeBlock(text, len, outLen, ok);
}

// ---- base32 ----

bool ContentCoding::encodeBase32(const void* data, uint32_t n, StringBuffer& out) const {
    if (!data || n == 0) return true;
    uint64_t total = (uint64_t(n) + 4) / 5 * 8;
    return appendEncoded(out, total, [&](SbStage& stage) {
        const auto* src = static_cast<const unsigned char*>(data);
        uint32_t left = n;
        while (left) {
            unsigned char g[5] = {0, 0, 0, 0, 0};
            uint32_t k = left < 5 ? left : 5;
            std::memcpy(g, src, k);
            uint64_t v = (uint64_t(g[0]) << 32) | (uint64_t(g[1]) << 24) | (uint64_t(g[2]) << 16) |
                         (uint64_t(g[3]) << 8) | g[4];
            // 1, 2, 3, 4 or 5 bytes carry 2, 4, 5, 7 or 8 characters.
            static constexpr int kChars[6] = {0, 2, 4, 5, 7, 8};
            char* p = stage.need(8);
            for (int c = 0; c < 8; ++c)
                p[c] = c < kChars[k] ? kBase32Alphabet[(v >> (35 - 5 * c)) & 31] : '=';
            stage.advance(8);
            src += k;
            left -= k;
        }
    });
}

bool ContentCoding::decodeBase32(const char* text, uint32_t len, DataBuffer& out) const {
    if (!text || len == 0) return true;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    unsigned char stage[kStageSize];
    size_t staged = 0;
    uint8_t g[8];
    int count = 0;
    // Characters outside the alphabet (line breaks, blanks) are skipped, so a
    // group is the next 8 alphabet or pad characters; a short last group reads
    // as if padded, and nothing is read beyond the text.
    auto emit = [&]() -> bool {
        for (int c = count; c < 8; ++c)
            g[c] = kPad;
        count = 0;
        // A group without a single data character carries no bits.
        if (g[0] == kPad) return true;
        int keep = g[7] != kPad ? 5 : g[5] != kPad ? 4 : g[4] != kPad ? 3 : g[2] != kPad ? 2 : 1;
        uint64_t v = 0;
        for (int c = 0; c < 8; ++c)
            v = (v << 5) | (g[c] == kPad ? 0 : g[c]);
        if (staged + 5 > sizeof stage) {
            if (!out.append(stage, static_cast<uint32_t>(staged))) return false;
            staged = 0;
        }
        for (int b = 0; b < keep; ++b)
            stage[staged++] = static_cast<unsigned char>(v >> (32 - 8 * b));
        return true;
    };
    for (uint32_t i = 0; i < len; ++i) {
        uint8_t v = kBase32Decode[s[i] & 0x7F];
        if (v == kSkip) continue;
        g[count++] = v;
        if (count == 8 && !emit()) return false;
    }
    if (count && !emit()) return false;
    return staged == 0 || out.append(stage, static_cast<uint32_t>(staged));
}

// ---- quoted-printable ----

bool ContentCoding::encodeQuotedPrintable(const void* data, uint32_t n, StringBuffer& out) const {
    if (!data || n == 0) return true;
    // Worst case: every byte escaped, plus a soft break every line.
    uint64_t worst = uint64_t(n) * 3 + (uint64_t(n) * 3 / m_lineLength + 1) * 3;
    if (worst > kMaxEncodedLength) return false;
    const auto* s = static_cast<const unsigned char*>(data);
    const int32_t limit = m_lineLength;
    return appendEncoded(out, n, [&](SbStage& stage) {
        int32_t col = 0;
        uint32_t i = 0;
        while (i < n) {
            unsigned char c = s[i];
            // "=FF" followed by "FFFF" and two hex digits reads back as one
            // sign-extended byte: after an escaped 0xFF, an "F" is escaped
            // too, so the output never takes that shape.
            bool afterFF = i > 0 && s[i - 1] == 0xFF;
            if (afterFF && c == 'F') {
                stage.putEscape(c, '=');
                col += 3;
                ++i;
            } else if (col == 0 && c == '.') {
                // A lone dot on a line ends an SMTP message.
                stage.putEscape(c, '=');
                col = 3;
                ++i;
            } else if (col == 0 && c == 'F' && i + 4 < n &&
                       std::memcmp(s + i + 1, "rom ", 4) == 0) {
                // "From " at a line start is mangled by mbox writers.
                stage.putEscape(c, '=');
                col = 3;
                ++i;
            } else if (c == '\r' && i + 1 < n && s[i + 1] == '\n') {
                stage.put2('\r', '\n');
                col = 0;
                i += 2;
            } else if (c == ' ' || c == '\t') {
                // White space before a line end would be stripped in transit.
                bool atEnd = i + 1 == n || (i + 2 < n && s[i + 1] == '\r' && s[i + 2] == '\n');
                if (atEnd) {
                    stage.putEscape(c, '=');
                    col += 3;
                } else {
                    stage.put(static_cast<char>(c));
                    col += 1;
                }
                ++i;
            } else if (c >= '!' && c <= '~' && c != '=') {
                stage.put(static_cast<char>(c));
                col += 1;
                ++i;
            } else {
                stage.putEscape(c, '=');
                col += 3;
                ++i;
            }
            if (col >= limit && !(i + 1 < n && s[i] == '\r' && s[i + 1] == '\n')) {
                char* p = stage.need(3);
                p[0] = '=';
                p[1] = '\r';
                p[2] = '\n';
                stage.advance(3);
                col = 0;
            }
        }
    });
}

unsigned char* decodeQuotedPrintableAlloc(const char* text, uint32_t len, uint32_t& outLen) {
    return quotedPrintableDecodeBlock(text, len, outLen);
}

bool ContentCoding::decodeQuotedPrintable(const char* text, uint32_t len, DataBuffer& out) const {
    uint32_t n = 0;
    unsigned char* block = quotedPrintableDecodeBlock(text, len, n);
    if (!block) return false;
    return out.adoptData(block, n);
}

bool ContentCoding::decodeQuotedPrintableSpent(char* text, uint32_t len, DataBuffer& out) const {
    unsigned char* block = quotedPrintableOutputBlock(text, len);
    if (!block) return false;
    // Lines decode on their own, so runs of whole lines give the bytes the
    // whole text gives. The output block's pages are taken as it fills.
    constexpr size_t kRun = size_t(1) << 20;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t pos = 0, released = 0, n = 0;
    while (pos < len) {
        size_t end = std::min<size_t>(len, pos + kRun);
        if (end < len) {
            const void* lf = memrchr(s + pos, '\n', end - pos);
            if (!lf) lf = std::memchr(s + end, '\n', len - end);
            end = lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - s) + 1 : len;
        }
        n += quotedPrintableDecodeRaw(s + pos, end - pos, block + n);
        pos = end;
        // Given back up to a boundary of the step SpentText works in, a
        // multiple of any page size, so that no page is split.
        const size_t back = static_cast<size_t>(reinterpret_cast<uintptr_t>(text + pos) % kRun);
        const size_t upTo = pos == len ? len : pos > back ? pos - back : 0;
        if (upTo > released) {
            SpentText::release(text + released, upTo - released);
            released = upTo;
        }
    }
    block[n] = 0;
    return out.adoptData(block, static_cast<uint32_t>(n));
}

// ---- Q text ----

char* ContentCoding::encodeQText(const void* data, uint32_t n, uint32_t& outLen) const {
    return qEncode(data, n, outLen, m_encodeCommas);
}

char* encodeQText(const void* data, uint32_t n, uint32_t& outLen) {
    return qEncode(data, n, outLen, false);
}

char* encodeQTextCommas(const void* data, uint32_t n, uint32_t& outLen) {
    return qEncode(data, n, outLen, true);
}

unsigned char* decodeQTextAlloc(const char* text, int32_t len, uint32_t& outLen) {
    outLen = 0;
    if (!text) return nullptr;
    size_t n = len > 0 ? static_cast<size_t>(len) : std::strlen(text);
    if (n == 0) return nullptr;
    unsigned char* block = allocCodingBlock(n + 1);
    if (!block) return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    unsigned char* out = block;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        if (c == '_') {
            *out++ = ' ';
        } else if (c == '=') {
            int hi = i + 2 < n ? hexValue(s[i + 1]) : -1;
            int lo = i + 2 < n ? hexValue(s[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                *out++ = static_cast<unsigned char>((hi << 4) | lo);
                i += 2;
            } else {
                *out++ = c;
            }
        } else if ((c >= ' ' && c <= '~' && c != '?') || c >= 0xA0) {
            *out++ = c;
        }
        // Controls, "?", DEL and 0x80-0x9F cannot stand in Q text: dropped.
    }
    *out = 0;
    outLen = static_cast<uint32_t>(out - block);
    return block;
}

// ---- URL form coding ----

bool urlEncode(const void* data, uint32_t n, StringBuffer& out) {
    if (!data || n == 0) return true;
    if (uint64_t(n) * 3 > kMaxEncodedLength) return false;
    const auto* s = static_cast<const unsigned char*>(data);
    return appendEncoded(out, 0, [&](SbStage& stage) {
        for (uint32_t i = 0; i < n; ++i) {
            unsigned char c = s[i];
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                stage.put(static_cast<char>(c));
            else if (c == ' ')
                stage.put('+');
            else
                stage.putEscape(c, '%');
        }
    });
}

bool urlEncodeDataBuffer(const DataBuffer& data, StringBuffer& out) {
    return urlEncode(data.getString(), data.getSize(), out);
}

namespace {

// Decodes URL form text into dst (room for len bytes); returns the count.
size_t urlDecodeRaw(const unsigned char* s, size_t len, unsigned char* dst) {
    unsigned char* out = dst;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = s[i];
        if (c == '+') {
            *out++ = ' ';
        } else if (c == '%') {
            // A "%" cut off at the end of the text ends it.
            if (i + 2 >= len) break;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                *out++ = static_cast<unsigned char>((hi << 4) | lo);
                i += 2;
            } else {
                // Not an escape: the "%" stands for itself.
                *out++ = c;
            }
        } else {
            *out++ = c;
        }
    }
    return static_cast<size_t>(out - dst);
}

} // namespace

bool urlDecode(const StringBuffer& text, DataBuffer& out) {
    int32_t len = text.getSize();
    if (len <= 0) return true;
    // The decoded text is never longer than the encoded one.
    unsigned char* tmp = allocCodingBlock(static_cast<size_t>(len));
    if (!tmp) return false;
    size_t n = urlDecodeRaw(reinterpret_cast<const unsigned char*>(text.getString()),
                            static_cast<size_t>(len), tmp);
    bool ok = n == 0 || out.append(tmp, static_cast<uint32_t>(n));
    freeContentBlock(tmp);
    return ok;
}

bool urlDecodeInPlace(StringBuffer& text) {
    int32_t len = text.getSize();
    if (len <= 0) return true;
    unsigned char* tmp = allocCodingBlock(static_cast<size_t>(len) + 1);
    if (!tmp) return false;
    size_t n = urlDecodeRaw(reinterpret_cast<const unsigned char*>(text.getString()),
                            static_cast<size_t>(len), tmp);
    bool ok = true;
    try {
        text.clear();
        text.appendN(reinterpret_cast<const char*>(tmp), static_cast<int32_t>(n));
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    freeContentBlock(tmp);
    return ok;
}

// ---------------------------------------------------------------------------
// Streamed base64

bool ContentCoding::encodeBase64ToOutput(const void* data, uint32_t n, Output& out,
                                         ProgressMonitor* monitor, LogBase& log) const {
    if (!data || n == 0) return true;
    // Whole lines at a time, about 64 KiB of input each: the text never
    // exists in one piece and the output sees few, large writes. A run of
    // whole lines encodes to those lines with one CRLF too many at its end,
    // which every run but the last gives back.
    const size_t lineBytes = (static_cast<size_t>(m_lineLength) + 3) / 4 * 3;
    const size_t runBytes = lineBytes * std::max<size_t>(1, 65536 / lineBytes);
    const auto* src = static_cast<const unsigned char*>(data);
    StringBuffer text;
    for (size_t off = 0; off < n; off += runBytes) {
        const size_t piece = std::min<size_t>(runBytes, n - off);
        text.clear();
        if (!encodeBase64(src + off, static_cast<uint32_t>(piece), text)) return false;
        if (off + piece < n) text.shorten(2);
        const uint32_t len = static_cast<uint32_t>(text.getSize());
        if (out.writeBytesPM(text.getString(), 1, len, monitor, log) != len) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// RFC 2047 encoded words

namespace {

// Charsets whose words are written in base64 by encodeWord: their text is
// mostly non-ASCII, where Q would triple the length.
const char* const kBWordCharsets[] = {
    "shift_jis",    "shift-jis",  "Windows-31J",  "iso-2022-jp", "euc-jp",      "euc-kr",
    "iso-2022-kr",  "gb2312",     "hz-gb-2312",   "euc-cn",      "cp-936",      "euc-tw",
    "big5",         "cp-950",     "cp-932",       "tis-620",     "windows-874", "iso-8859-9",
    "windows-1254", "iso-8859-6", "windows-1256", "cp-1256"};

bool onlyBlanksAndTabs(const unsigned char* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\t') return false;
    return true;
}

// Cuts the value through UTF-16LE into pieces of at least 30 code units that
// end before a blank, and writes each piece (back in its code page) with
// `word`, joined by CR LF TAB.
template <class Word>
bool encodeLongValue(const unsigned char* p, uint32_t n, int32_t codePage, StringBuffer& out,
                     Word word) {
    EncodingConvert conv;
    DataBuffer utf16;
    // The value is in this code page already: it decodes whole.
    (void)conv.convert(codePage, 1200, p, n, utf16);
    const uint32_t units = utf16.getSize() / 2;
    const unsigned char* u = utf16.getData();
    auto unitAt = [u](uint32_t i) { return static_cast<char16_t>(u[2 * i] | (u[2 * i + 1] << 8)); };
    bool ok = true;
    uint32_t start = 0;
    bool first = true;
    while (start < units) {
        uint32_t end = units;
        if (units - start > 30) {
            for (uint32_t i = start + 30; i < units; ++i)
                if (unitAt(i) == u' ') {
                    end = i;
                    break;
                }
        }
        DataBuffer piece;
        // Back to the code page the units came from: exact.
        (void)conv.convert(1200, codePage, u + 2 * start, 2 * (end - start), piece);
        if (!first) ok = ok && out.append("\r\n\t");
        ok = ok && word(piece.getData(), piece.getSize());
        first = false;
        start = end;
    }
    return ok;
}

enum class WordsMode { Convert, MarkCommas, Raw };

// One pass over the text: copies what lies between encoded words and decodes
// each word into out (see decodeEncodedWords).
bool decodeWords(const char* text, WordsMode mode, DataBuffer& out, bool* marked) {
    // Decoding seldom lengthens a text: room for it as it stands saves the
    // first growth (which reserves far more than a header value needs).
    (void)out.ensureBuffer(out.getSize() + static_cast<uint32_t>(std::strlen(text)) + 1);
    bool ok = true;
    auto emit = [&](DataBuffer& word) {
        if (mode == WordsMode::MarkCommas && word.containsByte(',')) {
            StringBuffer marks(reinterpret_cast<const char*>(word.getData()),
                               static_cast<int32_t>(word.getSize()), 0);
            marks.replaceAllOccurrences(",", "_COMMA_");
            if (marked) *marked = true;
            ok = ok && out.appendSb(marks);
        } else {
            ok = ok && out.appendDb(word);
        }
    };
    // The bytes of adjacent utf-8 words are checked together: a writer may
    // split one character over two words.
    DataBuffer pending;
    auto flush = [&] {
        if (pending.getSize() == 0) return;
        DataBuffer word;
        appendUtf8Replacing(pending.getData(), pending.getSize(), word);
        pending.clear();
        emit(word);
    };
    const char* p = text;
    for (;;) {
        const char* q = std::strstr(p, "=?");
        if (!q) {
            if (*p) flush();
            ok = ok && out.append(p, static_cast<uint32_t>(std::strlen(p)));
            break;
        }
        if (q > p) flush();
        ok = ok && out.append(p, static_cast<uint32_t>(q - p));
        const char* cs = q + 2;
        const char* qm = std::strchr(cs, '?');
        const char* enc = qm ? qm + 1 : nullptr;
        const char* data = enc && *enc && enc[1] == '?' ? enc + 2 : nullptr;
        const char* end = data && *data ? std::strstr(data, "?=") : nullptr;
        if (!end) {
            // Not a complete word: the rest of the text is kept as written.
            flush();
            ok = ok && out.append(q, static_cast<uint32_t>(std::strlen(q)));
            break;
        }
        StringBuffer charset(cs, static_cast<int32_t>(qm - cs), 0);
        if (charset.equalsIgnoreCase("8bit")) charset.setString("utf-8");
        const uint32_t len = static_cast<uint32_t>(end - data);
        if (len > 0) {
            uint32_t outLen = 0;
            unsigned char* bytes = nullptr;
            if (*enc == 'B' || *enc == 'b')
                bytes = base64DecodeAlloc(data, len, outLen);
            else
                bytes = decodeQTextAlloc(data, static_cast<int32_t>(len), outLen);
            if (bytes && outLen > 0) {
                DataBuffer word;
                if (mode == WordsMode::Raw || !isKnownCharsetName(charset.getString())) {
                    flush();
                    word.append(bytes, outLen);
                    emit(word);
                } else if (charset.equalsIgnoreCase("utf-8")) {
                    // Checked like any other charset, once the words beside
                    // it are in: a piece that does not decode is one U+FFFD.
                    ok = ok && pending.append(bytes, outLen);
                } else {
                    flush();
                    EncodingConvert conv;
                    // A decoded word shows what its charset decodes, and a
                    // U+FFFD where it does not decode.
                    (void)conv.convertReplacing(charsetNameToCodePage(charset.getString()), 65001,
                                                bytes, outLen, word);
                    emit(word);
                }
            }
            freeContentBlock(bytes);
        }
        p = end + 2;
    }
    flush();
    return ok;
}

} // namespace

bool ContentCoding::encodeWordB(const void* data, uint32_t n, const char* charset,
                                StringBuffer& out) const {
    return out.append("=?") && out.append(charset ? charset : "") && out.append("?B?") &&
           base64EncodeToSb(data, n, out) && out.append("?=");
}

bool ContentCoding::encodeWordQ(const void* data, uint32_t n, const char* charset,
                                StringBuffer& out) const {
    if (!charset || !*charset) charset = "utf-8";
    uint32_t len = 0;
    char* q = encodeQText(data, n, len);
    bool ok = out.append("=?") && out.append(charset) && out.append("?Q?") &&
              out.appendN(q, static_cast<int32_t>(len)) && out.append("?=");
    freeContentBlock(q);
    return ok;
}

bool ContentCoding::encodeWord(const void* data, uint32_t n, const char* charset,
                               StringBuffer& out) const {
    const char* p = static_cast<const char*>(data);
    const uint32_t head = n < 100 ? n : 100;
    StringBuffer start(p, static_cast<int32_t>(head), 0);
    if (stristr(start.getString(), "?Q?") || stristr(start.getString(), "?B?"))
        return out.appendN(p, static_cast<int32_t>(n));
    if (charset)
        for (const char* b : kBWordCharsets)
            if (equalsNoCase(charset, b)) return encodeWordB(data, n, charset, out);
    return encodeWordQ(data, n, charset, out);
}

bool ContentCoding::encodeWordsBase64(const void* data, uint32_t n, int32_t codePage,
                                      const char* charset, StringBuffer& out) const {
    const auto* p = static_cast<const unsigned char*>(data);
    if (codePage == 0) codePage = 65001;
    if (onlyBlanksAndTabs(p, n)) return out.appendN(p, static_cast<int32_t>(n));
    bool plain = true;
    const bool iso2022jp = codePage >= 50220 && codePage <= 50225;
    // CR and LF are never plain: written as they stand they would end the
    // header line.
    for (uint32_t i = 0; i < n && plain; ++i)
        plain = p[i] < 0x80 && p[i] != '\r' && p[i] != '\n' &&
                !(iso2022jp && (p[i] == 0x1B || p[i] == '$' || p[i] == '['));
    if (plain) return out.appendN(p, static_cast<int32_t>(n));
    if (n <= 60) return encodeWordB(p, n, charset, out);
    return encodeLongValue(p, n, codePage, out, [&](const unsigned char* w, uint32_t wn) {
        return encodeWordB(w, wn, charset, out);
    });
}

bool ContentCoding::encodeWordsQ(const void* data, uint32_t n, int32_t codePage,
                                 const char* charset, StringBuffer& out) const {
    const auto* p = static_cast<const unsigned char*>(data);
    if (codePage == 0) codePage = 65001;
    if (onlyBlanksAndTabs(p, n)) return out.appendN(p, static_cast<int32_t>(n));
    if (n <= 60) return encodeWordQ(p, n, charset, out);
    return encodeLongValue(p, n, codePage, out, [&](const unsigned char* w, uint32_t wn) {
        return encodeWordQ(w, wn, charset, out);
    });
}

bool ContentCoding::decodeEncodedWords(StringBuffer& text) const {
    DataBuffer out;
    if (!decodeWords(text.getString(), WordsMode::Convert, out, nullptr)) return false;
    text.clear();
    text.appendN(out.getData(), static_cast<int32_t>(out.getSize()));
    text.setCharsetTag(StringBuffer::kTagUtf8);
    return true;
}

bool ContentCoding::decodeEncodedWordsMarkCommas(StringBuffer& text, bool& markedCommas) const {
    markedCommas = false;
    DataBuffer out;
    if (!decodeWords(text.getString(), WordsMode::MarkCommas, out, &markedCommas)) return false;
    text.clear();
    text.appendN(out.getData(), static_cast<int32_t>(out.getSize()));
    text.setCharsetTag(StringBuffer::kTagUtf8);
    return true;
}

bool ContentCoding::decodeEncodedWordsRaw(const StringBuffer& text, DataBuffer& out) const {
    return decodeWords(text.getString(), WordsMode::Raw, out, nullptr);
}

} // namespace tessaro
