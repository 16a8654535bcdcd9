#include "charset/EncodingConvert.h"

#include "charset/ByteSink.h"
#include "charset/CodePageEncoder.h"
#include "charset/CodePageTables.h"
#include "charset/DoubleByteDecoder.h"
#include "charset/Japanese.h"
#include "charset/Korean.h"
#include "charset/UnicodeFormats.h"
#include "charset/UnicodeLookup.h"
#include "charset/_tsCharset.h"
#include "platform/codepage.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tessaro {
namespace {

constexpr int32_t kUtf16 = 1200;
constexpr int32_t kUtf16BE = 1201;
constexpr int32_t kUtf7 = 65000;
constexpr int32_t kUtf8 = 65001;
constexpr int32_t kUtf32 = 65005;
constexpr int32_t kUtf32BE = 65006;
constexpr int32_t kShiftJis = 932;
constexpr int32_t kEucKr = 949;
constexpr int32_t kMacArabic = 10004;
constexpr int32_t kIso2022Kr = 50225;
constexpr int32_t kIsoLatin1 = 28591;

// Below this size a double-byte source is decoded through the hash table;
// above it, spreading the table into arrays once pays for itself.
constexpr uint32_t kDoubleByteArrayThreshold = 64 * 1024;

std::atomic<bool> g_fastPaths{true};

// Below this size text is encoded into a table code page through the hash
// table; above it, the 65536-entry array is worth building once.
constexpr uint32_t kEncodeArrayThreshold = 64 * 1024;

// Input bytes (or code units) handled between two requests for output room.
constexpr uint32_t kChunk = 4096;

inline bool isIso2022Jp(int32_t cp) {
    return cp == 50220 || cp == 50221 || cp == 50222;
}

// Reserves room for `extra` more bytes so that the staged appends of a large
// conversion do not regrow the output again and again.
void reserveMore(DataBuffer& out, uint64_t extra) {
    uint64_t want = uint64_t(out.getSize()) + extra;
    if (want > 0xFFFFFFF0u) return;
    // Only a reservation: the appends grow the buffer and report running out.
    (void)out.ensureBuffer(uint32_t(want));
}

// Mac Arabic text stores right-to-left runs in visual order and has its own
// copies of the digits and some punctuation. The table only knows the logical
// forms, so runs are put back into logical order and those bytes folded onto
// their ASCII twins first.
bool isRightToLeftMacArabic(uint8_t b) {
    if (b < 0x20) return false;
    return b == 0x81 || b == 0x8C || b == 0x93 || b == 0x98 || b == 0x9B ||
           (b >= 0xA0 && b <= 0xA4) || (b >= 0xA6 && b <= 0xAB) || (b >= 0xAD && b <= 0xBA) ||
           (b >= 0xBC && b <= 0xBE) || b == 0xC0 || (b >= 0xDB && b <= 0xDF) ||
           (b >= 0xFB && b <= 0xFD);
}

uint8_t foldMacArabic(uint8_t b) {
    if (b >= 0xB0 && b <= 0xB9) return uint8_t(b - 0x80);
    if (b >= 0xA0 && b <= 0xAF && b != 0xA5 && b != 0xAC) return uint8_t(b - 0x80);
    if (b == 0xBA || (b >= 0xBC && b <= 0xBE) || (b >= 0xDB && b <= 0xDF) ||
        (b >= 0xFB && b <= 0xFD))
        return uint8_t(b - 0x80);
    if (b == 0x81) return 0xA0;
    return b;
}

void reverse(uint8_t* p, uint32_t from, uint32_t to) { // [from, to)
    while (from + 1 < to) {
        uint8_t t = p[from];
        p[from] = p[to - 1];
        p[to - 1] = t;
        ++from;
        --to;
    }
}

void prepareMacArabic(uint8_t* p, uint32_t n) {
    bool inRun = false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        bool rtl = isRightToLeftMacArabic(p[i]);
        if (!inRun) {
            if (rtl) {
                inRun = true;
                start = i;
            }
        } else if (!rtl) {
            if (i - start >= 2) reverse(p, start, i);
            inRun = false;
        }
        p[i] = foldMacArabic(p[i]);
    }
    if (inRun && n - start >= 2) reverse(p, start, n);
}

// Appends one code unit as UTF-16LE.
inline void putUnit(ByteSink& sink, uint32_t u) {
    sink.put(uint8_t(u), uint8_t(u >> 8));
}

