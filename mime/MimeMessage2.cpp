#include "mime/MimeMessage2.h"

#include "charset/EncodingConvert.h"
#include "core/containers/MadeOnUse.h"
#include "core/log/LogBase.h"
#include "core/text/ContentCoding.h"
#include "core/text/SpentText.h"
#include "core/text/TextSearch.h"
#include "mime/MimeField.h"
#include "mime/MimeScan.h"
#include "mime/ParamString.h"
#include "mime/address/Rfc822Address.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessaro {

namespace {

const char* findIn(const char* hay, uint32_t n, const char* needle) {
    return mimescan::find(hay, n, needle);
}

// A text given up by its owner is released as it is copied.
void toCrlfCopy(const char* text, uint32_t len, std::string& out, bool consume) {
    if (!consume) {
        out = mimescan::toCrlf(std::string_view(text, len));
        return;
    }
    out.clear();
    out.reserve(len + len / 16);
    SpentText::useInSteps(const_cast<char*>(text), len, [&](const char* piece, size_t n) {
        mimescan::appendCrlf(out, std::string_view(piece, n));
    });
}

// Text of value up to the first ';', trimmed.
void valueUpToSemicolon(const StringBuffer& value, StringBuffer& out) {
    out.clear();
    out.appendSb(value);
    out.chopAtChar(';');
    out.trimWhitespace();
}

// The parameters in `p` with their blanks left out, as forEachParam takes
// them; blanks inside an unquoted file name stay, where mailers that do not
// quote one put them ("My Document.pdf", "a.txt x.exe" as it reads).
void paramsWithoutBlanks(const char* p, StringBuffer& out) {
    std::string kept, name, blanks;
    bool inValue = false, begun = false;
    for (; *p != 0; ++p) {
        const char c = *p;
        if (c == '\r' || c == '\n') continue;
        if (c == ' ' || c == '\t') {
            // Held until more of the name's value follows; its sections and
            // extended form are read alike.
            if (begun) {
                const std::string base = name.substr(0, name.find('*'));
                if (base == "name" || base == "filename") blanks += c;
            }
            continue;
        }
        if (c == ';') {
            blanks.clear();
            inValue = begun = false;
            name.clear();
        } else if (!inValue && c == '=') {
            inValue = true;
        } else if (inValue) {
            begun = true;
        } else {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        kept += blanks;
        blanks.clear();
        kept += c;
    }
    out.setString(kept.c_str());
}

// Walks "name=value;name=value" (blanks already removed) and hands each pair
// to fn, with placeholders of the ParamString replaced by their strings; fn
// also gets the quoted string with its lone backslashes kept, and its number
// (-1 when the value was not quoted).
template <class Fn> void forEachParam(const ParamString& ps, const char* p, Fn fn) {
    while (*p != 0) {
        const char* eq = std::strchr(p, '=');
        // A name with no '=' before the next ';' is no parameter (nor a
        // section of one): the next parameter (a boundary, say) is its own.
        const char* nextSemi = std::strchr(p, ';');
        if (nextSemi != nullptr && (eq == nullptr || nextSemi < eq)) {
            p = nextSemi + 1;
            continue;
        }
        std::string name;
        if (eq == nullptr) {
            name.assign(p);
            p += name.size();
        } else {
            name.assign(p, eq - p);
            p = eq;
        }
        // The value is all after the first '=', as the writer takes it.
        if (*p == '=') ++p;
        const char* semi = std::strchr(p, ';');
        std::string value = semi ? std::string(p, semi - p) : std::string(p);
        p += value.size();
        while (*p == ';')
            ++p;
        // A quote ends an unquoted value for other readers: abc"def" is abc.
        if (const size_t quote = value.find("<[["); quote != 0 && quote != std::string::npos) {
            value.erase(quote);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
        }
        std::string kept = value;
        int32_t index = -1;
        if (value.rfind("<[[", 0) == 0) {
            index = std::atoi(value.c_str() + 3);
            value = ps.getParam(index);
            kept = ps.getParamKeepingBackslashes(index);
        }
        if (!name.empty()) fn(name, value, kept, index);
    }
}

// The field value again, with each quoted string escaped anew; those in
// `kept` with their lone backslashes doubled, so that other readers read the
// Windows path we read. Comments are left out.
std::string withBackslashesEscaped(const ParamString& ps, const std::vector<int32_t>& kept) {
    std::string out;
    const char* t = ps.getString();
    while (*t != 0) {
        const char* open = std::strstr(t, "<[[");
        if (open == nullptr) {
            out += t;
            break;
        }
        out.append(t, open - t);
        const int32_t index = std::atoi(open + 3);
        const char* close = std::strstr(open, "]]>");
        if (close == nullptr) {
            out += open;
            break;
        }
        const bool keep = std::find(kept.begin(), kept.end(), index) != kept.end();
        out += '"';
        for (const char* c = keep ? ps.getParamKeepingBackslashes(index) : ps.getParam(index);
             *c != 0; ++c) {
            if (*c == '"' || *c == '\\') out += '\\';
            out += *c;
        }
        out += '"';
        t = close + 3;
    }
    return out;
}

bool nameIs(const std::string& a, const char* b) {
    return equalsNoCase(a.c_str(), b);
}

bool startsNoCaseStd(const std::string& a, const char* prefix) {
    return beginsWithNoCase(a.c_str(), prefix);
}

// How many bytes of v, from its start, a token may hold.
size_t tokenLength(const std::string& v) {
    size_t i = 0;
    while (i < v.size()) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?=", c)) break;
        ++i;
    }
    return i;
}

// One parameter that may come whole (base=), extended (base*=) or in RFC 2231
// sections (base*0=, base*1*=, ...), in any order and any number of times.
// The pieces are joined as python's email package joins them, so that a
// gateway reading with it passes on the name we show.
class ParamPieces {
public:
    // The name is copied: callers may build it in storage that moves.
    ParamPieces(std::string base, bool keepBackslashes)
        : m_base(std::move(base)), m_keepBackslashes(keepBackslashes) {}
    // False when n is not this parameter at all.
    bool take(const std::string& n, const std::string& val, const std::string& kept) {
        const size_t bl = m_base.size();
        Piece piece;
        piece.text = m_keepBackslashes ? kept : val;
        if (nameIs(n, m_base.c_str())) {
            m_pieces.push_back(piece);
            return true;
        }
        if (n.size() <= bl || !startsNoCaseStd(n, m_base.c_str()) || n[bl] != '*') return false;
        size_t i = bl + 1;
        if (i == n.size()) {
            piece.extended = true;
            m_pieces.push_back(piece);
            return true;
        }
        if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
        for (; i < n.size() && std::isdigit(static_cast<unsigned char>(n[i])); ++i)
            piece.number = std::min<uint64_t>(piece.number * 10 + (n[i] - '0'), kMaxNumber);
        if (i + 1 == n.size() && n[i] == '*')
            piece.extended = true;
        else if (i != n.size())
            return false;
        m_pieces.push_back(piece);
        return true;
    }
    // Pieces sorted by number, those of one number in the order they came.
    // A whole first value with another of number 0 stands alone; a section
    // out of its place counts only when extended.
    void join(StringBuffer& out) {
        out.clear();
        if (m_pieces.empty()) return;
        std::stable_sort(m_pieces.begin(), m_pieces.end(),
                         [](const Piece& a, const Piece& b) { return a.number < b.number; });
        if (!m_pieces[0].extended && m_pieces.size() > 1 && m_pieces[1].number == 0)
            m_pieces.resize(1);
        StringBuffer charset, cs;
        uint64_t next = 0;
        for (size_t k = 0; k < m_pieces.size(); ++k) {
            const Piece& p = m_pieces[k];
            if (p.number != next && !p.extended) continue;
            ++next;
            // A piece without the closing '*' is plain text: no charset, no
            // percent escapes.
            if (!p.extended) {
                out.append(p.text.c_str());
                continue;
            }
            decodeRfc2231Value(p.text.c_str(), p.number == 0 ? nullptr : charset.getString(), out,
                               cs);
            if (k == 0) charset.setSb(cs);
        }
    }

private:
    static constexpr uint64_t kMaxNumber = 1000000000;
    struct Piece {
        uint64_t number = 0;
        bool extended = false;
        std::string text;
    };
    std::string m_base;
    bool m_keepBackslashes;
    std::vector<Piece> m_pieces;
};

const char* const kCharsetNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:";

bool isEnvelopeLine(const char* text, uint32_t len, uint32_t at) {
    return len - at >= 5 && std::memcmp(text + at, "From ", 5) == 0;
}

// A header line: a field (a name of printable characters other than ':'
// and blanks, then ':'), a continuation or an envelope "From " line.
bool isHeaderLine(const char* text, uint32_t len, uint32_t at) {
    if (text[at] == ' ' || text[at] == '\t' || isEnvelopeLine(text, len, at)) return true;
    for (uint32_t i = at; i < len; ++i) {
        const unsigned char n = static_cast<unsigned char>(text[i]);
        if (n == ':') return true;
        if (n <= 0x20 || n >= 0x7F) return false;
    }
    return false;
}

// Where header lines end (a part's or the message's own): at the first line that is not a header
// line. Readers start the body there even with no blank line in front of
// it. A "From " line other than the first that ends the header lines is
// the body's first line; one before a blank line is left to the caller.
uint32_t fieldLinesEnd(const char* text, uint32_t len) {
    uint32_t at = 0;
    while (at < len) {
        if (!isHeaderLine(text, len, at)) return at;
        const auto next = static_cast<uint32_t>(mimescan::nextLineStart(text, len, at));
        if (at != 0 && isEnvelopeLine(text, len, at) &&
            (next == len ||
             (mimescan::lineEndLength(text, len, next) == 0 && !isHeaderLine(text, len, next))))
            return at;
        at = next;
    }
    return len;
}

// Where the last line before offset `end` starts; npos when end is 0.
size_t lastLineBefore(const char* text, size_t end) {
    size_t last = std::string::npos;
    for (size_t at = 0; at < end; at = mimescan::nextLineStart(text, end, at))
        last = at;
    return last;
}

enum class LineEndRepair { none, toCrlf };

// How a message's line ends are mended before its header end is sought:
// a mixture of CRLF and bare LF, or bare LF alone, made CRLF throughout.
// CR pairs need nothing: a lone CR ends a header line as it is, and making
// every CR a CRLF would turn each CRLF into a blank line.
LineEndRepair lineEndRepairFor(const char* text, uint32_t len, bool repair, bool emptyHeader,
                               LogBase& log, bool verbose) {
    const bool crlfBlank = emptyHeader || findIn(text, len, "\r\n\r\n") != nullptr;
    const char* ll = repair ? findIn(text, len, "\n\n") : nullptr;
    if (ll != nullptr &&
        (crlfBlank || findIn(text, static_cast<uint32_t>(ll - text), "\r\n") != nullptr)) {
        if (verbose) log.LogInfo("Converting all line endings to CRLF.");
        return LineEndRepair::toCrlf;
    }
    if (crlfBlank || findIn(text, len, "\r\n\r") != nullptr ||
        findIn(text, len, "\n\r\n") != nullptr)
        return LineEndRepair::none;
    if (findIn(text, len, "\n\n") != nullptr) {
        if (verbose) log.LogInfo("Found LFLF, converting to CRLF");
        return LineEndRepair::toCrlf;
    }
    return LineEndRepair::none;
}

} // namespace

