#include "mime/address/Rfc822Address.h"

#include "core/containers/ExtPtrArray.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/TextSearch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

namespace {

// Decoded text never ends or changes a value with a control character
// (a NUL would cut it, a line break end the field): each but the tab
// becomes U+FFFD.
std::string replacedControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

// The end of the quoted string or comment at i when it closes; else just
// past its opening character, which then stands for itself.
size_t closedSectionEnd(std::string_view s, size_t i) {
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
    return i + 1;
}

// For each '(' of s that a ')' closes, the position past that ')'; 0
// elsewhere. Escapes are read as closedSectionEnd reads them inside one.
std::vector<size_t> closedCommentEnds(std::string_view s) {
    std::vector<size_t> ends(s.size(), 0);
    std::vector<size_t> open;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '\\') {
            ++k;
        } else if (s[k] == '(') {
            open.push_back(k);
        } else if (s[k] == ')' && !open.empty()) {
            ends[open.back()] = k + 1;
            open.pop_back();
        }
    }
    return ends;
}

// Text inside quotes and comments blanked out (same length), so that a
// name's '@', '<' or ':' is never taken for address syntax.
std::string maskedQuotes(const std::string& s) {
    std::string m = s;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '"') {
            ++i;
            continue;
        }
        const size_t end = skipAddressSection(s, i);
        for (size_t k = i + 1; k + 1 < end; ++k)
            m[k] = 'x';
        i = end;
    }
    return m;
}

// More than one pair of angle brackets: two addresses side by side.
bool twoAngleAddresses(const std::string& masked) {
    const size_t lt = masked.find('<');
    return lt != std::string::npos && masked.find('<', lt + 1) != std::string::npos;
}

bool hasX400Marker(const std::string& s) {
    return s.find("C=") != std::string::npos || s.find("O=") != std::string::npos ||
           s.find("CN=") != std::string::npos || s.find("P=") != std::string::npos;
}

std::string trimChars(const std::string& s, const char* set) {
    size_t a = s.find_first_not_of(set);
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(set);
    return s.substr(a, b - a + 1);
}

void eraseAll(std::string& s, char c) {
    std::string r;
    r.reserve(s.size());
    for (char ch : s)
        if (ch != c) r.push_back(ch);
    s.swap(r);
}

void setSb(StringBuffer& sb, const std::string& s) {
    sb.clear();
    sb.appendN(s.data(), static_cast<int32_t>(s.size()));
}

bool nameHasHighByte(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

// A name is held as text or as encoded words, and read back by decoding
// them (appendDecodedName): a name that itself reads as an encoded word is
// held as one, so that it decodes to itself and not a second time.
bool nameReadsAsWords(const std::string& s) {
    return s.find("=?") != std::string::npos;
}

// The name as one Q word in UTF-8, its commas encoded too.
std::string asWord(const std::string& name) {
    ContentCoding cc;
    cc.setEncodeCommas(true);
    StringBuffer w;
    if (!cc.encodeWordQ(name.data(), static_cast<uint32_t>(name.size()), "utf-8", w)) return name;
    return std::string(w.getString(), static_cast<size_t>(w.getSize()));
}

// The display name a phrase stands for: a quoted string loses its quotes
// and the backslashes of its quoted pairs, blanks inside it stay; text
// outside quotes stays as written (single quotes too), blanks around the
// whole phrase go.
std::string phraseText(const std::string& part) {
    const std::string s = trimChars(part, " \t");
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '"') {
            out += s[i];
            continue;
        }
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            out += s[i];
        }
    }
    return out;
}

// A character that may stand in an atom unquoted; UTF-8 bytes too.
bool localAtext(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80 || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// Atoms joined by single dots: a local part that needs no quotes.
bool isDotAtomText(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.' ? s[i - 1] == '.' : !localAtext(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

// The text of a local part as written: quoted strings lose their quotes
// and the backslashes of their pairs. False when a quote does not close.
bool localPartText(std::string_view raw, std::string& text) {
    text.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '"') {
            text += raw[i];
            continue;
        }
        for (++i; i < raw.size() && raw[i] != '"'; ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            text += raw[i];
        }
        if (i >= raw.size()) return false;
    }
    return true;
}

// A local part's text in the one form an address holds: as it is when it
// is atoms and dots, else quoted. In a header (forHeader) a text holding
// "=?" is quoted with "=\?", so that no reader decodes it again.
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

// The '@' signs of a text outside its quoted strings.
size_t atsOutsideQuotes(const std::string& s) {
    const std::string m = maskedQuotes(s);
    return static_cast<size_t>(std::count(m.begin(), m.end(), '@'));
}

// The address without a leading route ("@a,@b:"), which names relays and
// is no part of the mailbox.
std::string withoutRoute(const std::string& addr) {
    if (addr.empty() || addr.front() != '@') return addr;
    const size_t colon = maskedQuotes(addr).find(':');
    return colon == std::string::npos ? addr : addr.substr(colon + 1);
}

bool wordTextReadsAsSyntax(std::string_view p);
std::string heldLocalPart(std::string_view p);
std::string joinedAtDots(const std::string& src, size_t& before, bool& dangling);

// The address with its local part in that form; one whose quotes do not
// close loses them. One with a second '@' is no mailbox: it stays as it
// is, so that it is refused rather than rebuilt around either '@'.
std::string addressForm(const std::string& addr, bool forHeader) {
    // A section left open is held as written (see opensSectionLeftOpen).
    if (opensSectionLeftOpen(addr)) return addr;
    if (addr.find('"') == std::string::npos && (!forHeader || addr.find("=?") == std::string::npos))
        return addr;
    if (atsOutsideQuotes(addr) > 1) return addr;
    const size_t at = maskedQuotes(addr).rfind('@');
    // A route or domain with nothing before it: no mailbox to form, so
    // none is made up around it.
    if (at == 0) return addr;
    const size_t cut = at == std::string::npos ? addr.size() : at;
    // Held words (see wordTextReadsAsSyntax) stay as written too.
    if (wordTextReadsAsSyntax(std::string_view(addr).substr(0, cut))) return addr;
    std::string text;
    if (!localPartText(std::string_view(addr).substr(0, cut), text)) {
        std::string bare = addr;
        eraseAll(bare, '"');
        return bare;
    }
    return localPartForm(text, forHeader) + addr.substr(cut);
}

// Words of a local part or domain with blanks between them, joined as
// python joins them: blanks beside a dot go, other runs of blanks become
// one blank.
std::string joinedWords(const std::string& s) {
    const std::string m = maskedQuotes(s);
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (m[i] == ' ' || m[i] == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty() && out.back() != '.' && s[i] != '.') out += ' ';
        blank = false;
        out += s[i];
    }
    return out;
}

