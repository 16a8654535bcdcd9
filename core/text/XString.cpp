#include "core/text/XString.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/text/TextSearch.h"
#include "core/text/Utf16Case.h"
#include "platform/codepage.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tessaro {

namespace {

// The wide form is handed out in place as char16_t text, so its little-endian
// bytes must be the host's own order.
static_assert(std::endian::native == std::endian::little,
              "XString hands out its UTF-16LE form as host char16_t text");

constexpr int32_t kUtf16Le = 1200;
constexpr int32_t kUtf8CodePage = 65001;

const uint8_t* bytesOf(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

bool hasUtf8Mark(const char* s, size_t n) {
    return n >= 3 && static_cast<unsigned char>(s[0]) == 0xEF &&
           static_cast<unsigned char>(s[1]) == 0xBB && static_cast<unsigned char>(s[2]) == 0xBF;
}

// A C string without a leading UTF-8 mark (null stays null).
const char* skipMark(const char* s) {
    if (s && hasUtf8Mark(s, std::strlen(s))) return s + 3;
    return s;
}

size_t utf16Length(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// Appends n units as UTF-16LE bytes (host order is little-endian, see the
// static_assert above, so the units' own bytes are already in order).
bool appendUnits(DataBuffer& db, const char16_t* s, uint32_t n) {
    if (n == 0) return true;
    if (n > DataBuffer::kMaxSize / 2) return false;
    return db.append(s, n * 2);
}

const uint8_t kTerminator[2] = {0, 0};

// True when p lies inside the block [base, base + capacity): a setter given a
// pointer into the very form it rewrites must copy the text out first.
bool pointsIntoBlock(const void* p, const void* base, size_t capacity) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(base);
    return base != nullptr && a >= b && a - b < capacity;
}

char16_t loadUnit(const unsigned char* p) {
    return static_cast<char16_t>(p[0] | (p[1] << 8));
}

void storeUnit(unsigned char* p, char16_t u) {
    p[0] = static_cast<unsigned char>(u & 0xFF);
    p[1] = static_cast<unsigned char>(u >> 8);
}

// Folds ASCII letters only, as the library's case-insensitive comparisons do.
char16_t foldAsciiUnit(char16_t u) {
    return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u;
}

// The UTF-16 unit of one ANSI character (0 when it has none).
char16_t ansiCharToUnit(char c) {
    char text[2] = {c, 0};
    XString tmp;
    tmp.setFromAnsi(text);
    const char16_t* w = tmp.getUtf16();
    return w ? w[0] : 0;
}

} // namespace

// ---- Construction ---------------------------------------------------------

XString::XString()
    : m_ansiState(kAnsiUnknown), m_utf16Current(true), m_ansiCurrent(true), m_utf8Current(true) {
    m_ansi.setCharsetTag(StringBuffer::kTagAnsi);
    m_utf8.setCharsetTag(StringBuffer::kTagUtf8);
    resetUtf16ToEmpty();
    m_ansi.shrinkToFit();
    m_utf8.shrinkToFit();
}

XString::~XString() = default;

void XString::resetUtf16ToEmpty() const {
    m_utf16.clear();
    // Most strings never get UTF-16 text: two bytes, not a growth step.
    m_utf16.appendExact(kTerminator, 2);
}

void XString::clear() {
    resetEmpty();
}

void XString::resetEmpty() const {
    resetUtf16ToEmpty();
    m_ansi.clear();
    m_utf8.clear();
    m_ansi.shrinkToFit();
    m_utf8.shrinkToFit();
    m_utf16Current = m_ansiCurrent = m_utf8Current = true;
    m_ansiState = kAnsiUnknown;
}

void XString::secureClear() {
    // The whole block, not only the current length: a longer secret set
    // earlier may still sit behind the end of a shorter one.
    m_utf16.setDataSize(m_utf16.getCapacity());
    m_utf16.secureClear();
    m_ansi.blankAndClear();
    m_utf8.blankAndClear();
    clear();
}

// ---- Form bookkeeping -----------------------------------------------------

void XString::onlyUtf16() const {
    m_utf16Current = true;
    m_ansiCurrent = m_utf8Current = false;
}

void XString::onlyAnsi() const {
    m_ansiCurrent = true;
    m_utf16Current = m_utf8Current = false;
}

void XString::onlyUtf8() const {
    m_utf8Current = true;
    m_utf16Current = m_ansiCurrent = false;
}

void XString::forgetExact() const {
    if (m_ansiState == kAnsiExact) m_ansiState = kAnsiUnknown;
}

bool XString::ensureSomeForm() const {
    if (m_utf16Current || m_ansiCurrent || m_utf8Current) return true;
    // Never the case in normal use: with nothing to convert from, the only
    // consistent text left is the empty one.
    resetEmpty();
    return false;
}

void XString::makeUtf16Current() const {
    if (m_utf16Current) return;
    if (!ensureSomeForm()) return;
    EncodingConvert conv;
    m_utf16.clear();
    if (m_utf8Current) {
        // The UTF-8 codec itself, not the general conversion: the form holds
        // no mark to strip, and a U+FEFF at the start is text to keep.
        // Bytes that are not UTF-8 have no UTF-16 form.
        (void)conv.utf8ToUtf16(bytesOf(m_utf8.getString()), static_cast<uint32_t>(m_utf8.getSize()),
                               m_utf16);
    } else {
        // A byte the code page has no character for has no better form.
        (void)conv.convert(platform::ansiCodePage(), kUtf16Le, bytesOf(m_ansi.getString()),
                           static_cast<uint32_t>(m_ansi.getSize()), m_utf16);
    }
    // An odd byte count from a broken conversion would misalign the
    // terminator.
    if (m_utf16.getSize() & 1) m_utf16.shorten(1);
    m_utf16.append(kTerminator, 2);
    m_utf16Current = true;
}

void XString::makeAnsiCurrent() const {
    if (m_ansiCurrent) return;
    if (!ensureSomeForm()) return;
    EncodingConvert conv;
    DataBuffer out;
    bool ok = true;
    int32_t acp = platform::ansiCodePage();
    if (m_utf8Current && acp == kUtf8CodePage) {
        // The same bytes: nothing is lost, and names that are no UTF-8
        // (read as ANSI) go back as they came.
        ok = out.append(m_utf8.getString(), static_cast<uint32_t>(m_utf8.getSize()));
    } else if (m_utf8Current) {
        ok = conv.convert(kUtf8CodePage, acp, bytesOf(m_utf8.getString()),
                          static_cast<uint32_t>(m_utf8.getSize()), out);
    } else if (utf16Units() > 0) {
        ok = conv.convert(kUtf16Le, acp, m_utf16.getData(), utf16Units() * 2, out);
    }
    m_ansi.clear();
    m_ansi.appendN(out.getData(), static_cast<int32_t>(out.getSize()));
    m_ansiState = ok ? kAnsiExact : kAnsiLossy;
    m_ansiCurrent = true;
}

void XString::makeUtf8Current() const {
    if (m_utf8Current) return;
    if (!ensureSomeForm()) return;
    EncodingConvert conv;
    DataBuffer out;
    // ANSI comes first, but never a lossy ANSI form while the UTF-16 form
    // still holds the whole text.
    if (m_ansiCurrent && !(m_ansiState == kAnsiLossy && m_utf16Current)) {
        uint32_t n = static_cast<uint32_t>(m_ansi.getSize());
        // Room for the usual growth of 8-bit text in UTF-8 in one step.
        (void)out.ensureBuffer(n + n / 16 + 4); // a hint; convert reports its own failure
        // A byte the code page has no character for has no better form.
        (void)conv.convert(platform::ansiCodePage(), kUtf8CodePage, bytesOf(m_ansi.getString()), n,
                           out);
    } else if (utf16Units() > 0) {
        // Lone surrogates are kept: nothing is lost.
        (void)conv.utf16ToUtf8(m_utf16.getData(), utf16Units() * 2, out);
    }
    m_utf8.clear();
    m_utf8.appendN(out.getData(), static_cast<int32_t>(out.getSize()));
    m_utf8Current = true;
}

// ---- Setting --------------------------------------------------------------

bool XString::setFromAnsi(const char* s) {
    if (!s || !*s) {
        clear();
        return true;
    }
    if (!m_ansi.setString(s)) return false;
    m_utf8.clear();
    m_utf16.clear();
    onlyAnsi();
    m_ansiState = kAnsiExact;
    return true;
}

bool XString::setFromUtf8(const char* s) {
    s = skipMark(s);
    if (!s || !*s) {
        clear();
        return true;
    }
    if (!m_utf8.setString(s)) return false;
    utf8Set();
    return true;
}

void XString::utf8Set() {
    m_ansi.clear();
    m_utf16.clear();
    onlyUtf8();
    m_ansiState = kAnsiUnknown;
}

bool XString::takeUtf8(StringBuffer& sb) {
    if (sb.getSize() == 0 || hasUtf8Mark(sb.getString(), sb.getSize())) {
        const bool ok = setFromUtf8N(sb.getString(), sb.getSize());
        sb.clear();
        return ok;
    }
    m_utf8.takeText(sb);
    utf8Set();
    return true;
}

bool XString::setFromUtf8N(const char* s, int32_t n) {
    if (s && n >= 3 && hasUtf8Mark(s, static_cast<size_t>(n))) {
        s += 3;
        n -= 3;
    }
    if (!s || n <= 0) {
        clear();
        return true;
    }
    if (pointsIntoBlock(s, m_utf8.getString(), static_cast<size_t>(m_utf8.getCapacity()))) {
        StringBuffer copy(s, n, 0);
        return setFromUtf8N(copy.getString(), copy.getSize());
    }
    m_utf8.clear();
    if (!m_utf8.appendN(s, n)) {
        clear();
        return false;
    }
    m_ansi.clear();
    m_utf16.clear();
    onlyUtf8();
    m_ansiState = kAnsiUnknown;
    return true;
}

bool XString::setFromUtf8OrAnsi(const char* s, bool utf8) {
    return utf8 ? setFromUtf8(s) : setFromAnsi(s);
}

bool XString::setFromUtf16(const char16_t* s) {
    if (!s || s[0] == 0) {
        clear();
        return true;
    }
    size_t n = utf16Length(s);
    if (n > static_cast<size_t>(INT32_MAX)) return false;
    return setFromUtf16Count(s, static_cast<int32_t>(n));
}

bool XString::setFromUtf16Count(const char16_t* s, int32_t count) {
    if (!s || count <= 0 || s[0] == 0) {
        clear();
        return true;
    }
    if (pointsIntoBlock(s, m_utf16.getData(), m_utf16.getCapacity())) {
        DataBuffer copy;
        if (!appendUnits(copy, s, static_cast<uint32_t>(count)) || !copy.append(kTerminator, 2))
            return false;
        m_utf16.takeFrom(copy);
        m_ansi.clear();
        m_utf8.clear();
        onlyUtf16();
        m_ansiState = kAnsiUnknown;
        return true;
    }
    m_utf16.clear();
    if (!appendUnits(m_utf16, s, static_cast<uint32_t>(count)) || !m_utf16.append(kTerminator, 2)) {
        clear();
        return false;
    }
    m_ansi.clear();
    m_utf8.clear();
    onlyUtf16();
    m_ansiState = kAnsiUnknown;
    return true;
}

void XString::copyFromX(const XString& other) {
    if (&other == this) return;
    m_utf16.copyFrom(other.m_utf16);
    m_ansi.setSb(other.m_ansi);
    m_utf8.setSb(other.m_utf8);
    m_ansi.setCharsetTag(StringBuffer::kTagAnsi);
    m_utf8.setCharsetTag(StringBuffer::kTagUtf8);
    m_utf16Current = other.m_utf16Current;
    m_ansiCurrent = other.m_ansiCurrent;
    m_utf8Current = other.m_utf8Current;
    m_ansiState = other.m_ansiState;
}

// ---- Getting --------------------------------------------------------------

const char16_t* XString::getUtf16() const {
    makeUtf16Current();
    return reinterpret_cast<const char16_t*>(m_utf16.getData());
}

const char* XString::getAnsi() const {
    makeAnsiCurrent();
    return m_ansi.getString();
}

const char* XString::getUtf8() const {
    makeUtf8Current();
    return m_utf8.getString();
}

const StringBuffer& XString::getCurrentUtf8Sb() const {
    makeUtf8Current();
    return m_utf8;
}

bool XString::isAnsiExact() const {
    if (m_ansiState == kAnsiExact) return true;
    if (m_ansiState == kAnsiLossy) return false;
    // Only the ANSI form (or, never in normal use, no form at all): the text
    // is ANSI by construction; the state stays unknown.
    if (!m_utf16Current && !m_utf8Current) {
        ensureSomeForm();
        return true;
    }
    EncodingConvert conv;
    DataBuffer out;
    int32_t acp = platform::ansiCodePage();
    bool ok;
    if (m_utf16Current)
        ok = utf16Units() == 0 ||
             conv.convert(kUtf16Le, acp, m_utf16.getData(), utf16Units() * 2, out);
    else
        ok = conv.convert(kUtf8CodePage, acp, bytesOf(m_utf8.getString()),
                          static_cast<uint32_t>(m_utf8.getSize()), out);
    if (ok) {
        m_ansi.clear();
        m_ansi.appendN(out.getData(), static_cast<int32_t>(out.getSize()));
        m_ansiCurrent = true;
        m_ansiState = kAnsiExact;
    } else {
        m_ansi.clear();
        m_ansiCurrent = false;
        m_ansiState = kAnsiLossy;
    }
    return ok;
}

int32_t XString::getSizeAnsi() const {
    makeAnsiCurrent();
    return m_ansi.getSize();
}

int32_t XString::getSizeUtf8() const {
    makeUtf8Current();
    return m_utf8.getSize();
}

uint32_t XString::getSizeUtf16() const {
    makeUtf16Current();
    return utf16Units() * 2;
}

int32_t XString::getNumChars() const {
    if (m_ansiCurrent) return m_ansi.getSize();
    makeUtf16Current();
    return static_cast<int32_t>(utf16Units());
}

// ---- Appending ------------------------------------------------------------

bool XString::appendAnsi(const char* s) {
    if (!s || !*s) return true;
    size_t n = std::strlen(s);
    if (n > static_cast<size_t>(INT32_MAX)) return false;
    return appendAnsiN(s, static_cast<int32_t>(n));
}

bool XString::appendAnsiN(const char* s, int32_t n) {
    if (!s || n <= 0) return true;
    if (!isAnsiExact()) {
        // The ANSI form has lost characters; appending to it would make it
        // the only current form and the loss permanent. Append the same
        // characters to the UTF-8 form instead.
        DataBuffer out;
        // A byte the code page has no character for has no better form.
        (void)EncodingConvert().convert(platform::ansiCodePage(), kUtf8CodePage, bytesOf(s),
                                        static_cast<uint32_t>(n), out);
        return appendUtf8Bytes(reinterpret_cast<const char*>(out.getData()),
                               static_cast<int32_t>(out.getSize()));
    }
    makeAnsiCurrent();
    if (!m_ansi.appendN(s, n)) return false;
    onlyAnsi();
    return true;
}

bool XString::appendUtf8Bytes(const char* s, int32_t n) {
    if (!s || n <= 0) return true;
    makeUtf8Current();
    if (!m_utf8.appendN(s, n)) return false;
    onlyUtf8();
    forgetExact();
    return true;
}

bool XString::appendInt(int32_t v) {
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%d", v);
    return appendUtf8Bytes(digits, n);
}

bool XString::appendInt64(int64_t v) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v));
    return appendUtf8Bytes(digits, n);
}

