#include "http/HttpResponseHeader.h"

#include "charset/_tsCharset.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "mime/MimeField.h"
#include "mime/MimeScan.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

namespace tessaro {

namespace {

// One Content-Length value up to the end of its line: decimal digits, or a
// list of them separated by commas (RFC 9110 8.6 lets a recipient take a
// list of equal values as one), with blanks around. False for anything
// else, for a value past 2^63 - 1, and for a list of different values.
bool parseContentLength(const char* v, const char* end, uint64_t& out) {
    const char* lineEnd = v;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n')
        ++lineEnd;
    bool any = false;
    for (;;) {
        while (v < lineEnd && (*v == ' ' || *v == '\t'))
            ++v;
        if (v >= lineEnd || *v < '0' || *v > '9') return false;
        uint64_t n = 0;
        while (v < lineEnd && *v >= '0' && *v <= '9') {
            const uint64_t digit = static_cast<uint64_t>(*v - '0');
            if (n > (uint64_t(INT64_MAX) - digit) / 10) return false;
            n = n * 10 + digit;
            ++v;
        }
        if (any && n != out) return false;
        out = n;
        any = true;
        while (v < lineEnd && (*v == ' ' || *v == '\t'))
            ++v;
        if (v == lineEnd) return true;
        if (*v != ',') return false;
        ++v;
    }
}

// A field name readers take as it stands: visible ASCII, none of the bytes
// our field reader would rewrite (so "Content Length" never becomes a
// length field).
bool plainFieldName(const char* p, const char* e) {
    for (; p < e; ++p)
        if (*p <= 0x20 || *p >= 0x7F || std::strchr("<>\"'", *p) != nullptr) return false;
    return true;
}

// The field lines as curl reads them: a field with an odd name (and its
// continuations) is left out, since curl keeps it under a name nothing asks
// for; `refused` for a line with no colon, which curl refuses (python ends
// the head there). `kept` is empty when every line stays.
struct HeadFields {
    std::string kept;
    bool dropped = false;
    bool refused = false;
};

HeadFields readHeadFields(const char* text, const char* end) {
    const size_t n = static_cast<size_t>(end - text);
    size_t endLength = 0;
    const size_t blank = mimescan::firstBlankLine(text, n, endLength, false);
    const size_t stop = blank == std::string::npos ? n : blank;
    HeadFields out;
    // Continuations before any field (of the status line, to curl) join none.
    bool dropping = true;
    for (size_t at = 0; at < stop;) {
        const size_t next = mimescan::nextLineStart(text, n, at, false);
        const bool continuation = text[at] == ' ' || text[at] == '\t';
        if (!continuation) {
            size_t i = at;
            while (i < stop && text[i] != ':' && text[i] != '\r' && text[i] != '\n')
                ++i;
            if (i >= stop || text[i] != ':') {
                out.refused = true;
                return out;
            }
            // A blank before the colon makes the name odd too: curl keeps
            // "Content-Length : 2" under that name, python ends the head.
            dropping = !plainFieldName(text + at, text + i);
        }
        if (dropping)
            out.dropped = true;
        else
            out.kept.append(text + at, next - at);
        at = next;
    }
    return out;
}

} // namespace

void HttpResponseHeader::clear() {
    m_fields.clear();
    m_reasonText.clear();
    m_statusLine.clear();
    m_statusCode = 0;
    m_contentLength = 0;
    m_hasContentLength = false;
    m_contentLengthInvalid = false;
    m_lineThatIsNoField = false;
}

void HttpResponseHeader::resetTo200() {
    m_statusCode = 200;
    m_reasonText.clear();
    m_fields.clear();
    m_contentLength = 0;
    m_hasContentLength = false;
    m_contentLengthInvalid = false;
    m_lineThatIsNoField = false;
}

void HttpResponseHeader::copy(const HttpResponseHeader& other) {
    if (&other == this) return;
    m_statusCode = other.m_statusCode.load();
    m_reasonText.setSb(other.m_reasonText);
    m_contentLength = other.m_contentLength;
    m_contentLengthInvalid = other.m_contentLengthInvalid;
    m_lineThatIsNoField = other.m_lineThatIsNoField;
    m_fields.copyFrom(other.m_fields);
}

void HttpResponseHeader::parse(const char* text, LogBase& log) {
    parseN(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, log);
}

void HttpResponseHeader::parseBytes(const DataBuffer& bytes, LogBase& log) {
    parseN(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize(), log);
}

void HttpResponseHeader::parseN(const char* text, uint32_t length, LogBase& log) {
    clear();
    if (text == nullptr) return;
    if (length > kMaxHeadSize) {
        // Parsed in part it would lose fields that decide how the body is
        // read; status 0 fails the response instead.
        log.LogError("Response header too large");
        return;
    }
    const char* end = text + length;
    // The head stops at its first NUL, as a text would.
    if (const void* nul = std::memchr(text, 0, length)) end = static_cast<const char*>(nul);
    // The status line ends at its LF, as curl and python read it: a lone CR
    // inside it starts no field.
    const char* lf = static_cast<const char*>(std::memchr(text, '\n', end - text));
    const char* lineEnd = lf ? lf : end;
    if (lineEnd > text && lineEnd[-1] == '\r') --lineEnd;
    m_statusLine.appendN(text, static_cast<int32_t>(lineEnd - text));
    if (end - text < 4 || std::memcmp(text, "HTTP", 4) != 0) return;
    const char* p = static_cast<const char*>(std::memchr(text, ' ', lineEnd - text));
    if (p == nullptr) return;
    ++p;
    if (p >= lineEnd || *p < '0' || *p > '9') return;
    int64_t code = 0;
    while (p < lineEnd && *p >= '0' && *p <= '9') {
        if (code < 100000) code = code * 10 + (*p - '0');
        ++p;
    }
    m_statusCode = static_cast<int32_t>(code);
    m_reasonText.appendN(p, static_cast<int32_t>(lineEnd - p));
    m_reasonText.trimWhitespace();
    if (lf == nullptr) return;

    // A line that starts with a CR ends the fields, the first one too: the
    // line reader takes it for the blank line.
    const char* rest = lf + 1;
    const HeadFields read = readHeadFields(rest, end);
    m_lineThatIsNoField = read.refused;
    if (read.dropped)
        m_fields.parseMimeHeaderN(read.kept.data(), static_cast<uint32_t>(read.kept.size()), log,
                                  false, false);
    else
        m_fields.parseMimeHeaderN(rest, static_cast<uint32_t>(end - rest), log, false, false);

    // Every Content-Length field must hold the same valid number (RFC 9112
    // 6.3): "-1", "abc" or two different lengths leave the body's end
    // unknown, which the body reader refuses. The fields are the ones the
    // parser found, so the length and every other reader agree on them.
    for (int32_t i = 0; i < m_fields.getNumFields(); ++i) {
        MimeField* f = m_fields.getFieldAt(i);
        if (f == nullptr || !f->nameEquals("Content-Length")) continue;
        const char* v = f->getValue();
        uint64_t n = 0;
        if (!parseContentLength(v, v + std::strlen(v), n) ||
            (m_hasContentLength && n != m_contentLength))
            m_contentLengthInvalid = true;
        if (!m_hasContentLength) m_contentLength = n;
        m_hasContentLength = true;
    }
    if (m_contentLengthInvalid) m_contentLength = 0;
}

void HttpResponseHeader::getFieldsText(StringBuffer& out, const _tsCharset& charset,
                                       LogBase& log) const {
    m_fields.AssembleMimeHeader(out, nullptr, charset, false, log, false, false);
}

void HttpResponseHeader::getHeaderText(StringBuffer& out, const _tsCharset& charset,
                                       LogBase& log) const {
    out.appendSb(m_statusLine);
    out.append("\r\n");
    // The fields are assembled on their own: the assembler may rework the
    // end of the buffer it is given, which must not touch the status line.
    StringBuffer fields;
    getFieldsText(fields, charset, log);
    out.appendSb(fields);
}

void HttpResponseHeader::getFieldsUtf8(StringBuffer& out, LogBase& log) const {
    _tsCharset utf8;
    utf8.setByCodePage(65001);
    getFieldsText(out, utf8, log);
}

bool HttpResponseHeader::getField(const char* name, StringBuffer& out) const {
    return m_fields.getFieldValue(name, out);
}

bool HttpResponseHeader::getFieldList(const char* name, StringBuffer& out) const {
    out.clear();
    bool any = false;
    for (int32_t i = 0; i < m_fields.getNumFields(); ++i) {
        MimeField* f = m_fields.getFieldAt(i);
        if (f == nullptr || !f->nameEquals(name)) continue;
        if (any) out.append(", ");
        out.append(f->getValue());
        any = true;
    }
    return any;
}

bool HttpResponseHeader::getFieldAttribute(const char* name, const char* attr,
                                           StringBuffer& out) const {
    return m_fields.getFieldParam(name, attr, out);
}

void HttpResponseHeader::getCharset(StringBuffer& out) const {
    out.clear();
    m_fields.getFieldParam("Content-Type", "charset", out);
}

bool HttpResponseHeader::fieldMatches(const char* name, const char* pattern) const {
    return m_fields.fieldValueMatches(name, pattern, false);
}

bool HttpResponseHeader::offers(const char* scheme) const {
    for (int32_t i = 0; i < m_fields.getNumFields(); ++i) {
        MimeField* f = m_fields.getFieldAt(i);
        if (f != nullptr && f->nameEquals("WWW-Authenticate") &&
            strcasecmp(f->getValue(), scheme) == 0)
            return true;
    }
    return false;
}

void HttpResponseHeader::collectSetCookieFields(ExtPtrArray& out) const {
    for (int32_t i = 0; i < m_fields.getNumFields(); ++i) {
        MimeField* f = m_fields.getFieldAt(i);
        if (f != nullptr && (f->nameEquals("Set-Cookie") || f->nameEquals("Set-Cookie2")))
            out.appendPtr(f->clone());
    }
}

} // namespace tessaro
