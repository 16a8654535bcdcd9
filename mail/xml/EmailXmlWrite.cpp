// Writing e-mails in their XML form (the bundle file's "mime_message").
#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"
#include "core/xml/XmlEscape.h"
#include "mail/email/Email2.h"
#include "mail/xml/EmailXml.h"
#include "mime/MimeMessage2.h"
#include "mime/address/Rfc822Address.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace tessaro {

namespace {

bool hasHighByte(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return true;
    return false;
}

// Element content: text with bytes from 0x80 on becomes one Q word labelled
// "8bit" first (the reader turns it back into the same bytes); then every
// markup character is escaped, "&" always, so stored text comes back as set.
void appendContent(const std::string& v, StringBuffer& out) {
    if (hasHighByte(v.data(), v.size())) {
        StringBuffer q;
        ContentCoding().encodeWordQ(v.data(), static_cast<uint32_t>(v.size()), "8bit", q);
        appendXmlText(q.getString(), q.getSize(), false, out);
        return;
    }
    appendXmlText(v.data(), static_cast<int32_t>(v.size()), false, out);
}

void appendAddressXml(const Rfc822Address& a, StringBuffer& out) {
    out.append("<address>\n");
    const char* addr = a.getAddress();
    if (addr == nullptr || *addr == 0) {
        out.append("\t<addr/>\n");
    } else {
        out.append("\t<addr>");
        appendXmlText(addr, static_cast<int32_t>(std::strlen(addr)), false, out);
        out.append("</addr>\n");
    }
    StringBuffer name;
    a.appendDecodedName(name);
    if (name.getSize() == 0) {
        out.append("\t<name/>\n");
    } else {
        out.append("\t<name>");
        appendContent(std::string(name.getString(), name.getSize()), out);
        out.append("</name>\n");
    }
    out.append("</address>");
}

bool isOneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

void lower(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Quoted strings of the header text become "<[[n]]>" so that the ";" and
// blanks inside them do not split values; their contents are kept in order.
std::string protectQuotes(const std::string& in, std::vector<std::string>& quoted) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const size_t open = in.find('"', i);
        out.append(in, i, open == std::string::npos ? std::string::npos : open - i);
        if (open == std::string::npos) break;
        i = open;
        std::string q;
        ++i;
        while (i < in.size() && in[i] != '"' && in[i] != '\r' && in[i] != '\n') {
            if (in[i] == '\\' && i + 1 < in.size()) {
                if (in[i + 1] == '"') {
                    q += '"';
                } else {
                    q += in[i];
                    q += in[i + 1];
                }
                i += 2;
                continue;
            }
            q += in[i++];
        }
        // A quote that does not close in its field is text: kept as it
        // stands, so that it gains no closing quote. The field ends at a
        // line break not followed by a fold.
        bool unclosed = i >= in.size();
        if (!unclosed && in[i] != '"') {
            const size_t next = in.find('"', i);
            unclosed = next == std::string::npos;
            for (size_t k = i; !unclosed && k < next; ++k)
                unclosed = in[k] == '\n' &&
                           (k + 1 >= in.size() || (in[k + 1] != ' ' && in[k + 1] != '\t'));
        }
        if (unclosed) {
            out.append(in, open, i - open);
            continue;
        }
        if (in[i] == '"') ++i;
        out += "<[[" + std::to_string(quoted.size()) + "]]>";
        quoted.push_back(std::move(q));
    }
    return out;
}

// How a protected quoted string comes back: as header text (quotes and
// escapes as they stood), or as a parameter's value the way the MIME reading
// takes it: every backslash an escape, or, in a file name, only before a
// backslash (a Windows path keeps its lone ones).
enum class Restore { Text, Value, NameValue };

std::string unescapedValue(const std::string& q, bool keepLone) {
    std::string out;
    out.reserve(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '\\' && i + 1 < q.size()) {
            ++i;
            if (keepLone && q[i] != '\\') out += '\\';
        }
        out += q[i];
    }
    return out;
}