// What stands inside angle brackets once comments are gone, as one
// address: blanks beside '@', a dot or a route's separators go; words left
// apart in the local part are one quoted local part, in the domain only the
// first word counts (as python reads both). Never two words glued into a
// name nobody wrote.
std::string angleAddress(const std::string& content) {
    std::string rest = trimChars(content, " \t");
    std::string route;
    if (!rest.empty() && rest.front() == '@') {
        const size_t colon = maskedQuotes(rest).find(':');
        if (colon == std::string::npos) return rest;
        for (const char c : rest.substr(0, colon + 1))
            if (c != ' ' && c != '\t') route += c;
        rest = trimChars(rest.substr(colon + 1), " \t");
    }
    // No '@', or a second one: no mailbox, kept as written to be refused.
    const size_t at = maskedQuotes(rest).rfind('@');
    if (at == std::string::npos || atsOutsideQuotes(rest) > 1) return route + rest;
    // Held words stay as written: joined into one quoted local part they
    // would make a mailbox of a text that is none.
    if (wordTextReadsAsSyntax(std::string_view(rest).substr(0, at))) return route + rest;
    // Brackets in a local part, a domain whose words beside a dot are not
    // plain atoms: no mailbox, as for a bare address (joinedAtDots).
    if (maskedQuotes(rest).find_first_of("[]") < at) return route + rest;
    size_t joinedBefore = 0;
    bool dangling = false;
    std::string domain = joinedAtDots("x" + rest.substr(at), joinedBefore, dangling);
    if (dangling) return route + rest;
    domain = domain.substr(2, domain.find_first_of(" \t") - std::min<size_t>(2, domain.size()));
    const std::string local = joinedWords(rest.substr(0, at));
    std::string text;
    if (maskedQuotes(local).find(' ') == std::string::npos || !localPartText(local, text))
        return route + local + "@" + domain;
    return route + localPartForm(text, false) + "@" + domain;
}

// The text without its comments (outside quotes): a comment is neither a
// name nor an address. A comment parts two words unless it stands beside
// an '@' or a dot; inside angle brackets the address is then read whole.
std::string withoutComments(const std::string& s) {
    if (s.find('(') == std::string::npos && s.find('<') == std::string::npos) return s;
    std::string out;
    size_t angle = std::string::npos;
    // A comment with a word right on either side, outside angle brackets.
    bool joinsWords = false;
    auto wordEdge = [](char c) { return c == '"' || localAtext(static_cast<unsigned char>(c)); };
    auto closeAngle = [&]() {
        const std::string inner = angleAddress(out.substr(angle + 1));
        out.erase(angle + 1);
        out += inner;
        angle = std::string::npos;
    };
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '"' || c == '(') {
            const size_t end = skipAddressSection(s, i);
            // A comment right beside an '@' or a dot is no blank: the
            // address goes on around it.
            const bool glued = (!out.empty() && (out.back() == '@' || out.back() == '.')) ||
                               (end < s.size() && (s[end] == '@' || s[end] == '.'));
            if (c == '"') {
                out.append(s, i, end - i);
            } else if (!glued) {
                joinsWords =
                    joinsWords || (angle == std::string::npos && !out.empty() && end < s.size() &&
                                   wordEdge(out.back()) && wordEdge(s[end]));
                out += ' ';
            }
            i = end;
            continue;
        }
        if (c == '>' && angle != std::string::npos) closeAngle();
        if (c == '<' && angle == std::string::npos) angle = out.size();
        out += c;
        ++i;
    }
    if (angle != std::string::npos) closeAngle();
    // A bare address cut in two by a comment ("a(x)b@c") reads as one
    // address with two words, never the second word alone.
    const std::string m = maskedQuotes(out);
    if (joinsWords && m.find_first_of("<>:;,") == std::string::npos)
        return "<" + angleAddress(out) + ">";
    return out;
}

// Whether a text without blanks holds an encoded word ("=?cs?X?...?="),
// found in one pass.
bool holdsEncodedWord(std::string_view s) {
    const size_t last = s.rfind("?=");
    for (size_t i = s.find("=?"); i != std::string_view::npos && i < last;
         i = s.find("=?", i + 1)) {
        const size_t cs = s.find('?', i + 2);
        if (cs == std::string_view::npos) return false;
        const char form = static_cast<char>(s[cs + 1 < s.size() ? cs + 1 : cs] | 0x20);
        if (cs > i + 2 && cs + 2 < s.size() && s[cs + 2] == '?' && (form == 'q' || form == 'b') &&
            last != std::string_view::npos && last >= cs + 3)
            return true;
    }
    return false;
}

// A bare address whose words stand apart beside a dot ("a@b (c) .d", a
// comment gone): the words are one local part or domain, as the obsolete
// form reads them, never the first alone. A domain joins plain atoms only;
// a blank run beside a piece holding an encoded word stays (python decodes
// such a piece, a literal copy would be another address). before: where the
// local part starts when words were joined to it; dangling: a dot is left
// beside a blank run that stays (no mailbox then).
std::string joinedAtDots(const std::string& src, size_t& before, bool& dangling) {
    dangling = false;
    before = std::string::npos;
    const std::string m = maskedQuotes(src);
    const size_t n = m.size();
    const size_t at = m.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= n) return src;
    auto blank = [&](size_t k) { return m[k] == ' ' || m[k] == '\t'; };
    auto word = [&](size_t k) { return !blank(k) && std::strchr("<>,;:@()", m[k]) == nullptr; };
    auto atom = [&](size_t k) {
        return m[k] == '.' || (m[k] != '"' && localAtext(static_cast<unsigned char>(m[k])));
    };
    // The piece between blank runs from..to, for the encoded-word test.
    auto piece = [&](size_t from, size_t to) {
        return holdsEncodedWord(std::string_view(src).substr(from, to - from));
    };
    if (!atom(at + 1) || !word(at - 1)) return src;
    const size_t atPiece =
        m.find_last_of(" \t", at) == std::string::npos ? 0 : m.find_last_of(" \t", at) + 1;
    // Each blank run with a dot on either side goes.
    std::string right;
    size_t k = at + 1, from = atPiece;
    for (;;) {
        while (k < n && atom(k))
            right += src[k++];
        size_t j = k;
        while (j < n && blank(j))
            ++j;
        size_t end = j;
        while (end < n && !blank(end))
            ++end;
        if (j == k || j >= n || !atom(j) || (right.back() != '.' && m[j] != '.') ||
            piece(from, k) || piece(j, end)) {
            dangling = right.back() == '.' || (j < n && m[j] == '.');
            break;
        }
        k = from = j;
    }
    std::string left;
    size_t b = at, first = std::string::npos, to = k;
    for (;;) {
        while (b > 0 && word(b - 1))
            left += src[--b];
        if (first == std::string::npos) first = b;
        size_t j = b;
        while (j > 0 && blank(j - 1))
            --j;
        size_t start = j;
        while (start > 0 && !blank(start - 1))
            --start;
        if (j == b || j == 0 || !word(j - 1) || (left.back() != '.' && m[j - 1] != '.')) break;
        if (piece(b, to) || piece(start, j)) {
            dangling = true;
            break;
        }
        to = j;
        b = j;
    }
    std::reverse(left.begin(), left.end());
    if (b < first) before = b;
    return src.substr(0, b) + left + "@" + right + src.substr(k);
}