MimeMessage2::MimeMessage2() = default;
MimeMessage2::~MimeMessage2() = default;

const MimeMessage2::ContentFields& MimeMessage2::cf() const {
    return readOrEmpty(m_fields);
}
MimeMessage2::ContentFields& MimeMessage2::cfw() {
    return madeOnUse(m_fields);
}

ExtPtrArray& MimeMessage2::parts() {
    if (m_deferred) readDeferredParts();
    if (!m_parts) {
        m_parts = std::make_unique<ExtPtrArray>();
        m_parts->setOwnsItems(true);
    }
    return *m_parts;
}

DataBuffer& MimeMessage2::getRawBytes() {
    return madeOnUse(m_rawBytes);
}

void MimeMessage2::clear() {
    m_rawBytes.reset();
    m_signedBody.reset();
    m_body.clear();
    m_header.clear();
    m_parts.reset();
    m_deferred.reset();
    // The flowed flag comes from no header field and outlives a clear.
    if (m_fields) {
        const bool flowed = m_fields->formatFlowed;
        m_fields.reset();
        if (flowed) cfw().formatFlowed = true;
    }
}

bool MimeMessage2::loadMimeComplete(const StringBuffer& text, LogBase& log, bool keepUtf8,
                                    bool verbose) {
    return LoadMimeComplete2(text.getString(), static_cast<uint32_t>(text.getSize()), true, log,
                             keepUtf8, verbose);
}