std::string restoreQuotes(const std::string& in, const std::vector<std::string>& quoted,
                          Restore how) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        size_t p = in.find("<[[", i);
        if (p == std::string::npos) break;
        size_t e = in.find("]]>", p + 3);
        if (e == std::string::npos) break;
        out.append(in, i, p - i);
        const std::string num = in.substr(p + 3, e - p - 3);
        size_t idx = 0;
        bool ok = !num.empty() && num.size() < 9;
        for (char c : num) {
            if (c < '0' || c > '9')
                ok = false;
            else
                idx = idx * 10 + static_cast<size_t>(c - '0');
        }
        if (ok && idx < quoted.size()) {
            if (how == Restore::Text) {
                // A quote inside was an escaped one: it is again.
                out += '"';
                for (const char c : quoted[idx]) {
                    if (c == '"') out += '\\';
                    out += c;
                }
                out += '"';
            } else {
                out += unescapedValue(quoted[idx], how == Restore::NameValue);
            }
        } else {
            out.append(in, p, e + 3 - p);
        }
        i = e + 3;
    }
    out.append(in, i, std::string::npos);
    return out;
}

struct Param {
    std::string name;
    std::string value;
};

// Whether a lower-cased parameter name, its '*' spelled out in letters, can
// stand as an XML attribute name.
bool xmlNameFits(const std::string& name) {
    if (name.empty() ||
        !(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_' || name[0] == '*'))
        return false;
    for (const char c : name)
        if (!std::islower(static_cast<unsigned char>(c)) &&
            !std::isdigit(static_cast<unsigned char>(c)) && std::strchr("._-*", c) == nullptr)
            return false;
    return true;
}

// One unfolded header line as its field element; false for a line without a
// name.
bool lineToXml(const std::string& line, const std::vector<std::string>& quoted, StringBuffer& out) {
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    lower(name);
    if (name.empty()) return false;
    size_t i = colon == std::string::npos ? line.size() : colon + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;

    // Only the content fields carry parameters (an id none); in any other
    // field a ';' is part of its text.
    const bool wholeLine =
        name.rfind("content-", 0) != 0 || name == "content-location" || name == "content-id";
    const bool isType = name == "content-type";
    size_t end = i;
    while (end < line.size()) {
        const char c = line[end];
        if (!wholeLine && c == ';') break;
        ++end;
    }
    // The type runs to the ';', blanks and all, as readers take it: cut at a
    // blank, "multipart /mixed" came back as a multipart.
    size_t valueEnd = end;
    while (valueEnd > i && (line[valueEnd - 1] == ' ' || line[valueEnd - 1] == '\t'))
        --valueEnd;
    std::string value = restoreQuotes(line.substr(i, valueEnd - i), quoted, Restore::Text);

    std::vector<Param> params;
    auto skipSeparators = [&](size_t& k) {
        while (k < line.size() &&
               (line[k] == ';' || line[k] == ' ' || line[k] == '\t' || line[k] == '\r'))
            ++k;
    };
    size_t k = end;
    skipSeparators(k);
    for (int n = 0; n < 101 && k < line.size(); ++n) {
        // A name runs to its '=' or ';', as readers take it: "x filename=a"
        // names no file.
        const size_t start = k;
        while (k < line.size() && line[k] != '=' && line[k] != ';' && line[k] != '\r' &&
               line[k] != '\n')
            ++k;
        std::string pname = line.substr(start, k - start);
        while (!pname.empty() && (pname.back() == ' ' || pname.back() == '\t'))
            pname.pop_back();
        lower(pname);
        // Blanks may stand on either side of the '='.
        size_t eq = k;
        while (eq < line.size() && (line[eq] == ' ' || line[eq] == '\t'))
            ++eq;
        std::string pvalue;
        const bool hasValue = eq < line.size() && line[eq] == '=';
        if (hasValue) {
            k = eq + 1;
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t'))
                ++k;
            const size_t vs = k;
            while (k < line.size() && line[k] != ';')
                ++k;
            size_t ve = k;
            while (ve > vs && (line[ve - 1] == ' ' || line[ve - 1] == '\t'))
                --ve;
            // A quoted value ends at its closing quote: what follows it
            // before the ';' is read by no one as part of it.
            if (line.compare(vs, 3, "<[[") == 0) {
                size_t d = vs + 3;
                while (d < ve && line[d] >= '0' && line[d] <= '9')
                    ++d;
                if (d > vs + 3 && line.compare(d, 3, "]]>") == 0 && d + 3 <= ve) ve = d + 3;
            } else if (const size_t quote = line.find("<[[", vs); quote < ve) {
                // And a quote ends an unquoted value.
                ve = quote;
            }
            const std::string base = pname.substr(0, pname.find('*'));
            pvalue = restoreQuotes(line.substr(vs, ve - vs), quoted,
                                   base == "name" || base == "filename" ? Restore::NameValue
                                                                        : Restore::Value);
        }
        const size_t segmentEnd = k;
        if (k == start) ++k; // a lone blank or line break: move on
        skipSeparators(k);
        if (pname.empty() && pvalue.empty()) continue;
        std::string attr;
        for (char c : pname) {
            if (c == '*')
                attr += "__ASTERISK__";
            else
                attr += c;
        }
        // An empty value ("x=\"\"") is an attribute too: in the type's text
        // it would read back as a parameter with no '=' before the others.
        // A name no XML attribute may take (a quote in it, say) stays in the
        // text too, where it reads back as it came.
        if (!hasValue || !xmlNameFits(pname)) {
            if (value.empty() || value.back() != ';') value += "; ";
            value += restoreQuotes(line.substr(start, segmentEnd - start), quoted, Restore::Text);
            continue;
        }
        params.push_back({std::move(attr), std::move(pvalue)});
    }

    StringBuffer content;
    const bool single = isOneOf(name, {"return-path", "from", "sender", "reply-to"});
    const bool list = isOneOf(name, {"to", "cc", "bcc", "x-rcpt-to"});
    // The line is header text as written: its encoded words are decoded
    // here, once, each decoded name kept inside its quotes.
    if (single || list) {
        StringBuffer decoded;
        decodeAddressListWords(value.c_str(), decoded);
        // Every mailbox the field holds (a group or a second mailbox too),
        // each with its own name.
        ExtPtrArray addrs;
        addrs.setOwnsItems(true);
        parseAddressList(decoded.getString(), true, addrs, false);
        for (int32_t j = 0; j < addrs.getSize(); ++j) {
            auto* a = static_cast<Rfc822Address*>(addrs.elementAt(j));
            if (a) appendAddressXml(*a, content);
        }
    }
    if (single) {
        if (content.getSize() == 0) appendContent(value, content);
    } else if (list) {
        if (content.getSize() == 0) {
            content.append("<description>");
            appendContent(value, content);
            content.append("</description>");
        }
    } else if (isType) {
        lower(value);
        appendContent(value, content);
    } else {
        appendContent(value, content);
    }

    out.appendChar('<');
    out.append(name.c_str());
    for (const Param& p : params) {
        out.appendChar(' ');
        out.append(p.name.c_str());
        out.append("=\"");
        appendXmlText(p.value.data(), static_cast<int32_t>(p.value.size()), true, out);
        out.appendChar('"');
    }
    out.appendChar('>');
    const bool lines = single || list || isType || name == "message-id";
    if (lines) out.appendChar('\n');
    out.appendSb(content);
    if (lines) out.appendChar('\n');
    out.append("</");
    out.append(name.c_str());
    out.append(">\n");
    return true;
}

// A control byte no XML text may hold.
bool xmlIllegalByte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && c != '\t' && c != '\r' && c != '\n';
}

// Whether byte c may stand at place i of an element name.
bool elementNameByte(unsigned char c, size_t i) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.')) || c == '_';
}

