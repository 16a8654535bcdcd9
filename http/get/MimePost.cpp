// POST of a whole MIME document: its header lines continue the request
// head, its body is the request body.
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/TessaroUrl.h"

#include <cstring>

namespace tessaro {

namespace {

// A Digest answer made for one server is not shown to another.
bool sameDigestOrigin(const HttpControl& c, const char* url) {
    // Compares the origin derived from this URL with the one stored in the control beside the
    // answer; on a mismatch sendMimePost ignores digestAuthorization.
    StringBuffer origin;
    TessaroUrl::getOrigin(url, origin);
    return origin.equalsSb(c.digestOrigin);
}

} // namespace

// Builds the request line, authorization and cookie lines, appends the MIME text and sends all of
// it in one call on the already connected m_socket. False covers both a refusal before sending and
// a failed send, so outcome is cleared first to keep an earlier result from being read as this
// one's.
bool HttpClient::sendMimePost(HttpControl& c, bool tls, const char* url, const XString& mime,
                              HttpResult& result, LogBase& log, bool headerLog,
                              ProgressMonitor* monitor, IoOutcome& outcome) {
    outcome.clearFlags();
    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    TessaroUrl::parseUrl(url, host, port, login, password, path, query, fragment);
    // Credentials come from the control, not from the URL, so the password parsed out of it is
    // wiped at once.
    password.blankAndClear();
    if (path.getSize() == 0) path.setString("/");
    if (port == 0) port = 80;
    // Path "/a" and query "x=1" give "/a?x=1". The fragment is parsed but not sent.
    StringBuffer target(path);
    if (query.getSize() > 0) {
        target.appendChar('?');
        target.appendSb(query);
    }
    // Either character would end the request line early and turn the rest into header lines. The
    // test comes before anything is stored in the control or reported to the monitor.
    if (std::strpbrk(target.getString(), "\r\n") != nullptr ||
        std::strpbrk(host.getString(), "\r\n") != nullptr) {
        log.LogError("The URL holds a CR or LF; not sent.");
        return false;
    }
    // Stored before the proxy form is chosen, so it holds path and query alone even when the
    // request line carries a full URL.
    c.lastRequestPath.setSb(target);
    c.HttpMethod.setString("POST");
    if (monitor) {
        StringBuffer begin("POST,");
        begin.appendSb(host);
        begin.appendChar(':');
        begin.appendInt(port);
        begin.appendSb(target);
        monitor->progressInfo("HttpRequestBegin", begin.getString());
    }
    StringBuffer auth;
    const bool haveLogin = c.hasLoginAndPassword();
    // A Digest answer made for this server after its 401 replaces Basic.
    const bool digestHere =
        haveLogin && c.digestAuthorization.getSize() > 0 && sameDigestOrigin(c, url);
    // Basic is used only when no other scheme is selected. With DigestAuth set and no stored
    // answer for this origin, the request goes out without an Authorization line, and the server's
    // challenge then leads to the second attempt in postMimeAndRead.
    if (haveLogin && !c.NTLMAuth && !c.NegotiateAuth && !c.DigestAuth && !digestHere) {
        log.LogInfo("Adding basic authentication header...");
        DataBuffer both;
        both.appendCString(c.Login.getUtf8());
        both.appendByte(':');
        both.appendCString(c.Password.getUtf8());
        ContentCoding b64;
        // The huge line length keeps the encoder from wrapping, and the two removeChar calls drop
        // any break that is left, since one inside the value would split the header. Login "a" and
        // password "b" become "YTpi".
        b64.setLineLength(0x7FFFFFFF);
        StringBuffer text;
        b64.encodeBase64(both.getData(), both.getSize(), text);
        both.secureClear();
        text.removeChar('\r');
        text.removeChar('\n');
        auth.append("Authorization: Basic ");
        auth.appendSb(text);
        text.blankAndClear();
    } else if (digestHere) {
        // The stored answer is a whole header line, name included. Trimming takes off any line
        // break at its end, because CRLF is added when it joins the request.
        auth.setSb(c.digestAuthorization);
        auth.trimWhitespace();
    }
    StringBuffer cookies;
    addCookieHeader(c, host.getString(), path.getString(), tls, cookies, log, monitor);
    result.lastRequestHeader.clear();

    StringBuffer proxyHost;
    int32_t proxyPort = 80;
    c.getProxy(tls ? "https://" : "http://", proxyHost, proxyPort, log, 106);
    StringBuffer request("POST ");
    if (proxyHost.getSize() > 0 && !c.ProxyPartialUrl) {
        request.append("http://");
        request.appendSb(host);
        if (port != 80) {
            request.appendChar(':');
            request.appendInt(port);
        }
    }
    request.appendSb(target);
    request.append(" HTTP/1.1\r\n");
    StringBuffer startLine(request);
    startLine.trimWhitespace();
    log.LogData("startLine", startLine.getString());
    if (auth.getSize() > 0) {
        request.appendSb(auth);
        request.append("\r\n");
    }
    // Appended as is, so a non-empty cookie text must end in CRLF, or the first MIME header would
    // run on from it.
    request.appendSb(cookies);
    if (headerLog || monitor) {
        StringBuffer shown;
        // The log and the monitor get the masked copy; the request itself stays as it was built.
        maskSessionText(request.getString(), static_cast<uint32_t>(request.getSize()), shown);
        if (headerLog) {
            log.LogInfo("--- PostMime Header ---");
            log.LogData("PostMimeHeader", shown.getString());
            log.LogInfo("--- End of PostMime Header ---");
        }
        if (monitor) monitor->progressInfo("RequestHeader", shown.getString());
    }
    // Copied before the MIME text is added, so it holds neither the MIME header lines nor the
    // body.
    result.lastRequestHeader.setSb(request);
    // The head is still open here: the blank line that ends it has to come from the MIME text.
    request.append(mime.getAnsi());
    auth.blankAndClear();
    if (monitor) {
        monitor->progressInfoInt64("StartSendingRequest", request.getSize());
        // The monitor's total counts head and body together, matching what is passed to the send.
        monitor->reset(request.getSize());
    }
    // What the server says while the post goes out is kept, to be read as
    // its answer if it ends the connection before taking it all.
    m_socket.pending().clear();
    return m_socket.sendAccumulating(
        tls, request.getString(), static_cast<uint32_t>(request.getSize()),
        static_cast<uint32_t>(c.SendBufferSize), ioFor(c, log, monitor), outcome);
}

// Runs at most two attempts, the second only when the response check sets retry. Failure to
// connect, send or read ends the call without another post.
bool HttpClient::postMimeAndRead(HttpControl& c, const char* host, int32_t port, bool tls,
                                 const char* url, const XString& mime, HttpResult& result,
                                 DataBuffer& body, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const bool headerLog = io.verbose;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Both are emptied on each pass, so nothing from a first refusal is mixed into the final
        // answer.
        result.clearForRetry();
        body.clear();
        bool fresh = false;
        // The second attempt gives up the old connection, so httpConnect cannot carry on with it.
        if (attempt > 0) m_socket.close(log);
        if (!httpConnect(c, host, port, tls, log, monitor, fresh)) return false;
        IoOutcome outcome;
        bool retry = false;
        bool checked;
        if (!sendMimePost(c, tls, url, mime, result, log, headerLog, monitor, outcome)) {
            DataBuffer early;
            // Copied before the close below, so the bytes do not depend on what closing does to
            // the socket's buffer.
            early.append(m_socket.pending().getData(), m_socket.pending().getSize());
            // Part of a post may have gone: the connection is out of step.
            m_socket.close(log);
            // An abort wins over an early answer: whatever the server sent is then not
            // interpreted.
            if (monitor && monitor->abortRequested()) return false;
            if (early.getSize() == 0) {
                // A post goes once: neither a time-out nor a close sends it
                // again (mayResendAfterClose logs the close as the reason).
                if (sendFoundClose(outcome, log)) (void)mayResendAfterClose("POST", log);
                return false;
            }
            // The server answered before it took the whole post.
            checked = handleEarlyResponse(early, body, c, result, log, monitor, retry);
        } else {
            log.LogInfo("---- Reading HTTP MIME POST Response ----");
            bool lost = false;
            if (!readAnswer(tls, c, result, body, false, lost, log, monitor)) {
                if (lost) (void)mayResendAfterClose("POST", log);
                return false;
            }
            if (monitor) monitor->progressInfo("HttpInfo", "Finished reading response");
            // A Digest challenge is answered by posting once more: the second
            // attempt is that answer.
            checked = checkRequestResponse(result, body, c, tls, monitor, log, retry);
        }
        if (!retry) return checked;
        // A retry asked for on attempt 0 loops once; asked for again on attempt 1, it means the
        // answer was not accepted, and the loop stops instead of posting without end.
        if (attempt > 0) {
            log.LogError("The server refused the Digest credentials.");
            return false;
        }
        log.LogInfo("Re-sending request with Authorization header.");
    }
    // The second pass always returns inside the loop, so this only completes the function's paths.
    return false;
}

} // namespace tessaro
