/*
 * Holds the parts of an HTTP request (verb, path, fields, parameters, body) and turns them into
 * the bytes to send. Setters and loadFromXml fill the parts; postType then decides whether the
 * body comes from the parameters or from the stored bytes. generateRequestText builds a whole
 * request in memory, and sendMultipartRequest writes a form upload to an Output. Both run
 * checkLineSafety first, because addHeader and the other setters accept values unchecked. Both may
 * also change the stored header while they work, so neither is a pure read of the object.
 */
#include "http/request/HttpRequest.h"

#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/text/ContentCoding.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "http/HttpControl.h"
#include "http/LoggedSocket2.h"
#include "http/TessaroUrl.h"
#include "mime/MimeField.h"
#include "mime/MimeMessage2.h"

#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// NUL counts as a break too. It can be found only when n comes from a stored size, as in the
// overload below; a length from strlen ends before it.
bool holdsLineBreak(const char* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return true;
    return false;
}

bool holdsLineBreak(const StringBuffer& s) {
    return holdsLineBreak(s.getString(), s.getSize());
}

// One decoded query piece as UTF-8 (the URL's bytes read as ANSI text).
void decodedUtf8(const char* begin, const char* end, StringBuffer& out) {
    // The steps run from escaped text to raw bytes, then to ANSI text, then to UTF-8, the form in
    // which the parameters are kept.
    StringBuffer raw;
    raw.appendN(begin, static_cast<int32_t>(end - begin));
    DataBuffer bytes;
    (void)urlDecode(raw, bytes); // a cut-off escape at the very end just ends the text
    StringBuffer text;
    text.appendN(bytes.getData(), static_cast<int32_t>(bytes.getSize()));
    XString x;
    x.setFromAnsi(text.getString());
    out.setString(x.getUtf8());
}

} // namespace

HttpRequest::HttpRequest() = default;

// Takes only the path and the query; host, port, login and fragment are parsed and dropped. With
// clear false the query's parameters join those already there. Verb, fields and body stay as they
// were in either case.
void HttpRequest::setFromUrl(const char* url, bool clear) {
    if (clear) params.clear();
    StringBuffer host, login, password, urlPath, query, fragment;
    int32_t port = 80;
    TessaroUrl::parseUrl(url, host, port, login, password, urlPath, query, fragment);
    // The password is not needed here, so its copy is wiped at once and not left for the
    // destructor.
    password.blankAndClear();
    setPath(urlPath.getString());
    if (query.getSize() == 0) return;
    const char* p = query.getString();
    const char* end = p + query.getSize();
    StringBuffer name, value;
    // Splits at each '&', then at the first '=' of the piece: "a=1&b&c=x=y" gives a with "1", b
    // with an empty value, and c with "x=y". Splitting comes before decoding, so an escaped %26 or
    // %3D stays inside its name or value. After a trailing '&' the last pass sees an empty piece.
    for (;;) {
        const char* amp =
            static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
        const char* pieceEnd = amp != nullptr ? amp : end;
        const char* eq =
            static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(pieceEnd - p)));
        if (eq != nullptr) {
            decodedUtf8(p, eq, name);
            decodedUtf8(eq + 1, pieceEnd, value);
        } else {
            decodedUtf8(p, pieceEnd, name);
            value.clear();
        }
        params.addParam(name.getString(), value.getString(), true);
        if (amp == nullptr) break;
        p = amp + 1;
    }
}

// Keeps the path non-empty and starting with '/': null or blank text becomes "/", and "a/b"
// becomes "/a/b". Backslashes are turned only when the text starts with one, so "\a\b" becomes
// "/a/b" while "a\b" becomes "/a\b".
void HttpRequest::setPath(const char* text) {
    StringBuffer t(text != nullptr ? text : "");
    t.trimWhitespace();
    if (t.getSize() == 0) {
        path.setString("/");
        return;
    }
    if (t.beginsWith("\\")) t.replaceChar('\\', '/');
    if (!t.beginsWith("/")) t.prepend("/");
    path.setSb(t);
}