// A field name becomes an element name: only what an XML name may hold.
bool usableName(const std::string& line) {
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!elementNameByte(static_cast<unsigned char>(line[i]), i)) return false;
    return true;
}

std::string withElementName(std::string line) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return line;
    for (size_t i = 0; i < colon; ++i)
        if (!elementNameByte(static_cast<unsigned char>(line[i]), i)) line[i] = '_';
    return line;
}

// The body text as it goes between the body tags; false when it must be
// written in base64 instead (it would end a CDATA section, or it is not text
// an XML file can hold).
bool encodeBody(const DataBuffer& body, const StringBuffer& encoding, StringBuffer& out) {
    const char* p = reinterpret_cast<const char*>(body.getData());
    const uint32_t n = body.getSize();
    ContentCoding cc;
    if (encoding.equalsIgnoreCase("base64")) {
        // Four characters for three bytes and a line break per 76.
        out.reserveMore(static_cast<int32_t>(n / 3 * 4 + n / 50 + 16));
        cc.encodeBase64(p, n, out);
        return true;
    }
    if (encoding.equalsIgnoreCase("quoted-printable")) {
        out.reserveMore(static_cast<int32_t>(n + n / 8 + 16));
        cc.encodeQuotedPrintable(p, n, out);
    } else {
        // Raw bytes only when they are well-formed UTF-8 without control
        // characters other than tab, CR and LF.
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        for (uint32_t i = 0; i < n;) {
            const unsigned char c = u[i];
            if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
            if (c == 0x7F) return false;
            if (c < 0x80) {
                ++i;
                continue;
            }
            uint32_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            if (len == 0 || c > 0xF4 || i + len > n) return false;
            for (uint32_t j = 1; j < len; ++j)
                if ((u[i + j] & 0xC0) != 0x80) return false;
            i += len;
        }
        out.reserveMore(static_cast<int32_t>(n + 1));
        out.appendN(p, static_cast<int32_t>(n));
    }
    return !out.contains("]]>");
}

} // namespace