bool MimeMessage2::loadMimeFromBytes(const DataBuffer& bytes, LogBase& log, bool verbose) {
    return LoadMimeComplete2(bytes.getString() ? bytes.getString() : "", bytes.getSize(), true, log,
                             false, verbose);
}

bool MimeMessage2::LoadMimeComplete2(const char* text, uint32_t len, bool repair, LogBase& log,
                                     bool keepUtf8, bool verbose) {
    return loadMimeAtDepth(text, len, repair, log, keepUtf8, verbose, 0);
}

bool MimeMessage2::loadMimeAtDepth(const char* text, uint32_t len, bool repair, LogBase& log,
                                   bool keepUtf8, bool verbose, int32_t depth) {
    return loadAt(text, len, repair, log, keepUtf8, verbose, depth, false);
}

bool MimeMessage2::loadMimeConsuming(char* text, uint32_t len, LogBase& log, bool keepUtf8,
                                     bool verbose, int32_t depth) {
    const bool ok = loadAt(text, len, true, log, keepUtf8, verbose, depth, true);
    SpentText::endOfUse(text, len);
    return ok;
}

bool MimeMessage2::loadAt(const char* text, uint32_t len, bool repair, LogBase& log, bool keepUtf8,
                          bool verbose, int32_t depth, bool consume) {
    clear();
    // A part takes its parent's word; the message starts afresh.
    if (depth == 0) m_crsDropped = false;
    if (text == nullptr) return false;
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) ctx = std::make_unique<LogContextExitor>(log, "LoadMimeComplete2");

    std::string copy; // the repaired text, once one is made
    // The copy is this reader's own, so it is read consuming; its poisoning
    // is lifted before it goes.
    struct CopyEnd {
        std::string& copy;
        ~CopyEnd() { SpentText::endOfUse(copy.data(), copy.size()); }
    } copyEnd{copy};
    auto useCopy = [&]() {
        // With the copy made, a text given up by the caller is not needed.
        if (consume) SpentText::release(const_cast<char*>(text), len);
        consume = true;
        text = copy.data();
        len = static_cast<uint32_t>(copy.size());
    };

    // A file saved as "UTF-8 with BOM": the mark is no part of the first
    // field's name.
    if (depth == 0 && len > 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        len -= 3;
    }

    // Text right after the header lines (a message's or a part's), with no
    // blank line between, is the first line of the body.
    {
        const uint32_t cut = fieldLinesEnd(text, len);
        if (cut < len && text[cut] != '\r' && text[cut] != '\n') {
            if (cut != 0) {
                m_header.parseMimeHeaderN(text, cut, log, verbose);
                parseContentFields();
            }
            StringBuffer enc(cf().encoding);
            parseBodyAt(enc.getSize() ? enc.getString() : nullptr, text + cut, len - cut, repair,
                        log, keepUtf8, verbose, depth, consume);
            return true;
        }
    }

    const bool emptyHeader = len > 1 && text[0] == '\r' && text[1] == '\n';
    if (emptyHeader && verbose)
        log.LogInfo("MIME is missing initial header because it begins with CRLF");
    const LineEndRepair fix = lineEndRepairFor(text, len, repair, emptyHeader, log, verbose);
    if (fix == LineEndRepair::toCrlf) {
        for (const char* cr = text;
             !m_crsDropped &&
             (cr = static_cast<const char*>(std::memchr(cr, '\r', text + len - cr)));
             ++cr)
            m_crsDropped = cr + 1 == text + len || cr[1] != '\n';
        toCrlfCopy(text, len, copy, consume);
        useCopy();
    }

    // The header ends at its first empty line, whatever ends the lines.
    size_t blankLength = 0;
    size_t blank = mimescan::firstBlankLine(text, len, blankLength);
    if (blank != std::string::npos) {
        // An envelope line right before the blank line, other than the
        // first, is the body's first line: moved behind the blank line.
        const size_t last = lastLineBefore(text, blank);
        if (last != 0 && last != std::string::npos &&
            isEnvelopeLine(text, static_cast<uint32_t>(blank), static_cast<uint32_t>(last))) {
            std::string moved;
            moved.reserve(len);
            moved.append(text, last);
            moved.append(text + blank, blankLength);
            moved.append(text + last, blank - last);
            moved.append(text + blank + blankLength, len - blank - blankLength);
            const bool fromCopy = text == copy.data();
            copy.swap(moved);
            if (fromCopy) {
                text = copy.data();
                len = static_cast<uint32_t>(copy.size());
            } else {
                useCopy();
            }
            blank = last;
        }
        if (verbose) log.LogInfo("Found end-of-header.");
        if (blank != 0) {
            m_header.parseMimeHeaderN(text, len, log, verbose);
            parseContentFields();
        }
        const char* body = text + blank + blankLength;
        const char* end = text + len;
        if (body < end) {
            std::unique_ptr<LogContextExitor> bctx;
            if (verbose) bctx = std::make_unique<LogContextExitor>(log, "parseMimeBody");
            StringBuffer enc(cf().encoding);
            parseBodyAt(enc.getSize() ? enc.getString() : nullptr, body,
                        static_cast<uint32_t>(end - body), repair, log, keepUtf8, verbose, depth,
                        consume);
        }
        return true;
    }

    if (verbose) log.LogInfo("End-of-header not found.");
    if (len > 1 && text[0] == '\r' && text[1] == '\n') {
        if (verbose)
            log.LogInfo(
                "Parsing MIME assuming an empty header.  The default content-type is text/plain.");
        m_header.ParseMimeHeader("Content-Type: text/plain", log, verbose);
        parseContentFields();
        setBodyFromText(text, len, cf().charset, true);
        return true;
    }
    if (verbose) log.LogInfo("Assuming the entire MIME message is a header with no body.");
    if (len > kMaxHeaderOnlyText) {
        log.LogError("Header larger than 20MB?  This cannot be MIME...");
        clear();
        return false;
    }
    m_header.parseMimeHeaderN(text, len, log, verbose);
    parseContentFields();
    return true;
}

