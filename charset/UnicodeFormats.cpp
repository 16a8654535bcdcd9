#include "charset/UnicodeFormats.h"

#include "charset/ByteSink.h"

namespace tessaro {
namespace {

// Continuation bytes announced by each lead byte. 5- and 6-byte forms are
// counted so that a reader skips them as a whole, but they are never legal.
inline int32_t trailingBytes(uint8_t b) {
    if (b < 0xC0) return 0;
    if (b < 0xE0) return 1;
    if (b < 0xF0) return 2;
    if (b < 0xF8) return 3;
    if (b < 0xFC) return 4;
    return 5;
}

// The two UTF-7 tables: the value of each base64 character (-1 for none) and
// whether a character below 0x80 is written directly. Built once, by the first
// call that needs them; a function-local static is complete before any other
// thread can see it.
struct Utf7Tables {
    int8_t base64Value[256];
    bool direct[128];

    Utf7Tables() {
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 256; ++i)
            base64Value[i] = -1;
        for (int i = 0; i < 64; ++i)
            base64Value[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
        static const char directSet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'(),-./:? \t\r\n";
        for (int i = 0; i < 128; ++i)
            direct[i] = false;
        for (const char* p = directSet; *p; ++p)
            direct[static_cast<uint8_t>(*p)] = true;
    }
};

const Utf7Tables& utf7Tables() {
    static const Utf7Tables tables;
    return tables;
}

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint32_t decodeSequence(const uint8_t* s, int32_t n) {
    static const uint8_t leadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
    uint32_t v = s[0] & leadMask[n - 1];
    for (int32_t i = 1; i < n; ++i)
        v = (v << 6) | (s[i] & 0x3F);
    return v;
}

bool utf8ToUtf32(const DataBuffer& in, DataBuffer& out, bool bigEndian) {
    if (&in == &out) {
        // Converting a buffer into itself: read from a copy.
        DataBuffer copy;
        copy.appendDb(in);
        return utf8ToUtf32(copy, out, bigEndian);
    }
    const uint8_t* p = bufferBytes(in);
    uint32_t size = bufferSize(in);
    if (p == nullptr || size == 0) return true;
    ByteSink sink(out);
    uint32_t i = 0;
    while (i < size) {
        int32_t n = 1 + trailingBytes(p[i]);
        if (uint32_t(n) > size - i || !isLegalUtf8(p + i, n)) return false;
        uint32_t v = decodeSequence(p + i, n);
        // The three-byte form of a surrogate is no character: ill-formed
        // like any other sequence of no scalar value.
        if (v >= 0xD800 && v <= 0xDFFF) return false;
        uint8_t* o = sink.room(4);
        if (bigEndian) {
            o[0] = uint8_t(v >> 24);
            o[1] = uint8_t(v >> 16);
            o[2] = uint8_t(v >> 8);
            o[3] = uint8_t(v);
        } else {
            o[0] = uint8_t(v);
            o[1] = uint8_t(v >> 8);
            o[2] = uint8_t(v >> 16);
            o[3] = uint8_t(v >> 24);
        }
        sink.commit(4);
        i += uint32_t(n);
    }
    return true;
}

} // namespace

bool isLegalUtf8(const uint8_t* s, int32_t n) {
    if (s == nullptr || n < 1 || n > 4) return false;
    if (n == 4 && (s[3] < 0x80 || s[3] > 0xBF)) return false;
    if (n >= 3 && (s[2] < 0x80 || s[2] > 0xBF)) return false;
    if (n >= 2) {
        uint8_t b1 = s[1];
        if (b1 > 0xBF) return false;
        switch (s[0]) {
        case 0xE0:
            if (b1 < 0xA0) return false;
            break;
        case 0xF0:
            if (b1 < 0x90) return false;
            break;
        case 0xF4:
            if (b1 < 0x80 || b1 > 0x8F) return false;
            break;
        default:
            if (b1 < 0x80) return false;
        }
    }
    if (s[0] >= 0x80 && s[0] < 0xC2) return false;
    if (s[0] > 0xF4) return false;
    return true;
}

int32_t utf8SequenceLength(const uint8_t* s, int32_t available) {
    if (s == nullptr || available <= 0) return 0;
    int32_t n = 1 + trailingBytes(s[0]);
    if (n > available) return available;
    return isLegalUtf8(s, n) ? n : 1;
}

bool utf8ToUtf32LE(const DataBuffer& in, DataBuffer& out) {
    return utf8ToUtf32(in, out, false);
}

bool utf8ToUtf32BE(const DataBuffer& in, DataBuffer& out) {
    return utf8ToUtf32(in, out, true);
}

bool utf32ToUtf8(const DataBuffer& in, DataBuffer& out) {
    if (&in == &out) {
        // Converting a buffer into itself: read from a copy.
        DataBuffer copy;
        copy.appendDb(in);
        return utf32ToUtf8(copy, out);
    }
    const uint8_t* p = bufferBytes(in);
    uint32_t size = bufferSize(in);
    if (p == nullptr || size == 0) return true;
    if (size < 4) return false;
    ByteSink sink(out);
    bool clean = true;
    uint32_t count = size / 4;
    for (uint32_t k = 0; k < count; ++k, p += 4) {
        uint32_t v =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        // A value beyond Unicode or a surrogate (paired or not: UTF-32 has
        // no pairs) would make the output no UTF-8 at all.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            v = 0xFFFD;
            clean = false;
        }
        uint8_t* o = sink.room(4);
        if (v < 0x80) {
            o[0] = uint8_t(v);
            sink.commit(1);
        } else if (v < 0x800) {
            o[0] = uint8_t(0xC0 | v >> 6);
            o[1] = uint8_t(0x80 | (v & 0x3F));
            sink.commit(2);
        } else if (v < 0x10000) {
            o[0] = uint8_t(0xE0 | v >> 12);
            o[1] = uint8_t(0x80 | (v >> 6 & 0x3F));
            o[2] = uint8_t(0x80 | (v & 0x3F));
            sink.commit(3);
        } else {
            o[0] = uint8_t(0xF0 | v >> 18);
            o[1] = uint8_t(0x80 | (v >> 12 & 0x3F));
            o[2] = uint8_t(0x80 | (v >> 6 & 0x3F));
            o[3] = uint8_t(0x80 | (v & 0x3F));
            sink.commit(4);
        }
    }
    return clean;
}