// An address written before the angle address and other than it ("a@x
// <b@y>"): two addresses side by side. (The same address twice is one.)
bool otherAddressBeforeAngle(const std::string& s) {
    const std::string m = maskedQuotes(s);
    const size_t lt = m.find('<');
    const size_t at = m.find('@');
    // A list ("a@x, <b@y>") is no such pair.
    if (lt == std::string::npos || at > lt || m.find_first_of(",;", at) < lt) return false;
    const size_t gt = m.find('>', lt);
    const std::string inner =
        trimChars(s.substr(lt + 1, gt == std::string::npos ? gt : gt - lt - 1), " \t");
    const size_t ws = m.find_last_of(" \t", at);
    const size_t from = ws == std::string::npos ? 0 : ws + 1;
    const std::string before = s.substr(from, m.find_first_of(" \t<>", at) - from);
    return !equalsNoCase(before.c_str(), inner.c_str());
}

} // namespace

Rfc822Address::Rfc822Address(const StringBuffer* text) {
    if (text != nullptr && text->isValidObject()) parse(*text);
}

Rfc822Address::~Rfc822Address() = default;

namespace {

// The display name a phrase before an address gives, as a word where its
// text would not read back as itself.
std::string phraseName(const std::string& phrase) {
    std::string name = phraseText(phrase);
    if (nameHasHighByte(name) || nameReadsAsWords(name)) name = asWord(name);
    return name;
}

// The text of one mailbox without a group's name and end. False when only
// quoted text is left: a name without an address.
bool withoutGroupParts(std::string& src) {
    // A group's name ("name:" before its mailboxes) and the ';' that
    // ends it belong to no mailbox.
    const std::string m = maskedQuotes(src);
    size_t colon = std::string::npos;
    for (size_t i = 0; i < m.size() && colon == std::string::npos; i = skipAddressSection(m, i))
        if (m[i] == ':') colon = i;
    if (colon != std::string::npos && m.find('@') > colon) {
        src.erase(0, colon + 1);
        src = trimChars(src, " \t");
        if (!src.empty() && src.back() == ';') src.pop_back();
    }
    src = trimChars(src, " \t");
    // A ';' after the address ends a group, it is no part of it.
    if (!src.empty() && src.back() == ';') src = trimChars(src.substr(0, src.size() - 1), " \t");
    // Quoted text alone is a name without an address.
    const std::string rest = maskedQuotes(src);
    bool outside = false;
    for (size_t i = 0; i < rest.size() && !outside; i = skipAddressSection(rest, i))
        outside = rest[i] != '"' && rest[i] != ' ' && rest[i] != '\t';
    return outside;
}

// A bare address joined at its dots as the obsolete form reads (src is
// changed to that form). True when that decides the address: held whole as
// written, or words before the local part joined into it.
bool decidedAtDots(std::string& src, std::string& address) {
    size_t local = 0;
    bool dangling = false;
    const std::string written = src;
    src = joinedAtDots(src, local, dangling);
    const std::string m = maskedQuotes(src);
    const size_t prev = local == 0 || local == std::string::npos
                            ? std::string::npos
                            : m.find_last_not_of(" \t", local - 1);
    // Brackets before the '@' (no domain literal) leave no mailbox.
    const size_t at = m.rfind('@');
    const size_t from = at == std::string::npos ? at : m.find_last_of(",;:", at);
    if (dangling || (at != std::string::npos &&
                     m.find_first_of("[]", from == std::string::npos ? 0 : from) < at)) {
        // A domain ending in a dot names no mailbox: held whole, as
        // written.
        address = written;
        return true;
    }
    if (local != std::string::npos && prev != std::string::npos &&
        m.find_first_of("<>,;:()@") == m.rfind('@')) {
        // Words before a local part joined at a dot are part of it too.
        const size_t at = m.rfind('@');
        size_t end = at;
        while (end < src.size() && src[end] != ' ' && src[end] != '\t')
            ++end;
        std::string text;
        // Brackets or a word still encoded are no local-part words.
        if (m.find_first_of("[]\\") > at && !holdsEncodedWord(m.substr(0, at)) &&
            localPartText(joinedWords(src.substr(0, at)), text))
            address = localPartForm(text, false) + src.substr(at, end - at);
        else
            address = src;
        return true;
    }
    return false;
}

// An X.400 address's name and its angle address, brackets and quotes gone.
void x400Parts(const std::string& src, std::string& name, std::string& addr) {
    size_t lt = src.find('<');
    size_t gt = src.find('>', lt);
    name = src.substr(0, lt);
    addr = gt == std::string::npos ? src.substr(lt) : src.substr(lt, gt - lt + 1);
    for (std::string* s : {&name, &addr}) {
        eraseAll(*s, '<');
        eraseAll(*s, '>');
    }
    eraseAll(name, '"');
    name = trimChars(name, " \t\r\n");
    addr = trimChars(addr, " \t\r\n");
}

} // namespace

