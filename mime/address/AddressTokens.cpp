#include "mime/address/AddressTokens.h"

#include <cstring>

namespace tessaro {

namespace {

bool isBlankByte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A byte that may stand in an atom; 8-bit bytes too (names and local
// parts in UTF-8).
bool isAtomByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80 || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// Where the quoted string or comment opening at i ends, and whether it
// closes (else it runs to the end).
size_t sectionEnd(std::string_view s, size_t i, bool& closed) {
    const bool quote = s[i] == '"';
    int depth = 0;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] == '\\') {
            ++k;
        } else if (quote) {
            if (k > i && s[k] == '"') return k + 1;
        } else if (s[k] == '(') {
            ++depth;
        } else if (s[k] == ')' && --depth == 0) {
            return k + 1;
        }
    }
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

size_t encodedWordLength(std::string_view s, size_t i) {
    if (s.compare(i, 2, "=?") != 0) return 0;
    const size_t cs = s.find('?', i + 2);
    if (cs == std::string_view::npos || cs == i + 2 || cs + 2 >= s.size() || s[cs + 2] != '?')
        return 0;
    const char form = static_cast<char>(s[cs + 1] | 0x20);
    if (form != 'q' && form != 'b') return 0;
    const size_t end = s.find("?=", cs + 3);
    if (end == std::string_view::npos) return 0;
    for (size_t k = i; k < end; ++k)
        if (isBlankByte(s[k])) return 0;
    return end + 2 - i;
}

bool atomOpensCutWord(std::string_view atom) {
    for (size_t i = atom.find("=?"); i != std::string_view::npos; i = atom.find("=?", i + 1)) {
        const size_t cs = atom.find('?', i + 2);
        if (cs == std::string_view::npos) return false;
        const char form = cs + 1 < atom.size() ? static_cast<char>(atom[cs + 1] | 0x20) : 0;
        if (cs > i + 2 && (form == 'q' || form == 'b') && cs + 2 < atom.size() &&
            atom[cs + 2] == '?')
            return true;
    }
    return false;
}

AddressTokens::AddressTokens(std::string_view text) : m_text(text) {
    const std::string_view s(m_text);
    auto push = [&](AddressTokenKind k, size_t from, size_t to, bool closed = true) {
        m_tokens.push_back(
            {k, closed, static_cast<uint32_t>(from), static_cast<uint32_t>(to - from)});
    };
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (isBlankByte(c)) {
            size_t j = i;
            while (j < s.size() && isBlankByte(s[j]))
                ++j;
            push(AddressTokenKind::Blank, i, j);
            i = j;
        } else if (c == '"' || c == '(') {
            bool closed = true;
            const size_t end = sectionEnd(s, i, closed);
            push(c == '"' ? AddressTokenKind::Quoted : AddressTokenKind::Comment, i, end, closed);
            i = end;
        } else if (isAtomByte(static_cast<unsigned char>(c))) {
            // Atom text, parted where an encoded word starts in it.
            size_t j = i;
            while (j < s.size() && isAtomByte(static_cast<unsigned char>(s[j]))) {
                if (const size_t w = s[j] == '=' ? encodedWordLength(s, j) : 0) {
                    if (j > i) push(AddressTokenKind::Atom, i, j);
                    push(AddressTokenKind::Word, j, j + w);
                    i = j = j + w;
                    continue;
                }
                ++j;
            }
            if (j > i) push(AddressTokenKind::Atom, i, j);
            i = j;
        } else {
            push(specialKind(c), i, i + 1);
            ++i;
        }
    }
}

AddressTokens::AddressTokens(const AddressTokens& other, size_t from, size_t to) {
    add(other, from, to);
}

void AddressTokens::add(AddressTokenKind k, std::string_view text, bool closed) {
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