// Appends one BMP code unit as UTF-8, U+0000 as nothing (the UTF-16 to UTF-8
// rule, which callers rely on to drop terminators).
inline void putUnitAsUtf8(ByteSink& sink, uint32_t u) {
    uint8_t* o = sink.room(3);
    if (u < 0x80) {
        if (u == 0) return;
        o[0] = uint8_t(u);
        sink.commit(1);
    } else if (u < 0x800) {
        o[0] = uint8_t(0xC0 | u >> 6);
        o[1] = uint8_t(0x80 | (u & 0x3F));
        sink.commit(2);
    } else {
        o[0] = uint8_t(0xE0 | u >> 12);
        o[1] = uint8_t(0x80 | (u >> 6 & 0x3F));
        o[2] = uint8_t(0x80 | (u & 0x3F));
        sink.commit(3);
    }
}

// Single-byte source straight into UTF-16LE or UTF-8 through the 256-entry
// lookup: the same result as the table route followed by the UTF-8 encoder.
// With `replace` a byte without a mapping becomes U+FFFD; the result still
// says whether there was one.
bool singleByteDecode(const UnicodeLookup& lookup, const uint8_t* p, uint32_t n, DataBuffer& out,
                      bool toUtf8, bool replace = false) {
    // Room for what the first chunk may ask of the sink, so that short texts
    // need no second block.
    reserveMore(out, std::max<uint64_t>(toUtf8 ? uint64_t(n) + n / 2 : 2 * uint64_t(n),
                                        3 * uint64_t(std::min(n, kChunk)) + 3));
    ByteSink sink(out);
    // A byte's output and its length (0 for a byte without a mapping, and
    // for U+0000 in UTF-8, which writes nothing); true when it has no
    // mapping. The loops below always store the full entry and advance by
    // its length.
    auto entryFor = [&](uint32_t b, uint8_t* e) {
        uint32_t u = b == 0 ? 0 : lookup.unitFor(uint8_t(b));
        const bool none = b != 0 && u == 0;
        if (none && replace) u = 0xFFFD;
        e[0] = e[1] = e[2] = 0;
        if (!toUtf8) {
            e[0] = uint8_t(u);
            e[1] = uint8_t(u >> 8);
            e[3] = none && !replace ? 0 : 2;
        } else if (u < 0x80) {
            e[0] = uint8_t(u);
            e[3] = u == 0 ? 0 : 1;
        } else if (u < 0x800) {
            e[0] = uint8_t(0xC0 | u >> 6);
            e[1] = uint8_t(0x80 | (u & 0x3F));
            e[3] = 2;
        } else {
            e[0] = uint8_t(0xE0 | u >> 12);
            e[1] = uint8_t(0x80 | (u >> 6 & 0x3F));
            e[2] = uint8_t(0x80 | (u & 0x3F));
            e[3] = 3;
        }
        return none;
    };
    bool lost = false;
    // Short texts (header words, short bodies) cost less byte by byte than
    // the table below takes to fill.
    if (n <= 128) {
        uint8_t* o = sink.room(3 * n + 3);
        uint8_t* const o0 = o;
        for (uint32_t j = 0; j < n; ++j) {
            uint8_t e[4];
            lost |= entryFor(p[j], e);
            o[0] = e[0];
            o[1] = e[1];
            o[2] = e[2];
            o += e[3];
        }
        sink.commit(uint32_t(o - o0));
        return !lost;
    }
    // Longer texts: every entry worked out once per call.
    uint8_t seq[256][4];
    bool unmapped[256];
    for (uint32_t b = 0; b < 256; ++b)
        unmapped[b] = entryFor(b, seq[b]);
    uint32_t i = 0;
    while (i < n) {
        uint32_t k = n - i < kChunk ? n - i : kChunk;
        uint8_t* o = sink.room(3 * k + 3);
        uint8_t* const o0 = o;
        for (uint32_t j = 0; j < k; ++j) {
            uint8_t b = p[i + j];
            const uint8_t* e = seq[b];
            o[0] = e[0];
            o[1] = e[1];
            o[2] = e[2];
            o += e[3];
            lost |= unmapped[b];
        }
        sink.commit(uint32_t(o - o0));
        i += k;
    }
    return !lost;
}

// Double-byte source through the spread arrays; the same result as the hash
// route (two-byte code first, then the byte alone).
bool doubleByteDecode(const DoubleByteDecoder& d, const uint8_t* p, uint32_t n, DataBuffer& out,
                      bool toUtf8) {
    reserveMore(out, toUtf8 ? uint64_t(n) + n / 2 : 2 * uint64_t(n));
    ByteSink sink(out);
    bool ok = true;
    bool asciiSingles = d.asciiLeadsAreSingle();
    uint32_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        if (b < 0x80 && asciiSingles) {
            // Runs of ASCII bytes, the bulk of most text.
            uint32_t v = d.single(b);
            if (v == 0) {
                ok = false;
            } else if (toUtf8) {
                if (b != 0) sink.put(b);
            } else {
                putUnit(sink, v);
            }
            ++i;
            continue;
        }
        uint32_t v = 0;
        if (i + 1 < n) v = d.pair(b, p[i + 1]);
        if (v != 0) {
            i += 2;
        } else {
            v = d.single(b);
            ++i;
            if (v == 0) {
                ok = false;
                continue;
            }
        }
        if (toUtf8)
            putUnitAsUtf8(sink, v & 0xFFFF);
        else
            putUnit(sink, v);
    }
    return ok;
}