void MimeMessage2::parseContentFields() {
    parseContentType();
    parseContentId();
    parseContentDisposition();
    parseTransferEncoding();
}

void MimeMessage2::parseTransferEncoding() {
    StringBuffer v;
    getHeaderFieldDecoded("content-transfer-encoding", v);
    // Nothing to clear or set without a value or an earlier one.
    if (v.getSize() != 0 || m_fields) valueUpToSemicolon(v, cfw().encoding);
}

void MimeMessage2::parseContentId() {
    StringBuffer v;
    getHeaderFieldDecoded("content-id", v);
    if (v.getSize() == 0 && !m_fields) return;
    // An id holds no parameters: a ';' in it is its own.
    v.trimWhitespace();
    cfw().contentId.setSb(v);
}

namespace {

bool isTypeWord(const std::string& w) {
    if (w.empty()) return false;
    return tokenLength(w) == w.size();
}

// The media type as other readers take it: the text before the first ';'
// holds one slash, else it is text/plain. A blank or comment after the type
// word leaves no type they know (kept as it came); after the slash it is
// skipped. Lower case.
void readMediaType(const char* value, StringBuffer& out) {
    std::string head(value, std::strcspn(value, ";"));
    for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* const blanks = " \t\r\n";
    head.erase(0, head.find_first_not_of(blanks));
    head.erase(head.find_last_not_of(blanks) + 1);
    if (head.empty()) return;
    const size_t slash = head.find('/');
    if (slash == std::string::npos || head.find('/', slash + 1) != std::string::npos) {
        out.setString("text/plain");
        return;
    }
    const std::string word = head.substr(0, slash);
    if (!isTypeWord(word)) {
        out.setString(head.c_str());
        return;
    }
    // The subtype is the first word left once comments are blanks.
    std::string sub;
    int depth = 0;
    for (size_t i = slash + 1; i < head.size(); ++i) {
        const char c = head[i];
        if (depth > 0 && c == '\\') {
            ++i;
        } else if (c == '(') {
            ++depth;
        } else if (depth > 0 && c == ')') {
            --depth;
        } else if (depth == 0) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                sub += c;
            else if (!sub.empty())
                break;
        }
    }
    out.setString((word + "/" + sub).c_str());
}

} // namespace