void HttpRequest::getPathAnsi(StringBuffer& out) const {
    XString x;
    x.setFromUtf8(path.getString());
    out.setString(x.getAnsi());
}

// A Content-Type set by the caller that does not mention urlencoded means the parameters are not
// wanted in form encoding, so they are joined by joinParams. With no such override, or one like
// "application/x-www-form-urlencoded; charset=utf-8", they are form-encoded.
void HttpRequest::formText(StringBuffer& out) const {
    if (contentTypeOverride.getSize() > 0 && !contentTypeOverride.containsIgnoreCase("urlencoded"))
        params.joinParams(out, charset.getString());
    else
        params.encodeUrlForm(out, charset.getString());
}

// Only GET and HEAD carry their parameters in the target: path "/s" with q=1 gives "/s?q=1". For
// other verbs, or without parameters, the result is the bare path.
void HttpRequest::getPathWithQuery(StringBuffer& out) const {
    out.setSb(path);
    // A HEAD asks about the same resource a GET would fetch.
    if ((verb != kGet && verb != kHead) || params.count() == 0) return;
    StringBuffer form;
    params.encodeUrlForm(form, charset.getString());
    out.appendChar('?');
    out.appendSb(form);
}

const char* HttpRequest::verbName() const {
    switch (verb) {
    case kGet:
        return "GET";
    case kHead:
        return "HEAD";
    case kPut:
        return "PUT";
    case kDelete:
        return "DELETE";
    default:
        return "POST";
    }
}

// A HEAD request has no body, so fields left from an earlier body setup must not describe one.
void HttpRequest::setHeadVerb() {
    verb = kHead;
    header.removeMimeField("Content-Type", true);
    header.removeMimeField("content-length", true);
}

void HttpRequest::setUrlEncodedForm() {
    header.replaceField("Content-Type", "application/x-www-form-urlencoded");
    postType = kUrlEncoded;
}

void HttpRequest::setXmlBody() {
    header.replaceField("Content-Type", "text/xml");
    postType = kTextXml;
}

void HttpRequest::setBodyFromText(const char* text) {
    body.clear();
    if (text != nullptr) body.appendCString(text);
}

// The argument must not be this object's own body, since the clear would empty it before the copy.
void HttpRequest::setBodyFromBytes(const DataBuffer& bytes) {
    body.clear();
    body.append(bytes.getData(), bytes.getSize());
}

// One field per name: the new value replaces an earlier one, whatever its case. A null or empty
// name is ignored, and a null value becomes an empty one. Content-Type is remembered in
// contentTypeOverride as well, which keeps generateRequestText from putting its own type in place
// of the caller's; an empty value counts as no override.
void HttpRequest::addHeader(const char* name, const char* value) {
    if (name == nullptr || *name == '\0') return;
    const char* v = value != nullptr ? value : "";
    if (strcasecmp(name, "content-type") == 0) {
        contentTypeOverride.setString(v);
        contentTypeOverride.trimWhitespace();
    }
    header.removeMimeField(name, true);
    header.addField(name, v);
}

bool HttpRequest::getHeaderField(const char* name, StringBuffer& out) const {
    out.clear();
    return header.getFieldValue(name, out);
}

// A line break in any of these parts would end its line early and turn the rest into lines of
// their own. The search stops at the first hit, and the log names the kind of part but not its
// text.
bool HttpRequest::checkLineSafety(LogBase& log) const {
    const char* what = nullptr;
    if (holdsLineBreak(path))
        what = "path";
    else if (holdsLineBreak(httpVersion))
        what = "HTTP version";
    for (int32_t i = 0; what == nullptr && i < header.getNumFields(); ++i) {
        const MimeField* f = header.getFieldAt(i);
        if (f == nullptr) continue;
        const char* n = f->getName();
        const char* v = f->getValue();
        if ((n != nullptr && holdsLineBreak(n, static_cast<int32_t>(std::strlen(n)))) ||
            (v != nullptr && holdsLineBreak(v, static_cast<int32_t>(std::strlen(v)))))
            what = "header field";
    }
    if (what == nullptr) return true;
    log.LogError("The request holds a CR, LF or NUL byte; not sent.");
    log.LogData("where", what);
    return false;
}