// UTF-16LE into a table code page through the spread array; the same result
// as the table route (an odd last byte ignored, a single byte false).
bool encodeUnits(const CodePageEncoder& e, const uint8_t* p, uint32_t n, DataBuffer& out) {
    if (n == 1) return false;
    uint32_t units = n / 2;
    reserveMore(out,
                std::max<uint64_t>(uint64_t(units) + 4, 2 * uint64_t(std::min(units, kChunk))));
    ByteSink sink(out);
    bool lost = false;
    uint32_t k = 0;
    while (k < units) {
        uint32_t m = units - k < kChunk ? units - k : kChunk;
        uint8_t* o = sink.room(2 * m);
        uint8_t* const o0 = o;
        for (uint32_t j = 0; j < m; ++j, ++k) {
            uint32_t v = e.entry(uint16_t(p[2 * k] | p[2 * k + 1] << 8));
            uint32_t len = v >> 16;
            o[0] = uint8_t(v);
            o[1] = uint8_t(v >> 8);
            o += len;
            lost |= len == 0;
        }
        sink.commit(uint32_t(o - o0));
    }
    return !lost;
}

// UTF-8 into a table code page in one pass: what decoding to UTF-16 and then
// encoding would give, without the intermediate text. Characters beyond
// U+FFFF are two code units, which no table maps. With `replace` each piece
// that does not decode (utf8BadSequenceLength) becomes the page's U+FFFD, or
// '?' where it has none, and a character the page lacks '?'; the result
// still says whether there was any.
bool encodeUtf8(const CodePageEncoder& e, const uint8_t* p, uint32_t n, DataBuffer& out,
                bool replace = false) {
    reserveMore(out, std::max<uint64_t>(uint64_t(n) + 4, 2 * uint64_t(std::min(n, kChunk)) + 8));
    ByteSink sink(out);
    bool invalid = false, lost = false;
    const uint32_t question = (e.entry('?') >> 16) != 0 ? e.entry('?') : (1u << 16 | '?');
    const uint32_t undecodable = (e.entry(0xFFFD) >> 16) != 0 ? e.entry(0xFFFD) : question;
    uint32_t i = 0;
    while (i < n) {
        uint32_t chunkEnd = n - i < kChunk ? n : i + kChunk;
        // At most two bytes per byte read, plus a sequence past the chunk.
        uint8_t* o = sink.room(2 * (chunkEnd - i) + 8);
        uint8_t* const o0 = o;
        while (i < chunkEnd) {
            uint8_t b0 = p[i];
            uint32_t cp;
            bool bad = false;
            if (b0 < 0x80) {
                cp = b0;
                ++i;
            } else if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
                       (p[i + 2] & 0xC0) == 0x80 && (b0 != 0xE0 || p[i + 1] >= 0xA0) &&
                       (b0 != 0xED || p[i + 1] < 0xA0)) {
                cp = uint32_t(b0 & 0x0F) << 12 | uint32_t(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
                i += 3;
            } else if (b0 >= 0xC2 && b0 < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
                cp = uint32_t(b0 & 0x1F) << 6 | (p[i + 1] & 0x3F);
                i += 2;
            } else {
                int32_t len = decodeUtf8Char(p + i, n - i, cp);
                if (len < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    invalid = true;
                    if (!replace) {
                        ++i;
                        continue;
                    }
                    i += utf8BadSequenceLength(p + i, n - i);
                    bad = true;
                } else {
                    i += uint32_t(len);
                }
            }
            uint32_t v;
            if (bad) {
                v = undecodable;
            } else if (cp >= 0x10000) {
                lost = true; // neither half of the pair has a mapping
                if (!replace) continue;
                v = question;
            } else {
                v = e.entry(uint16_t(cp));
                if ((v >> 16) == 0) {
                    lost = true;
                    if (replace) v = question;
                }
            }
            const uint32_t len = v >> 16;
            o[0] = uint8_t(v);
            o[1] = uint8_t(v >> 8);
            o += len;
        }
        sink.commit(uint32_t(o - o0));
    }
    return !invalid && !lost;
}