// An unquoted start that is no token means to readers only the token it
// begins with (or nothing): the field says just that, quoted, so that every
// writing of it names the same root.
void MimeMessage2::quoteStartParam() {
    StringBuffer field;
    if (m_underSigned || !m_header.getFieldValue("content-type", field)) return;
    const std::string v(field.getString(), static_cast<size_t>(field.getSize()));
    const mimescan::StartParam sp = mimescan::readStartParam(v);
    if (!sp.found || sp.quoted) return;
    std::string raw = v.substr(sp.from, sp.to - sp.from);
    while (!raw.empty() && std::strchr(" \t\r\n", raw.back()) != nullptr)
        raw.pop_back();
    const std::string kept = "=" + sp.value;
    if (!sp.value.empty() && raw.size() >= kept.size() &&
        raw.compare(raw.size() - kept.size(), std::string::npos, kept) == 0)
        return;
    std::string fixed = v.substr(0, sp.from);
    if (!sp.value.empty()) fixed += "; start=\"" + sp.value + "\"";
    fixed += v.substr(sp.to);
    m_header.replaceField("Content-Type", fixed.c_str());
}

void MimeMessage2::parseContentType() {
    if (m_fields) {
        ContentFields& f = *m_fields;
        f.contentType.clear();
        f.protocol.clear();
        f.micalg.clear();
        f.typeParam.clear();
        f.boundary.clear();
        f.charset.clear();
        f.smimeType.clear();
        f.name.clear();
    }
    StringBuffer v;
    if (!getHeaderFieldDecoded("content-type", v)) return;
    ContentFields& f = cfw();
    ParamString ps;
    ps.setString(v.getString(), true);
    readMediaType(v.getString(), f.contentType);
    if (f.contentType.equals("multipart/related")) quoteStartParam();
    // Parameters follow the first ';' outside quotes and comments.
    const char* p = std::strchr(ps.getString(), ';');
    p = p ? p + 1 : "";
    while (*p == ';' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    StringBuffer rest;
    paramsWithoutBlanks(p, rest);

    // Every parameter is read the same way, the file name keeping lone
    // backslashes of a Windows path.
    ParamPieces boundary("boundary", false), name("name", true), charset("charset", false),
        protocol("protocol", false), micalg("micalg", false), smimeType("smime-type", false),
        typeParam("type", false);
    ParamPieces* const all[] = {&boundary, &charset, &protocol, &micalg, &smimeType, &typeParam};
    std::vector<int32_t> backslashed;
    forEachParam(
        ps, rest.getString(),
        [&](const std::string& n, const std::string& val, const std::string& kept, int32_t index) {
            if (name.take(n, val, kept)) {
                if (kept != val) backslashed.push_back(index);
                return;
            }
            for (ParamPieces* pp : all)
                if (pp->take(n, val, kept)) return;
        });
    boundary.join(f.boundary);
    name.join(f.name);
    StringBuffer cs;
    charset.join(cs);
    if (cs.getSize() != 0) f.charset.setByName(cs.getString());
    protocol.join(f.protocol);
    f.protocol.toLowerCase();
    micalg.join(f.micalg);
    f.micalg.toLowerCase();
    smimeType.join(f.smimeType);
    f.smimeType.toLowerCase();
    typeParam.join(f.typeParam);
    f.typeParam.toLowerCase();
    if (!backslashed.empty() && !m_underSigned)
        m_header.replaceField("Content-Type", withBackslashesEscaped(ps, backslashed).c_str());
    // Only a multipart has parts.
    if (!f.contentType.beginsWithIgnoreCase("multipart/")) f.boundary.clear();
    // Blanks at the end of a boundary are not part of it for other readers.
    while (f.boundary.getSize() != 0 &&
           (f.boundary.lastChar() == ' ' || f.boundary.lastChar() == '\t'))
        f.boundary.shorten(1);
    stripToBareFileName(f.name);
}

void MimeMessage2::parseContentDisposition() {
    if (m_fields) {
        m_fields->disposition.clear();
        m_fields->filename.clear();
    }
    StringBuffer v;
    if (!getHeaderFieldDecoded("content-disposition", v)) return;
    ContentFields& f = cfw();
    ParamString ps;
    ps.setString(v.getString(), true);
    // The disposition is its first word, as readers take it: "attachment
    // junk" and "attachment/x" are attachments.
    const char* word = ps.getString();
    while (*word == ' ' || *word == '\t' || *word == '\r' || *word == '\n')
        ++word;
    f.disposition.appendN(word,
                          static_cast<int32_t>(std::strcspn(word, " \t\r\n;()<>@,:\\\"/[]?=")));
    f.disposition.toLowerCase();
    const char* params = ps.getString();
    params += std::strcspn(params, ";");
    StringBuffer t;
    paramsWithoutBlanks(params, t);
    const char* p = t.getString();
    while (*p == ';')
        ++p;
    ParamPieces filename("filename", true);
    std::vector<int32_t> backslashed;
    forEachParam(
        ps, p,
        [&](const std::string& n, const std::string& val, const std::string& kept, int32_t index) {
            if (filename.take(n, val, kept) && kept != val) backslashed.push_back(index);
        });
    filename.join(f.filename);
    if (!backslashed.empty() && !m_underSigned)
        m_header.replaceField("Content-Disposition",
                              withBackslashesEscaped(ps, backslashed).c_str());
    stripToBareFileName(f.filename);
}

namespace {

// The parameters of a field value, past its type, with quoted strings lifted
// out and blanks left out (as forEachParam takes them); false when there are
// none.
bool paramsPastType(const char* value, ParamString& ps, StringBuffer& rest) {
    ps.setString(value, true);
    const char* p = std::strchr(ps.getString(), ';');
    if (p == nullptr) return false;
    paramsWithoutBlanks(p + 1, rest);
    return true;
}

} // namespace

bool readRelatedStart(const char* contentType, StringBuffer& out) {
    out.clear();
    if (contentType == nullptr) return false;
    ParamString ps;
    StringBuffer rest;
    if (!paramsPastType(contentType, ps, rest)) return false;
    ParamPieces start("start", false);
    forEachParam(
        ps, rest.getString(),
        [&](const std::string& n, const std::string& val, const std::string& kept, int32_t index) {
            if (index >= 0) {
                (void)start.take(n, val, kept);
                return;
            }
            // Unquoted, only the token it begins with counts.
            const std::string token = val.substr(0, tokenLength(val));
            (void)start.take(n, token, token);
        });
    start.join(out);
    return out.getSize() != 0;
}

std::vector<std::string> paramsEndingInBackslash(const char* fieldValue) {
    std::vector<std::string> found;
    // Only a backslash, an encoded word or an RFC 2231 value can end so.
    if (fieldValue == nullptr ||
        (std::strpbrk(fieldValue, "\\*") == nullptr && std::strstr(fieldValue, "=?") == nullptr))
        return found;
    ParamString ps;
    StringBuffer rest;
    if (!paramsPastType(fieldValue, ps, rest)) return found;
    // Each parameter's pieces, joined as its readers join them.
    struct Named {
        std::string base;
        std::unique_ptr<ParamPieces> pieces;
    };
    std::vector<Named> names;
    forEachParam(
        ps, rest.getString(),
        [&](const std::string& n, const std::string& val, const std::string&, int32_t index) {
            std::string base = n.substr(0, n.find('*'));
            for (char& c : base)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto it = std::find_if(names.begin(), names.end(),
                                   [&](const Named& k) { return k.base == base; });
            if (it == names.end()) {
                names.push_back({base, std::make_unique<ParamPieces>(base, false)});
                it = names.end() - 1;
            }
            // Readers decode encoded words inside quotes only.
            StringBuffer text(val.c_str());
            if (index >= 0 && val.find("=?") != std::string::npos)
                (void)ContentCoding().decodeEncodedWords(text);
            (void)it->pieces->take(n, text.getString(), text.getString());
        });
    for (Named& k : names) {
        StringBuffer joined;
        k.pieces->join(joined);
        if (joined.getSize() > 0 && joined.lastChar() == '\\') found.push_back(k.base);
    }
    return found;
}

bool backslashValueBeforeAnother(const char* fieldValue) {
    const std::vector<std::string> ending = paramsEndingInBackslash(fieldValue);
    if (ending.empty()) return false;
    ParamString ps;
    StringBuffer rest;
    if (!paramsPastType(fieldValue, ps, rest)) return false;
    // Other readers write each name again where it first came (names that
    // differ in case apart), and misread only names first seen after it.
    std::set<std::string> seen;
    bool pastOne = false, followed = false;
    forEachParam(ps, rest.getString(),
                 [&](const std::string& n, const std::string&, const std::string&, int32_t) {
                     std::string base = n.substr(0, n.find('*'));
                     const bool isNew = seen.insert(base).second;
                     if (pastOne && isNew) followed = true;
                     for (char& c : base)
                         c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                     if (std::find(ending.begin(), ending.end(), base) != ending.end())
                         pastOne = true;
                 });
    return followed;
}

bool backslashParamsLast(std::string_view v, std::string& out) {
    const std::string text(v);
    const std::vector<std::string> last = paramsEndingInBackslash(text.c_str());
    if (last.empty()) return false;
    // The value cut at each ';' outside quoted strings and comments.
    std::vector<std::string_view> segs;
    size_t from = 0;
    int depth = 0;
    bool inQuote = false;
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '\\' && (inQuote || depth > 0)) {
            ++i;
        } else if (inQuote) {
            inQuote = c != '"';
        } else if (c == '(') {
            ++depth;
        } else if (depth > 0) {
            depth -= c == ')' ? 1 : 0;
        } else if (c == '"') {
            inQuote = true;
        } else if (c == ';') {
            segs.push_back(v.substr(from, i - from));
            from = i + 1;
        }
    }
    segs.push_back(v.substr(std::min(from, v.size())));
    // A parameter's name: its first word past blanks and comments.
    auto baseOf = [](std::string_view seg) {
        size_t i = 0;
        for (int d = 0; i < seg.size(); ++i) {
            if (seg[i] == '(') ++d;
            if (d == 0 && std::strchr(" \t\r\n", seg[i]) == nullptr) break;
            if (seg[i] == ')') --d;
        }
        std::string base;
        for (; i < seg.size() && std::strchr("=*( \t\r\n", seg[i]) == nullptr; ++i)
            base += static_cast<char>(std::tolower(static_cast<unsigned char>(seg[i])));
        return base;
    };
    std::string front(segs[0]), back;
    for (size_t k = 1; k < segs.size(); ++k) {
        const bool moved = std::find(last.begin(), last.end(), baseOf(segs[k])) != last.end();
        std::string& to = moved ? back : front;
        to += ';';
        to.append(segs[k]);
    }
    out = front + back;
    return true;
}

