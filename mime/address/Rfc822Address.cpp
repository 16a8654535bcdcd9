#include "mime/address/Rfc822Address.h"

#include "core/containers/ExtPtrArray.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/TextSearch.h"
#include "mime/address/AddressTokens.h"
#include "mime/address/AddressWords.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Every reading of an address here works on the tokens of its text
// (AddressTokens): a quote, a comment or an encoded word is one token
// wherever it stands, so its text never becomes a separator, a bracket or
// an '@'. A reading that makes a new form of a piece (comments dropped,
// words joined at dots) builds it from the tokens it keeps.

namespace tessaro {

using K = AddressTokenKind;
using namespace addresswords;

namespace {

constexpr size_t npos = std::string::npos;

std::string trimChars(std::string_view s, const char* set) {
    const size_t a = s.find_first_not_of(set);
    if (a == std::string_view::npos) return std::string();
    const size_t b = s.find_last_not_of(set);
    return std::string(s.substr(a, b - a + 1));
}

void setSb(StringBuffer& sb, const std::string& s) {
    sb.clear();
    sb.appendN(s.data(), static_cast<int32_t>(s.size()));
}

bool hasX400Marker(const std::string& s) {
    return s.find("C=") != npos || s.find("O=") != npos || s.find("CN=") != npos ||
           s.find("P=") != npos;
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
    return s.find("=?") != npos;
}

// The name as one Q word in UTF-8, its commas encoded too.
std::string asWord(const std::string& name) {
    ContentCoding cc;
    cc.setEncodeCommas(true);
    StringBuffer w;
    if (!cc.encodeWordQ(name.data(), static_cast<uint32_t>(name.size()), "utf-8", w)) return name;
    return std::string(w.getString(), static_cast<size_t>(w.getSize()));
}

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

// The text of tokens [from, to) with the inside of each quoted string left
// out: the words a search may find are those outside quotes.
std::string outsideQuotes(const AddressTokens& t, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i)
        out += t.kind(i) == K::Quoted ? std::string_view("\"\"") : t.text(i);
    return out;
}

bool isSpecial(const AddressTokens& t, size_t i, char c) {
    return t.kind(i) == K::Special && t.text(i)[0] == c;
}

bool isBracket(const AddressTokens& t, size_t i) {
    return isSpecial(t, i, '[') || isSpecial(t, i, ']');
}

// A token of a word of a bare address: anything but blanks, brackets,
// separators, an '@' and parentheses.
bool wordToken(const AddressTokens& t, size_t i) {
    switch (t.kind(i)) {
    case K::Blank:
    case K::LAngle:
    case K::RAngle:
    case K::Comma:
    case K::Semi:
    case K::Colon:
    case K::At:
    case K::Comment:
        return false;
    default:
        return !isSpecial(t, i, ')');
    }
}

// A text opening with a quote or comment that never closes, holding an
// '@' (see opensSectionLeftOpen).
bool leftOpen(const AddressTokens& t) {
    return !t.empty() && (t.kind(0) == K::Quoted || t.kind(0) == K::Comment) && !t[0].closed &&
           t.text().find('@') != std::string_view::npos;
}

// A token of an atom or dot-atom (a domain's words).
bool atomToken(const AddressTokens& t, size_t i) {
    return t.kind(i) == K::Atom || t.kind(i) == K::Dot || t.kind(i) == K::Word;
}

// An encoded word cut by a blank ("=?utf-8?B?YQ" and "postmaster?=" two
// atoms): nobody decodes it, and its pieces are the text of a phrase. The
// tokens of each in [from, to), from the atom that opens it to the atom
// that ends it, as [first, last) pairs.
std::vector<std::pair<size_t, size_t>> cutWords(const AddressTokens& t, size_t from, size_t to) {
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t i = from; i < to; ++i) {
        if (t.kind(i) != K::Atom || !atomOpensCutWord(t.text(i))) continue;
        // Its end: an atom holding "?=", or one opening with the '=' of a
        // "?=" the blank cut.
        size_t atom = i;
        size_t k = i + 1;
        bool ended = false;
        for (; k < to; ++k) {
            const K kind = t.kind(k);
            if (kind != K::Blank && kind != K::Atom && kind != K::Dot) break;
            if (kind != K::Atom) continue;
            const std::string_view text = t.text(k);
            if (text.find("?=") != std::string_view::npos ||
                (text.front() == '=' && t.text(atom).back() == '?')) {
                spans.emplace_back(i, k + 1);
                ended = true;
                break;
            }
            atom = k;
        }
        // Without an end, an opening further on before k would look at the
        // same tokens and find none either: go on from k, so that a run of
        // openings is read once.
        i = ended ? k : k - 1;
    }
    return spans;
}

// Whether token i is an atom holding a word's mark: "?=", or with opening
// "=?" too (the pieces a cut word leaves).
bool atomHoldsMark(const AddressTokens& t, size_t i, bool opening) {
    const std::string_view text = t.text(i);
    return t.kind(i) == K::Atom && (text.find("?=") != std::string_view::npos ||
                                    (opening && text.find("=?") != std::string_view::npos));
}

// The display name a phrase stands for: a quoted string loses its quotes
// and the backslashes of its quoted pairs, blanks inside it stay; text
// outside quotes stays as written (single quotes too), blanks around the
// whole phrase go.
std::string phraseText(const AddressTokens& t, size_t from, size_t to) {
    from = t.skipBlanks(from, to);
    to = t.trimBlanksEnd(from, to);
    std::string out;
    for (size_t i = from; i < to; ++i)
        out += t.kind(i) == K::Quoted ? unquoted(t.text(i)) : std::string(t.text(i));
    return out;
}