// UTF-16LE copied as it is, but for a surrogate without its partner, which
// becomes U+FFFD, and an odd last byte, which is dropped (false then).
bool appendUtf16Checked(const uint8_t* p, uint32_t n, DataBuffer& out) {
    reserveMore(out, n);
    ByteSink sink(out);
    bool clean = true;
    const uint32_t units = n / 2;
    for (uint32_t k = 0; k < units; ++k) {
        uint32_t u = uint32_t(p[2 * k] | p[2 * k + 1] << 8);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const uint32_t lo = uint32_t(p[2 * k + 2] | p[2 * k + 3] << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                putUnit(sink, u);
                putUnit(sink, lo);
                ++k;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
            clean = false;
        }
        putUnit(sink, u);
    }
    return clean && (n & 1) == 0;
}

} // namespace

bool convertReplacingInOnePass(int32_t from, int32_t to, const uint8_t* bytes, uint32_t n,
                               DataBuffer& out, bool& clean) {
    if (!EncodingConvert::fastPaths()) return false;
    const UnicodeLookup* lookup = nullptr;
    const CodePageEncoder* encoder = nullptr;
    // Mac Arabic reorders runs before the table: not byte by byte.
    if ((to == kUtf8 || to == kUtf16) && from != kMacArabic && CodePageTables::isSingleByte(from))
        lookup = CodePageTables::byteDecodeTable(from);
    // Below the threshold the spread array would cost more than it saves. A
    // leading byte-order mark goes only where the text converts cleanly: the
    // usual route decides that.
    else if (from == kUtf8 && n >= kEncodeArrayThreshold && bytes != nullptr &&
             !(bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF))
        encoder = CodePageEncoder::forCodePage(to);
    if (lookup == nullptr && encoder == nullptr) return false;
    clean = true;
    if (bytes == nullptr || n == 0) return true;
    DataBuffer sourceCopy;
    bytes = ownSource(bytes, n, out, sourceCopy);
    if (bytes == nullptr)
        clean = false;
    else if (lookup != nullptr)
        clean = singleByteDecode(*lookup, bytes, n, out, to == kUtf8, true);
    else
        clean = encodeUtf8(*encoder, bytes, n, out, true);
    return true;
}

bool EncodingConvert::hasDecoder(int32_t codePage) {
    switch (codePage) {
    case kUtf16:
    case kUtf16BE:
    case kUtf7:
    case kUtf8:
    case kUtf32:
    case kUtf32BE:
        return true;
    case kIso2022Kr:
        return CodePageTables::hasTables(kEucKr);
    default:
        if (isIso2022Jp(codePage)) return CodePageTables::hasTables(kShiftJis);
        return CodePageTables::hasTables(codePage);
    }
}

void EncodingConvert::setFastPaths(bool enabled) {
    g_fastPaths.store(enabled);
}

bool EncodingConvert::fastPaths() {
    return g_fastPaths.load(std::memory_order_relaxed);
}

int32_t decodeUtf8Char(const uint8_t* s, uint32_t available, uint32_t& codePoint) {
    codePoint = 0;
    if (s == nullptr || available == 0) return -2;
    uint8_t b0 = s[0];
    if (b0 < 0x80) {
        codePoint = b0;
        return 1;
    }
    if (b0 < 0xC2 || b0 > 0xF4) return -1;
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    if (b0 < 0xE0) {
        if (available < 2) return -2;
        if (!cont(s[1])) return -1;
        codePoint = uint32_t(b0 & 0x1F) << 6 | (s[1] & 0x3F);
        return 2;
    }
    if (b0 < 0xF0) {
        if (available < 3) return -2;
        if (!cont(s[1]) || !cont(s[2]) || (b0 == 0xE0 && s[1] < 0xA0)) return -1;
        codePoint = uint32_t(b0 & 0x0F) << 12 | uint32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
        return 3;
    }
    if (available < 4) return -2;
    if (!cont(s[1]) || !cont(s[2]) || !cont(s[3])) return -1;
    if ((b0 == 0xF0 && s[1] < 0x90) || (b0 == 0xF4 && s[1] > 0x8F)) return -1;
    codePoint = uint32_t(b0 & 0x07) << 18 | uint32_t(s[1] & 0x3F) << 12 |
                uint32_t(s[2] & 0x3F) << 6 | (s[3] & 0x3F);
    return 4;
}

uint32_t utf8BadSequenceLength(const uint8_t* s, uint32_t available) {
    if (s == nullptr || available == 0) return 0;
    const uint8_t b0 = s[0];
    if (b0 < 0xC2 || b0 > 0xF4) return 1;
    const uint32_t need = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // The second byte's range rules out overlong forms, surrogates and
    // values past U+10FFFF; later bytes need only be continuations.
    uint8_t low = 0x80, high = 0xBF;
    if (b0 == 0xE0)
        low = 0xA0;
    else if (b0 == 0xED)
        high = 0x9F;
    else if (b0 == 0xF0)
        low = 0x90;
    else if (b0 == 0xF4)
        high = 0x8F;
    uint32_t k = 1;
    if (k < available && s[1] >= low && s[1] <= high) {
        ++k;
        while (k < available && k < need && (s[k] & 0xC0) == 0x80)
            ++k;
    }
    return k;
}

