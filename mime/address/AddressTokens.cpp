/*
 * Cuts an address text into tokens and keeps them as kind, offset and length over one string.
 * lexAddressToken reads one token at an offset and returns where it ends; the AddressTokens
 * constructor calls it until the text is used up, and other callers can step through a text the
 * same way without keeping a list. Tokens lie end to end with no gaps, and the range text, offset
 * and truncate methods rely on that. EncodedWordScan tells the lexer whether a '=' opens an
 * encoded word, and remembers its last searches between calls.
 */
#include "mime/address/AddressTokens.h"

#include <cstring>

namespace tessaro {

namespace {

bool isBlankByte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The bytes that may stand in an atom; 8-bit bytes too (names and local
// parts in UTF-8).
struct AtomBytes {
    bool in[256] = {};
    constexpr AtomBytes() {
        for (int c = 0; c < 256; ++c)
            in[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c >= 0x80;
        for (const char c : std::string_view("!#$%&'*+-/=?^_`{|}~"))
            in[static_cast<unsigned char>(c)] = true;
    }
};
constexpr AtomBytes kAtomBytes;

// Takes an unsigned char because a byte from 0x80 up in a signed char would index before the
// table.
bool isAtomByte(unsigned char c) {
    return kAtomBytes.in[c];
}

// Where the quoted string or comment opening at i ends, and whether it
// closes (else it runs to the end).
size_t sectionEnd(std::string_view s, size_t i, bool& closed) {
    const bool quote = s[i] == '"';
    int depth = 0;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] == '\\') {
            // The escaped byte is skipped, so it neither closes a quote nor changes the depth. A
            // backslash at the very end takes k past the size, and the loop ends as for an open
            // section.
            ++k;
        } else if (quote) {
            if (k > i && s[k] == '"') return k + 1;
        } else if (s[k] == '(') {
            // The opening parenthesis itself makes the depth 1. In "(a(b)c)d" the depth goes 1, 2,
            // 1, 0 and the result is 7, the offset of 'd'.
            ++depth;
        } else if (s[k] == ')' && --depth == 0) {
            return k + 1;
        }
    }
    // Only ever cleared here, so the caller has to set it to true first.
    closed = false;
    return s.size();
}

AddressTokenKind specialKind(char c) {
    switch (c) {
    case '.':
        return AddressTokenKind::Dot;
    case '@':
        return AddressTokenKind::At;
    case '<':
        return AddressTokenKind::LAngle;
    case '>':
        return AddressTokenKind::RAngle;
    case ',':
        return AddressTokenKind::Comma;
    case ';':
        return AddressTokenKind::Semi;
    case ':':
        return AddressTokenKind::Colon;
    default:
        return AddressTokenKind::Special;
    }
}

} // namespace

size_t EncodedWordScan::next(Found& f, size_t from, bool blank) {
    // The starting pair from = 1, at = 0 fits no offset, so the first call always searches. After
    // that a match answers for every offset from `from` to `at`: with 10 and 14 kept, a call at 12
    // returns 14 unsearched. A lower offset searches again.
    if (from < f.from || from > f.at) {
        f.from = from;
        f.at = from;
        while (f.at < m_s.size() &&
               !(blank ? isBlankByte(m_s[f.at]) : m_s.compare(f.at, 2, "?=") == 0))
            ++f.at;
    }
    return f.at;
}

size_t EncodedWordScan::lengthAt(size_t i) {
    const std::string_view s = m_s;
    if (s.compare(i, 2, "=?") != 0) return 0;
    // The charset ends at the next '?', before any blank.
    size_t cs = i + 2;
    while (cs < s.size() && s[cs] != '?' && !isBlankByte(s[cs]))
        ++cs;
    // Refuses an empty charset, and checks the size before the bytes at cs + 1 and cs + 2 are
    // read.
    if (cs == i + 2 || cs + 2 >= s.size() || s[cs] != '?' || s[cs + 2] != '?') return 0;
    const char form = static_cast<char>(s[cs + 1] | 0x20);
    if (form != 'q' && form != 'b') return 0;
    // A word holds no blank: its "?=" comes before the next one.
    const size_t end = next(m_close, cs + 3, false);
    if (end >= s.size() || next(m_blank, cs + 1, true) < end) return 0;
    return end + 2 - i;
}