// Words of a local part or domain with blanks between them, joined as
// python joins them: blanks beside a dot go, other runs of blanks become
// one blank.
AddressTokens joinedWords(const AddressTokens& t, size_t from, size_t to) {
    AddressTokens out;
    bool blank = false;
    for (size_t i = from; i < to; ++i) {
        if (t.kind(i) == K::Blank) {
            blank = true;
            continue;
        }
        if (blank && !out.empty() && out.kind(out.size() - 1) != K::Dot && t.kind(i) != K::Dot)
            out.add(K::Blank, " ");
        blank = false;
        out.add(t, i);
    }
    return out;
}

// The address without a leading route ("@a,@b:"), which names relays and
// is no part of the mailbox.
std::string withoutRoute(const std::string& addr) {
    if (addr.empty() || addr[0] != '@') return addr;
    const AddressTokens t(addr);
    if (!t.is(0, K::At)) return addr;
    const size_t colon = t.find(K::Colon, 0, t.size());
    return colon == t.size() ? addr : std::string(t.text(colon + 1, t.size()));
}

// The address with its local part in the form localPartForm gives; one
// whose quotes do not close loses them. One with a second '@' is no
// mailbox: it stays as it is, so that it is refused rather than rebuilt
// around either '@'.
std::string addressForm(const std::string& addr, bool forHeader) {
    // A section left open is held as written (see opensSectionLeftOpen).
    if (opensSectionLeftOpen(addr)) return addr;
    if (addr.find('"') == npos && (!forHeader || addr.find("=?") == npos)) return addr;
    const AddressTokens t(addr);
    const size_t n = t.size();
    if (t.count(K::At, 0, n) > 1) return addr;
    const size_t at = t.findLast(K::At, 0, n);
    // A route or domain with nothing before it: no mailbox to form, so
    // none is made up around it.
    if (at == 0) return addr;
    // Held words (see wordTextReadsAsSyntax) stay as written too, and so
    // do the pieces of a word cut by a blank (quoted they would be a
    // mailbox).
    if (wordTextReadsAsSyntax(t, 0, at) || !cutWords(t, 0, at).empty()) return addr;
    if (t.find(K::Blank, 0, at) != at)
        for (size_t i = 0; i < at; ++i)
            if (atomHoldsMark(t, i, true)) return addr;
    std::string text;
    if (!localPartText(t, 0, at, text)) {
        std::string bare;
        for (const char c : addr)
            if (c != '"') bare += c;
        return bare;
    }
    return localPartForm(text, forHeader) + std::string(t.text(at, n));
}

// A bare address whose words stand apart beside a dot ("a@b (c) .d", a
// comment gone) read as the obsolete form reads it: the words are one local
// part or domain, never the first alone. A domain joins plain atoms only; a
// blank run beside a piece holding an encoded word stays (python decodes
// such a piece, a literal copy would be another address).
struct DotJoin {
    AddressTokens tokens;
    // The token where the local part starts when words were joined to it.
    size_t before = npos;
    // A dot is left beside a blank run that stays (no mailbox then).
    bool dangling = false;
};

DotJoin joinedAtDots(const AddressTokens& t) {
    DotJoin out;
    const size_t n = t.size();
    const size_t at = t.findLast(K::At, 0, n);
    if (at == n || at == 0 || at + 1 >= n || !atomToken(t, at + 1) || !wordToken(t, at - 1)) {
        out.tokens.add(t, 0, n);
        return out;
    }
    // The pieces between blank runs, for the encoded-word test.
    auto piece = [&](size_t from, size_t to) { return holdsEncodedWord(t.text(from, to)); };
    size_t atPiece = at;
    while (atPiece > 0 && t.kind(atPiece - 1) != K::Blank)
        --atPiece;
    // Each blank run with a dot on either side goes.
    AddressTokens right;
    size_t k = at + 1, from = atPiece;
    for (;;) {
        while (k < n && atomToken(t, k))
            right.add(t, k++);
        size_t j = k;
        while (j < n && t.kind(j) == K::Blank)
            ++j;
        size_t end = j;
        while (end < n && t.kind(end) != K::Blank)
            ++end;
        const bool dotEnd = right.kind(right.size() - 1) == K::Dot;
        if (j == k || j >= n || !atomToken(t, j) || (!dotEnd && t.kind(j) != K::Dot) ||
            piece(from, k) || piece(j, end)) {
            out.dangling = dotEnd || (j < n && t.kind(j) == K::Dot);
            break;
        }
        k = from = j;
    }
    size_t b = at, first = npos, to = k;
    for (;;) {
        while (b > 0 && wordToken(t, b - 1))
            --b;
        if (first == npos) first = b;
        size_t j = b;
        while (j > 0 && t.kind(j - 1) == K::Blank)
            --j;
        size_t start = j;
        while (start > 0 && t.kind(start - 1) != K::Blank)
            --start;
        if (j == b || j == 0 || !wordToken(t, j - 1) ||
            (t.kind(b) != K::Dot && t.kind(j - 1) != K::Dot))
            break;
        if (piece(b, to) || piece(start, j)) {
            out.dangling = true;
            break;
        }
        to = j;
        b = j;
    }
    out.tokens.add(t, 0, b);
    if (b < first) out.before = out.tokens.size();
    for (size_t i = b; i < at; ++i)
        if (t.kind(i) != K::Blank) out.tokens.add(t, i);
    out.tokens.add(t, at);
    out.tokens.add(right, 0, right.size());
    out.tokens.add(t, k, n);
    return out;
}

