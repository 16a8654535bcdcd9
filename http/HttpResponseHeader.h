#pragma once

#include "core/text/StringBuffer.h"
#include "mime/MimeHeader.h"

#include <atomic>
#include <cstdint>

namespace tessaro {

class _tsCharset;
class DataBuffer;
class ExtPtrArray;
class LogBase;

// What the head of one HTTP response said: status line, code and reason,
// the fields in arrival order and the declared Content-Length.
class HttpResponseHeader {
public:
    // A head longer than this is not parsed at all: it leaves status 0.
    static constexpr uint32_t kMaxHeadSize = 1u << 20;

    HttpResponseHeader() = default;
    ~HttpResponseHeader() = default;

    HttpResponseHeader(const HttpResponseHeader&) = delete;
    HttpResponseHeader& operator=(const HttpResponseHeader&) = delete;

    // Replaces everything by the parse of the text; a malformed status line
    // leaves the header partly filled (status 0), never an error.
    void parse(const char* text, LogBase& log);
    void parseN(const char* text, uint32_t length, LogBase& log);
    void parseBytes(const DataBuffer& bytes, LogBase& log);
    void clear();
    void resetTo200();
    // Status, reason, Content-Length and fields; the status line and the
    // Content-Length presence flag stay.
    void copy(const HttpResponseHeader& other);

    int32_t statusCode() const { return m_statusCode; }
    void setStatusCode(int32_t code) { m_statusCode = code; }
    const StringBuffer& reasonText() const { return m_reasonText; }
    const StringBuffer& statusLine() const { return m_statusLine; }
    // The declared length; 0 when the field is missing or invalid.
    uint64_t getContentLength() const { return m_contentLength; }
    bool hasContentLength() const { return m_hasContentLength; }
    // A Content-Length field that is no number, or fields that disagree.
    bool contentLengthInvalid() const { return m_contentLengthInvalid; }
    // A line among the fields with no colon that continues none: curl
    // refuses the head and python ends it there, so the head is refused.
    bool hasLineThatIsNoField() const { return m_lineThatIsNoField; }
    MimeHeader& fields() { return m_fields; }
    const MimeHeader& fields() const { return m_fields; }

    void getHeaderText(StringBuffer& out, const _tsCharset& charset, LogBase& log) const;
    void getFieldsText(StringBuffer& out, const _tsCharset& charset, LogBase& log) const;
    void getFieldsUtf8(StringBuffer& out, LogBase& log) const;
    bool getField(const char* name, StringBuffer& out) const;
    // Every field of that name joined by ", ", as a list field sent in
    // several lines means; false when there is none.
    bool getFieldList(const char* name, StringBuffer& out) const;
    bool hasField(const char* name) const { return m_fields.hasField(name); }
    bool getFieldAttribute(const char* name, const char* attr, StringBuffer& out) const;
    void getCharset(StringBuffer& out) const;
    bool fieldMatches(const char* name, const char* pattern) const;
    bool offersNtlm() const { return offers("NTLM"); }
    bool offersNegotiate() const { return offers("Negotiate"); }
    // Copies of the "Set-Cookie" and "Set-Cookie2" fields, in order; the
    // list owns them.
    void collectSetCookieFields(ExtPtrArray& out) const;

private:
    bool offers(const char* scheme) const;

    // Atomic: a script reads the last status without the facade's lock.
    std::atomic<int32_t> m_statusCode{0};
    StringBuffer m_reasonText;
    StringBuffer m_statusLine;
    MimeHeader m_fields;
    uint64_t m_contentLength = 0;
    bool m_hasContentLength = false;
    bool m_contentLengthInvalid = false;
    bool m_lineThatIsNoField = false;
};

} // namespace tessaro
