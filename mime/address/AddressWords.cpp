#include "mime/address/AddressWords.h"

#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"

#include <cstring>

namespace tessaro::addresswords {

using K = AddressTokenKind;

bool blankLike(const AddressTokens& t, size_t i) {
    return t.kind(i) == K::Blank || t.kind(i) == K::Comment;
}

char lastByte(const AddressTokens& t, size_t i) {
    return t.kind(i) == K::Comment ? ' ' : t.text(i).back();
}

namespace {

// The word itself when its text is plain; else a Q word of its decoded
// text with every other byte as =XX: a ':', ',' or quote written raw in a
// word would part the held text where it is read again.
std::string plainWord(std::string_view word) {
    const size_t text = word.find('?', word.find('?', 2) + 1) + 1;
    const bool b = (word[text - 2] | 0x20) == 'b';
    bool plain = true;
    for (size_t k = text; k + 2 < word.size() && plain; ++k) {
        const unsigned char c = static_cast<unsigned char>(word[k]);
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr(b ? "+/=" : "=_!*+-/.", c) != nullptr;
    }
    if (plain) return std::string(word);
    std::string out = "=?utf-8?Q?";
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char c : decodedWords(word)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + "?=";
}

} // namespace

bool localAtext(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80 || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool isDotAtomText(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.' ? s[i - 1] == '.' : !localAtext(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

std::string decodedWords(std::string_view text) {
    StringBuffer sb;
    sb.appendN(text.data(), static_cast<int32_t>(text.size()));
    ContentCoding().decodeEncodedWords(sb);
    std::string out;
    out.reserve(static_cast<size_t>(sb.getSize()));
    for (int32_t i = 0; i < sb.getSize(); ++i) {
        const char c = sb.getString()[i];
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

std::string unquoted(std::string_view q) {
    std::string out;
    for (size_t i = 1; i < q.size(); ++i) {
        if (q[i] == '\\' && i + 1 < q.size()) {
            out += q[++i];
        } else if (q[i] != '"' || i + 1 < q.size()) {
            out += q[i];
        }
    }
    return out;
}

bool localPartText(const AddressTokens& t, size_t from, size_t to, std::string& text) {
    text.clear();
    for (size_t i = from; i < to; ++i) {
        if (t.kind(i) != K::Quoted) {
            text += t.kind(i) == K::Comment ? std::string_view(" ") : t.text(i);
            continue;
        }
        if (!t[i].closed) return false;
        text += unquoted(t.text(i));
    }
    return true;
}

std::string localPartForm(const std::string& text, bool forHeader) {
    const bool looksLikeWord = forHeader && text.find("=?") != std::string::npos;
    if (!looksLikeWord && isDotAtomText(text)) return text;
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\\' || (looksLikeWord && c == '?' && i > 0 && text[i - 1] == '='))
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string commentsAsBlanks(const AddressTokens& t, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i)
        out += t.kind(i) == K::Comment ? std::string_view(" ") : t.text(i);
    return out;
}

namespace {

// Whether the word at i of p is kept as written there (glued to the plain
// atom text before it) rather than decoded, as decodedLocalPart reads it;
// plain: nothing but atom text before i.
bool wordKeptAsWritten(std::string_view p, size_t i, bool plain) {
    return i > 0 &&
           (plain || (p[i - 1] != ' ' && p[i - 1] != '\t' && p[i - 1] != '.' && p[i - 1] != '"'));
}

} // namespace

bool wordTextReadsAsSyntax(const AddressTokens& t, size_t from, size_t to) {
    // Words are looked for at every byte of the text, inside quoted
    // strings too (some writers put them there).
    const std::string text = commentsAsBlanks(t, from, to);
    const std::string_view p(text);
    EncodedWordScan scan(p);
    bool plain = true, before = false;
    for (size_t i = 0; i < p.size();) {
        const size_t w = scan.lengthAt(i);
        if (w == 0) {
            plain = plain && p[i] != ' ' && p[i] != '\t' && p[i] != '"';
            before = before || (p[i] != ' ' && p[i] != '\t');
            ++i;
            continue;
        }
        const bool kept = wordKeptAsWritten(p, i, plain);
        plain = false;
        if (kept)
            for (const char c : p.substr(i, w))
                if (c != '.' && !localAtext(static_cast<unsigned char>(c))) return true;
        i += w;
        const bool after = p.find_first_not_of(" \t", i) != std::string_view::npos;
        // A decoded word with text before it only was held as one (see
        // heldLocalPart).
        const bool first = !before;
        before = true;
        if (!after && (kept || first)) continue;
        for (const unsigned char c : decodedWords(p.substr(i - w, w)))
            if (c < 0x80 && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') &&
                !(c >= '0' && c <= '9') && std::strchr(" \t.!#$%&'*+-/=?^_`{|}~", c) == nullptr)
                return true;
    }
    return false;
}

std::string heldLocalPart(const AddressTokens& t, size_t from, size_t to) {
    const std::string text = commentsAsBlanks(t, from, to);
    const std::string_view p(text);
    EncodedWordScan scan(p);
    std::string out;
    bool plain = true;
    for (size_t i = 0; i < p.size();) {
        const size_t w = scan.lengthAt(i);
        if (w == 0) {
            plain = plain && p[i] != ' ' && p[i] != '\t' && p[i] != '"';
            out += p[i++];
            continue;
        }
        // A word kept as written goes apart from the text before it, so
        // that its rewritten text is read (and held) as a word.
        if (wordKeptAsWritten(p, i, plain)) out += ' ';
        plain = false;
        out.append(plainWord(p.substr(i, w)));
        i += w;
        if (i < p.size() && p[i] != ' ' && p[i] != '\t') out += ' ';
    }
    return out;
}

std::string decodedLocalPart(const AddressTokens& t, size_t from, size_t to) {
    std::string out;
    bool pendingBlank = false;
    // Still in the plain dot-atom the local part starts with.
    bool plain = true;
    for (size_t i = from; i < to; ++i) {
        if (blankLike(t, i)) {
            pendingBlank = !out.empty();
            plain = false;
            continue;
        }
        const std::string_view text = t.text(i);
        // A word's own trailing blank and the blank after it are one; a
        // blank beside a dot is none (the obsolete form).
        if (pendingBlank && out.back() != ' ' && out.back() != '.' && text.front() != '.')
            out += ' ';
        const bool atomStart =
            i == from ||
            (!plain && (pendingBlank || lastByte(t, i - 1) == '.' || lastByte(t, i - 1) == '"'));
        pendingBlank = false;
        if (t.kind(i) == K::Word && atomStart) {
            out += decodedWords(text);
            plain = false;
        } else if (t.kind(i) == K::Quoted) {
            plain = false;
            // A quote left open is taken as it stands after its opening.
            out += t[i].closed ? unquoted(text) : std::string(text.substr(1));
        } else {
            out += text;
        }
    }
    return out;
}

std::string decodedPhrase(const AddressTokens& t, size_t from, size_t to) {
    std::string out;
    bool afterWord = false;
    for (size_t i = from; i < to;) {
        if (blankLike(t, i)) {
            size_t j = i;
            while (j < to && blankLike(t, j))
                ++j;
            // Blanks between two encoded words only separate them.
            if (!(afterWord && j < to && t.kind(j) == K::Word) && !out.empty() && j < to) {
                for (size_t k = i; k < j; ++k) {
                    if (t.kind(k) == K::Comment) {
                        out += ' ';
                        continue;
                    }
                    for (const char c : t.text(k))
                        if (c == ' ' || c == '\t') out += c;
                }
            }
            i = j;
            continue;
        }
        const std::string_view text = t.text(i++);
        if (t.kind(i - 1) == K::Word) {
            out += decodedWords(text);
            afterWord = true;
            continue;
        }
        afterWord = false;
        if (t.kind(i - 1) == K::Quoted) {
            const std::string inner = unquoted(text);
            out += inner.find("=?") != std::string::npos ? decodedWords(inner) : inner;
        } else {
            out += text;
        }
    }
    return out;
}

} // namespace tessaro::addresswords
