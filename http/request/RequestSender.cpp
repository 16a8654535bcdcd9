// Sending a prepared request over a pooled connection and reading its
// answer: host, proxy, authorization and cookie lines, a streamed multipart
// upload, an answer that arrives while the body is still going out, and
// the Digest second attempt.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/TessaroUrl.h"
#include "http/request/HttpRequest.h"

namespace tessaro {

namespace {

// "http(s)://host[:port]/" of this connection, for the Digest origin.
void connectionUrl(bool tls, const StringBuffer& host, int32_t port, StringBuffer& out) {
    out.setString(tls ? "https://" : "http://");
    out.appendSb(host);
    if (port != (tls ? 443 : 80)) {
        out.appendChar(':');
        out.appendInt(port);
    }
    out.appendChar('/');
}

// Joins the UTF-8 bytes of both texts with a colon and encodes the whole pair: login "a" and
// password "b" make "a:b", so out becomes "Basic YTpi". The caller holds a readable secret
// afterwards and wipes out itself.
void basicValue(const XString& login, const XString& password, StringBuffer& out) {
    DataBuffer both;
    both.appendCString(login.getUtf8());
    both.appendByte(':');
    both.appendCString(password.getUtf8());
    out.setString("Basic ");
    StringBuffer b64;
    base64EncodeToSb(both.getData(), both.getSize(), b64);
    // A line break inside the base64 text would end the header line early, so both break
    // characters are taken out before the value is used.
    b64.removeChar('\r');
    b64.removeChar('\n');
    out.appendSb(b64);
    both.secureClear();
    b64.blankAndClear();
}

// Fields the sender puts into the caller's request for one send only: the
// request object keeps no credentials and no Host of this connection.
class TemporaryFields {
public:
    explicit TemporaryFields(HttpRequest& r) : m_request(r) {}
    ~TemporaryFields() {
        // Entries are undone in the order they were set, so a name may be set only once per
        // object: a second entry would have saved the first temporary value and put that back
        // last.
        for (auto& f : m_saved) {
            // Removing comes first in both cases: a field that was absent before simply
            // disappears, and one that was present gets its saved value back.
            m_request.header.removeMimeField(f.name.getString(), true);
            if (f.had) m_request.header.addField(f.name.getString(), f.value.getString());
            f.value.blankAndClear();
        }
    }
    void set(const char* name, const char* value) {
        Saved s;
        s.name.setString(name);
        // The old value has to be read before replaceField overwrites it; had records whether
        // there was one, as an empty value alone could not tell.
        s.had = m_request.header.getFieldValue(name, s.value);
        m_saved.push_back(std::move(s));
        m_request.header.replaceField(name, value);
    }

private:
    struct Saved {
        StringBuffer name;
        StringBuffer value;
        bool had = false;
    };
    // Held by reference, so the request must outlive this object.
    HttpRequest& m_request;
    std::vector<Saved> m_saved;
};

// Logs the start of an error answer's body, which often says what the server disliked. Success
// bodies stay out, and so do 401 and 407, which are ordinary steps of a login. Of 801 bytes, the
// first 800 and "..." are shown.
void logBodyStart(const HttpResult& result, const DataBuffer& body, LogBase& log) {
    const int32_t status = result.header.statusCode();
    if (body.getSize() == 0 || (status >= 200 && status < 300) || status == 401 || status == 407)
        return;
    StringBuffer shown;
    const uint32_t n = body.getSize() > 800 ? 800 : body.getSize();
    shown.appendN(body.getData(), static_cast<int32_t>(n));
    if (body.getSize() > 800) shown.append("...");
    log.LogData("response", shown.getString());
}

} // namespace

// Reads one answer in a fixed order: head, cookies, body, content decoding, then the Connection
// field. Each false return leaves the socket closed; after true it stays open for reuse unless the
// framing, leftover bytes or the server forbid that. lost is set only when the head could not be
// read because the connection had ended.
bool HttpClient::readAnswer(bool tls, HttpControl& c, HttpResult& result, DataBuffer& body,
                            bool head, bool& lost, LogBase& log, ProgressMonitor* monitor) {
    lost = false;
    bool noStatusLine = false;
    bool ended = false;
    // Must be taken before the head is read. If bytes were already waiting, or some remain
    // afterwards, the server did say something, and the failure does not count as a lost
    // connection that would let the request go again.
    const bool hadPending = m_socket.pending().getSize() > 0;
    if (!readResponseHead(tls, c, result, noStatusLine, ended, log, monitor) || noStatusLine) {
        // A time-out is not a lost connection: the request is not sent again.
        lost = !noStatusLine && ended && !hadPending && m_socket.pending().getSize() == 0;
        m_socket.close(log);
        log.LogError(tls ? "Failed to get response header on SSL connection."
                         : "Failed to get response header on non-SSL connection.");
        return false;
    }
    // Cookies the jar cannot keep (logged) do not fail the response.
    (void)saveResponseCookies(c, m_host.getString(), m_requestPath.getString(), tls, result, log,
                              monitor);
    OutputDataBuffer out(&body);
    bool mustClose = false;
    const bool ok = readResponseBody(tls, c, result, out, head, mustClose, log, monitor);
    // Bytes past the answer's framing are never read as the next answer.
    if (mustClose || !ok || m_socket.pending().getSize() > 0) m_socket.close(log);
    if (!ok) return false;
    // Decoding needs the complete body, so it follows the framed read and works on the collected
    // bytes. If it fails, the connection is given up along with the answer.
    if (!decodeContentCoding(result, body, c.MaxResponseSize.load(), out.sizeLimit(), log,
                             monitor)) {
        m_socket.close(log);
        return false;
    }
    StringBuffer conn;
    // The answer itself is complete at this point, so a "close" in the list, in whatever case,
    // only ends the connection and the call still succeeds.
    if (result.header.getFieldList("connection", conn) && conn.containsIgnoreCase("close")) {
        log.LogInfo("Closing HTTP connection because of Connection: close header.");
        m_socket.close(log);
    }
    return true;
}

// Sends the complete request, body included, not just its header. It fills in temporary fields,
// gathers cookies, proxy prefix and login, then either streams a multipart upload or sends one
// prepared text. On false, a non-empty earlyOut holds what the server answered during the send. An
// abort noticed just before or after sending returns true with the connection closed, so the
// caller must check the monitor before reading an answer.
bool HttpClient::sendRequestHeader(HttpControl& c, bool tls, HttpRequest& req, HttpResult& result,
                                   LogBase& log, ProgressMonitor* monitor, DataBuffer& earlyOut,
                                   bool headerLog) {
    // Emptied before the first possible failure, since the caller takes bytes in here as a sign
    // that the server answered.
    earlyOut.clear();
    setStream(tls, c.HeartbeatMs.load(), c.ReadTimeoutSec, c.SendBufferSize);
    if (m_host.getSize() == 0) {
        log.LogError("Domain is empty!");
        return false;
    }
    {
        StringBuffer p(req.getPath());
        p.trimWhitespace();
        p.toLowerCase();
        if (p.beginsWith("http:/") || p.beginsWith("https:/")) {
            log.LogError("Path should not contain http://domain");
            return false;
        }
    }
    // Has to live until the function returns: the request text is made from req.header while the
    // fields are in place, and the destructor takes them out on every way out, failures included.
    TemporaryFields temporary(req);
    // A Host field set by the caller is left alone. Otherwise port 8080 gives "host:8080".
    if (!req.header.hasField("host")) {
        StringBuffer hostValue(m_host);
        if (m_port != 80 && m_port != 443) {
            hostValue.appendChar(':');
            hostValue.appendInt(m_port);
        }
        temporary.set("Host", hostValue.getString());
    }
    // The proxy's login goes only to a proxy that forwards the request.
    if (c.ProxyLogin.getSizeUtf8() > 0 && c.ProxyPassword.getSizeUtf8() > 0 && reachesProxy(tls) &&
        (c.ProxyAuthMethod.getSize() == 0 || c.ProxyAuthMethod.equalsIgnoreCase("basic"))) {
        // An empty proxy method counts as basic. The log receives the login name but not the
        // password.
        log.LogInfo("Adding Basic Proxy Authentication Header");
        log.LogData("login", c.ProxyLogin.getUtf8());
        if (monitor) monitor->progressInfo("HttpAuth", "Adding Proxy Authentication Header");
        StringBuffer value;
        basicValue(c.ProxyLogin, c.ProxyPassword, value);
        temporary.set("Proxy-Authorization", value.getString());
        value.blankAndClear();
    }
    StringBuffer pathAnsi;
    req.getPathAnsi(pathAnsi);
    // Cookies are gathered in a text of their own instead of the request's header, so nothing has
    // to be undone in the request after the send.
    StringBuffer cookies;
    addCookieHeader(c, m_host.getString(), pathAnsi.getString(), tls, cookies, log, monitor);

    StringBuffer proxyHost;
    int32_t proxyPort = 80;
    c.getProxy(tls ? "https://" : "http://", proxyHost, proxyPort, log, 107);
    StringBuffer prefix;
    if (proxyHost.getSize() > 0) {
        // The scheme follows the connection, not the port number.
        StringBuffer url;
        connectionUrl(tls, m_host, m_port, url);
        url.shorten(1);
        prefix.setSb(url);
    }

    // Lines for NTLM or Negotiate, which travel beside the request's own header. NTLM wins when
    // both are switched on, and either one rules out the Basic and Digest choice in the last
    // branch.
    StringBuffer authLines;
    if (c.NTLMAuth) {
        m_exchangeHeaderLines.setSb(cookies);
        m_exchangeUrlPrefix.setSb(prefix);
        StringBuffer token;
        if (!NtlmAuthenticateRequest(c, tls, req, log, monitor, token)) return false;
        authLines.append("Authorization: NTLM ");
        authLines.appendSb(token);
        authLines.append("\r\n");
        c.pendingAuthorization.clear();
    } else if (c.NegotiateAuth) {
        StringBuffer token;
        if (!NegotiateAuthenticate(c, tls, req, log, monitor, token)) return false;
        authLines.append("Authorization: Negotiate ");
        authLines.appendSb(token);
        authLines.append("\r\n");
        token.blankAndClear();
    } else {
        // A Digest value is used only where its stored origin equals the origin of this
        // connection, so after a move to another host, port or scheme it is not sent along.
        StringBuffer here;
        connectionUrl(tls, m_host, m_port, here);
        StringBuffer origin;
        TessaroUrl::getOrigin(here.getString(), origin);
        const bool digestHere =
            c.digestAuthorization.getSize() > 0 && origin.equalsSb(c.digestOrigin);
        // Basic is the choice when a login is set, Digest was not asked for and no Digest value
        // fits here. With DigestAuth on and no fitting value yet, the request goes out without
        // credentials, and checkRequestResponse takes up the 401 that comes back.
        if (c.hasLoginAndPassword() && !c.DigestAuth && !digestHere) {
            if (monitor) monitor->progressInfo("HttpAuth", "Adding Basic Authentication Header");
            log.LogInfo("Adding Basic Authentication Header..");
            StringBuffer value;
            basicValue(c.Login, c.Password, value);
            temporary.set("Authorization", value.getString());
            value.blankAndClear();
        } else if (c.hasLoginAndPassword() && digestHere) {
            StringBuffer value(c.digestAuthorization);
            // The stored text may carry the field name, while set() wants the value alone:
            // "Authorization: Digest ..." is reduced to "Digest ...".
            value.replaceFirstOccurrence("Authorization:", "");
            value.trimWhitespace();
            log.LogData("AuthorizationType", "Digest");
            temporary.set("Authorization", value.getString());
            value.blankAndClear();
        }
    }
    result.lastRequestHeader.clear();

    // After a login exchange the request goes where its legs went: what
    // the server sent past their answers is no answer to it.
    if (unaskedBytesWaiting(tls, log)) return false;
    const IoContext io = ioFor(c, log, monitor);
    // A multipart upload is written piece by piece with this client as the output, so the chunk
    // size has to be set on the client first. The outcome of those writes is read from
    // m_streamOutcome afterwards.
    if (req.isMultipartPost()) {
        result.connectionLost = false;
        m_sendChunkSize = c.SendBufferSize;
        // Cleared so that whatever the buffer holds after the upload arrived during it; the
        // failure branch hands exactly those bytes to the caller.
        m_socket.pending().clear();
        const bool ok = req.sendMultipartRequest(c, m_host.getString(), cookies.getString(),
                                                 authLines.getString(), prefix.getString(), *this,
                                                 result.lastRequestHeader, log, monitor, headerLog);
        authLines.blankAndClear();
        if (!ok) {
            // What the server answered meanwhile (an early 413, say) is kept
            // for the caller before the connection goes.
            earlyOut.append(m_socket.pending().getData(), m_socket.pending().getSize());
            closeConnection(log);
            log.LogError(prefix.getSize() == 0 ? "Failed to send upload to output"
                                               : "Failed to stream upload to output..");
            // Only a close or reset with nothing answered may let the
            // request go again; a time-out ends the call.
            result.connectionLost = sendFoundClose(m_streamOutcome, log) && earlyOut.getSize() == 0;
            return false;
        }
        // Returning true here does not lead to a read on the closed connection: sendRequestAndRead
        // looks at the monitor's abort flag before it looks at the result.
        if (monitor && monitor->abortCheckNow()) {
            log.LogError("Application aborted HTTP operation (3)");
            closeConnection(log);
            return true;
        }
        if (headerLog) {
            // Only the logged copy is masked; result.lastRequestHeader keeps the header as it was
            // sent.
            StringBuffer shown;
            maskSessionText(result.lastRequestHeader.getString(),
                            static_cast<uint32_t>(result.lastRequestHeader.getSize()), shown);
            log.LogInfo("---- HTTP Request Header ----");
            log.LogData("RequestHeader", shown.getString());
            log.LogInfo("---- End of HTTP Request Header ----");
        }
        return true;
    }

    // Cookies and login lines are merged into one block of extra header lines, and the separate
    // login text is wiped as soon as it has been copied.
    StringBuffer extra(cookies);
    extra.appendSb(authLines);
    authLines.blankAndClear();
    DataBuffer bytes;
    const bool usePrefix = prefix.getSize() > 0 && !c.ProxyPartialUrl;
    if (!req.generateRequestText(bytes, result.lastRequestHeader,
                                 extra.getSize() > 0 ? extra.getString() : nullptr,
                                 usePrefix ? prefix.getString() : nullptr, nullptr, log))
        return false;
    extra.blankAndClear();
    {
        // Records the target in the form really sent, replacing the value without prefix that
        // sendRequestAndRead stored at its start.
        StringBuffer sentPath;
        if (usePrefix) sentPath.setSb(prefix);
        StringBuffer pq;
        req.getPathWithQuery(pq);
        sentPath.appendSb(pq);
        c.lastRequestPath.setSb(usePrefix ? sentPath : pq);
    }
    // The masked copy is made only when the log or the monitor will show it.
    StringBuffer shown;
    if (headerLog || monitor)
        maskSessionText(result.lastRequestHeader.getString(),
                        static_cast<uint32_t>(result.lastRequestHeader.getSize()), shown);
    if (monitor && monitor->abortCheckNow()) {
        log.LogError("Application aborted HTTP operation (3)");
        closeConnection(log);
        return true;
    }
    if (headerLog) {
        log.LogInfo("---- HTTP Request Header ----");
        log.LogData("RequestHeader", shown.getString());
        log.LogInfo("---- End of HTTP Request Header ----");
    }
    if (monitor) {
        // The progress total is the size of the whole text, header and body together, and must be
        // set before the first byte goes out.
        monitor->reset(bytes.getSize());
        monitor->progressInfo("RequestHeader", shown.getString());
        monitor->progressInfoInt64("StartSendingRequest", bytes.getSize());
    }
    result.connectionLost = false;
    m_socket.pending().clear();
    IoOutcome outcome;
    // Over TLS as over TCP, what the server says meanwhile is kept.
    const bool sent =
        m_socket.sendAccumulating(tls, bytes.getData(), bytes.getSize(),
                                  static_cast<uint32_t>(c.SendBufferSize), io, outcome);
    // The sent text contains the Authorization and cookie lines, so it is wiped whether or not the
    // send worked.
    bytes.secureClear();
    if (!sent) {
        earlyOut.append(m_socket.pending().getData(), m_socket.pending().getSize());
        log.LogError("Failed to send HTTP request..");
        // The request may go again only if the server closed the connection without a word. If it
        // did answer, earlyOut is filled and handleEarlyResponse decides instead.
        result.connectionLost = sendFoundClose(outcome, log) && earlyOut.getSize() == 0;
        closeConnection(log);
        return false;
    }
    return true;
}

// An HTTP error status is no failure at this level: a 404 or 500 returns true with its answer in
// result. Only a 401 that calls for Digest can change the outcome or set retry.
bool HttpClient::checkRequestResponse(HttpResult& result, DataBuffer& body, HttpControl& c,
                                      bool tls, ProgressMonitor* monitor, LogBase& log,
                                      bool& retry) {
    retry = false;
    const int32_t status = result.header.statusCode();
    log.LogDataLong("responseStatus", status);
    logBodyStart(result, body, log);
    // The proxy is looked up again merely to explain the refusal in the log; the 405 still goes
    // back to the caller as an answer.
    if (status == 405) {
        StringBuffer proxyHost;
        int32_t proxyPort = 80;
        c.getProxy(tls ? "https://" : "http://", proxyHost, proxyPort, log, 100);
        if (proxyHost.getSize() > 0)
            log.LogError("Proxy Server does not support the HTTP method being attempted");
    }
    // Digest is taken up when it was asked for, or when a login is set and the server offers it. A
    // request first sent with Basic can therefore switch to Digest for its second attempt.
    if (status == 401 &&
        (c.DigestAuth ||
         (c.hasLoginAndPassword() && result.header.fieldMatches("WWW-Authenticate", "Digest*")))) {
        log.LogInfo("Processing 401 response for digest authentication...");
        return handleDigest401(c, result, log, monitor, retry);
    }
    return true;
}

// Interprets bytes that came in while the request was still going out. They are put into the
// socket's pending buffer so that the same head and body readers as for a normal answer can parse
// them. On true, result and body hold a complete answer, although the send itself failed.
bool HttpClient::handleEarlyResponse(const DataBuffer& early, DataBuffer& body, HttpControl& c,
                                     HttpResult& result, LogBase& log, ProgressMonitor* monitor,
                                     bool& retry) {
    retry = false;
    body.clear();
    // The connection is gone: the response reader takes what arrived and
    // nothing more, skipping interim answers (100 Continue) as it does on a
    // live connection. Only a whole final head is the server's answer.
    DataBuffer& pending = m_socket.pending();
    // Emptied first so that the early bytes stand there exactly once, then filled from the
    // caller's copy.
    pending.clear();
    pending.append(early.getData(), early.getSize());
    bool noStatusLine = false;
    bool ended = false;
    // tls is false because the bytes are already held as plain text; no further record has to come
    // from the connection.
    const bool head = readResponseHead(false, c, result, noStatusLine, ended, log, monitor);
    if (!head || noStatusLine) {
        log.LogError(noStatusLine ? "Received unexpected HTTP response (statusCode=0)"
                                  : "The server ended the connection during the upload before "
                                    "its answer was complete.");
        StringBuffer shown;
        const uint32_t n = early.getSize() > 300 ? 300 : early.getSize();
        shown.appendN(early.getData(), static_cast<int32_t>(n));
        log.LogData("received", shown.getString());
        // A head that was cut off may have left some fields behind; clearing them keeps the caller
        // from taking these for an answer.
        result.header.clear();
        pending.clear();
        return false;
    }
    log.LogDataLong("responseStatus", result.header.statusCode());
    // The answer counts only with its body whole by its own framing, as any
    // other answer: the connection is gone, so a body that ends at the
    // close cannot be known whole.
    OutputDataBuffer out(&body);
    bool mustClose = false;
    // The body reader's own messages are dropped, since a body cut short is reported below with
    // the status and the number of bytes received.
    LogNull quiet;
    const bool whole = readResponseBody(false, c, result, out, false, mustClose, quiet, monitor);
    pending.clear();
    if (!whole) {
        log.LogError("The server ended the connection during the upload before its answer's body "
                     "was complete.");
        log.LogDataLong("responseStatus", result.header.statusCode());
        log.LogDataLong("bodyBytesReceived", static_cast<int32_t>(body.getSize()));
        StringBuffer shown;
        const uint32_t n = early.getSize() > 300 ? 300 : early.getSize();
        shown.appendN(early.getData(), static_cast<int32_t>(n));
        log.LogData("received", shown.getString());
        // Comes after the status has been logged, because the status is read from this header.
        // Header and body are both dropped so that no half answer reaches the caller.
        result.header.clear();
        body.clear();
        return false;
    }
    if (!decodeContentCoding(result, body, c.MaxResponseSize.load(), OutputDataBuffer::kMaxHeld,
                             log, monitor))
        return false;
    logBodyStart(result, body, log);
    // The same condition as in checkRequestResponse: a server that refuses an upload with 401
    // before reading it to the end still gets the second attempt with Digest.
    if (result.header.statusCode() == 401 &&
        (c.DigestAuth ||
         (c.hasLoginAndPassword() && result.header.fieldMatches("WWW-Authenticate", "Digest*"))))
        return handleDigest401(c, result, log, monitor, retry);
    return true;
}

// Runs one request through send, read and check, at most twice. The first pass uses the connection
// the caller has already opened; httpConnect is called only for the second. The second pass
// happens only when the Digest handling sets retry. On false, result.connectionLost tells whether
// the connection ended without an answer.
bool HttpClient::sendRequestAndRead(HttpControl& c, const char* host, int32_t port, bool tls,
                                    HttpRequest& req, HttpResult& result, DataBuffer& body,
                                    LogBase& log, ProgressMonitor* monitor, bool headerLog) {
    req.getPathWithQuery(c.lastRequestPath);
    c.HttpMethod.setString(req.verbName());
    DataBuffer early;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Header, body and early bytes of a refused first attempt must not mix with those of the
        // second.
        result.clearForRetry();
        body.clear();
        early.clear();
        if (attempt > 0) {
            bool fresh = false;
            // The first answer may have closed the connection, as after "Connection: close" or an
            // upload answered early, so the second pass has to ask for one again.
            if (!httpConnect(c, host, port, tls, log, monitor, fresh)) return false;
        }
        if (monitor) {
            monitor->progressInfo("HttpBeginSend", "");
            // The event text has the form "GET,host:80/a": verb, comma, host, port and path.
            StringBuffer begin(req.verbName());
            begin.appendChar(',');
            begin.append(host);
            begin.appendChar(':');
            begin.appendInt(port);
            begin.appendSb(req.getPath());
            monitor->progressInfo("HttpRequestBegin", begin.getString());
        }
        const bool sent = sendRequestHeader(c, tls, req, result, log, monitor, early, headerLog);
        // The abort check comes before the result is looked at, because an aborted send can report
        // true.
        if (monitor && monitor->abortRequested()) {
            log.LogError("Application aborted HTTP operation (7)");
            log.LogInfo("Closing connection to HTTP server. (4)");
            closeConnection(log);
            return false;
        }
        if (monitor) monitor->progressInfo("HttpEndSend", sent ? "1" : "0");
        bool ok;
        bool retry = false;
        if (sent) {
            if (monitor) monitor->progressInfo("HttpBeginReceive", "");
            log.LogInfo("---- Reading HTTP Response ----");
            bool lost = false;
            // The reader must know about HEAD: such an answer may state a Content-Length and still
            // has no body, so waiting for one would stall.
            ok = readAnswer(tls, c, result, body, req.isHead(), lost, log, monitor);
            if (monitor && monitor->abortRequested()) {
                log.LogError("Application aborted HTTP operation (2)");
                log.LogInfo("Closing connection to HTTP server. (5)");
                closeConnection(log);
                return false;
            }
            if (monitor) monitor->progressInfo("HttpEndReceive", ok ? "1" : "0");
            if (!ok) {
                // A kept connection the server closed without answering: the
                // pool decides whether the request may go again.
                if (lost) result.connectionLost = true;
                return false;
            }
            ok = checkRequestResponse(result, body, c, tls, monitor, log, retry);
        } else {
            // Without a word from the server there is nothing to interpret. sendRequestHeader has
            // already set connectionLost where the request may go again.
            if (early.getSize() == 0) return false;
            ok = handleEarlyResponse(early, body, c, result, log, monitor, retry);
        }
        if (!retry) return ok;
        // A server that asks for Digest once more after the second attempt has refused the
        // credentials; leaving the loop reaches the error below instead of trying endlessly.
        if (attempt == 1) break;
        log.LogInfo("Re-sending request with Authorization header.");
    }
    log.LogError("The server refused the Digest credentials.");
    return false;
}

} // namespace tessaro