bool EncodingConvert::utf8ToUtf16(const uint8_t* p, uint32_t n, DataBuffer& out) {
    DataBuffer sourceCopy;
    p = ownSource(p, n, out, sourceCopy);
    if (p == nullptr || n == 0) return true;
    // The sink asks for 8 bytes beyond the last chunk.
    reserveMore(out, 2 * uint64_t(n) + 8);
    ByteSink sink(out);
    bool ok = true;
    uint32_t i = 0;
    while (i < n) {
        // One chunk of input at a time: no sequence writes more than two bytes
        // per byte it reads, and the last one may reach 3 bytes past the chunk.
        uint32_t chunkEnd = n - i < kChunk ? n : i + kChunk;
        uint8_t* o = sink.room(2 * (chunkEnd - i) + 8);
        uint8_t* const o0 = o;
        while (i < chunkEnd) {
            uint8_t b0 = p[i];
            if (b0 < 0x80) {
                // Eight ASCII bytes at a time where they are.
                while (i + 8 <= chunkEnd) {
                    uint64_t w;
                    std::memcpy(&w, p + i, 8);
                    if (w & 0x8080808080808080ull) break;
                    for (int k = 0; k < 8; ++k) {
                        o[2 * k] = p[i + k];
                        o[2 * k + 1] = 0;
                    }
                    o += 16;
                    i += 8;
                }
                while (i < chunkEnd && p[i] < 0x80) {
                    o[0] = p[i++];
                    o[1] = 0;
                    o += 2;
                }
                continue;
            }
            // The two- and three-byte forms inline; the rest, and anything
            // doubtful, through the full decoder.
            if (b0 >= 0xC2 && b0 < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
                uint32_t u = uint32_t(b0 & 0x1F) << 6 | (p[i + 1] & 0x3F);
                o[0] = uint8_t(u);
                o[1] = uint8_t(u >> 8);
                o += 2;
                i += 2;
                continue;
            }
            if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < n) {
                uint8_t b1 = p[i + 1], b2 = p[i + 2];
                if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && (b0 != 0xE0 || b1 >= 0xA0) &&
                    (b0 != 0xED || b1 < 0xA0)) {
                    uint32_t u = uint32_t(b0 & 0x0F) << 12 | uint32_t(b1 & 0x3F) << 6 | (b2 & 0x3F);
                    o[0] = uint8_t(u);
                    o[1] = uint8_t(u >> 8);
                    o += 2;
                    i += 3;
                    continue;
                }
            }
            uint32_t cp = 0;
            int32_t len = decodeUtf8Char(p + i, n - i, cp);
            // The bytes of a surrogate are ill-formed like any others.
            if (len < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
                ok = false; // skipped byte by byte
                ++i;
                continue;
            }
            if (cp >= 0x10000) {
                cp -= 0x10000;
                uint32_t hi = 0xD800 | (cp >> 10), lo = 0xDC00 | (cp & 0x3FF);
                o[0] = uint8_t(hi);
                o[1] = uint8_t(hi >> 8);
                o[2] = uint8_t(lo);
                o[3] = uint8_t(lo >> 8);
                o += 4;
            } else {
                o[0] = uint8_t(cp);
                o[1] = uint8_t(cp >> 8);
                o += 2;
            }
            i += uint32_t(len);
        }
        sink.commit(uint32_t(o - o0));
    }
    return ok;
}