void Rfc822Address::parse(const StringBuffer& text) {
    if (text.getSize() == 0) return;
    if (stristr(text.getString(), "undisclosed recipient") != nullptr ||
        stristr(text.getString(), "undisclosed-recipient") != nullptr)
        return;

    std::string src = trimChars(std::string(text.getString(), text.getSize()), " \t");
    if (src.empty()) return;
    setSb(m_source, src);
    if (opensSectionLeftOpen(src)) {
        // Its blank runs as one blank: a writer may fold it with more.
        std::string held;
        for (char c : src)
            if ((c != ' ' && c != '\t') || (held.back() != ' ')) held += c == '\t' ? ' ' : c;
        setSb(m_address, held);
        m_valid = true;
        return;
    }
    // A comment in a bare route parts words as a blank does (see below).
    const bool routeComment =
        src.front() == '@' && maskedQuotes(src).find('(') != std::string::npos;
    std::string uncut;
    for (size_t i = 0; routeComment && i < src.size();) {
        const size_t end = src[i] == '(' || src[i] == '"' ? skipAddressSection(src, i) : i + 1;
        uncut += src[i] == '(' ? std::string(" ") : src.substr(i, end - i);
        i = end;
    }
    src = withoutComments(src);
    if (!withoutGroupParts(src)) return;

    bool hasAngle = maskedQuotes(src).find('<') != std::string::npos;
    if (hasAngle && !twoAngleAddresses(maskedQuotes(src))) {
        // Angle brackets holding one '@' and a blank hold a text that is no
        // mailbox (see angleAddress): held whole, never cut at the blank.
        const std::string m = maskedQuotes(src);
        const size_t lt = m.find('<');
        const size_t gt = m.find('>', lt);
        const size_t len = gt == std::string::npos ? gt : gt - lt - 1;
        const std::string inner = trimChars(m.substr(lt + 1, len), " \t");
        if (std::count(inner.begin(), inner.end(), '@') == 1 &&
            inner.find_first_of(" \t") != std::string::npos) {
            setSb(m_address, trimChars(src.substr(lt + 1, len), " \t"));
            setSb(m_name, phraseName(src.substr(0, lt)));
            m_valid = true;
            return;
        }
    }
    if (!hasAngle && src.front() == '@' &&
        (routeComment || maskedQuotes(src).find_first_of(" \t") != std::string::npos)) {
        // A bare route names no mailbox: its words are never joined into
        // one (a route in angle brackets would then be dropped).
        setSb(m_address, routeComment ? trimChars(uncut, " \t") : src);
        m_valid = true;
        return;
    }
    if (!hasAngle) {
        std::string decided;
        if (decidedAtDots(src, decided)) {
            setSb(m_address, decided);
            m_valid = true;
            return;
        }
    }
    if (twoAngleAddresses(maskedQuotes(src)) || otherAddressBeforeAngle(src)) {
        // Held whole: refused when sent, never one of the two taken.
        setSb(m_address, src);
        m_valid = true;
        return;
    }
    if (hasX400Marker(src)) {
        if (!hasAngle) {
            setSb(m_address, src);
            m_valid = true;
            return;
        }
        std::string name, addr;
        x400Parts(src, name, addr);
        setSb(m_name, name);
        setSb(m_address, addr);
        m_valid = true;
        return;
    }

    const int32_t len = static_cast<int32_t>(src.size());
    // Positions are found outside quoted names.
    const std::string ms = maskedQuotes(src);
    // A quote that never closes runs to the end (as python reads it): an
    // address inside it is no address.
    const size_t quote = ms.find('"');
    if (ms.find('@') == std::string::npos && quote != std::string::npos &&
        closedSectionEnd(src, quote) == quote + 1) {
        m_valid = false;
        return;
    }
    size_t at = ms.rfind('@');
    int32_t p = at != std::string::npos ? static_cast<int32_t>(at) : (len > 1 ? len - 2 : 0);

    int32_t i = p > 0 ? p - 1 : 0;
    while (i > 0 && ms[i] != ' ' && ms[i] != '<')
        --i;
    int32_t start = 0;
    bool afterDelim = i >= 0 && (ms[i] == ' ' || ms[i] == '<');
    if (afterDelim) start = i + 1;

    int32_t e = p + 1;
    while (e < len && ms[e] != ' ' && ms[e] != '>')
        ++e;
    int32_t end = e - 1;

    std::string addr = end >= start ? src.substr(start, end - start + 1) : std::string();
    m_valid = true;

    // Words before a local part whose text would read as address syntax
    // there were left encoded: no mailbox, held whole to be refused.
    const size_t open = hasAngle && at != std::string::npos ? ms.rfind('<', at) : std::string::npos;
    const size_t from = open == std::string::npos ? 0 : open + 1;
    if (at != std::string::npos && (open != std::string::npos || !hasAngle) &&
        wordTextReadsAsSyntax(std::string_view(src).substr(from, at - from))) {
        if (open == std::string::npos) {
            setSb(m_address, src);
            return;
        }
        const size_t gt = ms.find('>', open);
        setSb(m_address,
              trimChars(src.substr(from, gt == std::string::npos ? std::string::npos : gt - from),
                        " \t"));
        setSb(m_name, phraseName(src.substr(0, open)));
        return;
    }

    // Two addresses side by side (bare, or in one pair of angle brackets)
    // are no mailbox: held whole, never one of them taken for a name. (A
    // list read as one address keeps its last one, as before.)
    const size_t lt =
        hasAngle && afterDelim && i > 0 ? ms.rfind('<', static_cast<size_t>(i)) : std::string::npos;
    if (afterDelim && i > 0 && ms[static_cast<size_t>(i)] == ' ' &&
        ms.find(',') == std::string::npos &&
        ms.find('@', lt == std::string::npos ? 0 : lt) < static_cast<size_t>(i)) {
        if (lt == std::string::npos) {
            setSb(m_address, src);
            return;
        }
        const size_t gt = ms.find('>', lt);
        setSb(m_address, trimChars(src.substr(lt + 1, gt == std::string::npos ? std::string::npos
                                                                              : gt - lt - 1),
                                   " \t"));
        setSb(m_name, phraseName(src.substr(0, lt)));
        return;
    }

    std::string name;
    if (afterDelim && i > 0) {
        // Everything before the blank or '<' that ends the name part.
        name = phraseText(src.substr(0, static_cast<size_t>(i)));
        if (name == addr) name.clear();
        if (name.find("?8bit?") != std::string::npos) {
            StringBuffer enc;
            enc.appendN(name.data(), static_cast<int32_t>(name.size()));
            DataBuffer raw;
            ContentCoding().decodeEncodedWordsRaw(enc, raw);
            name.assign(reinterpret_cast<const char*>(raw.getData()), raw.getSize());
        }
        // Blanks outside quotes are no part of the address.
        const std::string masked = maskedQuotes(addr);
        std::string kept;
        for (size_t k = 0; k < addr.size(); ++k)
            if (masked[k] != ' ') kept += addr[k];
        addr.swap(kept);
    }
    // A route is dropped only where angle brackets hold it: bare, it
    // leaves no mailbox. Nor does one with no mailbox after it: held whole.
    const std::string routeless = hasAngle ? withoutRoute(addr) : addr;
    const bool noMailbox =
        routeless.size() != addr.size() && maskedQuotes(routeless).find('@') == std::string::npos;
    setSb(m_address, addressForm(noMailbox ? addr : routeless, false));

    if (nameHasHighByte(name) || nameReadsAsWords(name)) name = asWord(name);
    if (name.find("\x1b$B") != std::string::npos) {
        StringBuffer w;
        // A name the converter refuses stays as it was given, not cut.
        if (ContentCoding().encodeWordsBase64(name.data(), static_cast<uint32_t>(name.size()),
                                              50220, "iso-2022-jp", w))
            name.assign(w.getString(), w.getSize());
    }
    setSb(m_name, name);
}

namespace {

// A given text without its comments (outside quotes): a blank where one
// parts two words, nothing beside an '@' or a dot, as a reader takes them.
std::string givenWithoutComments(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '"' && s[i] != '(') {
            out += s[i++];
            continue;
        }
        const size_t end = skipAddressSection(s, i);
        const bool glued = out.empty() || out.back() == '@' || out.back() == '.' ||
                           (end < s.size() && (s[end] == '@' || s[end] == '.'));
        if (s[i] == '"')
            out.append(s, i, end - i);
        else if (!glued)
            out += ' ';
        i = end;
    }
    return out;
}

} // namespace