bool XString::prependUtf8(const char* s) {
    s = skipMark(s);
    if (!s || !*s) return true;
    makeUtf8Current();
    if (!m_utf8.prepend(s)) return false;
    onlyUtf8();
    forgetExact();
    return true;
}

bool XString::appendUtf8(const char* s) {
    s = skipMark(s);
    if (!s || !*s) return true;
    size_t n = std::strlen(s);
    if (n > static_cast<size_t>(INT32_MAX)) return false;
    return appendUtf8Bytes(s, static_cast<int32_t>(n));
}

bool XString::appendUtf8N(const char* s, int32_t n) {
    if (!s || n <= 0) return true;
    if (n >= 3 && hasUtf8Mark(s, static_cast<size_t>(n))) {
        s += 3;
        n -= 3;
    }
    return appendUtf8Bytes(s, n);
}

bool XString::appendUtf16Units(const char16_t* s, uint32_t n) {
    if (!s || n == 0) return true;
    makeUtf16Current();
    uint32_t oldSize = m_utf16.getSize();
    m_utf16.shorten(2);
    if (!appendUnits(m_utf16, s, n) || !m_utf16.append(kTerminator, 2)) {
        // Leave the form as it was: the old text and its terminator.
        m_utf16.setDataSize(oldSize - 2);
        m_utf16.append(kTerminator, 2);
        return false;
    }
    onlyUtf16();
    forgetExact();
    return true;
}

