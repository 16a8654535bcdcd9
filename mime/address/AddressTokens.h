#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The lexical pieces an address list is made of (RFC 5322 with its obsolete
// forms): every reading of addresses works on these, so that a quote, a
// comment or an encoded word is one piece wherever it stands and its text is
// never taken for syntax.
enum class AddressTokenKind : uint8_t {
    Blank,   // blanks, tabs and line breaks
    Atom,    // atom text: letters, digits, "!#$%&'*+-/=?^_`{|}~" and 8-bit bytes
    Word,    // an encoded word "=?charset?Q|B?text?=" (its text may hold specials)
    Quoted,  // a quoted string, quotes included
    Comment, // a comment, parentheses included (comments nest)
    Dot,
    At,
    LAngle,
    RAngle,
    Comma,
    Semi,
    Colon,
    Special // any other byte alone: '[', ']', '\', a stray ')', a control
};

struct AddressToken {
    AddressTokenKind kind = AddressTokenKind::Special;
    // A quoted string or comment that never closes runs to the end of the
    // text.
    bool closed = true;
    uint32_t from = 0;
    uint32_t length = 0;
};

// A text and its tokens. A list is read from a text once; a reading that
// makes a new form of it (comments dropped, words joined at dots) builds a
// new list from the tokens it keeps, so nothing is read twice.
class AddressTokens {
public:
    AddressTokens() = default;
    explicit AddressTokens(std::string_view text);
    // The tokens [from, to) of another list.
    AddressTokens(const AddressTokens& other, size_t from, size_t to);
    AddressTokens(const AddressTokens&) = delete;
    AddressTokens& operator=(const AddressTokens&) = delete;
    AddressTokens(AddressTokens&&) = default;
    AddressTokens& operator=(AddressTokens&&) = default;

    // Appends a token of that kind and text.
    void add(AddressTokenKind k, std::string_view text, bool closed = true);
    // Appends token i of another list, or its tokens [from, to).
    void add(const AddressTokens& other, size_t i);
    void add(const AddressTokens& other, size_t from, size_t to);
    // Drops the tokens from n on.
    void truncate(size_t n);
    void clear() { truncate(0); }

    size_t size() const { return m_tokens.size(); }
    bool empty() const { return m_tokens.empty(); }
    const AddressToken& operator[](size_t i) const { return m_tokens[i]; }
    AddressTokenKind kind(size_t i) const { return m_tokens[i].kind; }
    bool is(size_t i, AddressTokenKind k) const {
        return i < m_tokens.size() && m_tokens[i].kind == k;
    }
    std::string_view text() const { return m_text; }
    std::string_view text(size_t i) const {
        return std::string_view(m_text).substr(m_tokens[i].from, m_tokens[i].length);
    }
    // The text of tokens [from, to).
    std::string_view text(size_t from, size_t to) const;
    // The byte offset where token i starts (the text's end for size()).
    size_t offset(size_t i) const { return i < m_tokens.size() ? m_tokens[i].from : m_text.size(); }

    // The first token of that kind in [from, to), or to.
    size_t find(AddressTokenKind k, size_t from, size_t to) const;
    // The last token of that kind in [from, to), or to.
    size_t findLast(AddressTokenKind k, size_t from, size_t to) const;
    size_t count(AddressTokenKind k, size_t from, size_t to) const;
    // The first token in [from, to) that is no blank, or to.
    size_t skipBlanks(size_t from, size_t to) const;
    // One past the last token in [from, to) that is no blank, or from.
    size_t trimBlanksEnd(size_t from, size_t to) const;

private:
    std::string m_text;
    std::vector<AddressToken> m_tokens;
};

// Finds the encoded words "=?charset?X?text?=" of one text. Their text may
// hold anything but blanks up to "?=" (some writers leave quotes and
// backslashes in it). It keeps where the next blank and the next "?=" are,
// so a reading that asks at rising offsets reads the text once in all (a
// run of "=?" with no end would otherwise be searched from each of them).
class EncodedWordScan {
public:
    explicit EncodedWordScan(std::string_view s) : m_s(s) {}
    std::string_view text() const { return m_s; }
    // The length of the word starting at i, or 0 when none starts there.
    size_t lengthAt(size_t i);

private:
    struct Found {
        // The first match at or after `from` is `at` (the text's size for
        // none); empty until first asked.
        size_t from = 1, at = 0;
    };
    size_t next(Found& f, size_t from, bool blank);

    std::string_view m_s;
    Found m_blank, m_close;
};

// Reads the token that starts at i of the scan's text (i < its size) into
// token (its offsets into the text) and returns where it ends: so a long
// list is read a token at a time, without holding all of its tokens.
size_t lexAddressToken(EncodedWordScan& scan, size_t i, AddressToken& token);

// Whether an atom holds the opening of an encoded word ("=?charset?X?")
// that does not end in it: a word cut by a blank, which no reader decodes.
bool atomOpensCutWord(std::string_view atom);

} // namespace tessaro