// What stands inside angle brackets once comments are gone (tokens [from,
// to) of t), as one address: blanks beside '@', a dot or a route's
// separators go; words left apart in the local part are one quoted local
// part, in the domain only the first word counts (as python reads both).
// Never two words glued into a name nobody wrote.
AddressTokens angleAddress(const AddressTokens& t, size_t from, size_t to) {
    AddressTokens out;
    size_t b = t.skipBlanks(from, to);
    const size_t e = t.trimBlanksEnd(b, to);
    if (t.is(b, K::At) && b < e) {
        const size_t colon = t.find(K::Colon, b, e);
        if (colon == e) {
            out.add(t, b, e);
            return out;
        }
        for (size_t i = b; i <= colon; ++i)
            if (t.kind(i) != K::Blank) out.add(t, i);
        b = t.skipBlanks(colon + 1, e);
    }
    // Kept as written: what follows the route.
    auto asWritten = [&]() -> AddressTokens {
        out.add(t, b, e);
        return std::move(out);
    };
    // No '@', or a second one: no mailbox, kept as written to be refused.
    const size_t at = t.findLast(K::At, b, e);
    if (at == e || t.count(K::At, b, e) > 1) return asWritten();
    // Held words stay as written: joined into one quoted local part they
    // would make a mailbox of a text that is none.
    if (wordTextReadsAsSyntax(t, b, at)) return asWritten();
    // Brackets in a local part, a domain whose words beside a dot are not
    // plain atoms: no mailbox, as for a bare address.
    for (size_t i = b; i < at; ++i)
        if (isBracket(t, i)) return asWritten();
    AddressTokens domainTokens;
    domainTokens.add(K::Atom, "x");
    domainTokens.add(t, at, e);
    const DotJoin joined = joinedAtDots(domainTokens);
    if (joined.dangling) return asWritten();
    const AddressTokens& d = joined.tokens;
    const AddressTokens local = joinedWords(t, b, at);
    std::string text;
    if (local.find(K::Blank, 0, local.size()) == local.size() ||
        !localPartText(local, 0, local.size(), text)) {
        out.add(local, 0, local.size());
    } else {
        const AddressTokens form(localPartForm(text, false));
        out.add(form, 0, form.size());
    }
    // The domain's first word.
    out.add(d, 1, d.find(K::Blank, 1, d.size()));
    return out;
}

// Whether the comment at i of t stands right beside an '@' or a dot (the
// last token kept in out, or the next one before end): it is then no blank,
// and the address goes on around it. A comment with nothing kept before it
// is dropped too where gluedAtStart says so.
bool commentGlued(const AddressTokens& out, const AddressTokens& t, size_t i, size_t end,
                  bool gluedAtStart) {
    if (out.empty() ? gluedAtStart
                    : out.kind(out.size() - 1) == K::At || out.kind(out.size() - 1) == K::Dot)
        return true;
    return i + 1 < end && (t.kind(i + 1) == K::At || t.kind(i + 1) == K::Dot);
}

// Tokens [from, to) of t with each comment a blank, or nothing where it is
// glued (commentGlued).
AddressTokens commentsRead(const AddressTokens& t, size_t from, size_t to, bool gluedAtStart) {
    AddressTokens out;
    for (size_t i = from; i < to; ++i) {
        if (t.kind(i) != K::Comment)
            out.add(t, i);
        else if (!commentGlued(out, t, i, to, gluedAtStart))
            out.add(K::Blank, " ");
    }
    return out;
}

// Whether a token starts or ends a word as a comment beside it sees it.
bool wordEdge(char c) {
    return c == '"' || localAtext(static_cast<unsigned char>(c));
}

// The text without its comments: a comment is neither a name nor an
// address. A comment parts two words unless it stands beside an '@' or a
// dot; inside angle brackets the address is then read whole (angleAddress).
AddressTokens withoutComments(const AddressTokens& t) {
    const size_t n = t.size();
    AddressTokens out;
    if (t.find(K::Comment, 0, n) == n && t.find(K::LAngle, 0, n) == n) {
        out.add(t, 0, n);
        return out;
    }
    size_t angle = npos;
    // A comment with a word right on either side, outside angle brackets.
    bool joinsWords = false;
    auto lastByte = [&]() { return out.empty() ? '\0' : out.text(out.size() - 1).back(); };
    auto closeAngle = [&]() {
        AddressTokens inner = angleAddress(out, angle + 1, out.size());
        out.truncate(angle + 1);
        out.add(inner, 0, inner.size());
        angle = npos;
    };
    for (size_t i = 0; i < n; ++i) {
        const K k = t.kind(i);
        if (k == K::Comment) {
            // A comment right beside an '@' or a dot is no blank: the
            // address goes on around it.
            if (!commentGlued(out, t, i, n, false)) {
                joinsWords = joinsWords || (angle == npos && !out.empty() && i + 1 < n &&
                                            wordEdge(lastByte()) && wordEdge(t.text(i + 1)[0]));
                out.add(K::Blank, " ");
            }
            continue;
        }
        if (k == K::RAngle && angle != npos) closeAngle();
        if (k == K::LAngle && angle == npos) angle = out.size();
        out.add(t, i);
    }
    if (angle != npos) closeAngle();
    // A bare address cut in two by a comment ("a(x)b@c") reads as one
    // address with two words, never the second word alone.
    if (joinsWords) {
        bool separators = false;
        for (size_t i = 0; i < n && !separators; ++i) {
            const K k = t.kind(i);
            separators =
                k == K::LAngle || k == K::RAngle || k == K::Colon || k == K::Semi || k == K::Comma;
        }
        if (!separators) {
            AddressTokens whole;
            whole.add(K::LAngle, "<");
            const AddressTokens inner = angleAddress(out, 0, out.size());
            whole.add(inner, 0, inner.size());
            whole.add(K::RAngle, ">");
            return whole;
        }
    }
    return out;
}

// An address written before the angle address and other than it ("a@x
// <b@y>"): two addresses side by side. (The same address twice is one.)
bool otherAddressBeforeAngle(const AddressTokens& t) {
    const size_t n = t.size();
    const size_t lt = t.find(K::LAngle, 0, n);
    const size_t at = t.find(K::At, 0, n);
    // A list ("a@x, <b@y>") is no such pair.
    if (lt == n || at > lt) return false;
    for (size_t i = at; i < lt; ++i)
        if (t.kind(i) == K::Comma || t.kind(i) == K::Semi) return false;
    const size_t gt = t.find(K::RAngle, lt, n);
    const std::string inner = trimChars(t.text(lt + 1, gt), " \t");
    size_t from = at;
    while (from > 0 && t.kind(from - 1) != K::Blank)
        --from;
    size_t end = at;
    while (end < n && t.kind(end) != K::Blank && t.kind(end) != K::LAngle &&
           t.kind(end) != K::RAngle)
        ++end;
    return !equalsNoCase(std::string(t.text(from, end)).c_str(), inner.c_str());
}

} // namespace