// Lines are separated by CR LF with none after the last, so the caller adds the final one. The
// skip name is compared without regard to case.
void HttpRequest::assembleFields(StringBuffer& out, LogBase& log, const char* skip) const {
    (void)log;
    // One line per field, values as given: HTTP has no use for the folded
    // lines and quoted parameters a mail header would get.
    out.clear();
    for (int32_t i = 0; i < header.getNumFields(); ++i) {
        const MimeField* f = header.getFieldAt(i);
        if (f == nullptr || f->getName() == nullptr || *f->getName() == '\0') continue;
        if (skip != nullptr && strcasecmp(f->getName(), skip) == 0) continue;
        if (out.getSize() > 0) out.append("\r\n");
        out.append(f->getName());
        out.append(": ");
        out.append(f->getValue() != nullptr ? f->getValue() : "");
    }
}

// The urlPrefix goes directly before the path. When an authorization value is given, extraLines
// must end in CR LF, as the Authorization line is appended straight after it. Outside the
// multipart branch no Host line is made here; it has to come from the stored fields or from
// extraLines.
bool HttpRequest::generateRequestText(DataBuffer& out, StringBuffer& headerText,
                                      const char* extraLines, const char* urlPrefix,
                                      const char* authorization, LogBase& log) {
    out.clear();
    headerText.clear();
    if (!checkLineSafety(log)) return false;
    if (authorization != nullptr &&
        holdsLineBreak(authorization, static_cast<int32_t>(std::strlen(authorization)))) {
        log.LogError("The authorization value holds a CR or LF; not sent.");
        return false;
    }
    const bool hasAuth = authorization != nullptr && *authorization != '\0';
    const char* prefix = urlPrefix != nullptr ? urlPrefix : "";

    if (verb == kPost && postType == kMultipart && !hasAuth) {
        log.LogInfo("Generating upload request.");
        StringBuffer start("POST ");
        start.append(prefix);
        start.appendSb(path);
        start.append(" HTTP/");
        start.appendSb(httpVersion);
        log.LogData("HTTP_StartLine", start.getString());
        StringBuffer head(start);
        head.append("\r\n");
        // The display form: the real host is only known when sent.
        if (!header.hasField("host")) head.append("Host: HOSTNAME\r\n");
        StringBuffer fields;
        assembleFields(fields, log, "Content-Type");
        fields.trimWhitespace();
        head.appendSb(fields);
        // With no stored fields the head already ends in CR LF; trimming first leaves exactly one,
        // where two would close the head.
        head.trimWhitespace();
        head.append("\r\n");
        StringBuffer boundary;
        MimeMessage2::generateMimeBoundary(boundary);
        return params.buildMultipartFormData(head, out, boundary.getString(), charset.getString(),
                                             headerText, log);
    }

    StringBuffer text(verbName());
    if (verb != kGet && verb != kPost && verb != kHead && verb != kPut) text.setString("DELETE");
    text.appendChar(' ');
    text.append(prefix);
    const DataBuffer* payload = nullptr;
    StringBuffer form;
    // Everything but POST and PUT takes this branch and goes without a body, so the content fields
    // are dropped from the stored header itself, not from a copy.
    if (verb == kGet || verb == kHead || !(verb == kPost || verb == kPut)) {
        text.appendSb(path);
        if ((verb == kGet || verb == kHead) && params.count() > 0) {
            formText(form);
            text.appendChar('?');
            text.appendSb(form);
        }
        text.append(" HTTP/");
        text.appendSb(httpVersion);
        text.append("\r\n");
        header.removeMimeField("Content-Type", true);
        header.removeMimeField("content-length", true);
    } else {
        text.appendSb(path);
        text.append(" HTTP/");
        text.appendSb(httpVersion);
        text.append("\r\n");
        const bool overridden = contentTypeOverride.getSize() > 0;
        DataBuffer formBytes;
        switch (postType) {
        case kUrlEncoded:
            // The type is rebuilt at each call, so a change of charset or sendCharset takes
            // effect: with "utf-8" it reads "application/x-www-form-urlencoded; charset=utf-8". An
            // override is left alone.
            if (!overridden) {
                StringBuffer type("application/x-www-form-urlencoded");
                if (sendCharset) {
                    type.append("; charset=");
                    type.appendSb(charset);
                }
                header.replaceField("Content-Type", type.getString());
            }
            formText(form);
            break;
        // A multipart POST arrives here only with an authorization value, and such a request
        // carries no data.
        case kMultipart:
            break;
        case kTextXml:
            if (!overridden) header.replaceField("Content-Type", "text/xml");
            payload = &body;
            break;
        case kRaw:
            payload = &body;
            break;
        // postType can be any number that loadFromXml read, so a value without a case of its own
        // lands here as well.
        default:
            if (!overridden) header.replaceField("Content-Type", "application/xml");
            payload = &body;
            break;
        }
        // Either payload or form supplies the body, never both; the one not in use is null or
        // empty.
        uint32_t length =
            payload != nullptr ? payload->getSize() : static_cast<uint32_t>(form.getSize());
        if (hasAuth) {
            // The first legs of an NTLM exchange carry no data.
            length = 0;
            // Both sources are dropped so that no bytes follow a head that announces a length of
            // 0.
            payload = nullptr;
            form.clear();
        }
        StringBuffer digits;
        digits.appendUInt(length);
        // Replaces a Content-Length the caller may have added, so the field matches the bytes
        // appended below.
        header.replaceField("Content-Length", digits.getString());
    }
    StringBuffer fields;
    assembleFields(fields, log);
    fields.replaceAllOccurrences("\r\n\t boundary=", " boundary=");
    // No empty line before the extra lines when there are no fields: it
    // would end the head early.
    if (fields.getSize() > 0) {
        text.appendSb(fields);
        text.append("\r\n");
    }
    if (extraLines != nullptr) text.append(extraLines);
    if (hasAuth) {
        text.append("Authorization: ");
        text.append(authorization);
    }
    // Trimming removes whatever line end the last part brought, so one empty line closes the head
    // in all cases. headerText is copied before that line is added, and it includes the
    // Authorization value.
    text.trimWhitespace();
    headerText.setSb(text);
    text.append("\r\n\r\n");
    out.append(text.getString(), static_cast<uint32_t>(text.getSize()));
    if (payload != nullptr && payload->getSize() > 0)
        out.append(payload->getData(), payload->getSize());
    // For GET and HEAD the form text is already in the request line as the query; appending it
    // here would send it twice.
    if (form.getSize() > 0 && (verb == kPost || verb == kPut))
        out.append(form.getString(), static_cast<uint32_t>(form.getSize()));
    return true;
}

