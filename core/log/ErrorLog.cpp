#include "core/log/ErrorLog.h"

#include "core/log/LogEntry2.h"
#include "core/text/StringBuffer.h"

#include <cstring>
#include <vector>

namespace tessaro {

namespace {

// ---- Tree walk ----------------------------------------------------------

// Visits the tree depth first without recursion: open(context, depth) before
// a context's children, close(context, depth) after them, leaf(entry, depth)
// for every other entry.
template <class Open, class Close, class Leaf>
void walk(const LogEntry2& root, Open open, Close close, Leaf leaf) {
    struct Frame {
        const LogEntry2* ctx;
        int32_t next;
    };
    std::vector<Frame> stack;
    open(root, 0);
    stack.push_back({&root, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        const int32_t depth = static_cast<int32_t>(stack.size());
        if (f.next >= f.ctx->childCount()) {
            const LogEntry2* done = f.ctx;
            stack.pop_back();
            close(*done, depth - 1);
            continue;
        }
        const LogEntry2* child = f.ctx->childAt(f.next++);
        if (child == nullptr) continue;
        if (child->isContext()) {
            open(*child, depth);
            stack.push_back({child, 0});
        } else {
            leaf(*child, depth);
        }
    }
}

void appendLogIndent(StringBuffer& out, int32_t depth) {
    out.appendCharN(' ', depth * 2);
}

bool hasText(const StringBuffer* sb) {
    return sb != nullptr;
}

// ---- XML ------------------------------------------------------------------

// Decodes one UTF-8 sequence at p (n bytes left). Returns its length, or 0
// when the bytes there are not a valid, shortest-form sequence.
int32_t decodeUtf8(const unsigned char* p, int32_t n, uint32_t& cp) {
    const unsigned char b = p[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    int32_t len;
    uint32_t min;
    if ((b & 0xE0) == 0xC0) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (int32_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Characters that XML 1.0 allows in a document at all.
bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameStartChar(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(uint32_t c) {
    return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

const char kReplacement[] = "\xEF\xBF\xBD";

// Entry names become element names. The names the library logs are plain
// identifiers and pass unchanged; anything else (a blank in a context name, a
// character from a server reply) is mapped so that the document stays well
// formed: a character not allowed in a name becomes "_", and a name that
// cannot start as it does gets a leading "_". Colons are mapped as well, since
// the log declares no namespaces.
void appendXmlName(StringBuffer& out, const StringBuffer* name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name ? name->getString() : "");
    const int32_t n = name ? name->getSize() : 0;
    if (n == 0) {
        out.appendChar('_');
        return;
    }
    for (int32_t i = 0; i < n;) {
        uint32_t cp = 0;
        int32_t len = decodeUtf8(p + i, n - i, cp);
        if (len == 0) {
            out.appendChar('_');
            ++i;
            continue;
        }
        if (i == 0 && !isNameStartChar(cp) && isNameChar(cp)) out.appendChar('_');
        if (isNameChar(cp))
            out.appendN(p + i, len);
        else
            out.appendChar('_');
        i += len;
    }
}

// A value as element content. Bytes that are not UTF-8, and characters XML
// does not allow (control characters other than tab, LF and CR), become
// U+FFFD. A value holding a line feed, a tab, "&", "<" or ">" is wrapped in
// CDATA; every "]]>" inside is split across two sections, so no value can end
// the section early and inject markup.
void appendXmlValue(StringBuffer& out, const StringBuffer* value) {
    if (value == nullptr) return;
    const auto* p = reinterpret_cast<const unsigned char*>(value->getString());
    const int32_t n = value->getSize();

    StringBuffer clean;
    clean.reserveMore(n);
    bool wrap = false;
    for (int32_t i = 0; i < n;) {
        uint32_t cp = 0;
        int32_t len = decodeUtf8(p + i, n - i, cp);
        if (len == 0 || !isXmlChar(cp)) {
            clean.append(kReplacement);
            i += len == 0 ? 1 : len;
            continue;
        }
        if (cp == '\n' || cp == '\t' || cp == '&' || cp == '<' || cp == '>') wrap = true;
        clean.appendN(p + i, len);
        i += len;
    }
    if (!wrap) {
        out.appendSb(clean);
        return;
    }
    out.append("<![CDATA[");
    const char* s = clean.getString();
    const int32_t m = clean.getSize();
    int32_t from = 0;
    for (int32_t i = 0; i + 2 < m; ++i) {
        if (s[i] == ']' && s[i + 1] == ']' && s[i + 2] == '>') {
            // "]]" closes this section, ">" opens the next one.
            out.appendN(s + from, i + 2 - from);
            out.append("]]><![CDATA[");
            from = i + 2;
        }
    }
    out.appendN(s + from, m - from);
    out.append("]]>");
}

// ---- HTML -----------------------------------------------------------------

void appendHtmlEncoded(StringBuffer& out, const StringBuffer* text) {
    if (text == nullptr) return;
    const char* s = text->getString();
    const int32_t n = text->getSize();
    int32_t from = 0;
    for (int32_t i = 0; i < n; ++i) {
        const char* entity = nullptr;
        switch (s[i]) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        default:
            continue;
        }
        out.appendN(s + from, i - from);
        out.append(entity);
        from = i + 1;
    }
    out.appendN(s + from, n - from);
}

} // namespace

ErrorLog::ErrorLog() {
    clear();
}

ErrorLog::~ErrorLog() {
    m_stack.removeAllNoDelete();
}

void ErrorLog::clear() {
    m_stack.removeAllNoDelete();
    m_root = std::make_unique<LogEntry2>();
    m_root->setContext(kRootName);
    m_stack.appendPtr(m_root.get());
}

LogEntry2* ErrorLog::current() const {
    return static_cast<LogEntry2*>(m_stack.lastElement());
}

void ErrorLog::addText(char kind, const char* value) {
    auto e = std::make_unique<LogEntry2>();
    e->setText(kind, value);
    current()->appendChild(e.release());
}

void ErrorLog::addNameValue(const char* name, const char* value) {
    auto e = std::make_unique<LogEntry2>();
    e->setNameValue(name, value);
    current()->appendChild(e.release());
}

void ErrorLog::enterContext(const char* name) {
    auto e = std::make_unique<LogEntry2>();
    e->setContext(name);
    LogEntry2* ctx = e.get();
    current()->appendChild(e.release());
    m_stack.appendPtr(ctx);
}

void ErrorLog::leaveContext() {
    const int32_t before = m_stack.getSize();
    if (before > 1) m_stack.pop();
    if (m_stack.getSize() > 1 || (m_pruneTopLevel && before > 1)) {
        LogEntry2* parent = current();
        LogEntry2* last = parent->lastChild();
        if (last != nullptr && last->isContext() && last->childCount() == 0)
            parent->deleteLastChild();
    }
}

void ErrorLog::renderText(StringBuffer& out) const {
    walk(
        *m_root,
        [&](const LogEntry2& c, int32_t depth) {
            appendLogIndent(out, depth);
            out.appendSb(*c.name());
            out.append(":\r\n");
        },
        [](const LogEntry2&, int32_t) {},
        [&](const LogEntry2& e, int32_t depth) {
            if (e.kind() == LogEntry2::kNameValue) {
                if (!hasText(e.name()) || !hasText(e.value())) return;
                appendLogIndent(out, depth);
                out.appendSb(*e.name());
                out.append(": ");
                out.appendSb(*e.value());
                out.append("\r\n");
            } else {
                if (!hasText(e.value())) return;
                appendLogIndent(out, depth);
                out.appendSb(*e.value());
                out.append("\r\n");
            }
        });
}

void ErrorLog::renderXml(StringBuffer& out) const {
    walk(
        *m_root,
        [&](const LogEntry2& c, int32_t) {
            out.appendChar('<');
            appendXmlName(out, c.name());
            out.append(">\r\n");
        },
        [&](const LogEntry2& c, int32_t) {
            out.append("</");
            appendXmlName(out, c.name());
            out.append(">\r\n");
        },
        [&](const LogEntry2& e, int32_t) {
            switch (e.kind()) {
            case LogEntry2::kError:
                out.append("<error>");
                appendXmlValue(out, e.value());
                out.append("</error>\r\n");
                break;
            case LogEntry2::kNameValue:
                out.appendChar('<');
                appendXmlName(out, e.name());
                out.appendChar('>');
                appendXmlValue(out, e.value());
                out.append("</");
                appendXmlName(out, e.name());
                out.append(">\r\n");
                break;
            case LogEntry2::kRaw:
                // Raw text is character data like any other value: passing it
                // through as markup would let it break the document.
                appendXmlValue(out, e.value());
                out.append("\r\n");
                break;
            default:
                out.append("<info>");
                appendXmlValue(out, e.value());
                out.append("</info>\r\n");
                break;
            }
        });
}

void ErrorLog::renderHtml(StringBuffer& out) const {
    walk(
        *m_root,
        [&](const LogEntry2& c, int32_t) {
            appendHtmlEncoded(out, c.name());
            out.append(":<blockquote>\r\n");
        },
        [&](const LogEntry2&, int32_t) { out.append("</blockquote>\r\n"); },
        [&](const LogEntry2& e, int32_t) {
            if (e.kind() == LogEntry2::kNameValue) {
                appendHtmlEncoded(out, e.name());
                out.append(": ");
            }
            appendHtmlEncoded(out, e.value());
            out.append("<br>\r\n");
        });
}

} // namespace tessaro