Rfc822Address::Rfc822Address(const StringBuffer* text) {
    if (text != nullptr && text->isValidObject()) parse(*text);
}

Rfc822Address::~Rfc822Address() = default;

namespace {

// The display name a phrase before an address gives, as a word where its
// text would not read back as itself.
std::string phraseName(const AddressTokens& t, size_t from, size_t to) {
    std::string name = phraseText(t, from, to);
    if (nameHasHighByte(name) || nameReadsAsWords(name)) name = asWord(name);
    return name;
}

// The first ':' outside angle brackets (a group's name ends there; one
// inside them is a route's), or t.size().
size_t colonOutsideAngles(const AddressTokens& t) {
    const size_t n = t.size();
    for (size_t i = 0; i < n; ++i) {
        if (t.kind(i) == K::LAngle) {
            const size_t gt = t.find(K::RAngle, i, n);
            if (gt == n) break;
            i = gt;
        } else if (t.kind(i) == K::Colon) {
            return i;
        }
    }
    return n;
}

// The tokens of one mailbox without a group's name and end: [from, to) of
// t. False when only quoted text is left: a name without an address.
bool withoutGroupParts(const AddressTokens& t, size_t& from, size_t& to) {
    const size_t n = t.size();
    from = 0;
    to = n;
    // A group's name ("name:" before its mailboxes) and the ';' that
    // ends it belong to no mailbox. A ':' inside angle brackets is a
    // route's.
    const size_t colon = colonOutsideAngles(t);
    const size_t at = t.find(K::At, 0, n);
    auto dropSemi = [&]() {
        to = t.trimBlanksEnd(from, to);
        if (to > from && t.kind(to - 1) == K::Semi) --to;
        to = t.trimBlanksEnd(from, to);
    };
    if (colon != n && (at == n || at > colon)) {
        from = t.skipBlanks(colon + 1, n);
        dropSemi();
    }
    from = t.skipBlanks(from, to);
    // A ';' after the address ends a group, it is no part of it.
    dropSemi();
    // Quoted text alone is a name without an address.
    for (size_t i = from; i < to; ++i)
        if (t.kind(i) != K::Quoted && t.kind(i) != K::Blank) return true;
    return false;
}

// A bare address joined at its dots as the obsolete form reads (t becomes
// that form). True when that decides the address: held whole as written,
// or words before the local part joined into it.
bool decidedAtDots(AddressTokens& t, std::string& address) {
    const std::string written(t.text());
    DotJoin joined = joinedAtDots(t);
    t = std::move(joined.tokens);
    const size_t n = t.size();
    const size_t at = t.findLast(K::At, 0, n);
    // Brackets before the '@' (no domain literal) leave no mailbox.
    size_t sep = 0;
    for (size_t i = 0; i < at; ++i)
        if (t.kind(i) == K::Comma || t.kind(i) == K::Semi || t.kind(i) == K::Colon) sep = i;
    bool brackets = false;
    for (size_t i = sep; i < at && at != n; ++i)
        brackets = brackets || isBracket(t, i);
    if (joined.dangling || brackets) {
        // A domain ending in a dot names no mailbox: held whole, as
        // written.
        address = written;
        return true;
    }
    const bool textBefore =
        joined.before != npos && t.skipBlanks(0, joined.before) != joined.before;
    // The first separator, bracket or parenthesis is the '@' itself.
    size_t firstSpecial = n;
    for (size_t i = 0; i < n && firstSpecial == n; ++i) {
        const K k = t.kind(i);
        if (k == K::LAngle || k == K::RAngle || k == K::Comma || k == K::Semi || k == K::Colon ||
            k == K::At || k == K::Comment || isSpecial(t, i, ')'))
            firstSpecial = i;
    }
    if (!textBefore || firstSpecial != at) return false;
    // Words before a local part joined at a dot are part of it too.
    size_t end = at;
    while (end < n && t.kind(end) != K::Blank)
        ++end;
    bool plain = true;
    for (size_t i = 0; i < at && plain; ++i)
        plain = !isBracket(t, i) && !isSpecial(t, i, '\\');
    const AddressTokens local = joinedWords(t, 0, at);
    std::string text;
    // Brackets or a word still encoded are no local-part words.
    if (plain && !holdsEncodedWord(outsideQuotes(t, 0, at)) &&
        localPartText(local, 0, local.size(), text))
        address = localPartForm(text, false) + std::string(t.text(at, end));
    else
        address = std::string(t.text());
    return true;
}

// An X.400 address's name (what stands before its angle brackets) and its
// angle address, brackets and quotes gone: brackets outside quotes, so that
// a quoted '<' or '>' stays the text it is.
void x400Parts(const AddressTokens& t, std::string& name, std::string& addr) {
    const size_t n = t.size();
    const size_t lt = t.find(K::LAngle, 0, n);
    const size_t gt = t.find(K::RAngle, lt, n);
    auto withoutBrackets = [&t](size_t from, size_t to) {
        std::string out;
        for (size_t i = from; i < to; ++i)
            if (t.kind(i) != K::LAngle && t.kind(i) != K::RAngle) out += t.text(i);
        return out;
    };
    name = withoutBrackets(0, lt);
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    name = trimChars(name, " \t\r\n");
    addr = trimChars(withoutBrackets(lt, gt == n ? n : gt + 1), " \t\r\n");
}

// Whether the piece's address would be made of an encoded word that did
// not decode (cut by a fold or a blank, at any of its bytes). Without an
// '@', the forgiving reading takes the last word for the address: where any
// atom holds a word's mark ("=?" or "?="), the piece is a phrase and names
// no address (`none`). With one, the bare local part may not hold such a
// piece: the piece is then held, to be refused. Angle brackets make what
// stands before them a name.
bool addressInCutWord(const AddressTokens& t, bool& none) {
    const size_t n = t.size();
    if (t.find(K::LAngle, 0, n) != n) return false;
    const size_t at = t.findLast(K::At, 0, n);
    none = at == n;
    for (size_t i = 0; none && i < n; ++i)
        if (atomHoldsMark(t, i, true)) return true;
    if (none) return false;
    size_t from = at;
    while (from > 0 && t.kind(from - 1) != K::Blank)
        --from;
    for (size_t i = from; i < at; ++i)
        if (atomHoldsMark(t, i, false)) return true;
    for (const auto& [first, last] : cutWords(t, 0, at))
        if (last > from) return true;
    return false;
}

} // namespace