// The headerLines and moreLines texts must each end in CR LF, because the next part is appended
// directly after them.
bool HttpRequest::sendMultipartRequest(HttpControl& control, const char* host,
                                       const char* headerLines, const char* moreLines,
                                       const char* urlPrefix, Output& out, StringBuffer& headerOut,
                                       LogBase& log, ProgressMonitor* monitor, bool verbose) {
    if (!checkLineSafety(log)) return false;
    StringBuffer target;
    if (urlPrefix != nullptr && *urlPrefix != '\0') {
        log.LogData("extraForProxy", urlPrefix);
        target.append(urlPrefix);
    }
    target.appendSb(path);
    log.LogData("targetPathForUpload", target.getString());
    if (target.beginsWithIgnoreCase("http:") || target.beginsWithIgnoreCase("https:")) {
        StringBuffer proxyHost;
        int32_t proxyPort = 80;
        control.getProxy(target.getString(), proxyHost, proxyPort, log, 101);
        if (proxyHost.getSize() == 0 || control.ProxyPartialUrl) target.setSb(path);
    }
    control.lastRequestPath.setSb(target);
    StringBuffer head("POST ");
    head.appendSb(target);
    head.append(" HTTP/");
    head.appendSb(httpVersion);
    log.LogData("HttpStartLine", head.getString());
    head.append("\r\n");
    if (!header.hasField("host")) {
        head.append("Host: ");
        head.append(host);
        head.append("\r\n");
    }
    if (headerLines != nullptr) head.append(headerLines);
    if (moreLines != nullptr) head.append(moreLines);
    // A stored length cannot be right for this body, which is built only in the call at the end.
    header.removeMimeField("content-length", true);
    StringBuffer fields;
    // The multipart Content-Type with its boundary follows; a second one
    // would contradict it.
    assembleFields(fields, log, "Content-Type");
    fields.trimWhitespace();
    head.appendSb(fields);
    head.append("\r\n");
    if (verbose) {
        logUploadHead(log, "UploadHeader0", head.getString());
    }
    StringBuffer boundary;
    MimeMessage2::generateMimeBoundary(boundary);
    return params.sendMultipartFormData(boundary.getString(), charset.getString(), out, head,
                                        headerOut, log, monitor, verbose);
}