bool XString::appendUtf16(const char16_t* s) {
    if (!s || s[0] == 0) return true;
    size_t n = utf16Length(s);
    if (n > DataBuffer::kMaxSize / 2) return false;
    return appendUtf16Units(s, static_cast<uint32_t>(n));
}

bool XString::appendUtf16N(const char16_t* s, int32_t n) {
    if (!s || n <= 0) return true;
    return appendUtf16Units(s, static_cast<uint32_t>(n));
}

bool XString::appendX(const XString& other) {
    if (&other == this) {
        // The source would move while it grows; append a copy.
        XString copy;
        copy.copyFromX(other);
        return appendX(copy);
    }
    if (other.m_utf8Current) return appendUtf8N(other.m_utf8.getString(), other.m_utf8.getSize());
    if (other.m_utf16Current) return appendUtf16N(other.getUtf16(), int32_t(other.utf16Units()));
    if (other.m_ansiCurrent) return appendAnsiN(other.m_ansi.getString(), other.m_ansi.getSize());
    return true;
}

bool XString::prependZeroIfOddLength() {
    int32_t n = (m_utf16Current || m_ansiCurrent || m_utf8Current) ? getNumChars() : 0;
    if (n % 2 == 1) {
        makeUtf8Current();
        m_utf8.prepend("0");
        onlyUtf8();
    }
    return false;
}