void decodeRfc2231Value(const char* value, const char* charsetName, StringBuffer& out,
                        StringBuffer& outCharsetName) {
    outCharsetName.clear();
    if (value == nullptr) return;
    const bool firstPiece = charsetName == nullptr;
    if (charsetName == nullptr || *charsetName == 0) charsetName = "utf-8";
    std::string v(value);
    int32_t srcCp = 0;
    // charset'language'text: the language may be empty (the usual case) or
    // not; only the first piece of a value carries this prefix.
    // charset''text, or charset'language'text on the first piece.
    size_t q1 = v.find('\'');
    size_t dq = v.find("''");
    size_t textStart = std::string::npos;
    if (dq != std::string::npos) {
        textStart = dq + 2;
    } else if (firstPiece && q1 != std::string::npos &&
               v.find_first_not_of(kCharsetNameChars) == q1) {
        size_t q2 = v.find('\'', q1 + 1);
        if (q2 != std::string::npos) textStart = q2 + 1;
    }
    std::string textPart;
    if (textStart != std::string::npos) {
        outCharsetName.appendN(v.data(), static_cast<int32_t>(q1));
        outCharsetName.toLowerCase();
        srcCp = charsetNameToCodePage(outCharsetName.getString());
        if (srcCp == 0) srcCp = 65001;
        textPart = v.substr(textStart);
    } else {
        textPart = v;
        srcCp = charsetNameToCodePage(charsetName);
    }
    DataBuffer bytes;
    if (textPart.find('%') != std::string::npos) {
        StringBuffer sb(textPart.c_str());
        // A cut-off escape at the very end just ends the text.
        (void)urlDecode(sb, bytes);
    } else {
        bytes.append(textPart.data(), static_cast<uint32_t>(textPart.size()));
    }
    if (srcCp != 0 && srcCp != 65001) {
        DataBuffer conv;
        // A text view of the body: it holds what decodes.
        (void)EncodingConvert().convert(srcCp, 65001, bytes.getData(), bytes.getSize(), conv);
        out.appendDb(conv);
    } else {
        out.appendDb(bytes);
    }
}

