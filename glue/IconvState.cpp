#include "glue/IconvState.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace tessaro {
namespace {

// Output of every state with nothing converted; never freed.
char g_emptyText[1] = {0};

// Room for the terminator of the widest target (UTF-32).
constexpr size_t kTerminator = 4;

// Charsets whose converter maps every ASCII byte to itself and back, keeps
// no state between characters and composes nothing (CP1255 and CP1258 join
// a letter with a following mark, so they are not here). Upper case, without
// '-' and '_'.
const char* const kAsciiTransparent[] = {
    "UTF8",        "ASCII",       "USASCII",     "ANSIX3.41968", "ISO646US",    "LATIN1",
    "ISO88591",    "ISO88592",    "ISO88593",    "ISO88594",     "ISO88595",    "ISO88596",
    "ISO88597",    "ISO88598",    "ISO88599",    "ISO885910",    "ISO885913",   "ISO885914",
    "ISO885915",   "ISO885916",   "CP1250",      "CP1251",       "CP1252",      "CP1253",
    "CP1254",      "CP1256",      "CP1257",      "WINDOWS1250",  "WINDOWS1251", "WINDOWS1252",
    "WINDOWS1253", "WINDOWS1254", "WINDOWS1256", "WINDOWS1257",
};

// The name as the converter will be given it, upper case, '-' and '_'
// dropped; empty when too long to be one of ours.
void normalName(const char* name, char* out, size_t outSize) {
    char resolved[IconvState::kMaxCodeName + 1];
    platform::iconvName(name, resolved, sizeof resolved);
    size_t n = 0;
    for (const char* p = resolved; *p != 0; ++p) {
        if (*p == '-' || *p == '_') continue;
        if (n + 1 >= outSize) {
            out[0] = 0;
            return;
        }
        out[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    out[n] = 0;
}

bool asciiTransparent(const char* normal) {
    for (const char* known : kAsciiTransparent)
        if (std::strcmp(normal, known) == 0) return true;
    return false;
}

// Length of the well-formed UTF-8 sequence at p (limits of RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
size_t wellFormedUtf8(const unsigned char* p, size_t left) {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left < n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

} // namespace

IconvState::IconvState() : m_output(g_emptyText) {
    m_toCode[0] = 0;
    m_fromCode[0] = 0;
}

IconvState::~IconvState() {
    freeOutput();
    if (m_handle != nullptr) platform::iconvClose(m_handle);
}

void IconvState::setFromCode(const char* name) {
    std::snprintf(m_fromCode, sizeof m_fromCode, "%s", name ? name : "");
}

void IconvState::setToCode(const char* name) {
    std::snprintf(m_toCode, sizeof m_toCode, "%s", name ? name : "");
}

void IconvState::reopen() {
    if (m_handle != nullptr) platform::iconvClose(m_handle);
    m_handle = nullptr;
    m_opened = false;
    m_passing = passingFor(m_fromCode, m_toCode);
    char from[kMaxCodeName + 1];
    normalName(m_fromCode, from, sizeof from);
    m_sourceUtf8 = std::strcmp(from, "UTF8") == 0;
    m_sourceUnit = 1;
    if (std::strncmp(from, "UTF16", 5) == 0 || std::strncmp(from, "UCS2", 4) == 0 ||
        std::strcmp(from, "UNICODE") == 0)
        m_sourceUnit = 2;
    else if (std::strncmp(from, "UTF32", 5) == 0 || std::strncmp(from, "UCS4", 4) == 0)
        m_sourceUnit = 4;
}

void IconvState::open() {
    m_handle = platform::iconvOpen(m_toCode, m_fromCode);
    m_opened = true;
    // U+FFFD when the target has it, else '?', else a plain '?' byte.
    m_replacement[0] = '?';
    m_replacementSize = 1;
    platform::IconvHandle r = platform::iconvOpen(m_toCode, "UTF-8");
    if (r == nullptr) return;
    for (const char* candidate : {"\xEF\xBF\xBD", "?"}) {
        const char* in = candidate;
        size_t inLeft = std::strlen(candidate);
        char* out = m_replacement;
        size_t outLeft = sizeof m_replacement;
        if (platform::iconvStep(r, &in, &inLeft, &out, &outLeft) == platform::IconvStop::Done &&
            out != m_replacement) {
            m_replacementSize = static_cast<size_t>(out - m_replacement);
            break;
        }
        platform::iconvStep(r, nullptr, nullptr, nullptr, nullptr);
        m_replacement[0] = '?';
    }
    platform::iconvClose(r);
}

size_t IconvState::badSequenceLength(const char* p, size_t left) const {
    if (left == 0) return 0;
    if (m_sourceUtf8) {
        // A whole character the target lacks, or one bad byte.
        const size_t n = wellFormedUtf8(reinterpret_cast<const unsigned char*>(p), left);
        return n == 0 ? 1 : n;
    }
    size_t n = m_sourceUnit;
    if (n == 2 && left >= 4) {
        // A surrogate pair is one character, in either byte order.
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        const bool pairLe = (u[1] & 0xFC) == 0xD8 && (u[3] & 0xFC) == 0xDC;
        const bool pairBe = (u[0] & 0xFC) == 0xD8 && (u[2] & 0xFC) == 0xDC;
        if (pairLe || pairBe) n = 4;
    }
    return n < left ? n : left;
}

bool IconvState::grow(char*& buf, size_t& space, size_t used) {
    const size_t bigger = 2 * space + 16;
    char* fresh = static_cast<char*>(std::malloc(bigger + kTerminator));
    if (fresh == nullptr) return false;
    std::memcpy(fresh, buf, used);
    if (m_wipe) {
        std::memset(buf, 0, used);
        __asm__ __volatile__("" : : "r"(buf) : "memory");
    }
    std::free(buf);
    buf = fresh;
    space = bigger;
    return true;
}

void IconvState::freeOutput() {
    if (m_output != g_emptyText && !m_borrowed) {
        if (m_wipe && m_outputSize != 0) {
            // The empty asm keeps the compiler from dropping the wipe of a
            // block about to be freed.
            std::memset(m_output, 0, m_outputSize);
            __asm__ __volatile__("" : : "r"(m_output) : "memory");
        }
        std::free(m_output);
    }
    m_output = g_emptyText;
    m_borrowed = false;
    m_outputSize = 0;
}

IconvState::Passing IconvState::passingFor(const char* fromCode, const char* toCode) {
    char from[kMaxCodeName + 1];
    char to[kMaxCodeName + 1];
    normalName(fromCode, from, sizeof from);
    normalName(toCode, to, sizeof to);
    if (!asciiTransparent(from) || !asciiTransparent(to)) return Passing::None;
    if (std::strcmp(from, "UTF8") == 0 && std::strcmp(to, "UTF8") == 0) return Passing::Utf8;
    return Passing::Ascii;
}

size_t IconvState::unchangedPrefix(Passing passing, const char* text, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    if (passing == Passing::None || p == nullptr) return 0;
    for (;;) {
        // ASCII eight bytes at a time while they last.
        while (length - at >= 8) {
            uint64_t word;
            std::memcpy(&word, p + at, 8);
            if ((word & 0x8080808080808080ull) != 0) break;
            at += 8;
        }
        while (at < length && p[at] < 0x80)
            ++at;
        if (at == length || passing != Passing::Utf8) return at;
        const size_t n = wellFormedUtf8(p + at, length - at);
        if (n == 0) return at;
        at += n;
    }
}

void IconvState::convert(size_t length, const char* input) {
    run(length, input, false);
}

void IconvState::convertOrBorrow(size_t length, const char* input, bool wellFormedUtf8) {
    run(length, input, true, wellFormedUtf8);
}

void IconvState::run(size_t length, const char* input, bool borrow, bool wellFormedUtf8) {
    freeOutput();
    m_substituted = false;
    if (length == 0 || input == nullptr) return;
    const size_t same = wellFormedUtf8 && m_passing == Passing::Utf8
                            ? length
                            : unchangedPrefix(m_passing, input, length);
    if (same == length && borrow && input[length - 1] == 0) {
        m_output = const_cast<char*>(input);
        m_borrowed = true;
        return;
    }
    if (same < length && !m_opened) open();
    // Unknown charset name: the text goes through as it is.
    const bool asIs = same == length || m_handle == nullptr;
    const size_t space = asIs ? length : 4 * length;
    char* buf = static_cast<char*>(std::malloc(space + kTerminator));
    if (buf == nullptr) return;
    if (asIs) {
        std::memcpy(buf, input, length);
        std::memset(buf + length, 0, kTerminator);
        m_output = buf;
        m_outputSize = length + kTerminator;
        return;
    }
    std::memcpy(buf, input, same);
    const char* in = input + same;
    size_t inLeft = length - same;
    size_t used = same;
    size_t room = space;
    while (inLeft > 0) {
        char* out = buf + used;
        size_t outLeft = room - used;
        const platform::IconvStop stop =
            platform::iconvStep(m_handle, &in, &inLeft, &out, &outLeft);
        used = static_cast<size_t>(out - buf);
        if (stop == platform::IconvStop::Done || stop == platform::IconvStop::Failed) break;
        if (stop != platform::IconvStop::Full && room - used >= m_replacementSize) {
            // A bad or unmappable sequence: the replacement, then on after
            // it (a sequence cut off by the end of the input ends it).
            std::memcpy(buf + used, m_replacement, m_replacementSize);
            used += m_replacementSize;
            m_substituted = true;
            const size_t skip =
                stop == platform::IconvStop::Incomplete ? inLeft : badSequenceLength(in, inLeft);
            in += skip;
            inLeft -= skip;
            continue;
        }
        if (!grow(buf, room, used)) break;
    }
    // The terminator always lands inside the buffer.
    std::memset(buf + used, 0, kTerminator);
    m_output = buf;
    m_outputSize = used + kTerminator;
}

const char* convertToChar(IconvState& state, const char* directorCode, const char* text,
                          size_t length, const char* cCharset) {
    state.setFromCode(directorCode);
    state.setToCode(cCharset);
    state.reopen();
    state.convert(length, text);
    return state.output();
}

const char* convertFromChar(IconvState& state, const char* directorCode, const char* text,
                            size_t length, const char* cCharset) {
    state.setFromCode(cCharset);
    state.setToCode(directorCode);
    state.reopen();
    state.convert(length, text);
    return state.output();
}

} // namespace tessaro
