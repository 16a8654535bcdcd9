/*
 * Reads, removes and inserts the character set declaration of HTML held as text, working on the
 * string itself without building a document tree. Raw tags are first rewritten by cleanTag into
 * one regular form, because getAttributeValue finds an attribute only when its name, the equals
 * sign and a quote stand directly together. The charset lookup and the removal of meta tags share
 * one scan: find a meta tag, cut it out with tagEnd, test it with isContentTypeMeta. Inserting a
 * charset first completes the html, head and body skeleton, since the new tag is anchored on the
 * head tag.
 */
#include "mime/HtmlHelp.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"

#include <cctype>
#include <cstring>
#include <string>

namespace tessaro {

namespace {

// Bounds the attribute loop of cleanTag; attributes without a value count too.
constexpr int kMaxAttributes = 100;

bool isWs(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// End of the tag that starts at p: the first '>' outside quotes (or the end).
const char* tagEnd(const char* p) {
    char quote = 0;
    for (; *p; ++p) {
        if (quote) {
            if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '>') {
            return p + 1;
        }
    }
    return p;
}

// Puts a tag that spans several lines on one line: each LF becomes a space and each CR is dropped,
// so CRLF yields a single space.
void finishTag(std::string& out, LogBase* log, const char* what) {
    std::string r;
    for (char c : out) {
        if (c == '\r') continue;
        r += c == '\n' ? ' ' : c;
    }
    out.swap(r);
    if (log) log->LogInfo(what);
}

// True only if http-equiv is content-type and the content attribute is not empty; content is
// written in that case alone and may be null when just the answer matters.
bool isContentTypeMeta(const std::string& tagText, StringBuffer* content) {
    StringBuffer clean, equiv;
    HtmlHelp::cleanTag(tagText.c_str(), clean, nullptr);
    HtmlHelp::getAttributeValue(clean.getString(), "http-equiv", equiv);
    if (!equiv.equalsIgnoreCase("content-type")) return false;
    StringBuffer c;
    HtmlHelp::getAttributeValue(clean.getString(), "content", c);
    if (c.getSize() == 0) return false;
    if (content) content->setSb(c);
    return true;
}

} // namespace

void HtmlHelp::cleanTag(const char* tag, StringBuffer& outSb, LogBase* log) {
    outSb.clear();
    if (tag == nullptr) return;
    if (log) log->LogData("cleaning_tag", tag);
    const char* p = std::strchr(tag, '<');
    if (p == nullptr) {
        if (log) log->LogInfo("clean_tag_1");
        return;
    }
    std::string out = "<";
    ++p;
    while (isWs(*p))
        ++p;
    while (*p && !isWs(*p)) {
        if (*p == '>') break;
        out += *p++;
    }
    while (isWs(*p))
        ++p;
    if (*p == '>') {
        out += '>';
        if (log) log->LogInfo("clean_tag_2");
        outSb.append(out.c_str());
        return;
    }
    for (int n = 0; n < kMaxAttributes; ++n) {
        // Skips stray quotes left over from the previous value, so they don't become part of the
        // next name.
        while (*p == '"' || *p == '\'')
            ++p;
        std::string name;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '>' && *p != '=')
            name += *p++;
        while (isWs(*p))
            ++p;
        // Colons are dropped from names: xml:lang comes out as xmllang.
        std::string cleanName;
        for (char c : name)
            if (c != ':') cleanName += c;
        // A letter or '>' after the name means an attribute without a value. In <input disabled
        // name=x>, the 'n' after "disabled " shows that the next attribute has begun.
        if (std::isalpha(static_cast<unsigned char>(*p)) || *p == '>') {
            out += ' ';
            out += cleanName;
            if (*p == '>') {
                out += '>';
                finishTag(out, nullptr, "");
                if (log) log->LogInfo("clean_tag_6");
                outSb.append(out.c_str());
                return;
            }
            continue;
        }
        // Neither a value nor another attribute follows, so the pending name is discarded and the
        // tag closed: "<p class" becomes "<p>".
        if (*p != '=') {
            while (!out.empty() && isWs(out.back()))
                out.pop_back();
            if (out.empty() || out.back() != '>') out += '>';
            finishTag(out, log ? log : nullptr, "clean_tag_3");
            outSb.append(out.c_str());
            return;
        }
        out += ' ';
        out += cleanName;
        out += '=';
        ++p;
        while (isWs(*p))
            ++p;
        if (*p == '\\') ++p;
        std::string value;
        char q = 0;
        if (*p == '"' || *p == '\'') {
            q = *p++;
            while (*p && *p != q)
                value += *p++;
            if (*p == q) ++p;
            size_t f;
            // Can only match in a single-quoted value, since a double-quoted one ends at its first
            // '"'.
            while ((f = value.find("\\\"")) != std::string::npos)
                value.replace(f, 2, "&quot;");
        } else {
            while (*p && *p != '\r' && *p != '\n' && *p != ' ' && *p != '>')
                value += *p++;
            // Picks the quote that doesn't clash with a '"' inside the value, so getAttributeValue
            // can still find its end.
            q = value.find('"') != std::string::npos ? '\'' : '"';
        }
        if (!value.empty() && value.back() == '\\') value.pop_back();
        out += q;
        out += value;
        out += q;
        while (isWs(*p))
            ++p;
        if (*p == '>') {
            out += '>';
            finishTag(out, log, "clean_tag_4");
            outSb.append(out.c_str());
            return;
        }
        if (*p == 0) break;
    }
    finishTag(out, log, "clean_tag_5");
    outSb.append(out.c_str());
}

// Expects a tag in the form cleanTag produces. An empty result can mean a missing attribute, an
// empty value or a missing closing quote. Backslashes in the value come back as slashes.
void HtmlHelp::getAttributeValue(const char* tag, const char* name, StringBuffer& out) {
    out.clear();
    if (tag == nullptr || name == nullptr) return;
    std::string pat = std::string(name) + "=\"";
    char q = '"';
    const char* f = stristr(tag, pat.c_str());
    if (f == nullptr) {
        pat = std::string(name) + "='";
        q = '\'';
        f = stristr(tag, pat.c_str());
    }
    if (f == nullptr) return;
    const char* v = f + pat.size();
    const char* e = std::strchr(v, q);
    if (e == nullptr) return;
    out.appendN(v, static_cast<int32_t>(e - v));
    out.trimWhitespace();
    out.replaceChar('\\', '/');
}

void HtmlHelp::getCharset(const StringBuffer& html, StringBuffer& out) {
    getCharsetFromText(html.getString(), out);
}

// The first content-type meta decides, even if it names no charset. With html5Form, an earlier
// meta with a plain charset attribute wins instead. When nothing is found, out keeps its former
// content.
void HtmlHelp::getCharsetFromText(const char* html, StringBuffer& out, bool html5Form) {
    if (html == nullptr) return;
    const char* p = html;
    while ((p = stristr(p, "<meta")) != nullptr) {
        const char* e = tagEnd(p);
        std::string tag(p, e - p);
        p = e;
        StringBuffer content;
        if (!isContentTypeMeta(tag, &content)) {
            if (!html5Form) continue;
            StringBuffer clean, c;
            cleanTag(tag.c_str(), clean, nullptr);
            getAttributeValue(clean.getString(), "charset", c);
            c.trimWhitespace();
            if (c.getSize() == 0) continue;
            out.setSb(c);
            return;
        }
        const char* cs = stristr(content.getString(), "CHARSET=");
        if (cs != nullptr) {
            cs += 8;
            // Each further delimiter is tried only if the one before ran to the end of the text:
            // "utf-8; x" has no quote, so it is cut at ';' and gives "utf-8".
            size_t n = std::strcspn(cs, "\"");
            if (cs[n] == 0) n = std::strcspn(cs, ";");
            if (cs[n] == 0) n = std::strcspn(cs, " ");
            out.clear();
            out.appendN(cs, static_cast<int32_t>(n));
        } else {
            // No charset inside content, so the charset attribute of the same tag is used; out
            // becomes empty if that is missing too.
            StringBuffer clean, c;
            cleanTag(tag.c_str(), clean, nullptr);
            getAttributeValue(clean.getString(), "charset", c);
            out.setSb(c);
        }
        return;
    }
    // Reached only when no meta tag settled the charset; the XML declaration is the fallback.
    const char* x = stristr(html, "<?xml ");
    if (x == nullptr) return;
    const char* enc = stristr(html, "encoding=\"");
    if (enc == nullptr) return;
    enc += 10;
    const char* e = std::strchr(enc, '"');
    if (e == nullptr) return;
    out.clear();
    out.appendN(enc, static_cast<int32_t>(e - enc));
}

void HtmlHelp::removeMetaContentType(StringBuffer& html) {
    const char* s = html.getString();
    std::string out;
    const char* p = s;
    const char* m;
    while ((m = stristr(p, "<meta")) != nullptr) {
        out.append(p, m - p);
        const char* e = tagEnd(m);
        std::string tag(m, e - m);
        // Other meta tags are copied back unchanged from the raw text, not in their cleaned form.
        if (!isContentTypeMeta(tag, nullptr)) out += tag;
        p = e;
    }
    out.append(p);
    html.setString(out.c_str());
}

// The order matters, as each step anchors on tags the earlier ones supplied. "Hi" becomes
// <html>Hi</html>, then gains <head></head> after <html>, then <body> after </head>, and last
// </body> before </html>.
void HtmlHelp::ensureHtmlStructure(StringBuffer& html) {
    if (!html.containsIgnoreCase("<html")) html.prepend("<html>");
    if (!html.containsIgnoreCase("</html>")) html.append("</html>");
    if (!html.containsIgnoreCase("<head")) {
        // The upper-case form is rewritten first so that the lower-case replacement after it
        // covers both spellings.
        html.replaceFirstOccurrence("<HTML>", "<html>");
        html.replaceFirstOccurrence("<html>", "<html><head>");
        if (html.containsIgnoreCase("<body")) {
            html.replaceFirstOccurrence("<BODY", "<body");
            html.replaceFirstOccurrence("<body", "</head><body");
        } else {
            html.replaceFirstOccurrence("</HTML>", "</html>");
            html.replaceFirstOccurrence("<head>", "<head></head>");
        }
    }
    if (!html.containsIgnoreCase("<body")) {
        html.replaceFirstOccurrence("</HEAD>", "</head>");
        html.replaceFirstOccurrence("</head>", "</head><body>");
    }
    if (!html.containsIgnoreCase("</body>")) {
        html.replaceFirstOccurrence("</HTML>", "</html>");
        html.replaceFirstOccurrence("</html>", "</body></html>");
    }
}

// An existing content-type meta is not removed; removeMetaContentType does that. The new tag goes
// directly after <head>, ahead of others in the head, so getCharsetFromText meets it first. A null
// charset is written as an empty one.
void HtmlHelp::setMetaCharset(StringBuffer& html, const char* charset) {
    ensureHtmlStructure(html);
    html.replaceFirstOccurrence("<HEAD>", "<head>");
    std::string meta = "<head><META http-equiv=\"Content-Type\" content=\"text/html;charset=";
    meta += charset ? charset : "";
    meta += "\">";
    html.replaceFirstOccurrence("<head>", meta.c_str());
}

} // namespace tessaro