void stripToBareFileName(StringBuffer& name) {
    if (name.getSize() == 0) return;
    name.stripDirectory();
    // A drive letter without a separator ("C:file.txt").
    if (name.getSize() >= 2 && name.charAt(1) == ':' &&
        std::isalpha(static_cast<unsigned char>(name.charAt(0)))) {
        StringBuffer rest(name.getString() + 2);
        name.setSb(rest);
    }
    // Blanks at its ends are no part of a name for its readers (nor those a
    // cut path leaves in front).
    name.trimWhitespace();
    if (name.equals(".") || name.equals("..")) name.clear();
}

void MimeMessage2::getCharsetName(StringBuffer& out) const {
    const ContentFields& f = cf();
    if (f.contentType.beginsWithIgnoreCase("text") || f.contentType.beginsWithIgnoreCase("message"))
        out.append(f.charset.getName());
}

MimeMessage2* MimeMessage2::getPart(int32_t index) const {
    if (m_deferred) readDeferredParts();
    return m_parts ? static_cast<MimeMessage2*>(m_parts->elementAt(index)) : nullptr;
}

void MimeMessage2::addPart(MimeMessage2* part) {
    if (part) parts().appendPtr(part);
}

void MimeMessage2::insertPartAtFront(MimeMessage2* part) {
    if (part) parts().insertAt(0, part);
}

