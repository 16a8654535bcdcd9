#include "pki/x509/DirectoryNameMatch.h"

#include "charset/EncodingConvert.h"
#include "pki/asn1/DerItem.h"
#include "pki/x509/CertNames.h"

#include <algorithm>

namespace tessaro::dirnames {

namespace {

struct NamePrepRun {
    char32_t first;
    char32_t last;
    char32_t value;
};

struct NamePrepSequence {
    char32_t codePoint;
    uint16_t start;
    uint8_t length;
};

#include "pki/x509/NamePrepTables.inc"

// Characters the comparison drops and blanks it reads as a space.
enum class PrepMapping : uint8_t { Drop, Space };

struct PrepMappingRun {
    char32_t first;
    char32_t last;
    PrepMapping mapping;
};

constexpr PrepMappingRun kPrepMappings[] = {
    {0x0000, 0x0008, PrepMapping::Drop},   {0x0009, 0x000D, PrepMapping::Space},
    {0x000E, 0x001F, PrepMapping::Drop},   {0x0020, 0x0020, PrepMapping::Space},
    {0x007F, 0x0084, PrepMapping::Drop},   {0x0085, 0x0085, PrepMapping::Space},
    {0x0086, 0x009F, PrepMapping::Drop},   {0x00A0, 0x00A0, PrepMapping::Space},
    {0x00AD, 0x00AD, PrepMapping::Drop},   {0x034F, 0x034F, PrepMapping::Drop},
    {0x06DD, 0x06DD, PrepMapping::Drop},   {0x070F, 0x070F, PrepMapping::Drop},
    {0x1680, 0x1680, PrepMapping::Space},  {0x1806, 0x1806, PrepMapping::Drop},
    {0x180B, 0x180E, PrepMapping::Drop},   {0x2000, 0x200A, PrepMapping::Space},
    {0x200B, 0x200F, PrepMapping::Drop},   {0x2028, 0x2029, PrepMapping::Space},
    {0x202A, 0x202E, PrepMapping::Drop},   {0x202F, 0x202F, PrepMapping::Space},
    {0x205F, 0x205F, PrepMapping::Space},  {0x2060, 0x2063, PrepMapping::Drop},
    {0x206A, 0x206F, PrepMapping::Drop},   {0x3000, 0x3000, PrepMapping::Space},
    {0xFE00, 0xFE0F, PrepMapping::Drop},   {0xFEFF, 0xFEFF, PrepMapping::Drop},
    {0xFFF9, 0xFFFC, PrepMapping::Drop},   {0x1D173, 0x1D17A, PrepMapping::Drop},
    {0xE0001, 0xE0001, PrepMapping::Drop}, {0xE0020, 0xE007F, PrepMapping::Drop},
};

// The run of a sorted table that holds cp, or null.
template <class Run, size_t N> const Run* runHolding(const Run (&runs)[N], char32_t cp) {
    const Run* it =
        std::upper_bound(runs, runs + N, cp, [](char32_t c, const Run& r) { return c < r.first; });
    if (it == runs) return nullptr;
    --it;
    return cp <= it->last ? it : nullptr;
}

bool isSurrogate(uint32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

bool isTextTag(uint8_t tag) {
    switch (tag) {
    case 0x0C: // UTF8String
    case 0x12: // NumericString
    case 0x13: // PrintableString
    case 0x14: // TeletexString
    case 0x15: // VideotexString
    case 0x16: // IA5String
    case 0x19: // GraphicString
    case 0x1A: // VisibleString
    case 0x1B: // GeneralString
    case 0x1C: // UniversalString
    case 0x1E: // BMPString
        return true;
    default:
        return false;
    }
}

// The code points of a text value. The single-byte types are read byte by
// byte as Latin-1, which covers their own characters and what some issuers
// put in them beyond (and reads the rarely used Videotex, Graphic and
// General strings as their bytes show, so they spell no name of their own).
bool decodeText(uint8_t tag, const uint8_t* p, uint32_t n, std::u32string& out) {
    out.clear();
    switch (tag) {
    case 0x0C:
        for (uint32_t i = 0; i < n;) {
            uint32_t cp = 0;
            const int32_t len = decodeUtf8Char(p + i, n - i, cp);
            if (len <= 0 || isSurrogate(cp)) return false;
            out.push_back(cp);
            i += static_cast<uint32_t>(len);
        }
        return true;
    case 0x1E:
        if (n % 2 != 0) return false;
        for (uint32_t i = 0; i < n; i += 2) {
            uint32_t cp = uint32_t(p[i]) << 8 | p[i + 1];
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 3 >= n) return false;
                const uint32_t low = uint32_t(p[i + 2]) << 8 | p[i + 3];
                if (low < 0xDC00 || low > 0xDFFF) return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
            out.push_back(cp);
        }
        return true;
    case 0x1C:
        if (n % 4 != 0) return false;
        for (uint32_t i = 0; i < n; i += 4) {
            const uint32_t cp = uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 |
                                uint32_t(p[i + 2]) << 8 | p[i + 3];
            if (cp > 0x10FFFF || isSurrogate(cp)) return false;
            out.push_back(cp);
        }
        return true;
    default:
        if (!isTextTag(tag)) return false;
        out.assign(p, p + n);
        return true;
    }
}

// The entry of a sorted sequence table for cp, or null.
template <size_t N>
const NamePrepSequence* sequenceOf(const NamePrepSequence (&table)[N], char32_t cp) {
    const auto* it =
        std::lower_bound(table, table + N, cp,
                         [](const NamePrepSequence& s, char32_t c) { return s.codePoint < c; });
    return it != table + N && it->codePoint == cp ? it : nullptr;
}

// Appends the full case folding of cp, on every plane: "ß" folds to "ss",
// a final sigma to a sigma, "İ" to "i" and a dot above.
void appendFolding(char32_t cp, std::u32string& out) {
    if (const NamePrepRun* r = runHolding(kSingleFoldings, cp)) {
        out.push_back(r->value + (cp - r->first));
        return;
    }
    if (const NamePrepSequence* s = sequenceOf(kSequenceFoldings, cp)) {
        out.append(kFoldingText + s->start, s->length);
        return;
    }
    out.push_back(cp);
}

// Appends the full compatibility decomposition of cp.
void appendDecomposition(char32_t cp, std::u32string& out) {
    // Hangul syllables by their formula: leading consonant, vowel, and a
    // trailing consonant unless there is none.
    constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
    constexpr char32_t kVCount = 21, kTCount = 28, kSCount = 11172;
    if (cp >= kSBase && cp < kSBase + kSCount) {
        const char32_t s = cp - kSBase;
        out.push_back(kLBase + s / (kVCount * kTCount));
        out.push_back(kVBase + (s % (kVCount * kTCount)) / kTCount);
        if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
        return;
    }
    if (const NamePrepRun* r = runHolding(kSingleDecompositions, cp)) {
        out.push_back(r->value + (cp - r->first));
        return;
    }
    if (const NamePrepSequence* s = sequenceOf(kSequenceDecompositions, cp)) {
        out.append(kDecompositionText + s->start, s->length);
        return;
    }
    out.push_back(cp);
}

uint8_t combiningClass(char32_t cp) {
    const NamePrepRun* r = runHolding(kCombiningClasses, cp);
    return r ? static_cast<uint8_t>(r->value) : 0;
}

void appendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// No arc starts with a 0x80 byte, and the last byte ends an arc.
bool oidIsMinimal(const uint8_t* p, uint32_t n) {
    if (n == 0 || (p[n - 1] & 0x80) != 0) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] == 0x80 && (i == 0 || (p[i - 1] & 0x80) == 0)) return false;
    return true;
}