namespace {

// What a piece of a list reads as.
struct Reading {
    bool valid = false;
    std::string name, address;
};

// A name holding ISO-2022-JP text (ESC "$B") as B words of that charset;
// a name the converter refuses stays as it was given, not cut.
std::string escJisName(const std::string& name) {
    if (name.find("\x1b$B") == npos) return name;
    StringBuffer w;
    if (!ContentCoding().encodeWordsBase64(name.data(), static_cast<uint32_t>(name.size()), 50220,
                                           "iso-2022-jp", w))
        return name;
    return std::string(w.getString(), static_cast<size_t>(w.getSize()));
}

// A name given or read as it is held: raw bytes for "?8bit?" words, one
// UTF-8 Q word where its text would not read back as itself (8-bit bytes,
// text that looks like an encoded word), B words for ISO-2022-JP.
std::string heldName(std::string name, bool fromHeader) {
    if (name.find("?8bit?") != npos ||
        (!fromHeader && stristr(name.c_str(), "?8bit?") != nullptr)) {
        StringBuffer enc;
        enc.appendN(name.data(), static_cast<int32_t>(name.size()));
        DataBuffer raw;
        ContentCoding().decodeEncodedWordsRaw(enc, raw);
        name.assign(reinterpret_cast<const char*>(raw.getData()), raw.getSize());
        if (!fromHeader) return escJisName(name);
    } else if (!fromHeader && nameReadsAsWords(name)) {
        // A given name is text, also one that looks like an encoded word.
        name = asWord(name);
    }
    if (fromHeader && (nameHasHighByte(name) || nameReadsAsWords(name))) name = asWord(name);
    return escJisName(name);
}

// The ordinary form of one mailbox (no comments, no group parts): the
// address is the word around the last '@' (without one, the last word),
// inside angle brackets where it stands in them; what stands before it is
// the display name.
Reading ordinaryReading(const AddressTokens& t) {
    Reading r;
    const size_t n = t.size();
    const bool hasAngle = t.find(K::LAngle, 0, n) != n;
    const size_t at = t.findLast(K::At, 0, n);
    // A quote that never closes runs to the end (as python reads it): an
    // address inside it is no address.
    const size_t quote = t.find(K::Quoted, 0, n);
    if (at == n && quote != n && !t[quote].closed) return r;
    size_t start = 0, end = 0;
    if (at != n) {
        start = at;
        end = at + 1;
        while (end < n && t.kind(end) != K::Blank && t.kind(end) != K::RAngle)
            ++end;
    } else {
        end = t.trimBlanksEnd(0, n);
        if (end > 0 && t.kind(end - 1) == K::RAngle) --end;
        start = end;
    }
    while (start > 0 && t.kind(start - 1) != K::Blank && t.kind(start - 1) != K::LAngle)
        --start;
    // The blank or '<' the address follows, when a name stands before it.
    const size_t delim = start > 1 ? start - 1 : npos;
    std::string addr(t.text(start, end));
    r.valid = true;

    // Words before a local part whose text would read as address syntax
    // there were left encoded: no mailbox, held whole to be refused.
    const size_t open = hasAngle && at != n ? t.findLast(K::LAngle, 0, at) : n;
    const size_t from = open == n ? 0 : open + 1;
    if (at != n && (open != n || !hasAngle) && wordTextReadsAsSyntax(t, from, at)) {
        if (open == n) {
            r.address = std::string(t.text());
            return r;
        }
        r.address = trimChars(t.text(from, t.find(K::RAngle, open, n)), " \t");
        r.name = phraseName(t, 0, open);
        return r;
    }

    // Two addresses side by side (bare, or in one pair of angle brackets)
    // are no mailbox: held whole, never one of them taken for a name. (A
    // list read as one address keeps its last one, as before.)
    if (delim != npos && t.kind(delim) == K::Blank && t.find(K::Comma, 0, n) == n) {
        const size_t lt = hasAngle ? t.findLast(K::LAngle, 0, delim) : n;
        if (t.find(K::At, lt == n ? 0 : lt, delim) != delim) {
            if (lt == n) {
                r.address = std::string(t.text());
                return r;
            }
            r.address = trimChars(t.text(lt + 1, t.find(K::RAngle, lt, n)), " \t");
            r.name = phraseName(t, 0, lt);
            return r;
        }
    }

    if (delim != npos) {
        // Everything before the blank or '<' that ends the name part.
        r.name = phraseText(t, 0, delim);
        if (r.name == addr) r.name.clear();
    }
    // A route is dropped only where angle brackets hold it: bare, it
    // leaves no mailbox. Nor does one with no mailbox after it: held whole.
    const std::string routeless = hasAngle ? withoutRoute(addr) : addr;
    bool noMailbox = false;
    if (routeless.size() != addr.size()) {
        const AddressTokens rest(routeless);
        noMailbox = rest.find(K::At, 0, rest.size()) == rest.size();
    }
    r.address = addressForm(noMailbox ? addr : routeless, false);
    r.name = heldName(r.name, true);
    return r;
}

// A ':' in the mailbox of a piece (after its group's name, outside a route):
// a group inside a group, which names no mailbox. Taken apart from the
// text around it, "a:b@x" would read as b@x, so the piece is held whole.
bool strayColon(const AddressTokens& t) {
    const size_t n = t.size();
    const size_t lastAt = t.findLast(K::At, 0, n);
    if (lastAt == n) return false;
    const size_t colon = colonOutsideAngles(t);
    const size_t from = t.skipBlanks(colon != n && t.find(K::At, 0, n) > colon ? colon + 1 : 0, n);
    // A route ("@a,@b:" at the start or after '<') ends at its ':'.
    bool route = t.is(from, K::At);
    for (size_t i = from; i < lastAt; ++i) {
        if (t.kind(i) == K::LAngle) {
            route = t.is(t.skipBlanks(i + 1, n), K::At);
        } else if (t.kind(i) == K::Colon) {
            if (!route) return true;
            route = false;
        }
    }
    return false;
}

// One piece of a list (one mailbox, maybe with a group's name or end):
// held whole where it is no single mailbox, else read in its ordinary form.
Reading pieceReading(const AddressTokens& whole) {
    Reading r;
    auto held = [&r](std::string_view address, std::string name = {}) {
        r.valid = true;
        r.address = std::string(address);
        r.name = std::move(name);
        return r;
    };
    // Text holding an encoded word that did not decode is a phrase: never
    // an address of its own.
    bool none = false;
    if (addressInCutWord(whole, none)) return none ? r : held(whole.text());
    // A comment in a bare route parts words as a blank does (see below).
    const bool routeComment =
        whole.is(0, K::At) && whole.find(K::Comment, 0, whole.size()) != whole.size();
    AddressTokens t;
    {
        const AddressTokens bare = withoutComments(whole);
        if (strayColon(bare)) {
            const size_t b = bare.skipBlanks(0, bare.size());
            return held(bare.text(b, bare.trimBlanksEnd(b, bare.size())));
        }
        size_t from = 0, to = 0;
        if (!withoutGroupParts(bare, from, to)) return r;
        t.add(bare, from, to);
    }
    size_t n = t.size();
    size_t lt = t.find(K::LAngle, 0, n);
    if (lt != n && t.find(K::LAngle, lt + 1, n) == n) {
        // Angle brackets holding one '@' or none and a blank between words
        // hold a text that is no mailbox (see angleAddress; without an '@'
        // the pieces of a cut word): held whole, never cut at the blank.
        const size_t gt = t.find(K::RAngle, lt, n);
        const size_t b = t.skipBlanks(lt + 1, gt);
        const size_t e = t.trimBlanksEnd(b, gt);
        if (t.count(K::At, b, e) <= 1 && t.find(K::Blank, b, e) != e)
            return held(t.text(b, e), phraseName(t, 0, lt));
    }
    if (lt == n && t.is(0, K::At) && (routeComment || t.find(K::Blank, 0, n) != n)) {
        // A bare route names no mailbox: its words are never joined into
        // one (a route in angle brackets would then be dropped).
        if (!routeComment) return held(t.text());
        return held(trimChars(commentsAsBlanks(whole, 0, whole.size()), " \t"));
    }
    std::string decided;
    if (lt == n && decidedAtDots(t, decided)) return held(decided);
    n = t.size();
    lt = t.find(K::LAngle, 0, n);
    // Two addresses: held whole, refused when sent, never one of the two
    // taken.
    if ((lt != n && t.find(K::LAngle, lt + 1, n) != n) || otherAddressBeforeAngle(t))
        return held(t.text());
    const std::string src(t.text());
    if (hasX400Marker(src)) {
        if (lt == n) return held(src);
        std::string name, addr;
        x400Parts(t, name, addr);
        return held(addr, name);
    }
    return ordinaryReading(t);
}

} // namespace