bool EncodingConvert::utf16ToUtf8(const uint8_t* p, uint32_t n, DataBuffer& out) {
    DataBuffer sourceCopy;
    p = ownSource(p, n, out, sourceCopy);
    if (p == nullptr || n == 0) return true;
    if (n == 1) return false;
    bool ok = true;
    if (n & 1) {
        ok = false;
        --n;
    }
    uint32_t units = n / 2;
    reserveMore(out,
                std::max<uint64_t>(uint64_t(n) + n / 2, 3 * uint64_t(std::min(units, kChunk)) + 4));
    ByteSink sink(out);
    uint32_t k = 0;
    while (k < units) {
        // One chunk of code units at a time: at most three bytes per unit, and
        // a pair may take one unit past the chunk.
        uint32_t chunkEnd = units - k < kChunk ? units : k + kChunk;
        uint8_t* o = sink.room(3 * (chunkEnd - k) + 4);
        uint8_t* const o0 = o;
        while (k < chunkEnd) {
            uint32_t u = uint32_t(p[2 * k] | p[2 * k + 1] << 8);
            if (u < 0x80) {
                if (u != 0) *o++ = uint8_t(u);
                ++k;
                continue;
            }
            if (u < 0x800) {
                o[0] = uint8_t(0xC0 | u >> 6);
                o[1] = uint8_t(0x80 | (u & 0x3F));
                o += 2;
                ++k;
                continue;
            }
            if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
                uint32_t lo = uint32_t(p[2 * k + 2] | p[2 * k + 3] << 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    o[0] = uint8_t(0xF0 | cp >> 18);
                    o[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
                    o[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
                    o[3] = uint8_t(0x80 | (cp & 0x3F));
                    o += 4;
                    k += 2;
                    continue;
                }
            }
            // A surrogate without its partner is no character.
            if (u >= 0xD800 && u <= 0xDFFF) {
                u = 0xFFFD;
                ok = false;
            }
            o[0] = uint8_t(0xE0 | u >> 12);
            o[1] = uint8_t(0x80 | (u >> 6 & 0x3F));
            o[2] = uint8_t(0x80 | (u & 0x3F));
            o += 3;
            ++k;
        }
        sink.commit(uint32_t(o - o0));
    }
    return ok;
}

bool EncodingConvert::toUtf16(int32_t codePage, const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    DataBuffer sourceCopy;
    bytes = ownSource(bytes, n, out, sourceCopy);
    if (bytes == nullptr || n == 0) return true;
    if (fastPaths() && CodePageTables::hasTables(codePage)) {
        if (CodePageTables::isSingleByte(codePage)) {
            if (const UnicodeLookup* lookup = CodePageTables::byteDecodeTable(codePage))
                return singleByteDecode(*lookup, bytes, n, out, false);
        } else if (n >= kDoubleByteArrayThreshold) {
            if (const DoubleByteDecoder* d = DoubleByteDecoder::forCodePage(codePage))
                return doubleByteDecode(*d, bytes, n, out, false);
        }
    }
    reserveMore(out, 2 * uint64_t(n));
    return CodePageTables::toUtf16(codePage, bytes, n, out);
}

bool EncodingConvert::fromUtf16(int32_t codePage, const uint8_t* bytes, uint32_t n,
                                DataBuffer& out) {
    DataBuffer sourceCopy;
    bytes = ownSource(bytes, n, out, sourceCopy);
    if (bytes == nullptr || n == 0) return true;
    if (fastPaths() && n >= kEncodeArrayThreshold) {
        if (const CodePageEncoder* e = CodePageEncoder::forCodePage(codePage))
            return encodeUnits(*e, bytes, n, out);
    }
    reserveMore(out, uint64_t(n / 2) + 4);
    return CodePageTables::fromUtf16(codePage, bytes, n, out);
}

bool EncodingConvert::convertViaUtf16(int32_t from, int32_t to, const uint8_t* bytes, uint32_t n,
                                      DataBuffer& out) {
    DataBuffer sourceCopy;
    bytes = ownSource(bytes, n, out, sourceCopy);
    if (bytes == nullptr || n == 0) return true;

    // Byte-order marks, only at the start.
    bool bigEndian16 = from == kUtf16BE;
    if (from == kUtf8) {
        if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            bytes += 3;
            n -= 3;
        }
    } else if (from == kUtf16 || from == kUtf16BE) {
        if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
            bigEndian16 = true;
            bytes += 2;
            n -= 2;
        } else if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
            bigEndian16 = false;
            bytes += 2;
            n -= 2;
        }
        // A mark may say the text is in the other order than its code page
        // claims; the order the text really has is what counts from here on.
        from = bigEndian16 ? kUtf16BE : kUtf16;
    } else if (from == kUtf32 || from == kUtf32BE) {
        // The same for UTF-32, whose mark is U+FEFF in four bytes.
        if (n >= 4 && bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0 && bytes[3] == 0) {
            from = kUtf32;
            bytes += 4;
            n -= 4;
        } else if (n >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE &&
                   bytes[3] == 0xFF) {
            from = kUtf32BE;
            bytes += 4;
            n -= 4;
        }
    }
    if (n == 0) return true;

    if (from == to) {
        if (from == kUtf16) return appendUtf16Checked(bytes, n, out);
        out.append(bytes, n);
        return true;
    }

    // Bring UTF-16BE, UTF-32 and UTF-7 sources to UTF-16LE or UTF-8. A source
    // that does not decode cleanly makes the whole conversion false, while
    // what could be decoded still goes through.
    bool ok = true;
    DataBuffer normalised;
    int32_t s = from;
    if (from == kUtf16BE) {
        (void)normalised.ensureBuffer(n); // a reservation; the sink grows it itself
        ByteSink sink(normalised);
        uint32_t units = n / 2;
        for (uint32_t k = 0; k < units; ++k)
            sink.put(bytes[2 * k + 1], bytes[2 * k]);
        // An odd last byte stays in place, so that the odd-length rules of the
        // UTF-16LE converters apply to it alike.
        if (n & 1) sink.put(bytes[n - 1]);
        sink.flush();
        s = kUtf16;
    } else if (from == kUtf32BE || from == kUtf32) {
        if (n % 4 != 0) ok = false; // a partial character at the end is lost
        DataBuffer le;
        if (from == kUtf32BE) {
            uint32_t groups = n / 4;
            (void)le.ensureBuffer(groups * 4); // a reservation; the sink grows it itself
            ByteSink sink(le);
            for (uint32_t g = 0; g < groups; ++g) {
                const uint8_t* q = bytes + 4 * g;
                uint8_t* o = sink.room(4);
                o[0] = q[3];
                o[1] = q[2];
                o[2] = q[1];
                o[3] = q[0];
                sink.commit(4);
            }
        } else {
            le.append(bytes, n);
        }
        if (bufferSize(le) > 0 && !utf32ToUtf8(le, normalised)) ok = false;
        s = kUtf8;
    } else if (from == kUtf7) {
        DataBuffer in;
        in.append(bytes, n);
        if (!utf7ToUtf16(in, normalised)) ok = false;
        s = kUtf16;
    }
    if (s != from) {
        bytes = bufferBytes(normalised);
        n = bufferSize(normalised);
        if (bytes == nullptr || n == 0) return ok;
    }

    if (s == to) {
        if (s == kUtf16) return appendUtf16Checked(bytes, n, out) && ok;
        out.append(bytes, n);
        return ok;
    }
    bool targetIsTable = to != kUtf16 && to != kUtf8;
    if (targetIsTable && !CodePageTables::hasTables(to)) return false;
    bool sourceIsTable = s != kUtf16 && s != kUtf8;
    if (sourceIsTable && !CodePageTables::hasTables(s)) return false;

    if (s == kUtf16) {
        if (to == kUtf8) return utf16ToUtf8(bytes, n, out) && ok;
        return fromUtf16(to, bytes, n, out) && ok;
    }
    if (to == kUtf16) {
        if (s == kUtf8) return utf8ToUtf16(bytes, n, out) && ok;
        return toUtf16(s, bytes, n, out) && ok;
    }
    if (s == kUtf8) {
        if (fastPaths() && n >= kEncodeArrayThreshold) {
            if (const CodePageEncoder* e = CodePageEncoder::forCodePage(to))
                return encodeUtf8(*e, bytes, n, out) && ok;
        }
        DataBuffer mid;
        bool first = utf8ToUtf16(bytes, n, mid);
        bool second = fromUtf16(to, bufferBytes(mid), bufferSize(mid), out);
        return first && second && ok;
    }
    if (to == kUtf8 && fastPaths()) {
        // Table code page to UTF-8 in one pass where the arrays allow it.
        if (CodePageTables::isSingleByte(s)) {
            if (const UnicodeLookup* lookup = CodePageTables::byteDecodeTable(s))
                return singleByteDecode(*lookup, bytes, n, out, true) && ok;
        } else if (n >= kDoubleByteArrayThreshold) {
            if (const DoubleByteDecoder* d = DoubleByteDecoder::forCodePage(s))
                return doubleByteDecode(*d, bytes, n, out, true) && ok;
        }
    }
    DataBuffer mid;
    reserveMore(mid, 2 * uint64_t(n) + 4);
    bool first = toUtf16(s, bytes, n, mid);
    bool second = to == kUtf8 ? utf16ToUtf8(bufferBytes(mid), bufferSize(mid), out)
                              : fromUtf16(to, bufferBytes(mid), bufferSize(mid), out);
    return first && second && ok;
}