Rfc822Address* Rfc822Address::fromNameAndAddress(const char* nameArg, const char* addressArg) {
    std::string name = nameArg ? nameArg : "";
    std::string given = addressArg ? addressArg : "";
    // A line break inside a header value would start a header line of its own.
    for (std::string* s : {&name, &given})
        for (char& c : *s)
            if (c == '\r' || c == '\n') c = ' ';
    if (stristr(name.c_str(), "?8bit?") != nullptr) {
        StringBuffer enc(name.c_str());
        DataBuffer raw;
        ContentCoding().decodeEncodedWordsRaw(enc, raw);
        name.assign(reinterpret_cast<const char*>(raw.getData()), raw.getSize());
    } else if (nameReadsAsWords(name)) {
        // A given name is text, also one that looks like an encoded word.
        name = asWord(name);
    }
    if (name.find("\x1b$B") != std::string::npos) {
        StringBuffer w;
        // A name the converter refuses stays as it was given, not cut.
        if (ContentCoding().encodeWordsBase64(name.data(), static_cast<uint32_t>(name.size()),
                                              50220, "iso-2022-jp", w))
            name.assign(w.getString(), w.getSize());
    }
    std::string addr = given;
    // Comments name nobody: a bracket, '@' or ':' inside one is no syntax.
    const std::string bare =
        opensSectionLeftOpen(trimChars(given, " \t")) ? given : givenWithoutComments(given);
    const std::string masked = maskedQuotes(bare);
    const size_t lt = masked.find('<');
    size_t gt = masked.rfind('>');
    if (lt != std::string::npos && gt < lt) gt = std::string::npos;
    const size_t lastAt = masked.substr(0, gt).rfind('@');
    // Two addresses (in angle brackets, or one written before them) stay
    // whole, to be refused: taking either would drop the other.
    const bool two = twoAngleAddresses(masked) || otherAddressBeforeAngle(bare);
    // So does a local part whose word's text reads as address syntax:
    // glued to the rest it would be a literal address nobody wrote.
    const size_t localFrom = lt < lastAt ? lt + 1 : 0;
    const bool heldWord =
        lastAt != std::string::npos &&
        wordTextReadsAsSyntax(std::string_view(bare).substr(localFrom, lastAt - localFrom));
    if (!two && !heldWord && !opensSectionLeftOpen(trimChars(given, " \t"))) {
        // A group's name before its one mailbox ("g: a@x") is no part of
        // the address: glued to it, it would make one nobody wrote.
        const size_t colon = masked.find(':');
        size_t from = 0;
        if (colon < lastAt && masked.find_first_of("<@") > colon && bare.find("=?") > colon)
            from = colon + 1;
        if (lt != std::string::npos && lt >= from) from = lt + 1;
        addr = bare.substr(from, gt == std::string::npos ? std::string::npos : gt - from);
        const std::string m = maskedQuotes(addr);
        if (m.substr(0, m.rfind('@')).find_first_of(":;<>,[]\\") == std::string::npos) {
            // Words apart in the local part are one, as a reader joins them.
            addr = angleAddress(addr);
        } else if (addr.find('"') == std::string::npos) {
            eraseAll(addr, ' ');
        }
    } else if (!two && heldWord) {
        // Written as a reader of the header holds it.
        std::string t = trimChars(
            bare.substr(localFrom, gt == std::string::npos ? std::string::npos : gt - localFrom),
            " \t");
        const size_t at = maskedQuotes(t).rfind('@');
        addr = heldLocalPart(std::string_view(t).substr(0, at)) + t.substr(at);
    }
    // The name is kept as given, quotes and outer blanks included: the
    // header form quotes it as a whole.
    addr = trimChars(addr, " \t");
    // Two addresses held whole go without the name: put in angle brackets
    // after one, their own brackets would read as another address.
    if (name == addr || two) name.clear();
    auto* a = new Rfc822Address(nullptr);
    a->m_valid = !addr.empty();
    setSb(a->m_name, name);
    setSb(a->m_address, addr);
    a->appendHeaderForm(a->m_source);
    return a;
}

Rfc822Address* Rfc822Address::clone() const {
    auto* a = new Rfc822Address(nullptr);
    a->copyFrom(*this);
    return a;
}

void Rfc822Address::copyFrom(const Rfc822Address& other) {
    m_valid = other.m_valid;
    m_address.setSb(other.m_address);
    m_source.setSb(other.m_source);
    m_name.setSb(other.m_name);
}

void Rfc822Address::setName(const char* name) {
    m_name.setString(name);
}

void Rfc822Address::appendAddress(StringBuffer& out) const {
    out.appendSb(m_address);
}

void Rfc822Address::appendDecodedName(StringBuffer& out) const {
    if (m_name.getSize() == 0) return;
    if (m_name.containsIgnoreCase("?Q?") || m_name.containsIgnoreCase("?B?")) {
        StringBuffer tmp(m_name);
        ContentCoding().decodeEncodedWords(tmp);
        out.appendSb(tmp);
        return;
    }
    out.appendSb(m_name);
}

void Rfc822Address::appendHeaderForm(StringBuffer& out) const {
    appendMailbox(m_name.getString(), m_name.getSize(), m_address.getString(), out);
}

void Rfc822Address::appendUtf8HeaderForm(StringBuffer& out) const {
    StringBuffer name;
    appendDecodedName(name);
    appendMailbox(name.getString(), name.getSize(), m_address.getString(), out);
}

void Rfc822Address::appendDisplayForm(StringBuffer& out) const {
    if (m_name.getSize() == 0) {
        out.appendSb(m_address);
        return;
    }
    // Every character of the name, in a quoted string that reads back as
    // the same name (its quotes and backslashes escaped).
    appendUtf8HeaderForm(out);
}

bool Rfc822Address::replaceText(const char* find, const char* replacement) {
    int32_t n = m_address.replaceAllOccurrences(find, replacement);
    n += m_name.replaceAllOccurrences(find, replacement);
    n += m_source.replaceAllOccurrences(find, replacement);
    return n > 0;
}

namespace {

// The text between double quotes, each quote and backslash given its
// backslash.
void appendQuoted(const char* text, int32_t n, StringBuffer& out) {
    out.appendChar('"');
    for (int32_t i = 0; i < n; ++i) {
        if (text[i] == '"' || text[i] == '\\') out.appendChar('\\');
        out.appendChar(text[i]);
    }
    out.appendChar('"');
}

} // namespace

void appendMailbox(const char* name, int32_t nameLen, const char* addressArg, StringBuffer& out) {
    const std::string form = addressForm(addressArg != nullptr ? addressArg : "", true);
    const char* address = form.c_str();
    if (nameLen > 0) {
        appendQuoted(name, nameLen, out);
        out.append(" <");
        out.append(address);
        out.appendChar('>');
    } else if (std::strchr(address, ' ') != nullptr && isSingleMailbox(address)) {
        // Angle brackets keep a quoted blank; a text that is no mailbox
        // goes as it is, to read back whole.
        out.appendChar('<');
        out.append(address);
        out.appendChar('>');
    } else {
        out.append(address);
    }
}

bool opensSectionLeftOpen(std::string_view s) {
    return !s.empty() && (s[0] == '"' || s[0] == '(') && closedSectionEnd(s, 0) == 1 &&
           s.find('@') != std::string_view::npos;
}

namespace {

// A domain is dot-separated atoms or one literal in brackets; a quote, a
// bracket inside, an empty label or a dot at its end leaves no domain.
bool isDomainText(std::string_view d) {
    if (!d.empty() && d.front() == '[')
        return d.size() > 1 && d.find_first_of("[]\"", 1) == d.size() - 1 && d.back() == ']';
    return d.find_first_of("[]\"") == std::string_view::npos &&
           d.find("..") == std::string_view::npos && (d.empty() || d.back() != '.');
}

// A host: labels of letters, digits, '-' and '_' (some hosts have one; 8-bit
// bytes too, for a name still to be made ASCII) between single dots, or a
// literal.
bool isHostText(std::string_view d) {
    if (d.empty() || d.front() == '.') return false;
    if (d.front() == '[') return true;
    for (const char ch : d) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!(c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            return false;
    }
    return true;
}

} // namespace

bool isHostName(std::string_view domain) {
    return isHostText(domain) && isDomainText(domain);
}