// ---- Changing -------------------------------------------------------------

void XString::trim() {
    makeUtf8Current();
    m_utf8.trimWhitespace();
    onlyUtf8();
}

void XString::toLowerCase() {
    makeUtf16Current();
    unsigned char* p = m_utf16.getData();
    for (uint32_t i = 0, n = utf16Units(); i < n; ++i)
        storeUnit(p + 2 * i, toLowerUtf16Char(loadUnit(p + 2 * i)));
    onlyUtf16();
    forgetExact();
}

void XString::toUpperCase() {
    makeUtf16Current();
    unsigned char* p = m_utf16.getData();
    for (uint32_t i = 0, n = utf16Units(); i < n; ++i)
        storeUnit(p + 2 * i, toUpperUtf16Char(loadUnit(p + 2 * i)));
    onlyUtf16();
    forgetExact();
}

void XString::replaceChar(char a, char b) {
    char16_t ua = ansiCharToUnit(a);
    char16_t ub = ansiCharToUnit(b);
    makeUtf16Current();
    m_utf16.replaceUtf16Unit(ua, ub);
    onlyUtf16();
}

void XString::chopAtChar(char c) {
    char16_t uc = ansiCharToUnit(c);
    makeUtf16Current();
    m_utf16.chopAtUtf16Unit(uc);
    onlyUtf16();
}