bool EncodingConvert::convertWithBom(int32_t from, int32_t to, const uint8_t* bytes, uint32_t n,
                                     DataBuffer& out) {
    if (to == 0) to = from;
    static const uint8_t kUtf8[] = {0xEF, 0xBB, 0xBF};
    static const uint8_t kUtf16Le[] = {0xFF, 0xFE};
    static const uint8_t kUtf16Be[] = {0xFE, 0xFF};
    // Converted apart first, so the mark goes in front even when the source
    // is the output buffer itself.
    DataBuffer converted;
    const bool convertedOk = convert(from, to, bytes, n, converted);
    bool ok = true;
    if (to == 65001)
        ok = out.append(kUtf8, sizeof kUtf8);
    else if (to == 1200)
        ok = out.append(kUtf16Le, sizeof kUtf16Le);
    else if (to == 1201)
        ok = out.append(kUtf16Be, sizeof kUtf16Be);
    return ok && out.append(converted.getData(), converted.getSize()) && convertedOk;
}

bool EncodingConvert::copyChecked(int32_t codePage, const uint8_t* bytes, uint32_t n,
                                  DataBuffer& out) {
    // The bytes are copied as they are, whether they decode or not: dropping
    // what does not decode could make two texts one. Whether all of it
    // decodes is what the answer reports.
    bool clean = true;
    if (codePage == kUtf8) {
        clean = isWellFormedUtf8(bytes, n);
    } else if (codePage == kUtf16) {
        DataBuffer units;
        clean = appendUtf16Checked(bytes, n, units);
    } else if (codePage != kIsoLatin1 && hasDecoder(codePage)) {
        // Latin-1 gives every byte a character; a page the engine cannot
        // read cannot be checked.
        DataBuffer units;
        clean = convert(codePage, kUtf16, bytes, n, units);
    }
    return out.append(bytes, n) && clean;
}