bool isSingleMailbox(const char* address) {
    if (address == nullptr) return false;
    bool quoted = false;
    int ats = 0;
    const char* domain = nullptr;
    for (const char* p = address; *p != 0; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == '\\' && quoted && p[1] != 0 && static_cast<unsigned char>(p[1]) >= 0x20) {
            ++p;
            continue;
        }
        if (domain != nullptr) continue;
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        // A bracket outside quotes belongs to a domain literal only.
        if (c == ',' || c == ';' || c == '<' || c == '>' || c == ' ' || c == '(' || c == ')' ||
            c == '[' || c == ']')
            return false;
        // A domain alone (a route's relay) names no mailbox.
        if (c == '@' && (++ats > 1 || p == address)) return false;
        if (c == '@') domain = p + 1;
    }
    // A quote left open hides where the mailbox ends.
    if (quoted) return false;
    // Without a domain an encoded word reads as its text, which is not
    // what would be sent.
    if (domain == nullptr)
        return std::strstr(address, "=?") == nullptr && std::strstr(address, "=\\?") == nullptr;
    // An empty local part names nobody.
    if (domain - address == 3 && address[0] == '"') return false;
    const std::string_view d(domain);
    return d.find_first_of(",;<>() @") == std::string_view::npos && isDomainText(d) &&
           isHostText(d);
}

void appendHeaderAddress(const char* address, StringBuffer& out) {
    out.append(addressForm(address != nullptr ? address : "", true).c_str());
}

Rfc822Address* newRfc822Address(const StringBuffer* text) {
    if (text == nullptr || !text->isValidObject()) return nullptr;
    auto a = std::make_unique<Rfc822Address>(text);
    if (!a->isValid()) return nullptr;
    return a.release();
}

namespace {

// Drops CR and LF; a tab that came right after a line feed becomes a blank,
// so a folded value reads as one line.
void unfoldAddressText(const std::string& in, StringBuffer& out) {
    char prev = 0;
    for (char c : in) {
        if (c == '\r' || c == '\n') {
            prev = c;
            continue;
        }
        out.appendChar(c == '\t' && prev == '\n' ? ' ' : c);
        prev = c;
    }
}

// After a '<' or a comma at i comes a route's next relay ("@a" on the
// way to a ':'): such a comma parts no list. The next ':' and bracket are
// kept between calls, so that a long text is searched once.
struct RouteSearch {
    size_t colon = 0, bracket = 0;

    bool goesOn(std::string_view s, size_t i) {
        const size_t first = s.find_first_not_of(" \t", i + 1);
        if (first == std::string_view::npos || s[first] != '@') return false;
        if (colon < first) colon = s.find(':', first);
        if (bracket < first) bracket = s.find_first_of("<>", first);
        return colon != std::string_view::npos && bracket > colon;
    }
};

} // namespace

void cutAddressList(const char* text, std::vector<std::string>& pieces) {
    pieces.clear();
    if (text == nullptr) return;
    StringBuffer unfolded;
    unfoldAddressText(trimChars(text, " \t"), unfolded);

    // A comma parts the list but inside a quoted string or comment and
    // between the relays of a route; an angle address holding commas gives
    // each of its mailboxes.
    const std::string_view u(unfolded.getString(), static_cast<size_t>(unfolded.getSize()));
    size_t from = 0;
    bool inRoute = false;
    RouteSearch route;
    // Comment ends are matched in one pass beforehand (comments nest).
    const std::vector<size_t> commentEnds = closedCommentEnds(u);
    for (size_t i = 0; i <= u.size();) {
        if (i < u.size() && (u[i] != ',' || (inRoute && route.goesOn(u, i)))) {
            const char c = u[i];
            if (c == '<') inRoute = route.goesOn(u, i);
            if (c == '>' || c == ':') inRoute = false;
            size_t next = i + 1;
            if (c == '(' && commentEnds[i] != 0) {
                next = commentEnds[i];
            } else if (c == '"') {
                next = closedSectionEnd(u, i);
            }
            if ((c == '(' || c == '"') && next == i + 1) {
                // Left open, it runs to the end of the field: what stands
                // before it is read as usual, the rest is one piece that
                // parse holds whole when it names any address.
                const std::string head = trimChars(std::string(u.substr(from, i - from)), " \t");
                // Alone in angle brackets (as a writer may put a text with
                // blanks), it is held without them.
                const bool bracketed = head == "<" && u.back() == '>';
                if (!head.empty() && !bracketed) pieces.push_back(head);
                from = i;
                next = u.size();
                if (bracketed) {
                    pieces.emplace_back(u.substr(i, u.size() - 1 - i));
                    break;
                }
            }
            i = next;
            continue;
        }
        pieces.push_back(trimChars(std::string(u.substr(from, i - from)), " \t"));
        from = ++i;
    }
}

int32_t parseAddressList(const char* text, bool keepObjects, ExtPtrArray& out,
                         bool dropDuplicates) {
    if (text == nullptr) return 0;
    std::vector<std::string> pieces;
    cutAddressList(text, pieces);

    int32_t count = 0;
    for (const std::string& text : pieces) {
        StringBuffer piece;
        piece.appendN(text.data(), static_cast<int32_t>(text.size()));
        auto addr = std::make_unique<Rfc822Address>(&piece);
        if (!addr->isValid()) continue;
        ++count;
        if (dropDuplicates) {
            bool dup = false;
            for (int32_t j = 0; j < out.getSize() && !dup; ++j) {
                TessaroObject* item = out.elementAt(j);
                if (item == nullptr) continue;
                const char* existing = keepObjects ? static_cast<Rfc822Address*>(item)->getAddress()
                                                   : static_cast<StringBuffer*>(item)->getString();
                StringBuffer a(addr->getAddress());
                dup = a.equalsIgnoreCase(existing);
            }
            if (dup) continue;
        }
        if (keepObjects) {
            out.appendPtr(addr.release());
        } else {
            out.appendPtr(new StringBuffer(addr->getAddress()));
        }
    }
    return count;
}