bool utf16ToUtf7(const DataBuffer& in, DataBuffer& out) {
    if (&in == &out) {
        // Converting a buffer into itself: read from a copy.
        DataBuffer copy;
        copy.appendDb(in);
        return utf16ToUtf7(copy, out);
    }
    const uint8_t* p = bufferBytes(in);
    uint32_t size = bufferSize(in);
    if (p == nullptr || size < 2) return true;
    uint32_t units = size / 2;
    uint32_t k = 0;
    if (p[0] == 0xFF && p[1] == 0xFE) k = 1; // byte-order mark U+FEFF
    if (k >= units) return true;

    const Utf7Tables& t = utf7Tables();
    ByteSink sink(out);
    bool inRun = false;
    uint32_t bits = 0;  // accumulator, the pending bits in its low end
    uint32_t nbits = 0; // how many are pending (never more than 21)

    auto closeRun = [&]() {
        if (nbits > 0) {
            sink.put(uint8_t(kBase64Chars[(bits << (6 - nbits)) & 0x3F]));
            nbits = 0;
            bits = 0;
        }
        sink.put('-');
        inRun = false;
    };

    for (; k < units; ++k) {
        uint16_t u = uint16_t(p[2 * k] | p[2 * k + 1] << 8);
        bool direct = u < 0x80 && t.direct[u];
        if (direct) {
            if (inRun) closeRun();
            sink.put(uint8_t(u));
            continue;
        }
        if (!inRun) {
            sink.put('+');
            if (u == '+') {
                sink.put('-');
                continue;
            }
            inRun = true;
        }
        bits = (bits << 16) | u;
        nbits += 16;
        while (nbits >= 6) {
            nbits -= 6;
            sink.put(uint8_t(kBase64Chars[(bits >> nbits) & 0x3F]));
        }
        bits &= (1u << nbits) - 1;
    }
    if (inRun) closeRun();
    return true;
}

bool utf7ToUtf16(const DataBuffer& in, DataBuffer& out) {
    if (&in == &out) {
        // Converting a buffer into itself: read from a copy.
        DataBuffer copy;
        copy.appendDb(in);
        return utf7ToUtf16(copy, out);
    }
    const uint8_t* p = bufferBytes(in);
    uint32_t size = bufferSize(in);
    if (p == nullptr || size == 0) return true;

    const Utf7Tables& t = utf7Tables();
    ByteSink sink(out);
    bool result = true;
    bool inRun = false;
    bool sawBase64 = false;
    bool wroteUnit = false;
    uint32_t bits = 0;
    uint32_t nbits = 0;

    auto putUnit = [&](uint16_t u) { sink.put(uint8_t(u), uint8_t(u >> 8)); };
    auto direct = [&](uint8_t b) {
        if (b == '+') {
            inRun = true;
            sawBase64 = false;
            wroteUnit = false;
            bits = 0;
            nbits = 0;
        } else if (b == 0) {
            // NUL bytes carry nothing in UTF-7 text.
        } else if (b >= 0x80) {
            result = false;
            putUnit(uint16_t(0xFF00 + b));
        } else {
            putUnit(b);
        }
    };
    // Ends the current run. A run that decoded nothing is ill-formed, except
    // "+-", which stands for '+'; so are set bits left over in the accumulator.
    auto endRun = [&](bool byDash) {
        if (byDash && !sawBase64) {
            putUnit('+');
        } else if (!wroteUnit) {
            result = false;
        }
        if (nbits > 0 && (bits & ((1u << nbits) - 1)) != 0) result = false;
        bits = 0;
        nbits = 0;
        inRun = false;
    };

    for (uint32_t i = 0; i < size; ++i) {
        uint8_t b = p[i];
        if (!inRun) {
            direct(b);
            continue;
        }
        int v = t.base64Value[b];
        if (v >= 0) {
            sawBase64 = true;
            bits = (bits << 6) | uint32_t(v);
            nbits += 6;
            if (nbits >= 16) {
                nbits -= 16;
                putUnit(uint16_t(bits >> nbits));
                bits &= (1u << nbits) - 1;
                wroteUnit = true;
            }
            continue;
        }
        if (b == '-') {
            endRun(true);
        } else {
            endRun(false);
            direct(b);
        }
    }
    if (inRun) endRun(false);
    return result;
}

} // namespace tessaro