int32_t MimeMessage2::headerToXml(StringBuffer& out, LogBase& log) {
    StringBuffer text;
    _tsCharset cs;
    if (cf().charset.getCodePage() != 0)
        cs.copyFrom(cf().charset);
    else
        cs.setByCodePage(m_header.getHeaderCodePage());
    if (codeUnitWidth(cs.getCodePage()) != 1) cs.setByCodePage(65001); // see the writer
    m_header.AssembleMimeHeader(text, nullptr, cs, false, log, false);
    // Unfold: a CRLF before a blank or tab goes, the blank stays.
    const char* t = text.getString();
    const size_t n = static_cast<size_t>(text.getSize());
    std::string u;
    u.reserve(n);
    size_t run = 0;
    for (size_t i = 0; i < n;) {
        const void* cr = std::memchr(t + i, '\r', n - i);
        if (cr == nullptr) break;
        const size_t k = static_cast<size_t>(static_cast<const char*>(cr) - t);
        if (k + 2 < n && t[k + 1] == '\n' && (t[k + 2] == ' ' || t[k + 2] == '\t')) {
            u.append(t + run, k - run);
            run = k + 2;
        }
        i = k + 1;
    }
    u.append(t + run, n - run);
    while (u.size() >= 2 && u.compare(u.size() - 2, 2, "\r\n") == 0)
        u.resize(u.size() - 2);
    // An XML file cannot hold a NUL or most other control bytes, not even
    // escaped: each reads as U+FFFD, as a replacing reader shows it.
    if (std::any_of(u.begin(), u.end(), [](char c) { return xmlIllegalByte(c); })) {
        std::string clean;
        clean.reserve(u.size() + 16);
        for (char c : u) {
            if (xmlIllegalByte(c))
                clean += "\xEF\xBF\xBD";
            else
                clean += c;
        }
        u.swap(clean);
    }
    std::vector<std::string> quoted;
    const std::string prot = protectQuotes(u, quoted);

    out.append("<header>\n");
    int32_t written = 0;
    size_t start = 0;
    std::string line;
    while (start <= prot.size()) {
        size_t e = prot.find('\n', start);
        line.assign(prot, start, e == std::string::npos ? std::string::npos : e - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A name no element may take keeps its field under a name with '_'
        // for each such byte: never dropped, and never another field's name.
        if (!usableName(line)) line = withElementName(line);
        if (usableName(line) && lineToXml(line, quoted, out)) ++written;
        if (e == std::string::npos) break;
        start = e + 1;
    }
    out.append("</header>\n");
    return written;
}

void MimeMessage2::toXml(StringBuffer& out, LogBase& log) {
    StringBuffer header;
    // A part naming no fields still holds content (a digest's message, say).
    if (headerToXml(header, log) == 0 && getNumParts() == 0 && m_body.getSize() == 0) return;
    if (getNumParts() != 0) {
        out.append("<mime_message>\n");
        out.appendSb(header);
        out.append("<body>\n");
        for (int32_t i = 0; i < getNumParts(); ++i) {
            MimeMessage2* part = getPart(i);
            if (part == nullptr) continue;
            // Written in place: a part's XML starts with its element, so only
            // the blank end is trimmed, and a part that wrote nothing is taken
            // back out.
            const int32_t before = out.getSize();
            out.append("<subpart>\n");
            const int32_t start = out.getSize();
            part->toXml(out, log);
            while (out.getSize() > start) {
                const char c = out.lastChar();
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
                out.shorten(1);
            }
            if (out.getSize() == start) {
                out.shorten(out.getSize() - before);
                continue;
            }
            out.append("\n</subpart>\n");
        }
        out.append("\n</body>\n");
        // A signed part's body as written, so a reading sends it unchanged;
        // marked where it may not go out as it is (a reading then takes
        // only its parts, with their fields' own text).
        if (const DataBuffer* kept = signedBodyAsRead()) {
            out.append(signedBody() != nullptr ? "<signed_body>\n<![CDATA["
                                               : "<signed_body kept=\"no\">\n<![CDATA[");
            ContentCoding().encodeBase64(kept->getData(), kept->getSize(), out);
            out.append("]]>\n</signed_body>\n");
        }
        out.append("</mime_message>\n");
        return;
    }
    if (m_sentBytes) {
        // A named text part keeps the bytes it was sent with: in base64, and
        // marked so that a reading takes them as bytes of its charset.
        setEncoding("base64");
        header.clear();
        headerToXml(header, log);
        out.append("<mime_message>\n");
        out.appendSb(header);
        out.append("<body sent=\"bytes\">\n<![CDATA[");
        ContentCoding().encodeBase64(m_sentBytes->getData(), m_sentBytes->getSize(), out);
        out.append("]]>\n</body>\n</mime_message>\n");
        return;
    }
    if (cf().encoding.equalsIgnoreCase("base64")) {
        // Written straight into the output: base64 text holds no markup, so
        // a non-empty body (its lines end in CRLF) always goes in CDATA.
        const uint32_t n = m_body.getSize();
        out.reserveMore(header.getSize() + static_cast<int32_t>(n / 3 * 4 + n / 50 + 96));
        out.append("<mime_message>\n");
        out.appendSb(header);
        out.append("<body>\n");
        if (n != 0) {
            out.append("<![CDATA[");
            ContentCoding().encodeBase64(m_body.getData(), n, out);
            out.append("]]>");
        }
        out.append("\n</body>\n</mime_message>\n");
        return;
    }
    StringBuffer body;
    if (!encodeBody(m_body, cf().encoding, body)) {
        setEncoding("base64");
        header.clear();
        headerToXml(header, log);
        body.clear();
        encodeBody(m_body, cf().encoding, body);
    }
    out.reserveMore(header.getSize() + body.getSize() + 64);
    out.append("<mime_message>\n");
    out.appendSb(header);
    out.append("<body>\n");
    const bool both = body.contains("<![CDATA[") && body.contains("]]>");
    bool cdata = false;
    if (!both) {
        const char* b = body.getString();
        cdata = std::strpbrk(b, "\n\t&><") != nullptr;
    }
    if (cdata) out.append("<![CDATA[");
    out.appendSb(body);
    if (cdata) out.append("]]>");
    out.append("\n</body>\n</mime_message>\n");
}

void Email2::chooseTransferEncodings(LogBase& log) {
    // Kept signed bytes go out as they came: a changed encoding below would
    // drop them and break the signature.
    if (signedBytesHold()) return;
    const int32_t cp = cf().charset.getCodePage();
    // A named text in base64 is a file the attachment list shows: written
    // otherwise, it would read back as body text.
    const bool namedFile =
        cf().name.getSize() != 0 && cf().transferEncoding.equalsIgnoreCase("base64");
    if (namedFile) {
        // Kept as it is.
    } else if (cf().contentType.equalsIgnoreCase("text/html")) {
        if (cp != 20127) setTransferEncoding("quoted-printable");
    } else if (cf().contentType.getSize() == 0 || cf().contentType.beginsWithIgnoreCase("text/")) {
        // us-ascii text is written 7-bit; bytes kept as sent go as they are.
        const bool ascii = cp == 20127 && (!sentBytesHold() || attachmentBytes().is7bit());
        if (cf().transferEncoding.equalsIgnoreCase("8bit")) {
            setTransferEncoding(ascii ? "7bit" : "quoted-printable");
        } else if (!cbody().is7bit() && !cf().contentType.beginsWithIgnoreCase("multipart")) {
            setTransferEncoding(ascii ? "7bit" : "quoted-printable");
        }
    }
    for (int32_t i = 0; i < getNumParts(); ++i) {
        if (Email2* p = getPart(i)) p->chooseTransferEncodings(log);
    }
}

namespace {

// A boundary the reader looks for cannot start inside a base64 body when it
// holds a character that base64 text lacks and no line break: a body and its
// stand-in then split their text alike.
bool boundaryClearOfBase64(const StringBuffer& boundary) {
    bool foreign = false;
    for (int32_t i = 0; i < boundary.getSize(); ++i) {
        const unsigned char c = static_cast<unsigned char>(boundary.getString()[i]);
        if (c == '\r' || c == '\n') return false;
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!alphabet) foreign = true;
    }
    return foreign;
}

// Puts the bodies back behind the stand-ins the parsed tree holds, in the
// order they were written. False when the reader may have treated a body
// differently from its stand-in: a stand-in missing, out of order or
// converted, a boundary that could occur inside base64 text, a signed
// multipart (it keeps its parts' raw text), or a part whose reading depends
// on its body's bytes (an HTML part's charset from its META tag, the
// "<x-html>" sniff).
bool restoreStandIns(MimeMessage2& node, const Email2::BodyStandIns& standIns, size_t& next) {
    if (node.getNumParts() != 0) {
        StringBuffer boundary;
        node.getBoundary(boundary);
        if (node.isMultipartSigned() || !boundaryClearOfBase64(boundary)) return false;
        for (int32_t i = 0; i < node.getNumParts(); ++i) {
            MimeMessage2* p = node.getPart(i);
            if (p != nullptr && !restoreStandIns(*p, standIns, next)) return false;
        }
        return true;
    }
    DataBuffer& b = node.getBodyBuffer();
    const int64_t index = standIns.indexOf(b.getData(), b.getSize());
    if (index < 0) return true;
    if (static_cast<size_t>(index) != next || next >= standIns.list.size()) return false;
    // Decoded as it stood only in these cases; other charsets convert.
    const int32_t cp = node.getCharset().getCodePage();
    if (cp != 0 && cp != 65001) return false;
    if (!equalsNoCase(node.getEncodingText(), "base64")) return false;
    StringBuffer rawType;
    node.header().getFieldValue("content-type", rawType);
    if (rawType.containsIgnoreCase("text/html")) return false;
    const DataBuffer& body = *standIns.list[next].body;
    if (Email2::startsWithXHtml(body)) return false;
    // Read in place: the tree goes before the e-mail does.
    b.borrowData(body.getData(), body.getSize());
    ++next;
    return true;
}

void unkeepSignedBodies(MimeMessage2& node) {
    node.unkeepSignedBody();
    for (int32_t i = 0; i < node.getNumParts(); ++i) {
        if (MimeMessage2* p = node.getPart(i)) unkeepSignedBodies(*p);
    }
}

} // namespace