void Rfc822Address::parse(const StringBuffer& text) {
    if (text.getSize() == 0) return;
    if (stristr(text.getString(), "undisclosed recipient") != nullptr ||
        stristr(text.getString(), "undisclosed-recipient") != nullptr)
        return;

    std::string src = trimChars(std::string_view(text.getString(), text.getSize()), " \t");
    if (src.empty()) return;
    setSb(m_source, src);
    const AddressTokens t(src);
    if (leftOpen(t)) {
        // Its blank runs as one blank: a writer may fold it with more.
        std::string held;
        for (char c : src)
            if ((c != ' ' && c != '\t') || held.back() != ' ') held += c == '\t' ? ' ' : c;
        setSb(m_address, held);
        m_valid = true;
        return;
    }
    const Reading r = pieceReading(t);
    m_valid = r.valid;
    setSb(m_name, r.name);
    setSb(m_address, r.address);
}

namespace {

// The address a caller gives (with or without angle brackets, a group's
// name, comments) as one address; a text that is no single mailbox is held
// as a reader of the header holds it, to be refused.
std::string givenAddress(const std::string& given, bool& two) {
    two = false;
    // A text opening a section it never closes is held as given.
    const std::string trimmed = trimChars(given, " \t");
    if (opensSectionLeftOpen(trimmed)) return given;
    // Comments name nobody: a bracket, '@' or ':' inside one is no syntax.
    const AddressTokens g(given);
    const AddressTokens t = commentsRead(g, 0, g.size(), true);
    const size_t n = t.size();
    const size_t lt = t.find(K::LAngle, 0, n);
    size_t gt = t.findLast(K::RAngle, 0, n);
    if (lt != n && gt < lt) gt = n;
    const size_t lastAt = t.findLast(K::At, 0, gt);
    // Two addresses (in angle brackets, or one written before them) stay
    // whole, to be refused: taking either would drop the other.
    two = (lt != n && t.find(K::LAngle, lt + 1, n) != n) || otherAddressBeforeAngle(t);
    if (two) return given;
    // So does a local part whose word's text reads as address syntax:
    // glued to the rest it would be a literal address nobody wrote.
    const size_t localFrom = lt < lastAt && lastAt != gt ? lt + 1 : 0;
    if (lastAt != gt && wordTextReadsAsSyntax(t, localFrom, lastAt)) {
        // Written as a reader of the header holds it.
        const size_t b = t.skipBlanks(localFrom, gt);
        const size_t e = t.trimBlanksEnd(b, gt);
        const size_t at = t.findLast(K::At, b, e);
        return heldLocalPart(t, b, at) + std::string(t.text(at, e));
    }
    // A group's name before its one mailbox ("g: a@x") is no part of the
    // address: glued to it, it would make one nobody wrote.
    size_t from = 0;
    const size_t colon = t.find(K::Colon, 0, n);
    if (colon != n && (colon < lastAt || lastAt == gt)) {
        bool plainName = true;
        for (size_t i = 0; i < colon && plainName; ++i)
            plainName = t.kind(i) != K::LAngle && t.kind(i) != K::At && t.kind(i) != K::Word &&
                        t.text(i).find("=?") == std::string_view::npos;
        if (plainName) from = colon + 1;
    }
    if (lt != n && lt >= from) from = lt + 1;
    const AddressTokens a(t, from, gt);
    const size_t an = a.size();
    const size_t aAt = a.findLast(K::At, 0, an);
    bool syntax = false;
    for (size_t i = 0; i < aAt && !syntax; ++i) {
        const K k = a.kind(i);
        syntax = k == K::Colon || k == K::Semi || k == K::LAngle || k == K::RAngle ||
                 k == K::Comma || isBracket(a, i) || isSpecial(a, i, '\\');
    }
    // Words apart in the local part are one, as a reader joins them.
    if (!syntax) return std::string(angleAddress(a, 0, an).text());
    const std::string addr(a.text());
    if (addr.find('"') != npos) return addr;
    std::string out;
    for (const char c : addr)
        if (c != ' ') out += c;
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
    name = heldName(name, false);
    bool two = false;
    // The name is kept as given, quotes and outer blanks included: the
    // header form quotes it as a whole.
    const std::string addr = trimChars(givenAddress(given, two), " \t");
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
    if (s.empty() || (s[0] != '"' && s[0] != '(') || s.find('@') == std::string_view::npos)
        return false;
    return leftOpen(AddressTokens(s));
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
        // A bracket outside quotes belongs to a domain literal only; a ':'
        // ends a group's name (read again, "g:a@x" is a@x in group g).
        if (c == ',' || c == ';' || c == '<' || c == '>' || c == ' ' || c == '(' || c == ')' ||
            c == '[' || c == ']' || c == ':')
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

// The byte where the first token of u from byte i that `is` takes starts,
// or npos.
template <typename Is> size_t nextToken(EncodedWordScan& u, size_t i, Is is) {
    AddressToken token;
    for (size_t next = 0; i < u.text().size(); i = next) {
        next = lexAddressToken(u, i, token);
        if (is(token.kind)) return i;
    }
    return npos;
}

// After a '<' or a comma (the list goes on at byte i) comes a route's next
// relay ("@a" on the way to a ':'): such a comma parts no list. The next ':'
// and bracket are kept between calls, so that a long list is searched once.
struct RouteSearch {
    size_t colon = 0, bracket = 0;

    bool goesOn(EncodedWordScan& u, size_t i) {
        const size_t first = nextToken(u, i, [](K k) { return k != K::Blank; });
        if (first == npos) return false;
        AddressToken token;
        lexAddressToken(u, first, token);
        if (token.kind != K::At) return false;
        if (colon < first) colon = nextToken(u, first, [](K k) { return k == K::Colon; });
        if (bracket < first)
            bracket = nextToken(u, first, [](K k) { return k == K::LAngle || k == K::RAngle; });
        return colon != npos && bracket > colon;
    }
};

} // namespace

void cutAddressList(const char* text, std::vector<std::string>& pieces) {
    pieces.clear();
    if (text == nullptr) return;
    StringBuffer unfolded;
    unfoldAddressText(trimChars(text, " \t"), unfolded);
    const std::string_view u(unfolded.getString(), static_cast<size_t>(unfolded.getSize()));
    // A comma parts the list but inside a quoted string or comment and
    // between the relays of a route; an angle address holding commas gives
    // each of its mailboxes. The list is read a token at a time.
    size_t from = 0;
    bool inRoute = false;
    RouteSearch route;
    EncodedWordScan scan(u);
    AddressToken token;
    for (size_t i = 0, next = 0; i < u.size(); i = next) {
        next = lexAddressToken(scan, i, token);
        const K k = token.kind;
        if (k == K::Comma && !(inRoute && route.goesOn(scan, next))) {
            pieces.push_back(trimChars(u.substr(from, i - from), " \t"));
            from = next;
            continue;
        }
        if (k == K::LAngle) inRoute = route.goesOn(scan, next);
        if (k == K::RAngle || k == K::Colon) inRoute = false;
        if ((k == K::Quoted || k == K::Comment) && !token.closed) {
            // Left open, it runs to the end of the field: what stands
            // before it is read as usual, the rest is one piece that parse
            // holds whole when it names any address.
            const std::string head = trimChars(u.substr(from, i - from), " \t");
            // Alone in angle brackets (as a writer may put a text with
            // blanks), it is held without them.
            const bool bracketed = head == "<" && u.back() == '>';
            if (!head.empty() && !bracketed) pieces.push_back(head);
            from = i;
            if (bracketed) {
                pieces.emplace_back(u.substr(from, u.size() - 1 - from));
                return;
            }
            break;
        }
    }
    pieces.push_back(trimChars(u.substr(from), " \t"));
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

// A run opening with '@' (after blanks or comments) is a route: it names
// no mailbox of its own and is held as written, its words too.
bool runIsRoute(const AddressTokens& t, size_t from, size_t to) {
    const size_t at = t.find(K::At, from, to);
    if (at == to) return false;
    if (at == from || t.kind(at - 1) == K::Comment) return true;
    if (t.kind(at - 1) != K::Blank) return false;
    const char c = t.text(at - 1).back();
    return c == ' ' || c == '\t';
}

// One run of an address list (tokens [from, to) between its separators and
// angle brackets) as the value holds it: a phrase that holds encoded words
// decoded and written as one quoted string, so that its text never reads as
// address syntax; a local part's words decoded where a reader decodes them;
// anything else as written.
void appendRun(const AddressTokens& t, size_t from, size_t to, StringBuffer& out) {
    bool word = false, commentWord = false;
    for (size_t i = from; i < to; ++i) {
        const K k = t.kind(i);
        const bool marks = t.text(i).find("=?") != std::string_view::npos;
        word = word || k == K::Word || (k == K::Quoted && marks);
        commentWord = commentWord || (k == K::Comment && marks);
    }
    // An encoded word cut by a blank does not decode: its pieces are a
    // phrase's text all the same.
    const bool cut = !cutWords(t, from, to).empty();
    auto append = [&out](std::string_view s) {
        out.appendN(s.data(), static_cast<int32_t>(s.size()));
    };
    const size_t at = t.findLast(K::At, from, to);
    if ((!word && !commentWord && !cut) || runIsRoute(t, from, to)) {
        append(t.text(from, to));
        return;
    }
    if (!word && !cut) {
        // Words in comments only: the comments go.
        append(commentsAsBlanks(t, from, to));
        return;
    }
    // A second '@' (an earlier address, a domain holding one), or a cut
    // word beside one: no mailbox, left as written so that it is refused,
    // not rebuilt.
    if (t.count(K::At, from, to) > 1 || (at != to && cut)) {
        append(t.text(from, to));
        return;
    }
    size_t lead = from;
    while (lead < to && blankLike(t, lead))
        ++lead;
    if (at != to) {
        // A word in an address's local part: its text is the local part's,
        // quoted unless it is atoms and dots.
        if (lead > from && lead < at) append(commentsAsBlanks(t, from, lead));
        const size_t b = std::min(lead, at);
        if (wordTextReadsAsSyntax(t, b, at))
            append(heldLocalPart(t, b, at));
        else
            append(localPartForm(decodedLocalPart(t, b, at), true));
        append(commentsAsBlanks(t, at, to));
        return;
    }
    if (lead > from) append(commentsAsBlanks(t, from, lead));
    const std::string name = decodedPhrase(t, from, to);
    if (!name.empty()) appendQuoted(name.data(), static_cast<int32_t>(name.size()), out);
    if (to > from && blankLike(t, to - 1)) {
        const char c = lastByte(t, to - 1);
        if (c == ' ' || c == '\t') out.appendChar(' ');
    }
}

// An angle address "<...>" whose text is given: one with an encoded word at
// an atom start of its local part goes out with the word decoded.
void appendAngleAddress(std::string_view text, StringBuffer& out) {
    // Its comments read as the address reader reads them (a blank, or
    // nothing beside an '@' or a dot), so that a comment's text never
    // becomes part of a decoded local part.
    AddressTokens t;
    {
        const AddressTokens c(text);
        const size_t b = c.skipBlanks(0, c.size());
        AddressTokens read = commentsRead(c, b, c.trimBlanksEnd(b, c.size()), false);
        // Blanks where comments stood at either end go too.
        const size_t tb = read.skipBlanks(0, read.size());
        t.add(read, tb, read.trimBlanksEnd(tb, read.size()));
    }
    const size_t n = t.size();
    size_t from = 0;
    if (t.is(0, K::At)) {
        const size_t colon = t.find(K::Colon, 0, n);
        if (colon != n) from = colon + 1;
    }
    const size_t at = t.find(K::At, from, n);
    if (t.find(K::Word, 0, n) == n || at == n || t.count(K::At, from, n) > 1) {
        out.appendChar('<');
        out.appendN(text.data(), static_cast<int32_t>(text.size()));
        out.appendChar('>');
        return;
    }
    out.appendChar('<');
    if (wordTextReadsAsSyntax(t, from, at))
        out.append(heldLocalPart(t, from, at).c_str());
    else
        out.append(localPartForm(decodedLocalPart(t, from, at), true).c_str());
    const std::string_view rest = t.text(at, n);
    out.appendN(rest.data(), static_cast<int32_t>(rest.size()));
    out.appendChar('>');
}

} // namespace

void decodeAddressListWords(const char* raw, StringBuffer& out) {
    const std::string_view s(raw != nullptr ? raw : "");
    // Runs of phrase text (atoms, quoted strings, encoded words) between
    // the list's separators and angle brackets, read a token at a time.
    // Decoded text is a phrase wherever it stands (display name, group
    // name, lone word): it is written as one quoted string and never reads
    // as address syntax.
    AddressTokens run;
    EncodedWordScan scan(s);
    AddressToken token;
    for (size_t i = 0, next = 0; i < s.size(); i = next) {
        next = lexAddressToken(scan, i, token);
        const K k = token.kind;
        const std::string_view text = s.substr(i, next - i);
        // A route's ':' belongs to its run.
        const bool routeColon = k == K::Colon && runIsRoute(run, 0, run.size()) &&
                                run.find(K::Colon, 0, run.size()) == run.size();
        if (routeColon || (k != K::LAngle && k != K::Comma && k != K::Semi && k != K::Colon)) {
            run.add(k, text, token.closed);
            continue;
        }
        appendRun(run, 0, run.size(), out);
        run.clear();
        if (k != K::LAngle) {
            out.appendChar(text[0]);
            continue;
        }
        // What angle brackets hold is an address: a word in its local part
        // is read as in a bare one, its route dropped.
        const size_t gt = nextToken(scan, next, [](K kind) { return kind == K::RAngle; });
        if (gt != npos && gt > next) {
            appendAngleAddress(s.substr(next, gt - next), out);
        } else {
            const std::string_view as = s.substr(i, gt == npos ? npos : gt + 1 - i);
            out.appendN(as.data(), static_cast<int32_t>(as.size()));
        }
        next = gt == npos ? s.size() : gt + 1;
    }
    appendRun(run, 0, run.size(), out);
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