MimeMessage2* MimeMessage2::removePartAt(int32_t index) {
    if (m_deferred) readDeferredParts();
    return m_parts ? static_cast<MimeMessage2*>(m_parts->removeAt(index)) : nullptr;
}

void MimeMessage2::replacePartAt(int32_t index, MimeMessage2* part) {
    if (index < 0 || index >= getNumParts()) return;
    m_parts->setAt(index, part);
}

void MimeMessage2::replaceWithContent(MimeMessage2* inner) {
    if (inner == nullptr || inner == this) return;
    while (inner->getNumParts() > 0)
        parts().appendPtr(inner->m_parts->removeAt(0));
    // Moved, not copied: a large layer is not held twice.
    m_body.takeFrom(inner->m_body);
    m_rawBytes.reset();
    m_signedBody.reset();
    m_header.removeMimeField("Content-Disposition", true);
    m_header.removeMimeField("Content-Type", true);
    m_header.removeMimeField("Content-Transfer-Encoding", true);
    m_header.replaceFieldsFrom(inner->m_header);
    parseContentFields();
    delete inner;
}

void MimeMessage2::getBody(DataBuffer& out) const {
    out.clear();
    out.appendDb(m_body);
}

void MimeMessage2::takeRawBytes(DataBuffer& out) {
    out.clear();
    if (m_rawBytes) out.takeFrom(*m_rawBytes);
}

bool MimeMessage2::getHeaderFieldDecoded(const char* name, StringBuffer& out) const {
    out.clear();
    if (name == nullptr) return false;
    // The field's encoded words were decoded when it was read: what looks
    // like one now is text.
    return m_header.getFieldValue(name, out);
}

void MimeMessage2::getAddressList(const char* name, ExtPtrArray& out) const {
    StringBuffer v;
    getHeaderFieldDecoded(name, v);
    if (v.getSize() != 0) parseAddressList(v.getString(), true, out, false);
}

bool MimeMessage2::isMultipartSigned() const {
    if (!cf().contentType.equals("multipart/signed")) return false;
    StringBuffer proto;
    if (!m_header.getFieldParam("content-type", "protocol", proto)) return true;
    return !proto.equalsIgnoreCase("application/pgp-signature");
}

MimeMessage2* MimeMessage2::takeAppleDoubleDataFork() {
    if (!cf().contentType.equals("multipart/appledouble") || getNumParts() < 2) return nullptr;
    return removePartAt(1);
}

void MimeMessage2::assembleHeader(StringBuffer& out, LogBase& log, bool verbose) const {
    m_header.AssembleMimeHeader(out, nullptr, cf().charset, false, log, verbose);
}

} // namespace tessaro