void XString::removeLastChars(int32_t n) {
    if (n <= 0) return;
    makeUtf16Current();
    uint32_t units = utf16Units();
    if (static_cast<uint32_t>(n) >= units) {
        clear();
        return;
    }
    m_utf16.shorten(2 * static_cast<uint32_t>(n) + 2);
    m_utf16.append(kTerminator, 2);
    onlyUtf16();
}

// ---- Comparing and searching ----------------------------------------------

bool XString::equalsX(const XString& other) const {
    if (&other == this) return true;
    if (other.m_utf8Current) {
        makeUtf8Current();
        return m_utf8.equalsSb(other.m_utf8);
    }
    if (!other.m_utf16Current) {
        // The other text is held only as ANSI, so it fits the code page. A
        // text that does not fit cannot equal it, whatever its lossy ANSI
        // form looks like.
        if (!isAnsiExact()) return false;
        makeAnsiCurrent();
        return m_ansi.equalsSb(other.m_ansi);
    }
    makeUtf16Current();
    uint32_t n = utf16Units();
    return n == other.utf16Units() &&
           std::memcmp(m_utf16.getData(), other.m_utf16.getData(), n * 2) == 0;
}

bool XString::equalsUtf8(const char* s) const {
    makeUtf8Current();
    return m_utf8.equals(skipMark(s));
}