bool atomOpensCutWord(std::string_view atom) {
    for (size_t i = atom.find("=?"); i != std::string_view::npos; i = atom.find("=?", i + 1)) {
        const size_t cs = atom.find('?', i + 2);
        // With no '?' left there can be no later "=?" either.
        if (cs == std::string_view::npos) return false;
        const char form = cs + 1 < atom.size() ? static_cast<char>(atom[cs + 1] | 0x20) : 0;
        if (cs > i + 2 && (form == 'q' || form == 'b') && cs + 2 < atom.size() &&
            atom[cs + 2] == '?')
            return true;
    }
    return false;
}

// The order of the tests matters: a '=' is tried as an encoded word before it counts as atom text,
// and specialKind sees only what the other branches leave. The result is always greater than i, so
// a loop over the text ends.
size_t lexAddressToken(EncodedWordScan& scan, size_t i, AddressToken& token) {
    const std::string_view s = scan.text();
    const char c = s[i];
    size_t end = i + 1;
    token.closed = true;
    if (isBlankByte(c)) {
        while (end < s.size() && isBlankByte(s[end]))
            ++end;
        token.kind = AddressTokenKind::Blank;
    } else if (c == '"' || c == '(') {
        end = sectionEnd(s, i, token.closed);
        token.kind = c == '"' ? AddressTokenKind::Quoted : AddressTokenKind::Comment;
    } else if (const size_t w = c == '=' ? scan.lengthAt(i) : 0) {
        end = i + w;
        token.kind = AddressTokenKind::Word;
    } else if (isAtomByte(static_cast<unsigned char>(c))) {
        // Atom text, up to where an encoded word starts in it.
        while (end < s.size() && isAtomByte(static_cast<unsigned char>(s[end])) &&
               (s[end] != '=' || scan.lengthAt(end) == 0))
            ++end;
        token.kind = AddressTokenKind::Atom;
    } else {
        token.kind = specialKind(c);
    }
    token.from = static_cast<uint32_t>(i);
    token.length = static_cast<uint32_t>(end - i);
    return end;
}

AddressTokens::AddressTokens(std::string_view text) : m_text(text) {
    // The scan views m_text, which must stay unchanged while the loop runs.
    EncodedWordScan scan(m_text);
    for (size_t i = 0; i < m_text.size();) {
        AddressToken token;
        i = lexAddressToken(scan, i, token);
        m_tokens.push_back(token);
    }
}

AddressTokens::AddressTokens(const AddressTokens& other, size_t from, size_t to) {
    add(other, from, to);
}

void AddressTokens::add(AddressTokenKind k, std::string_view text, bool closed) {
    // The offset is the text's size before the append, so the token has to be made first.
    m_tokens.push_back(
        {k, closed, static_cast<uint32_t>(m_text.size()), static_cast<uint32_t>(text.size())});
    m_text.append(text);
}

void AddressTokens::add(const AddressTokens& other, size_t i) {
    add(other.kind(i), other.text(i), other[i].closed);
}

void AddressTokens::add(const AddressTokens& other, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        add(other, i);
}

void AddressTokens::truncate(size_t n) {
    if (n >= m_tokens.size()) return;
    // Token n starts where token n - 1 ends, so its offset is the new text size. It must be read
    // before the tokens are cut.
    m_text.resize(m_tokens[n].from);
    m_tokens.resize(n);
}

std::string_view AddressTokens::text(size_t from, size_t to) const {
    if (from >= to) return {};
    return std::string_view(m_text).substr(offset(from), offset(to) - offset(from));
}

size_t AddressTokens::find(AddressTokenKind k, size_t from, size_t to) const {
    for (size_t i = from; i < to; ++i)
        if (m_tokens[i].kind == k) return i;
    return to;
}

size_t AddressTokens::findLast(AddressTokenKind k, size_t from, size_t to) const {
    // i stays one past the token looked at, so the unsigned index cannot wrap when from is 0.
    for (size_t i = to; i > from; --i)
        if (m_tokens[i - 1].kind == k) return i - 1;
    return to;
}

size_t AddressTokens::count(AddressTokenKind k, size_t from, size_t to) const {
    size_t n = 0;
    for (size_t i = from; i < to; ++i)
        n += m_tokens[i].kind == k ? 1 : 0;
    return n;
}

size_t AddressTokens::skipBlanks(size_t from, size_t to) const {
    while (from < to && m_tokens[from].kind == AddressTokenKind::Blank)
        ++from;
    return from;
}

size_t AddressTokens::trimBlanksEnd(size_t from, size_t to) const {
    while (to > from && m_tokens[to - 1].kind == AddressTokenKind::Blank)
        --to;
    return to;
}

} // namespace tessaro