bool EncodingConvert::convert(int32_t from, int32_t to, const uint8_t* bytes, uint32_t n,
                              DataBuffer& out) {
    DataBuffer sourceCopy;
    bytes = ownSource(bytes, n, out, sourceCopy);
    if (to == 0) to = from;
    if (from == 0 || bytes == nullptr || n == 0) {
        out.append(bytes, n);
        return true;
    }
    if (from == to) return copyChecked(from, bytes, n, out);

    DataBuffer prepared;
    if (from == kMacArabic && bytes != nullptr && n > 0) {
        prepared.append(bytes, n);
        if (bufferSize(prepared) == n) {
            prepareMacArabic(prepared.getData(), n);
            bytes = bufferBytes(prepared);
        }
    }

    if (isIso2022Jp(from) || from == kIso2022Kr) {
        if (bytes == nullptr || n == 0) return true;
        DataBuffer eightBit;
        if (from == kIso2022Kr)
            Korean().iso2022krToEuckr(bytes, n, eightBit);
        else
            Japanese().iso2022jpToShiftJis(bytes, n, eightBit);
        if (bufferSize(eightBit) == 0) return true;
        return convert(from == kIso2022Kr ? kEucKr : kShiftJis, to, bufferBytes(eightBit),
                       bufferSize(eightBit), out);
    }

    if (to == kUtf7 || to == kUtf32 || to == kUtf32BE) {
        DataBuffer mid;
        if (!convertViaUtf16(from, to == kUtf7 ? kUtf16 : kUtf8, bytes, n, mid)) return false;
        if (to == kUtf7) return utf16ToUtf7(mid, out);
        return to == kUtf32 ? utf8ToUtf32LE(mid, out) : utf8ToUtf32BE(mid, out);
    }
    if (to == kUtf16BE) {
        DataBuffer mid;
        bool ok = convertViaUtf16(from, kUtf16, bytes, n, mid);
        const uint8_t* p = bufferBytes(mid);
        uint32_t units = bufferSize(mid) / 2;
        reserveMore(out, 2 * uint64_t(units));
        ByteSink sink(out);
        for (uint32_t k = 0; k < units; ++k)
            sink.put(p[2 * k + 1], p[2 * k]);
        return ok;
    }
    if (isIso2022Jp(to) || to == kIso2022Kr) {
        DataBuffer mid;
        bool ok = convertViaUtf16(from, to == kIso2022Kr ? kEucKr : kShiftJis, bytes, n, mid);
        if (bufferSize(mid) > 0) {
            if (to == kIso2022Kr)
                Korean().euckrToIso2022kr(bufferBytes(mid), bufferSize(mid), out);
            else
                Japanese().shiftJisToIso2022jp(bufferBytes(mid), bufferSize(mid), out);
        }
        return ok;
    }
    return convertViaUtf16(from, to, bytes, n, out);
}

bool EncodingConvert::convertFromAnsi(int32_t to, const uint8_t* bytes, uint32_t n,
                                      DataBuffer& out) {
    return convert(platform::ansiCodePage(), to, bytes, n, out);
}

bool EncodingConvert::convertToAnsi(int32_t from, const uint8_t* bytes, uint32_t n,
                                    DataBuffer& out) {
    return convert(from, platform::ansiCodePage(), bytes, n, out);
}

bool EncodingConvert::convertByNames(const char* fromName, const char* toName, const uint8_t* bytes,
                                     uint32_t n, DataBuffer& out) {
    int32_t from = charsetNameToCodePage(fromName);
    int32_t to = charsetNameToCodePage(toName);
    if (from == 0 || to == 0) return false;
    return convert(from, to, bytes, n, out);
}

bool EncodingConvert::convertFromName(const char* fromName, int32_t to, const uint8_t* bytes,
                                      uint32_t n, DataBuffer& out) {
    int32_t from = charsetNameToCodePage(fromName);
    if (from == 0) return false;
    return convert(from, to, bytes, n, out);
}

bool EncodingConvert::convertToCharsetName(int32_t from, const char* toName, const uint8_t* bytes,
                                           uint32_t n, DataBuffer& out) {
    const int32_t to = charsetNameToCodePage(toName);
    if (to == 0) return false;
    return convert(from, to, bytes, n, out);
}

} // namespace tessaro
