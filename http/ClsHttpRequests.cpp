// The facade's operations that build or take a request object and send it:
// HEAD, XML and form POSTs, prepared requests, text and byte bodies (gzip
// and Content-MD5 on request) and XML-RPC calls.
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/pipeline/Gzip.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "crypto/digest/Md5.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/HttpClient.h"
#include "http/HttpOperation.h"
#include "http/LoggedSocket2.h"
#include "http/TessaroUrl.h"
#include "http/auth/CredentialsAway.h"
#include "http/request/ClsHttpRequest.h"
#include "mime/MimeField.h"

#include <cstring>
#include <memory>
#include <strings.h>

namespace tessaro {

namespace {

// Host, port, path and query of a URL the body operations send to.
struct BodyTarget {
    StringBuffer host;
    // Holds until parseUrl has run.
    int32_t port = 80;
    StringBuffer path;
    // Kept without the "?", which sendBodyRequest puts back when it joins path and query.
    StringBuffer query;
    bool tls = false;
};

// Fills the target from an absolute URL. TLS follows from the scheme alone, whatever the port,
// unlike in PostUrlEncoded. The test uses a lower-cased copy, so "HTTPS:" is recognised while the
// path and query keep their case.
void splitBodyUrl(const char* url, BodyTarget& t) {
    StringBuffer lower(url);
    lower.toLowerCase();
    t.tls = lower.beginsWith("https");
    // Credentials written into the URL are not used by these operations.
    StringBuffer login, password, fragment;
    TessaroUrl::parseUrl(url, t.host, t.port, login, password, t.path, t.query, fragment);
    // parseUrl needs somewhere to put the password; this copy is wiped, not just released.
    password.blankAndClear();
}

void logMaskedUrl(LogBase& log, const StringBuffer& url) {
    StringBuffer shown;
    maskSessionText(url.getString(), static_cast<uint32_t>(url.getSize()), shown);
    log.LogData("url", shown.getString());
}

// The XML text loaded and written again with its declaration.
bool reserialiseXml(const XString& xmlIn, StringBuffer& out) {
    ClsXml xml;
    // Text that does not parse ends here with out untouched, so PostXml and xmlRpcFrame can refuse
    // it before a connection is used.
    if (!xml.LoadXml(xmlIn, true)) return false;
    return xml.getXml(out);
}

// The answer's body as text: in the charset a byte-order mark or else its
// Content-Type names, else as ANSI text; what does not decode as U+FFFD.
void bodyToText(DataBuffer& body, const HttpResult& result, XString& out, LogBase& log) {
    if (body.getSize() == 0) return;
    StringBuffer text;
    // The flag only says whether the text needed converting.
    (void)httpBodyToUtf8(body, result, text, log, false);
    // Appends and does not replace, so the caller has to clear out beforehand, as PutText and
    // sendBodyRequest do at their start.
    out.appendUtf8(text.getString());
}

void logSessionFile(LogBase& log, HttpConnPool& pool) {
    if (pool.sessionLogFilename.getSizeUtf8() > 0)
        log.LogData("sessionLogFilename", pool.sessionLogFilename.getUtf8());
}

void trimmedUrlText(const XString& url, StringBuffer& out) {
    out.setString(url.getUtf8());
    out.trimWhitespace();
}

} // namespace

// The header value is the base64 form of the raw digest, not of its hexadecimal text: 16 bytes
// make 24 characters, five full groups of three and one padded group. Line breaks are taken out
// because the value must stay on one header line.
void ClsHttp::computeContentMd5(const DataBuffer& bytes, StringBuffer& out) {
    out.clear();
    uint8_t digest[Md5::kDigestLength];
    Md5 md5;
    md5.digestData(bytes, digest);
    DataBuffer d;
    d.append(digest, Md5::kDigestLength);
    d.encodeTo("base64", out);
    out.removeChar('\r');
    out.removeChar('\n');
}

// Adds User-Agent, then the extra header fields from the options, then Host if none of those
// fields supplied it. Called after the body and path are set by the operations that build their
// own request.
void ClsHttp::addStandardHeaders(ClsHttpRequest& request, const char* host) {
    StringBuffer agent;
    {
        // The operations in this file hold the lock already when they come here, so the lock has
        // to admit a second entry by the same thread.
        CritSecExitor lock(*this);
        agent.setSb(m_options.UserAgent);
    }
    if (agent.getSize() > 0) {
        XString name, value;
        name.setFromUtf8("User-Agent");
        value.setFromUtf8(agent.getString());
        request.AddHeader(name, value);
    }
    bool hasHost = false;
    for (int32_t i = 0; i < m_options.extraHeader.getNumFields(); ++i) {
        const MimeField* f = m_options.extraHeader.getFieldAt(i);
        if (f == nullptr) continue;
        request.addHeaderText(f->getName(), f->getValue());
        // Compared without regard to case, as header names are, so an extra field "HOST" also
        // replaces the default and the request does not carry two.
        if (strcasecmp(f->getName(), "host") == 0) hasHost = true;
    }
    if (!hasHost) request.addHeaderText("Host", host);
}

// Sends once and follows no redirect. The mode decides where the answer goes: with bufferMode the
// body goes to the caller's buffer and the result to m_lastResult, and the return value is null
// even on success; without it both go into a new response. Callers in buffer mode must therefore
// look at success, never at the pointer.
ClsHttpResponse* ClsHttp::sendPreparedRequest(const char* domain, int32_t port, bool tls,
                                              ClsHttpRequest& request, ProgressMonitor* monitor,
                                              bool bufferMode, DataBuffer* body, bool& success,
                                              LogBase& log, bool verbose) {
    success = false;
    if (bufferMode && body == nullptr) {
        log.LogError("Internal error: no response buffer.");
        return nullptr;
    }
    if (verbose) {
        request.logRequest(log);
        m_options.logHttpOptions(log);
    }
    std::unique_ptr<ClsHttpResponse> response;
    // These two pointers start at the buffer-mode targets and are turned to the new response
    // below, so a single sendRequest call serves both modes.
    HttpResult* result = &m_lastResult;
    DataBuffer* out = body;
    if (!bufferMode) {
        response = std::make_unique<ClsHttpResponse>();
        response->domain().setString(domain);
        result = &response->result();
        out = &response->body();
    }
    success = m_pool.sendRequest(m_options, domain, port, tls, request.request(), *result, *out,
                                 log, monitor, verbose);
    if (!bufferMode) {
        // The response is freed here, and m_lastResult keeps what it held before the call.
        if (!success) return nullptr;
        // Copied so that get_LastHeader also works after a request whose result belongs to the
        // response object.
        m_lastResult.lastRequestHeader.setSb(response->result().lastRequestHeader);
    }
    if (success && monitor) monitor->finish();
    return response.release();
}

// Sends the request and, on a 302 with FollowRedirects set, makes one GET of its Location. In
// object mode the second answer replaces the first, which is freed. In buffer mode null is
// returned throughout, and body, m_lastResult and success hold the outcome.
ClsHttpResponse* ClsHttp::followPostRedirect(const char* domain, int32_t port, bool tls,
                                             ClsHttpRequest& request, ProgressMonitor* monitor,
                                             bool bufferMode, DataBuffer* body, bool& success,
                                             LogBase& log, bool verbose) {
    std::unique_ptr<ClsHttpResponse> response(sendPreparedRequest(
        domain, port, tls, request, monitor, bufferMode, body, success, log, verbose));
    if (!success) return nullptr;
    // Refers into the response or to m_lastResult and is not a copy. In buffer mode the second
    // request writes to the same m_lastResult, so the Location has to be read out before that.
    const HttpResult& first = bufferMode ? m_lastResult : response->result();
    // Other redirect codes, such as 301 or 307, go back to the caller as ordinary answers.
    if (!m_options.FollowRedirects || first.header.statusCode() != 302) return response.release();

    // From here on the 302 alone is not a success. When it has no usable Location or the
    // application aborts, object mode still returns the first answer, but with success false.
    // PostXml turns that into null, while PostUrlEncoded and SynchronousRequest judge by the
    // pointer and hand the 302 on.
    success = false;
    StringBuffer own(tls ? "https://" : "http://");
    own.append(domain);
    // The port is written only when it is not the scheme's default: TLS on 443 adds nothing, TLS
    // on 8443 adds ":8443", and plain HTTP on 443 adds ":443".
    if (!((tls && port == 443) || (!tls && port == 80))) {
        own.appendChar(':');
        own.appendInt(port);
    }
    StringBuffer path;
    request.request().getPathAnsi(path);
    // The path may come without its leading slash; appended directly it would run into the host
    // name or the port.
    if (!path.beginsWith("/")) own.appendChar('/');
    own.appendSb(path);

    StringBuffer location;
    first.header.getField("Location", location);
    location.trimWhitespace();
    if (location.getSize() == 0) return response.release();
    log.LogInfo("Following redirect after POST response");
    log.LogData("redirectUrl", location.getString());
    StringBuffer next;
    // A Location may be relative, so it is resolved against the URL of the first request, which
    // was put together above for this purpose and for the origin comparison.
    HttpClient::resolveLocation(own.getString(), location.getString(), next);
    if (next.getSize() == 0) {
        log.LogError("Failed to construct new URL for redirect");
        log.LogData("OriginalUrl", own.getString());
        return response.release();
    }
    if (monitor) {
        if (ProgressEvent* ev = monitor->event()) {
            bool abort = false;
            // The listener sees both URLs before anything is sent to the new one and can stop the
            // redirect by setting abort.
            ev->HttpRedirect(own.getString(), next.getString(), abort);
            if (abort) {
                log.LogError("Aborted by application.");
                return response.release();
            }
        }
    }
    // The follow-up is a GET whatever the first request was, and carries
    // no credentials to another server.
    StringBuffer savedMethod(m_options.HttpMethod);
    m_options.HttpMethod.setString("GET");
    StringBuffer ownOrigin, nextOrigin;
    TessaroUrl::getOrigin(own.getString(), ownOrigin);
    TessaroUrl::getOrigin(next.getString(), nextOrigin);
    // Declared outside the if so that the object lives until the function returns and so covers
    // the GET in either mode.
    std::unique_ptr<CredentialsAway> away;
    if (!ownOrigin.equalsSb(nextOrigin)) {
        log.LogInfo("The redirect leads to another server; credentials are not sent there.");
        away = std::make_unique<CredentialsAway>(m_options);
    }
    if (!bufferMode) {
        auto second = std::make_unique<ClsHttpResponse>();
        second->domain().setString(domain);
        success = m_pool.quickGet(next.getString(), m_options, second->body(), second->result(),
                                  log, monitor);
        m_options.HttpMethod.setSb(savedMethod);
        if (monitor) monitor->finish();
        // Status 0 means that no answer arrived. With any other status the response is returned
        // even when success is false, so the caller can inspect what the server said.
        if (second->result().header.statusCode() == 0) return nullptr;
        return second.release();
    }
    success = m_pool.quickGet(next.getString(), m_options, *body, m_lastResult, log, monitor);
    m_options.HttpMethod.setSb(savedMethod);
    if (monitor) monitor->finish();
    return nullptr;
}

// Uses sendPreparedRequest directly, so a redirect is not followed by a GET: a 302 comes back as
// the answer itself.
ClsHttpResponse* ClsHttp::GetHead(const XString& url, ProgressEvent* event) {
    StringBuffer u;
    trimmedUrlText(url, u);
    CritSecExitor lock(*this);
    HttpOperation op(*this, "GetHead");
    BodyTarget t;
    splitBodyUrl(u.getString(), t);
    ClsHttpRequest request;
    XString x;
    x.setFromUtf8(u.getString());
    request.SetFromUrl(x, true);
    request.useHead();
    ProgressMonitor monitor(progressRelay(event), 100);
    bool ok = false;
    // The body pointer may be null here because object mode stores into the response's own buffer.
    std::unique_ptr<ClsHttpResponse> response(sendPreparedRequest(t.host.getString(), t.port, t.tls,
                                                                  request, &monitor, false, nullptr,
                                                                  ok, opLog(), m_verboseLogging));
    op.finish(response != nullptr);
    return response.release();
}

ClsHttpResponse* ClsHttp::PostXml(const XString& url, const XString& xml, const XString& charset,
                                  ProgressEvent* event) {
    StringBuffer u;
    trimmedUrlText(url, u);
    CritSecExitor lock(*this);
    HttpOperation op(*this, "PostXml");
    logMaskedUrl(opLog(), u);
    opLog().LogData("charset", charset.getUtf8());
    opLog().LogDataLong("xmlSizeInChars", xml.getNumChars());
    logSessionFile(opLog(), m_pool);
    if (m_options.Login.getSizeUtf8() > 0) opLog().LogData("HttpLogin", m_options.Login.getUtf8());
    // Only the presence of a password is logged, never its text.
    if (m_options.Password.getSizeUtf8() > 0) opLog().LogInfo("A password has been provided.");
    StringBuffer serialised;
    // The document is parsed and written anew before sending, so the bytes on the wire need not
    // equal the caller's text. A document that does not parse ends the call without any request.
    if (!reserialiseXml(xml, serialised)) {
        opLog().LogError("The XML text could not be parsed.");
        opLog().LogError("PostXml request failed.");
        return nullptr;
    }
    DataBuffer bytes;
    bytes.append(serialised.getString(), static_cast<uint32_t>(serialised.getSize()));
    BodyTarget t;
    splitBodyUrl(u.getString(), t);
    ClsHttpRequest request;
    request.setPostXml(bytes, opLog());
    request.setPath(t.path.getString());
    addStandardHeaders(request, t.host.getString());
    ProgressMonitor monitor(progressRelay(event), 100);
    bool ok = false;
    std::unique_ptr<ClsHttpResponse> response(followPostRedirect(t.host.getString(), t.port, t.tls,
                                                                 request, &monitor, false, nullptr,
                                                                 ok, opLog(), m_verboseLogging));
    // Both conditions are needed: after a 302 that could not be followed there is a response, but
    // ok is false, and the caller gets null.
    if (ok && response) {
        opLog().LogInfo("Success.");
        return response.release();
    }
    opLog().LogError("PostXml request failed.");
    return nullptr;
}

ClsHttpResponse* ClsHttp::PostUrlEncoded(const XString& url, ClsHttpRequest& request,
                                         ProgressEvent* event) {
    StringBuffer u;
    trimmedUrlText(url, u);
    CritSecExitor lock(*this);
    HttpOperation op(*this, "PostUrlEncoded");
    logMaskedUrl(opLog(), u);
    logSessionFile(opLog(), m_pool);
    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    TessaroUrl::parseUrl(u.getString(), host, port, login, password, path, query, fragment);
    // TLS by scheme or by the well-known port.
    const bool tls = port == 443 || u.beginsWithIgnoreCase("https:");
    // Credentials in the URL serve this request only.
    UrlCredentials creds(m_options);
    // Both parts are required; a URL with a login but no password leaves the stored credentials in
    // use.
    if (login.getSize() > 0 && password.getSize() > 0)
        creds.use(login.getString(), password.getString());
    password.blankAndClear();
    XString x;
    x.setFromUtf8(u.getString());
    // Works on the caller's own request object, which stays changed to this URL and to a form POST
    // after the call.
    request.SetFromUrl(x, false);
    request.usePostUrlEncoded();
    ProgressMonitor monitor(progressRelay(event), 100);
    bool ok = false;
    std::unique_ptr<ClsHttpResponse> response(followPostRedirect(host.getString(), port, tls,
                                                                 request, &monitor, false, nullptr,
                                                                 ok, opLog(), m_verboseLogging));
    op.finish(response != nullptr);
    return response.release();
}

ClsHttpResponse* ClsHttp::SynchronousRequest(const XString& domain, int32_t port, bool tls,
                                             ClsHttpRequest& request, ProgressEvent* event) {
    CritSecExitor lock(*this);
    HttpOperation op(*this, "SynchronousRequest");
    opLog().LogData("domain", domain.getUtf8());
    opLog().LogDataLong("port", port);
    opLog().LogDataLong("ssl", tls ? 1 : 0);
    if (request.setFromUrlText().getSizeUtf8() > 0) {
        StringBuffer shown;
        StringBuffer from(request.setFromUrlText().getUtf8());
        maskSessionText(from.getString(), static_cast<uint32_t>(from.getSize()), shown);
        opLog().LogData("OriginallySetFromUrl", shown.getString());
    }
    StringBuffer d(domain.getUtf8());
    d.toLowerCase();
    d.replaceAllOccurrences("http://", "");
    d.replaceAllOccurrences("https://", "");
    d.removeChar('/');
    opLog().LogDataLong("ReadTimeout", m_options.ReadTimeoutSec);
    opLog().LogDataLong("ConnectTimeout", m_options.ConnectTimeoutSec);
    ProgressMonitor monitor(progressRelay(event), 100);
    bool ok = false;
    std::unique_ptr<ClsHttpResponse> response(followPostRedirect(d.getString(), port, tls, request,
                                                                 &monitor, false, nullptr, ok,
                                                                 opLog(), m_verboseLogging));
    op.finish(response != nullptr);
    return response.release();
}

// Opens and closes the log context by hand, because a failed charset conversion closes it itself.
// Every other exit after beginOp has to call LeaveContext exactly once, and a new early return
// must do the same to keep the contexts paired.
bool ClsHttp::PutText(const XString& url, const XString& text, const XString& charset,
                      const XString& contentType, bool md5, bool gzip, XString& out,
                      ProgressEvent* event) {
    StringBuffer u;
    trimmedUrlText(url, u);
    CritSecExitor lock(*this);
    beginOp("PutText");
    logMaskedUrl(opLog(), u);
    logSessionFile(opLog(), m_pool);
    out.clear();
    BodyTarget t;
    splitBodyUrl(u.getString(), t);
    ClsHttpRequest request;
    request.usePut();
    // Digest and compression work on bytes, so the text is converted here first. Without either of
    // them the request converts the text itself in loadBodyFromString.
    if (gzip || md5) {
        _tsCharset cs;
        cs.setByName(charset.getUtf8());
        // Code page 0 marks a name that was not recognised. Stopping here keeps the text from
        // being sent in a charset the caller did not ask for.
        if (cs.getCodePage() == 0) {
            opLog().LogError("Unknown charset.");
            opLog().LogData("charset", charset.getUtf8());
            opResult(false);
            (void)opLog().LeaveContext(); // closing a log context cannot fail
            return false;
        }
        DataBuffer bytes;
        // On failure the conversion logs "Failed." and leaves the context.
        if (!convertTextForCharset(cs, text, bytes, false, false, true, opLog())) return false;
        if (md5) {
            StringBuffer digest;
            computeContentMd5(bytes, digest);
            request.addHeaderText("Content-MD5", digest.getString());
        }
        // Stays true when gzip was asked for and the text is empty: nothing is loaded or
        // compressed then, and no Content-Encoding is added.
        bool loaded = true;
        if (gzip && bytes.getSize() > 0) {
            DataBuffer packed;
            Gzip gz;
            // Failed compression does not fail the call. The plain bytes are sent instead, and
            // without the Content-Encoding header, since the server would otherwise try to unpack
            // them.
            if (gz.compressMemory(bytes, packed)) {
                loaded = request.LoadBodyFromBytes(packed);
                request.addHeaderText("Content-Encoding", "gzip");
            } else {
                loaded = request.LoadBodyFromBytes(bytes);
            }
        } else if (!gzip) {
            loaded = request.LoadBodyFromBytes(bytes);
        }
        // An empty body sent in place of the text would look like success.
        if (!loaded) {
            opLog().LogError("Failed to load the request body.");
            opResult(false);
            (void)opLog().LeaveContext(); // closing a log context cannot fail
            return false;
        }
    } else if (!request.loadBodyFromString(text, charset.getUtf8(), opLog())) {
        opResult(false);
        (void)opLog().LeaveContext(); // closing a log context cannot fail
        return false;
    }
    request.addHeaderText("Content-Type", contentType.getAnsi());
    request.setPath(t.path.getString());
    addStandardHeaders(request, t.host.getString());
    ProgressMonitor monitor(progressRelay(event), 100);
    DataBuffer body;
    bool ok = false;
    // The return value can be ignored because buffer mode returns null; ok, body and m_lastResult
    // carry the outcome. The status is not tested here, so a caller who cares about it reads
    // lastResult.
    followPostRedirect(t.host.getString(), t.port, t.tls, request, &monitor, true, &body, ok,
                       opLog(), m_verboseLogging);
    if (ok) {
        // Done only on success, so after a failed request out remains empty from the clearing at
        // the start.
        bodyToText(body, m_lastResult, out, opLog());
        opResult(true);
    } else {
        opLog().LogError("PutText request failed.");
    }
    (void)opLog().LeaveContext(); // closing a log context cannot fail
    return ok;
}

// Builds and sends a PUT or POST of the given bytes. It takes no lock and opens no log context, so
// the caller must have done both, as binaryFrame does; followPostRedirect writes to m_lastResult
// and changes the shared options.
bool ClsHttp::sendBodyRequest(const char* method, const char* url, const DataBuffer& bytes,
                              const XString& contentType, bool md5, bool gzip, XString& out,
                              ProgressMonitor* monitor, LogBase& log) {
    out.clear();
    BodyTarget t;
    splitBodyUrl(url, t);
    ClsHttpRequest request;
    // Any method other than PUT, in whatever case, is sent as a POST.
    if (strcasecmp(method, "PUT") == 0)
        request.usePut();
    else
        request.usePostUrlEncoded();
    if (md5) {
        StringBuffer digest;
        computeContentMd5(bytes, digest);
        request.addHeaderText("Content-MD5", digest.getString());
    }
    if (bytes.getSize() > 0) {
        bool stored;
        if (gzip) {
            DataBuffer packed;
            Gzip gz;
            const bool packedOk = gz.compressMemory(bytes, packed);
            // If compression fails the original bytes go out, and the header below is added only
            // when the packed form was really stored, so body and Content-Encoding agree.
            stored = request.LoadBodyFromBytes(packedOk ? packed : bytes);
            if (packedOk && stored) request.addHeaderText("Content-Encoding", "gzip");
        } else {
            stored = request.LoadBodyFromBytes(bytes);
        }
        if (!stored) {
            log.LogError("Out of memory.");
            return false;
        }
    } else {
        // No body: a raw request with nothing in it, not an empty form.
        request.request().setRawBody();
    }
    request.addHeaderText("Content-Type", contentType.getAnsi());
    // The path was split from its query earlier and both belong in the request line: "/a" with the
    // query "x=1" gives "/a?x=1", and an empty query adds no "?".
    StringBuffer target(t.path);
    if (t.query.getSize() > 0) {
        target.appendChar('?');
        target.appendSb(t.query);
    }
    request.setPath(target.getString());
    addStandardHeaders(request, t.host.getString());
    DataBuffer body;
    bool ok = false;
    followPostRedirect(t.host.getString(), t.port, t.tls, request, monitor, true, &body, ok, log,
                       m_verboseLogging);
    if (ok) bodyToText(body, m_lastResult, out, opLog());
    return ok;
}

// Common frame of PostBinary and PutBinary: it supplies the lock, log context and monitor that
// sendBodyRequest expects from its caller. The method is compared exactly, so it has to be passed
// in capitals for the URL to be logged.
bool ClsHttp::binaryFrame(const char* name, const char* method, const XString& url,
                          const DataBuffer& bytes, const XString& contentType, bool md5, bool gzip,
                          XString& out, ProgressEvent* event) {
    StringBuffer u;
    trimmedUrlText(url, u);
    CritSecExitor lock(*this);
    HttpOperation op(*this, name);
    if (std::strcmp(method, "PUT") == 0) logMaskedUrl(opLog(), u);
    logSessionFile(opLog(), m_pool);
    ProgressMonitor monitor(progressRelay(event), 100);
    const bool ok = sendBodyRequest(method, u.getString(), bytes, contentType, md5, gzip, out,
                                    &monitor, opLog());
    return op.finish(ok);
}

bool ClsHttp::PostBinary(const XString& url, const DataBuffer& bytes, const XString& contentType,
                         bool md5, bool gzip, XString& out, ProgressEvent* event) {
    return binaryFrame("PostBinary", "POST", url, bytes, contentType, md5, gzip, out, event);
}

bool ClsHttp::PutBinary(const XString& url, const DataBuffer& bytes, const XString& contentType,
                        bool md5, bool gzip, XString& out, ProgressEvent* event) {
    return binaryFrame("PutBinary", "PUT", url, bytes, contentType, md5, gzip, out, event);
}

// Common frame of the two XML-RPC calls. The document is parsed and rewritten, sent by POST or
// PUT, and the answer is put through the same parsing before it reaches out. The two methods
// differ only in how the request takes the XML: as bytes for POST, as text for PUT.
bool ClsHttp::xmlRpcFrame(const char* name, bool put, const XString& url, const XString& xmlIn,
                          XString& out, ProgressEvent* event) {
    StringBuffer u;
    trimmedUrlText(url, u);
    CritSecExitor lock(*this);
    HttpOperation op(*this, name);
    logMaskedUrl(opLog(), u);
    logSessionFile(opLog(), m_pool);
    // Needed for the result as well as for tidiness: the last line takes a non-empty out as
    // success, so text left from an earlier call would count as an answer.
    out.clear();
    const char* failed = put ? "XmlRpcPut request failed." : "XmlRpc request failed.";
    StringBuffer serialised;
    if (!reserialiseXml(xmlIn, serialised)) {
        opLog().LogError("The XML text could not be parsed.");
        opLog().LogError(failed);
        return false;
    }
    BodyTarget t;
    splitBodyUrl(u.getString(), t);
    ClsHttpRequest request;
    if (put) {
        XString text;
        text.setFromUtf8(serialised.getString());
        request.setPutXml(text);
    } else {
        DataBuffer bytes;
        bytes.append(serialised.getString(), static_cast<uint32_t>(serialised.getSize()));
        request.setPostXml(bytes, opLog());
    }
    request.setPath(t.path.getString());
    addStandardHeaders(request, t.host.getString());
    ProgressMonitor monitor(progressRelay(event), 100);
    DataBuffer body;
    bool ok = false;
    followPostRedirect(t.host.getString(), t.port, t.tls, request, &monitor, true, &body, ok,
                       opLog(), m_verboseLogging);
    if (!ok) {
        opLog().LogError(failed);
        return false;
    }
    StringBuffer answerText;
    // The length is passed explicitly because the body is a byte buffer and not a terminated
    // string.
    answerText.appendN(body.getData(), static_cast<int32_t>(body.getSize()));
    ClsXml answer;
    StringBuffer xmlOut;
    // An answer that is not XML, for instance a plain error page, leaves out empty.
    if (answer.LoadXml(answerText.getString(), true) && answer.getXml(xmlOut))
        out.setFromUtf8(xmlOut.getString());
    // Success needs both a completed request and an answer that parsed as XML; false with no
    // failure message in the log points to the second.
    return out.getSizeUtf8() > 0;
}

bool ClsHttp::XmlRpc(const XString& url, const XString& xmlIn, XString& out, ProgressEvent* event) {
    return xmlRpcFrame("XmlRpc", false, url, xmlIn, out, event);
}

bool ClsHttp::XmlRpcPut(const XString& url, const XString& xmlIn, XString& out,
                        ProgressEvent* event) {
    return xmlRpcFrame("XmlRpcPut", true, url, xmlIn, out, event);
}

} // namespace tessaro