void HttpRequest::logRequest(LogBase& log) const {
    LogContextExitor ctx(log, "RequestData");
    log.LogData("HttpVersion", httpVersion.getString());
    log.LogData("Verb", verbName());
    log.LogDataLong("PostType", postType);
    log.LogData("Charset", charset.getString());
    log.LogDataLong("SendCharset", sendCharset ? 1 : 0);
    log.LogData("ContentTypeOverride", contentTypeOverride.getString());
    StringBuffer fields;
    assembleFields(fields, log);
    StringBuffer shown;
    // Credentials among the fields are masked before the header is logged.
    maskSessionText(fields.getString(), static_cast<uint32_t>(fields.getSize()), shown);
    log.LogData("MimeHeader", shown.getString());
    log.LogData("Path", path.getString());
    params.logParams(log);
}

// Parts differ in what a missing element does. Path, charset, httpVersion and the header keep
// their old values, while the parameters are emptied even without reqData. An empty charset or
// httpVersion is ignored as well.
void HttpRequest::loadFromXml(ClsXml& xml, LogBase& log) {
    (void)log;
    xml.getChildContentBase64("altBody", body);
    StringBuffer text;
    if (xml.getChildContentQp("path", text)) setPath(text.getString());
    sendCharset = xml.getChildBool("sendCharset");
    if (xml.getChildContentQp("charset", text) && text.getSize() > 0) charset.setSb(text);
    postType = xml.getChildContentInt("postType");
    verb = xml.getChildContentInt("reqType");
    if (xml.getChildContentQp("httpVersion", text) && text.getSize() > 0) httpVersion.setSb(text);
    params.clear();
    if (ClsXml* data = xml.findChild("reqData")) {
        params.loadFromXml(*data);
        // The child found is a separate object owned here, so it is freed once the parameters are
        // read.
        delete data;
    }
    if (xml.getChildContentQp("mimeHeader", text)) {
        header.clear();
        LogNull quiet;
        header.parseMimeHeaderN(text.getString(),
                                static_cast<uint32_t>(std::strlen(text.getString())), quiet, false,
                                false);
        // The override has to follow the new header: a loaded Content-Type then counts as the
        // caller's own, just as through addHeader, and a header without one clears the old
        // override.
        contentTypeOverride.clear();
        header.getFieldValue("content-type", contentTypeOverride);
        contentTypeOverride.trimWhitespace();
    }
}

} // namespace tessaro