// Two bytes of length, then the bytes: one attribute type of a key.
void appendCounted(const uint8_t* p, uint32_t n, std::string& out) {
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
    out.append(reinterpret_cast<const char*>(p), n);
}

} // namespace

namespace {

// Printable ASCII in a type read byte by byte or as UTF-8 (most names): no
// character of it decomposes, is dropped or folds to more than one, so its
// form is its small letters with the blanks settled. False, and nothing
// written, for any other text.
bool preparePrintableAscii(uint8_t tag, const uint8_t* bytes, uint32_t n, std::string& out) {
    if (tag == 0x1C || tag == 0x1E || !isTextTag(tag)) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
    const size_t start = out.size();
    bool pendingSpace = false;
    for (uint32_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == ' ') {
            pendingSpace = out.size() > start;
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return true;
}

} // namespace

bool prepareText(uint8_t tag, const uint8_t* bytes, uint32_t n, std::string& out) {
    out.clear();
    if (preparePrintableAscii(tag, bytes, n, out)) return true;
    std::u32string text;
    if (!decodeText(tag, bytes, n, text)) return false;
    std::u32string folded, mapped, refolded, decomposed;
    for (const char32_t cp : text) {
        const PrepMappingRun* m = runHolding(kPrepMappings, cp);
        if (m != nullptr && m->mapping == PrepMapping::Drop) continue;
        folded.clear();
        mapped.clear();
        refolded.clear();
        appendFolding(m != nullptr ? char32_t(' ') : cp, folded);
        for (const char32_t c : folded)
            appendDecomposition(c, mapped);
        // A decomposition may hold capitals ("IX" for the Roman numeral
        // nine), and a folded letter a decomposition of its own; a second
        // round settles every code point.
        for (const char32_t c : mapped)
            appendFolding(c, refolded);
        for (const char32_t c : refolded)
            appendDecomposition(c, decomposed);
    }
    // Marks in canonical order: each run of non-starters sorted by class,
    // keeping the order of marks of one class.
    for (size_t i = 0; i < decomposed.size();) {
        if (combiningClass(decomposed[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < decomposed.size() && combiningClass(decomposed[j]) != 0)
            ++j;
        std::stable_sort(
            decomposed.begin() + static_cast<std::ptrdiff_t>(i),
            decomposed.begin() + static_cast<std::ptrdiff_t>(j),
            [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
        i = j;
    }
    // Spaces at either end do not count, a run inside counts as one.
    bool pendingSpace = false;
    for (const char32_t cp : decomposed) {
        if (cp == ' ') {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        appendUtf8(cp, out);
    }
    return true;
}

bool prepareName(const std::vector<uint8_t>& der, PreparedName& out) {
    out.clear();
    const bool whole = certnames::forEachNameAttribute(
        der, true, [&](size_t rdn, const DerItem& oid, const DerItem& value) {
            // A string type in constructed form, or an OID written longer
            // than it must be, could spell an excluded name in bytes of its
            // own.
            if ((value.tag & 0x20) != 0 && isTextTag(value.tag & 0xDF)) return false;
            if (!oidIsMinimal(oid.content, oid.length)) return false;
            std::string key;
            key.reserve(4 + oid.length + value.length);
            appendCounted(oid.content, oid.length, key);
            if (isTextTag(value.tag)) {
                key += 'T';
                if (preparePrintableAscii(value.tag, value.content, value.length, key)) {
                    // the common case, without the tables
                } else if (std::string text;
                           prepareText(value.tag, value.content, value.length, text)) {
                    key += text;
                } else {
                    return false;
                }
            } else {
                key += 'R';
                key += static_cast<char>(value.tag);
                key.append(reinterpret_cast<const char*>(value.content), value.length);
            }
            if (rdn == out.size()) out.emplace_back();
            out.back().push_back(std::move(key));
            return true;
        });
    if (!whole) return false;
    for (auto& keys : out)
        std::sort(keys.begin(), keys.end());
    return true;
}

bool nameStartsWith(const PreparedName& name, const PreparedName& base) {
    return base.size() <= name.size() && std::equal(base.begin(), base.end(), name.begin());
}

} // namespace tessaro::dirnames