bool XString::equalsIgnoreCaseUtf8(const char* s) const {
    s = skipMark(s);
    DataBuffer other;
    // Bytes that are not UTF-8 equal no text.
    if (s)
        (void)EncodingConvert().utf8ToUtf16(bytesOf(s), static_cast<uint32_t>(std::strlen(s)),
                                            other);
    makeUtf16Current();
    uint32_t n = utf16Units();
    if (other.getSize() != n * 2) return false;
    const unsigned char* a = m_utf16.getData();
    const unsigned char* b = other.getData();
    for (uint32_t i = 0; i < n; ++i)
        if (foldAsciiUnit(loadUnit(a + 2 * i)) != foldAsciiUnit(loadUnit(b + 2 * i))) return false;
    return true;
}

bool XString::equalsAnsi(const char* s) const {
    // A text the code page cannot hold equals no ANSI text; its lossy ANSI
    // form must not make it look equal to one.
    if (!isAnsiExact()) return false;
    makeAnsiCurrent();
    bool eq = m_ansi.equals(s);
    if (m_ansiState == kAnsiLossy) {
        m_ansi.clear();
        m_ansiCurrent = false;
    }
    return eq;
}

bool XString::equalsIgnoreCaseAnsi(const char* s) const {
    if (!isAnsiExact()) return false;
    makeAnsiCurrent();
    bool eq = m_ansi.equalsIgnoreCase(s);
    if (m_ansiState == kAnsiLossy) {
        m_ansi.clear();
        m_ansiCurrent = false;
    }
    return eq;
}

bool XString::beginsWithUtf8(const char* s) const {
    if (!s) return false;
    makeUtf8Current();
    return m_utf8.beginsWith(skipMark(s));
}

bool XString::endsWithUtf8(const char* s) const {
    if (!s) return false;
    makeUtf8Current();
    return m_utf8.endsWith(skipMark(s));
}

bool XString::containsSubstringUtf8(const char* s) const {
    if (!s) return false;
    makeUtf8Current();
    return m_utf8.contains(skipMark(s));
}

bool XString::containsIgnoreCaseAnsi(const char* s) const {
    if (!s || !*s) return false;
    if (!isAnsiExact()) {
        // Searching the lossy ANSI form could find the needle across a
        // dropped character. The search folds ASCII only, so the UTF-8 form
        // with the needle in UTF-8 gives the same answer without the loss.
        DataBuffer needle;
        // A byte the code page has no character for has no better form.
        (void)EncodingConvert().convert(platform::ansiCodePage(), kUtf8CodePage, bytesOf(s),
                                        static_cast<uint32_t>(std::strlen(s)), needle);
        needle.appendByte(0);
        makeUtf8Current();
        return stristr(m_utf8.getString(), reinterpret_cast<const char*>(needle.getData())) !=
               nullptr;
    }
    makeAnsiCurrent();
    bool found = stristr(m_ansi.getString(), s) != nullptr;
    if (m_ansiState == kAnsiLossy) {
        m_ansi.clear();
        m_ansiCurrent = false;
    }
    return found;
}

int32_t XString::indexOfUtf8(const char* s) const {
    if (!s) return -1;
    makeUtf8Current();
    const char* text = m_utf8.getString();
    const char* hit = std::strstr(text, s);
    if (!hit) return -1;
    if (hit == text) return 0;
    DataBuffer prefix;
    // Counts the characters before the hit.
    (void)EncodingConvert().utf8ToUtf16(bytesOf(text), static_cast<uint32_t>(hit - text), prefix);
    return static_cast<int32_t>(prefix.getSize() / 2);
}