bool isAddressListField(const char* name) {
    for (const char* n : {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"})
        if (equalsNoCase(name, n)) return true;
    return false;
}

size_t skipAddressSection(std::string_view s, size_t i) {
    const size_t n = s.size();
    if (i >= n) return n;
    const char open = s[i];
    if (open == '<') {
        const size_t gt = s.find('>', i);
        return gt == std::string_view::npos ? n : gt + 1;
    }
    if (open == '"') {
        for (++i; i < n; ++i) {
            if (s[i] == '\\')
                ++i;
            else if (s[i] == '"')
                return i + 1;
        }
        return n;
    }
    if (open != '(') return i + 1;
    int depth = 0;
    for (; i < n; ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '(')
            ++depth;
        else if (s[i] == ')' && --depth == 0)
            return i + 1;
    }
    return n;
}

namespace {

// The length of the encoded word "=?charset?X?text?=" starting at i, or 0
// when none starts there. Its text may hold anything but blanks up to "?=":
// some writers leave quotes and backslashes in it.
size_t encodedWordAt(std::string_view s, size_t i) {
    if (s.compare(i, 2, "=?") != 0) return 0;
    const size_t cs = s.find('?', i + 2);
    if (cs == std::string_view::npos || cs == i + 2 || cs + 2 >= s.size() || s[cs + 2] != '?')
        return 0;
    const char form = static_cast<char>(s[cs + 1] | 0x20);
    if (form != 'q' && form != 'b') return 0;
    const size_t end = s.find("?=", cs + 3);
    if (end == std::string_view::npos) return 0;
    for (size_t k = i; k < end; ++k)
        if (s[k] == ' ' || s[k] == '\t' || s[k] == '\r' || s[k] == '\n') return 0;
    return end + 2 - i;
}

std::string decodedWords(std::string_view text) {
    StringBuffer sb;
    sb.appendN(text.data(), static_cast<int32_t>(text.size()));
    ContentCoding().decodeEncodedWords(sb);
    return replacedControls(std::string_view(sb.getString(), static_cast<size_t>(sb.getSize())));
}

// The display name of a phrase that holds encoded words: each word decoded
// where it stands (inside quotes too, as some writers put them there), the
// blanks between two words dropped, quoted strings unquoted, blanks around
// the whole phrase dropped.
std::string decodedPhrase(std::string_view p) {
    std::string out;
    size_t i = 0;
    const size_t n = p.size();
    bool afterWord = false;
    while (i < n) {
        const char c = p[i];
        // Folds are blanks too.
        auto blank = [](char b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; };
        if (blank(c)) {
            size_t j = i;
            while (j < n && blank(p[j]))
                ++j;
            // Blanks between two encoded words only separate them.
            if (!(afterWord && encodedWordAt(p, j) != 0) && !out.empty() && j < n)
                for (size_t k = i; k < j; ++k)
                    if (p[k] == ' ' || p[k] == '\t') out += p[k];
            i = j;
            continue;
        }
        if (const size_t w = encodedWordAt(p, i)) {
            out += decodedWords(p.substr(i, w));
            i += w;
            afterWord = true;
            continue;
        }
        afterWord = false;
        if (c == '"') {
            const size_t end = skipAddressSection(p, i);
            std::string inner;
            for (size_t k = i + 1; k < end; ++k) {
                if (p[k] == '\\' && k + 1 < end) {
                    inner += p[++k];
                } else if (p[k] != '"' || k + 1 < end) {
                    inner += p[k];
                }
            }
            out += inner.find("=?") != std::string::npos ? decodedWords(inner) : inner;
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// The text of a local part that holds encoded words: a word is decoded
// where it starts the local part, and where an atom starts once the local
// part is read piece by piece (after a word, a quoted string or a blank);
// a plain dot-atom at the start is taken whole, words in it too. Quoted
// strings are taken as they stand, blanks between words are one blank.
std::string decodedLocalPart(std::string_view p) {
    std::string out;
    bool pendingBlank = false;
    // Still in the plain dot-atom the local part starts with.
    bool plain = true;
    for (size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pendingBlank = !out.empty();
            plain = false;
            ++i;
            continue;
        }
        // A word's own trailing blank and the blank after it are one; a
        // blank beside a dot is none (the obsolete form).
        if (pendingBlank && out.back() != ' ' && out.back() != '.' && c != '.') out += ' ';
        const bool atomStart =
            i == 0 || (!plain && (pendingBlank || p[i - 1] == '.' || p[i - 1] == '"'));
        pendingBlank = false;
        if (const size_t w = atomStart ? encodedWordAt(p, i) : 0) {
            out += decodedWords(p.substr(i, w));
            i += w;
            plain = false;
            continue;
        }
        if (c == '"') {
            plain = false;
            const size_t end = skipAddressSection(p, i);
            std::string text;
            if (!localPartText(p.substr(i, end - i), text)) text = p.substr(i + 1, end - i - 1);
            out += text;
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Whether the word at i of a local part is kept as written there (glued
// to the plain atom text before it) rather than decoded, as
// decodedLocalPart reads it; plain: nothing but atom text before i.
bool wordKeptAsWritten(std::string_view p, size_t i, bool plain) {
    return i > 0 &&
           (plain || (p[i - 1] != ' ' && p[i - 1] != '\t' && p[i - 1] != '.' && p[i - 1] != '"'));
}

// A reader that meets more local-part text beside a word reads the word's
// decoded text again as address syntax (or, where the word is kept as
// written, its raw text); text of atoms, dots and blanks reads the same
// either way, anything else would turn into other mailboxes, so such a
// local part is no mailbox.
bool wordTextReadsAsSyntax(std::string_view p) {
    bool plain = true, before = false;
    for (size_t i = 0; i < p.size();) {
        const size_t w = encodedWordAt(p, i);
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
        for (unsigned char c : decodedWords(p.substr(i - w, w)))
            if (c < 0x80 && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') &&
                !(c >= '0' && c <= '9') && std::strchr(" \t.!#$%&'*+-/=?^_`{|}~", c) == nullptr)
                return true;
    }
    return false;
}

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

// The text of such a local part as written, a blank after each word that
// touches what follows (and before one glued to atoms before it), so that
// it stays one text that is no address.
std::string heldLocalPart(std::string_view p) {
    std::string out;
    bool plain = true;
    for (size_t i = 0; i < p.size();) {
        const size_t w = encodedWordAt(p, i);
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

// The text of an angle address without its comments, read as the
// address reader reads them (a blank, or nothing beside an '@' or a dot),
// so that a comment's text never becomes part of a decoded local part.
std::string angleTextWithoutComments(const std::string& s) {
    std::string out;
    for (size_t k = 0; k < s.size();) {
        if (const size_t w = encodedWordAt(s, k)) {
            out.append(s, k, w);
            k += w;
            continue;
        }
        if (s[k] != '"' && s[k] != '(') {
            out += s[k++];
            continue;
        }
        const size_t end = skipAddressSection(s, k);
        const bool glued = (!out.empty() && (out.back() == '@' || out.back() == '.')) ||
                           (end < s.size() && (s[end] == '@' || s[end] == '.'));
        if (s[k] == '"')
            out.append(s, k, end - k);
        else if (!glued)
            out += ' ';
        k = end;
    }
    return trimChars(out, " \t");
}

// An angle address "<...>" whose text is given: one with an encoded word
// at an atom start of its local part goes out with the word decoded.
void appendAngleAddress(std::string_view text, StringBuffer& out) {
    std::string addr = angleTextWithoutComments(trimChars(std::string(text), " \t"));
    bool hasWord = false;
    std::string mask = addr;
    for (size_t k = 0; k < addr.size();) {
        if (const size_t w = encodedWordAt(addr, k)) {
            std::fill(mask.begin() + static_cast<std::ptrdiff_t>(k),
                      mask.begin() + static_cast<std::ptrdiff_t>(k + w), 'x');
            hasWord = true;
            k += w;
        } else {
            ++k;
        }
    }
    const size_t route =
        !addr.empty() && addr.front() == '@' ? maskedQuotes(mask).find(':') : std::string::npos;
    if (route != std::string::npos) {
        addr.erase(0, route + 1);
        mask.erase(0, route + 1);
    }
    const size_t at = maskedQuotes(mask).find('@');
    if (!hasWord || at == std::string::npos || atsOutsideQuotes(mask) > 1) {
        out.appendChar('<');
        out.appendN(text.data(), static_cast<int32_t>(text.size()));
        out.appendChar('>');
        return;
    }
    const std::string_view written = std::string_view(addr).substr(0, at);
    out.appendChar('<');
    if (wordTextReadsAsSyntax(written))
        out.append(heldLocalPart(written).c_str());
    else
        out.append(localPartForm(decodedLocalPart(written), true).c_str());
    out.append(addr.substr(at).c_str());
    out.appendChar('>');
}

} // namespace

void decodeAddressListWords(const char* raw, StringBuffer& out) {
    const std::string_view s(raw != nullptr ? raw : "");
    // A run of phrase text (atoms, quoted strings, encoded words) between
    // the list's separators and angle brackets. Decoded text is a phrase
    // wherever it stands (display name, group name, lone word): it is
    // written as one quoted string and never reads as address syntax.
    std::string run, runNoComments;
    // runNoComments with each encoded word blanked out: a '@' inside a word
    // is the word's text, never an address's.
    std::string runMask;
    // Words in the phrase itself, or only in comments (which then go).
    bool runHasWord = false, runHasCommentWord = false;
    // A run opening with '@' is a route: it names no mailbox of its own
    // and is held as written, its words too.
    auto isRoute = [&]() {
        const std::string m = maskedQuotes(runMask);
        const size_t at = m.find('@');
        return at != std::string::npos && (at == 0 || m[at - 1] == ' ' || m[at - 1] == '\t');
    };
    auto flush = [&]() {
        if ((!runHasWord && !runHasCommentWord) || isRoute()) {
            out.appendN(run.data(), static_cast<int32_t>(run.size()));
        } else if (!runHasWord) {
            out.appendN(runNoComments.data(), static_cast<int32_t>(runNoComments.size()));
        } else if (atsOutsideQuotes(runMask) > 1) {
            // A second '@' (an earlier address, a domain holding one): no
            // mailbox, left as written so that it is refused, not rebuilt.
            out.appendN(run.data(), static_cast<int32_t>(run.size()));
        } else if (const size_t at = maskedQuotes(runMask).rfind('@'); at != std::string::npos) {
            // A word in an address's local part: its text is the local
            // part's, quoted unless it is atoms and dots.
            const size_t lead = runNoComments.find_first_not_of(" \t");
            if (lead != std::string::npos && lead > 0 && lead < at)
                out.appendN(runNoComments.data(), static_cast<int32_t>(lead));
            const size_t from = lead == std::string::npos ? 0 : lead;
            const std::string_view written =
                std::string_view(runNoComments).substr(from, at - from);
            if (wordTextReadsAsSyntax(written))
                out.append(heldLocalPart(written).c_str());
            else
                out.append(localPartForm(decodedLocalPart(written), true).c_str());
            out.append(runNoComments.substr(at).c_str());
        } else {
            const size_t lead = runNoComments.find_first_not_of(" \t");
            if (lead != std::string::npos && lead > 0)
                out.appendN(runNoComments.data(), static_cast<int32_t>(lead));
            const std::string name = decodedPhrase(runNoComments);
            if (!name.empty()) appendQuoted(name.data(), static_cast<int32_t>(name.size()), out);
            const char last = runNoComments.empty() ? 0 : runNoComments.back();
            if (last == ' ' || last == '\t') out.appendChar(' ');
        }
        run.clear();
        runNoComments.clear();
        runMask.clear();
        runHasWord = runHasCommentWord = false;
    };
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (const size_t w = encodedWordAt(s, i)) {
            run.append(s.substr(i, w));
            runNoComments.append(s.substr(i, w));
            runMask.append(w, 'x');
            runHasWord = true;
            i += w;
            continue;
        }
        if (c == ':' && isRoute() && runNoComments.find(':') == std::string::npos) {
            run += c;
            runNoComments += c;
            runMask += c;
            ++i;
            continue;
        }
        if (c == '<' || c == ',' || c == ';' || c == ':') {
            flush();
            // What angle brackets hold is an address: a word in its local
            // part is read as in a bare one, its route dropped.
            const size_t end = c == '<' ? skipAddressSection(s, i) : i + 1;
            if (c == '<' && end > i + 2 && s[end - 1] == '>')
                appendAngleAddress(s.substr(i + 1, end - i - 2), out);
            else
                out.appendN(s.data() + i, static_cast<int32_t>(end - i));
            i = end;
            continue;
        }
        const size_t end = skipAddressSection(s, i);
        const std::string_view piece = s.substr(i, end - i);
        run.append(piece);
        if (c == '(') {
            // A comment is no part of a name or an address; one holding
            // encoded words goes, so that its decoded text cannot become
            // either.
            runNoComments += ' ';
            runMask += ' ';
            if (piece.find("=?") != std::string_view::npos) runHasCommentWord = true;
        } else {
            runNoComments.append(piece);
            runMask.append(piece);
            if (c == '"' && piece.find("=?") != std::string_view::npos) runHasWord = true;
        }
        i = end;
    }
    flush();
}

namespace {

bool isAtext(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

} // namespace

namespace {

// Source bytes of one encoded word of a display name: its Q text stays
// well within a header line.
constexpr uint32_t kMaxPhraseWordBytes = 250;

// One encoded word of a display name: B with bForm, else Q in which only
// letters, digits and "!*+-/" stand for themselves.
void appendPhraseWord(const unsigned char* p, uint32_t n, const char* charset, bool bForm,
                      StringBuffer& out) {
    if (bForm) {
        ContentCoding().encodeWordB(p, n, charset, out);
        return;
    }
    static const char* const kHex = "0123456789ABCDEF";
    out.append("=?");
    out.append(charset);
    out.append("?Q?");
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
            out.appendChar(static_cast<char>(c));
        } else if (c == ' ') {
            out.appendChar('_');
        } else {
            out.appendChar('=');
            out.appendChar(kHex[c >> 4]);
            out.appendChar(kHex[c & 15]);
        }
    }
    out.append("?=");
}

} // namespace

void appendPhrase(const unsigned char* p, uint32_t n, const char* charset, bool bForm,
                  StringBuffer& out) {
    if (p == nullptr || n == 0) return;
    bool ascii = true, atoms = p[0] != ' ' && p[n - 1] != ' ';
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if ((c < 0x20 && c != '\t') || c >= 0x7F) ascii = false;
        if (!(isAtext(c) || (c == ' ' && i > 0 && p[i - 1] != ' '))) atoms = false;
        // Text that reads as an encoded word is written as one.
        if (c == '=' && i + 1 < n && p[i + 1] == '?') ascii = false;
    }
    const auto* text = reinterpret_cast<const char*>(p);
    if (ascii && atoms) {
        out.appendN(text, static_cast<int32_t>(n));
        return;
    }
    if (ascii) {
        appendQuoted(text, static_cast<int32_t>(n), out);
        return;
    }
    if (charset == nullptr || *charset == 0) charset = "utf-8";
    // One word keeps the name whole for every reader; only a name too long
    // for one header line is cut, in UTF-8 between characters, into words
    // joined by a fold.
    const bool utf8 = equalsNoCase(charset, "utf-8");
    uint32_t start = 0;
    while (start < n) {
        uint32_t end = n;
        if (utf8 && n - start > kMaxPhraseWordBytes) {
            end = start + kMaxPhraseWordBytes;
            while (end > start + 1 && (p[end] & 0xC0) == 0x80)
                --end;
        }
        if (start > 0) out.append("\r\n ");
        appendPhraseWord(p + start, end - start, charset, bForm, out);
        start = end;
    }
}

} // namespace tessaro