int32_t Email2::getXml(StringBuffer& out, bool chooseEncodings, LogBase& log, bool direct) {
    if (chooseEncodings) chooseTransferEncodings(log);
    StringBuffer mime;
    BodyStandIns standIns;
    {
        StandInScope scope(*this, direct ? &standIns : nullptr);
        if (!AssembleMime(*this, mime, nullptr, nullptr, nullptr, log, 0, false, false, false)) {
            log.LogError("Failed to assemble the MIME for the XML.");
            return 0;
        }
    }
    MimeMessage2 tree;
    // Our own assembled text, never refused (it has a text and a header end).
    (void)tree.loadMimeComplete(mime, log, false, false);
    int32_t skipped = static_cast<int32_t>(standIns.list.size());
    if (skipped != 0) {
        size_t next = 0;
        if (!restoreStandIns(tree, standIns, next) || next != standIns.list.size()) {
            skipped = 0;
            // The long way: the text as the full rendering has it (each
            // stand-in replaced by its body in base64), read again.
            StringBuffer full;
            int32_t from = 0;
            ContentCoding cc;
            for (const BodyStandIn& s : standIns.list) {
                full.appendN(mime.getString() + from, s.offset - from);
                cc.encodeBase64(s.body->getData(), s.body->getSize(), full);
                from = s.offset + s.length;
            }
            full.appendN(mime.getString() + from, mime.getSize() - from);
            tree.clear();
            (void)tree.loadMimeComplete(full, log, false, false); // as above
        }
    }

    StringBuffer bcc;
    for (int32_t i = 0; i < mf().bcc.getSize(); ++i) {
        auto* a = static_cast<Rfc822Address*>(mf().bcc.elementAt(i));
        if (a == nullptr || a->getAddress() == nullptr || *a->getAddress() == 0) continue;
        if (bcc.getSize() != 0) bcc.appendChar(',');
        // The name as text, quoted: the field holds text, the writer encodes it.
        a->appendUtf8HeaderForm(bcc);
    }
    bcc.trimWhitespace();
    log.LogData("bccForSaving", bcc.getString());
    if (bcc.getSize() != 0) tree.setHeaderField("Bcc", bcc.getString());
    // Signed bytes go into the XML as kept only where the e-mail keeps them;
    // other signed parts carry them as their parts' text alone.
    const auto keeps = [](const auto& self, const Email2& e) -> bool {
        if (e.signedBytesHold()) return true;
        for (int32_t i = 0; i < e.getNumParts(); ++i) {
            const Email2* p = e.getPart(i);
            if (p != nullptr && self(self, *p)) return true;
        }
        return false;
    };
    if (!keeps(keeps, *this)) unkeepSignedBodies(tree);
    tree.toXml(out, log);
    return skipped;
}

} // namespace tessaro