// ---- Conversion -----------------------------------------------------------

bool XString::getConverted(const _tsCharset& charset, DataBuffer& out) const {
    EncodingConvert conv;
    int32_t cp = charset.getCodePage();
    // No charset (code page 0) would mean "the source's own bytes" to the
    // engine, which here would depend on the form that happens to be
    // current; it gives the UTF-8 bytes whatever the cache holds.
    if (m_utf16Current && cp != 0) {
        uint32_t units = utf16Units();
        if (units == 0) return true;
        return conv.convert(kUtf16Le, cp, m_utf16.getData(), units * 2, out);
    }
    makeUtf8Current();
    return conv.convert(kUtf8CodePage, cp, bytesOf(m_utf8.getString()),
                        static_cast<uint32_t>(m_utf8.getSize()), out);
}

void XString::removeChar(char c) {
    const char16_t u = ansiCharToUnit(c);
    makeUtf16Current();
    m_utf16.removeUtf16Unit(u);
    onlyUtf16();
}

int32_t XString::replaceAllUtf8(const char* find, const char* replacement) {
    if (find == nullptr || *find == '\0') return 0;
    makeUtf8Current();
    const int32_t n = m_utf8.replaceAllOccurrences(find, replacement ? replacement : "");
    if (n != 0) {
        onlyUtf8();
        forgetExact();
    }
    return n;
}

int32_t XString::replaceAllAnsi(const char* find, const char* replacement) {
    if (find == nullptr || *find == '\0') return 0;
    if (!isAnsiExact()) {
        // The ANSI form cannot carry the text: work on UTF-8 with the two
        // texts read as ANSI.
        XString f, r;
        f.setFromAnsi(find);
        r.setFromAnsi(replacement ? replacement : "");
        return replaceAllUtf8(f.getUtf8(), r.getUtf8());
    }
    makeAnsiCurrent();
    const int32_t n = m_ansi.replaceAllOccurrences(find, replacement ? replacement : "");
    if (n != 0) onlyAnsi();
    return n;
}

int32_t XString::toLfUtf8() {
    makeUtf8Current();
    const int32_t n = m_utf8.replaceAllOccurrences("\r\n", "\n");
    if (n != 0) onlyUtf8();
    return n;
}

bool XString::beginsWithIgnoreCaseAnsi(const char* s) const {
    return beginsAnsi(s, true);
}

bool XString::beginsWithAnsi(const char* s) const {
    return beginsAnsi(s, false);
}

bool XString::beginsAnsi(const char* s, bool ignoreCase) const {
    if (s == nullptr) return false;
    makeAnsiCurrent();
    const bool begins = ignoreCase ? m_ansi.beginsWithIgnoreCase(s) : m_ansi.beginsWith(s);
    if (m_ansiState == kAnsiLossy && (m_utf8Current || m_utf16Current)) {
        m_ansiCurrent = false;
        m_ansi.clear();
    }
    return begins;
}

bool XString::replaceFirstUtf8(const char* find, const char* replacement) {
    if (find == nullptr || *find == '\0') return false;
    makeUtf8Current();
    const bool done = m_utf8.replaceFirstOccurrence(find, replacement ? replacement : "");
    if (done) {
        onlyUtf8();
        forgetExact();
    }
    return done;
}

bool XString::endsWithText(const char* s) const {
    if (s == nullptr) return true;
    makeUtf8Current();
    return m_utf8.endsWith(s);
}

void XString::keepOneForm() {
    if (!ensureSomeForm()) return;
    if (m_utf8Current) {
        m_utf8.shrinkToFit();
        m_ansi.clear();
        m_ansi.shrinkToFit();
        m_utf16.freeData();
        onlyUtf8();
    } else if (m_ansiCurrent) {
        m_ansi.shrinkToFit();
        m_utf8.clear();
        m_utf8.shrinkToFit();
        m_utf16.freeData();
        onlyAnsi();
    } else {
        m_utf16.shrinkToFit();
        m_ansi.clear();
        m_ansi.shrinkToFit();
        m_utf8.clear();
        m_utf8.shrinkToFit();
        onlyUtf16();
    }
}

} // namespace tessaro
