#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/request/HttpRequestData.h"
#include "mime/MimeHeader.h"

#include <cstdint>

namespace tessaro {

class ClsXml;
class HttpControl;
class LogBase;
class Output;
class ProgressMonitor;

// A request described without reference to a connection: verb, path,
// headers, parameters, body, and the way the body gets built.
class HttpRequest : public TessaroObject {
public:
    enum Verb : int32_t { kGet = 0, kPost = 1, kHead = 2, kPut = 3, kDelete = 4 };
    enum PostType : int32_t {
        kUrlEncoded = 0,
        kMultipart = 1,
        kTextXml = 2,
        kApplicationXml = 3,
        kRaw = 4
    };

    HttpRequest();
    ~HttpRequest() override = default;

    // The path and the query's parameters (all removed first with clear).
    void setFromUrl(const char* url, bool clear);
    void setPath(const char* text);
    const StringBuffer& getPath() const { return path; }
    void getPathAnsi(StringBuffer& out) const;
    // The path, and for a GET with parameters "?" and the encoded form.
    void getPathWithQuery(StringBuffer& out) const;

    const char* verbName() const;
    bool isHead() const { return verb == kHead; }
    bool isMultipartPost() const { return verb == kPost && postType == kMultipart; }

    void setPostVerb() { verb = kPost; }
    void setPutVerb() { verb = kPut; }
    void setHeadVerb();
    void setUrlEncodedForm();
    void setXmlBody();
    void setRawBody() { postType = kRaw; }
    void setBodyFromText(const char* text);
    void setBodyFromBytes(const DataBuffer& bytes);

    // Replaces every field of that name by one at the end.
    void addHeader(const char* name, const char* value);
    void removeHeader(const char* name) { header.removeMimeField(name, true); }
    bool getHeaderField(const char* name, StringBuffer& out) const;

    void loadFromXml(ClsXml& xml, LogBase& log);
    void logRequest(LogBase& log) const;

    // False, with a log line, when the path, the version or a header field
    // holds CR, LF or NUL (it would end a line of the request early).
    bool checkLineSafety(LogBase& log) const;

    // The whole request in memory; headerText gets the head without the
    // empty line. extraLines are whole lines (CR LF ended) or null; an
    // authorization value sends no body.
    [[nodiscard]] bool generateRequestText(DataBuffer& out, StringBuffer& headerText,
                                           const char* extraLines, const char* urlPrefix,
                                           const char* authorization, LogBase& log);
    // A multipart POST streamed to the connection's output.
    [[nodiscard]] bool sendMultipartRequest(HttpControl& control, const char* host,
                                            const char* headerLines, const char* moreLines,
                                            const char* urlPrefix, Output& out,
                                            StringBuffer& headerOut, LogBase& log,
                                            ProgressMonitor* monitor, bool verbose);

    StringBuffer httpVersion{"1.1"};
    int32_t verb = kGet;
    int32_t postType = kUrlEncoded;
    StringBuffer charset{"utf-8"};
    bool sendCharset = false;
    StringBuffer contentTypeOverride;
    MimeHeader header;
    HttpRequestData params;
    StringBuffer path{"/"};
    DataBuffer body;

private:
    // The form as the body or query carries it.
    void formText(StringBuffer& out) const;
    // "Name: value" lines joined by CR LF (fields named skip left out).
    void assembleFields(StringBuffer& out, LogBase& log, const char* skip = nullptr) const;
};

} // namespace tessaro
