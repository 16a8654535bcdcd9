// One GET from URL to body: connection choice, request head, response,
// the repair of a lost kept connection and the repetitions after 503.
#include "core/log/LogBase.h"
#include "core/os/OsHelpers.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/TessaroUrl.h"
#include "platform/ticks.h"

#include <cstring>

namespace tessaro {

namespace {

// The text with credential values hidden, for logs and events.
void maskedHead(const StringBuffer& head, StringBuffer& out) {
    out.clear();
    maskSessionText(head.getString(), static_cast<uint32_t>(head.getSize()), out);
}

bool looksLikeHtml(const DataBuffer& bytes) {
    StringBuffer start;
    start.appendN(bytes.getData(),
                  static_cast<int32_t>(bytes.getSize() < 500 ? bytes.getSize() : 500));
    return start.beginsWith("<!---") || start.containsIgnoreCase("<html");
}

bool wantsClose(const HttpResponseHeader& h) {
    StringBuffer conn;
    const bool has = h.getField("connection", conn);
    if (has && conn.containsIgnoreCase("close")) return true;
    // HTTP/1.0 keeps a connection only when asked to.
    if (h.statusLine().beginsWith("HTTP/1.0") && !(has && conn.containsIgnoreCase("keep-alive")))
        return true;
    return false;
}

} // namespace

bool HttpClient::simpleHttpRequest(const char* url, int32_t redirectDepth, HttpControl& c,
                                   bool useKept, const char* extraHeader, Output& out,
                                   HttpResult& result, LogBase& log, ProgressMonitor* monitor,
                                   bool headerLog) {
    for (int32_t repeats = 0;; ++repeats) {
        bool ok;
        {
            LogContextExitor ctx(log, "simpleHttpRequest_3");
            ok = httpGet(url, redirectDepth, useKept, true, c, extraHeader, out, result,
                         IoContext{.log = log, .monitor = monitor, .verbose = headerLog});
        }
        if (!ok) {
            if (monitor && monitor->abortRequested()) {
                log.LogInfo("Application aborted HTTP operation...");
                return false;
            }
            if (!result.connectionLost) return false;
            log.LogError("Socket not writeable, re-opening connection with HTTP server (3)");
            closeAll(c, monitor, log);
            if (monitor)
                monitor->progressInfo("HttpInfo", "Existing connection with HTTP server no longer "
                                                  "open, restarting with new connection.");
            result.clearForRetry();
            if (!out.reset(log)) return false;
            LogContextExitor ctx(log, "simpleHttpRequest_5");
            ok = httpGet(url, redirectDepth, useKept, false, c, extraHeader, out, result,
                         IoContext{.log = log, .monitor = monitor, .verbose = headerLog});
            if (!ok) return false;
        }
        if (result.header.statusCode() != 503 || repeats >= c.UnavailableRetryCount) return ok;
        log.LogInfo("Service unavailable (503); repeating the request.");
        if (c.UnavailableRetryWaitMs > 0) sleepMs(static_cast<uint32_t>(c.UnavailableRetryWaitMs));
        result.clearForRetry();
        if (!out.reset(log)) return false;
    }
}

bool HttpClient::getToMemory(const char* url, HttpControl& c, DataBuffer& body, HttpResult& result,
                             LogBase& log, ProgressMonitor* monitor, bool headerLog) {
    OutputDataBuffer out(&body);
    bool ok;
    {
        LogContextExitor ctx(log, "QuickGetToOutput_OnExisting");
        ok = handle401(url, 0, c, true, out, result, log, monitor, headerLog);
    }
    return ok;
}

bool HttpClient::httpGet(const char* url, int32_t redirectDepth, bool useKept,
                         bool reconnectAllowed, HttpControl& c, const char* extraHeader,
                         Output& out, HttpResult& result, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    bool ok;
    if (useKept) {
        ok =
            httpGetOn(url, redirectDepth, false, reconnectAllowed, c, extraHeader, out, result, io);
    } else {
        // A connection for this GET only.
        HttpClient oneShot;
        oneShot.m_authScheme.setSb(m_authScheme);
        oneShot.setSessionLogFile(m_socket.sessionLogPath());
        log.LogInfo("Using new connection...");
        ok = oneShot.httpGetOn(url, redirectDepth, true, false, c, extraHeader, out, result, io);
    }
    // A request that failed for good is remembered by the entry store.
    if (!ok && !result.connectionLost && c.useEntryStore && c.entryStore.numRoots() > 0 &&
        c.HttpMethod.equalsIgnoreCase("GET") && result.header.statusCode() == 0 &&
        !(monitor && monitor->abortRequested()))
        entryStoreSave(url, c, result, nullptr, true, log);
    return ok;
}

bool HttpClient::httpGetOn(const char* url, int32_t redirectDepth, bool oneShot,
                           bool reconnectAllowed, HttpControl& c, const char* extraHeader,
                           Output& out, HttpResult& result, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const bool headerLog = io.verbose;
    if (c.HttpMethod.getSize() == 0) c.HttpMethod.setString("GET");
    log.LogData("httpMethod", c.HttpMethod.getString());
    StringBuffer shownUrl;
    maskSessionText(url, static_cast<uint32_t>(std::strlen(url)), shownUrl);
    if (monitor) {
        StringBuffer begin(c.HttpMethod);
        begin.appendChar(',');
        begin.appendSb(shownUrl);
        monitor->progressInfo("HttpRequestBegin", begin.getString());
    }
    log.LogData("requestUrl", shownUrl.getString());
    result.cacheEntryFound = 0;
    result.fromCache = false;
    result.connectionLost = false;

    StringBuffer lowerUrl(url);
    lowerUrl.toLowerCase();
    if (lowerUrl.contains("about:blank")) {
        log.LogInfo("Skipping about:blank");
        log.LogData("url", shownUrl.getString());
        return out.reset(log);
    }
    if (static_cast<int64_t>(std::strlen(url)) > c.MaxUrlLen.load()) {
        log.LogError("URL is longer than the maximum allowed length.");
        log.LogDataLong("maxUrlLen", c.MaxUrlLen.load());
        log.LogData("url", shownUrl.getString());
        return false;
    }
    if (std::strpbrk(url, "\r\n") != nullptr) {
        log.LogError("The URL holds a CR or LF; not sent.");
        return false;
    }

    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    if (!TessaroUrl::parseUrl(url, host, port, login, password, path, query, fragment) ||
        host.getSize() == 0) {
        log.LogError("Failed to parse URL");
        log.LogData("url", shownUrl.getString());
        return false;
    }
    password.blankAndClear();
    host.toLowerCase();
    const bool tls = lowerUrl.beginsWith("https:");

    // The response cache: a fresh copy answers at once, a stale one is
    // revalidated with a conditional request.
    const bool isGet = c.HttpMethod.equalsIgnoreCase("GET");
    const bool entryStore = isGet && c.useEntryStore && c.entryStore.numRoots() > 0;
    CachedCopy stale;
    StringBuffer extras(extraHeader != nullptr ? extraHeader : "");
    if (entryStore && (c.cacheControl.serveFromCache || c.cacheControl.storeResponses)) {
        if (entryStoreLookup(url, c, out, result, log, monitor) == 1) {
            const int32_t cached = result.header.statusCode();
            if (cached == 301 || cached == 302)
                return httpRedirect(url, redirectDepth, c, out, result, log, monitor, headerLog);
            return true;
        }
    } else if (isGet && c.cacheControl.serveFromCache) {
        const int32_t found = serveFromCache(url, c, out, result, stale, log, monitor);
        if (found == 1) return true;
        if (found == 2) conditionalLines(stale, extras);
    }

    // The connection: opened (or reopened) and checked.
    bool newConnection = false;
    if (!oneShot && m_socket.isConnected(tls, log) && m_host.equalsIgnoreCase(host.getString()) &&
        m_port == port) {
        log.LogInfo("Using existing connection to web server...");
    } else {
        if (!oneShot) log.LogInfo("Connecting to web server...");
        if (!oneShot) m_socket.close(log);
        // The entry store remembers host names that did not resolve.
        if (entryStore && c.cacheControl.refuseInvalidHosts) {
            bool invalid = false;
            if (c.entryStore.isHostMarked(host.getString(), invalid, log) && invalid) {
                log.LogError("Domain name is marked as invalid in the cache.");
                log.LogData("domain", host.getString());
                return false;
            }
        }
        const uint32_t start = platform::tickCountMs();
        m_lastDnsFailed = false;
        const bool connected =
            httpConnect(c, host.getString(), port, tls, log, monitor, newConnection);
        if (entryStore && c.cacheControl.storeResponses) {
            if (m_lastDnsFailed)
                c.entryStore.markHostInvalid(host.getString(), log);
            else
                c.entryStore.clearHostMark(host.getString(), log);
        }
        if (!connected) {
            log.LogError(oneShot ? "Failed to connect to HTTP server"
                                 : "Failed to connect to HTTP server.");
            m_socket.close(log);
            return false;
        }
        log.LogElapsedMs("connectElapsedMs", start);
    }
    if (monitor && monitor->abortCheckNow()) return false;
    if (!m_socket.isConnected(tls, log)) {
        log.LogError("Unable to connect to HTTP server.");
        return false;
    }
    if (!tls && !m_socket.socket().waitWritableSecs(1, log)) {
        if (!reconnectAllowed) {
            log.LogError("Socket connection to HTTP server is not writeable.");
            result.connectionLost = true;
            return false;
        }
        if (monitor)
            monitor->progressInfo("HttpInfo", "Existing connection with HTTP server no longer "
                                              "open, restarting with new connection.");
        LogContextExitor ctx(log, "simpleHttpRequest_1");
        return httpGet(url, redirectDepth, false, false, c, extraHeader, out, result, io);
    }

    if (path.getSize() == 0) path.setString("/");
    m_requestTls = tls;
    StringBuffer request;
    const RequestTarget target{url, host.getString(), port, path.getString(), query.getString()};
    if (!buildRequestHeader(target, c, extras.getSize() > 0 ? extras.getString() : nullptr, result,
                            request, log, monitor))
        return false;
    StringBuffer shown;
    if (headerLog || monitor) maskedHead(request, shown);
    if (headerLog) {
        log.LogInfo("--------- HTTP Request -----------");
        log.LogData("HttpRequest", shown.getString());
        log.LogInfo("----------------------------------");
    }
    if (monitor) monitor->progressInfo("RequestHeader", shown.getString());

    const IoContext sendIo = ioFor(c, log, monitor);
    {
        const bool previous = monitor ? monitor->noCounting() : false;
        if (monitor) monitor->setNoCounting(true);
        const bool sent = m_socket.sendText(tls, request, sendIo);
        if (monitor) monitor->setNoCounting(previous);
        if (!sent) {
            log.LogError("Failed to send HTTP GET");
            result.connectionLost = !oneShot;
            m_socket.close(log);
            return false;
        }
    }

    if (monitor) {
        monitor->progressInfo("HttpInfo", "Begin reading response");
        if (monitor->abortCheckNow()) return false;
    }
    bool noStatusLine = false;
    bool cookiesSet = false;
    if (!readResponseHead(tls, c, result, noStatusLine, log, monitor)) {
        // A kept connection the server had already given up: one more try.
        if (!oneShot && !newConnection && m_socket.pending().getSize() == 0)
            result.connectionLost = true;
        m_socket.close(log);
        log.LogError("Failed to get response header");
        return false;
    }
    if (noStatusLine) {
        // Some servers answer with a bare page; anything else is refused.
        DataBuffer& pending = m_socket.pending();
        bool closed = false;
        while (pending.getSize() < 500 && m_socket.receiveSome(tls, sendIo, closed)) {
        }
        if (!looksLikeHtml(pending)) {
            log.LogError("Invalid response header received");
            StringBuffer received;
            received.appendN(
                pending.getData(),
                static_cast<int32_t>(pending.getSize() < 500 ? pending.getSize() : 500));
            log.LogData("received", received.getString());
            m_socket.close(log);
            return false;
        }
        result.header.resetTo200();
    } else {
        cookiesSet = saveResponseCookies(c, host.getString(), result, log, monitor);
        StringBuffer headText;
        result.header.getFieldsUtf8(headText, log);
        if (headerLog) log.LogData("responseHeader", headText.getString());
        if (monitor) monitor->progressInfo("ResponseHeader", headText.getString());
    }

    if (c.RequiredContentType.getSize() > 0) {
        StringBuffer type;
        result.header.getField("content-type", type);
        StringBuffer bare(type);
        bare.chopAtChar(';');
        bare.trimWhitespace();
        if (!bare.equalsIgnoreCase(c.RequiredContentType.getString())) {
            log.LogError("Content-Type does not match the required content type");
            log.LogData("requiredContentType", c.RequiredContentType.getString());
            log.LogData("receivedContentType", type.getString());
            m_socket.close(log);
            return false;
        }
    }
    const int32_t status = result.header.statusCode();
    if (monitor) monitor->progressInfoInt("HttpStatusCode", status);
    log.LogDataLong("StatusCode", status);
    log.LogData("StatusText", result.header.reasonText().getString());

    if (result.header.hasContentLength()) {
        const uint64_t length = result.header.getContentLength();
        const uint64_t limit = c.MaxResponseSize.load();
        if (monitor) monitor->reset(static_cast<int64_t>(length));
        // A little beyond the length: the memory output keeps a few bytes
        // spare, and a second growth would copy the whole body again. A
        // length the body reader will refuse buys no memory.
        if (length <= 0xFFFFFFFFull - 64 && (limit == 0 || length <= limit) &&
            length <= out.sizeLimit() && !out.reserve(static_cast<uint32_t>(length + 64))) {
            log.LogError("Failed to allocate memory for HTTP download.");
            log.LogDataInt64("NumBytesRequired", static_cast<int64_t>(length));
            m_socket.close(log);
            return false;
        }
    }

    log.LogInfo("Reading response body...");
    if (monitor) monitor->progressInfo("HttpInfo", "Begin reading response body...");
    if (!out.reset(log)) {
        // The body is still unread on the socket; the connection cannot be reused.
        m_socket.close(log);
        return false;
    }
    const bool head = c.HttpMethod.equalsIgnoreCase("HEAD");
    bool mustClose = false;
    const uint32_t readStart = platform::tickCountMs();
    bool bodyOk;
    if (noStatusLine) {
        HttpResult bare;
        bare.header.resetTo200();
        bodyOk = readResponseBody(tls, c, bare, out, false, mustClose, log, monitor);
        mustClose = true;
    } else {
        bodyOk = readResponseBody(tls, c, result, out, head, mustClose, log, monitor);
    }
    if (!bodyOk) {
        m_socket.close(log);
        if (monitor && monitor->abortRequested())
            log.LogError("Application aborted HTTP GET in event callback.");
        else
            log.LogError(tls ? "Failed to fetch response data on SSL connection."
                             : "Failed to fetch response data on non-SSL connection.");
        return false;
    }
    if (monitor) monitor->progressInfo("HttpInfo", "Finished reading response");
    log.LogElapsedMs("readResponseElapsedMs", readStart);

    if (DataBuffer* held = out.heldBuffer()) {
        if (!decodeContentCoding(result.header, *held, c.MaxResponseSize.load(), out.sizeLimit(),
                                 log, monitor)) {
            m_socket.close(log);
            return false;
        }
        const uint64_t limit = c.MaxResponseSize.load();
        if (limit != 0 && held->getSize() > limit) {
            log.LogError("Content length more than the maximum allowed...");
            log.LogDataInt64("maxContentLength", static_cast<int64_t>(limit));
            return false;
        }
    }

    if (oneShot || mustClose || wantsClose(result.header)) {
        if (!oneShot) {
            log.LogInfo("Got connection:close header");
            if (monitor) monitor->progressInfo("HttpInfo", "Connection:close header is present");
        }
        m_socket.close(log);
    }
    if (stale.held && status == 304)
        return applyNotModified(url, c, stale, out, result, log, monitor);
    if (entryStore) {
        entryStoreSave(url, c, result, out.heldBuffer(), false, log);
    } else if (isGet && c.cacheControl.storeResponses && c.cache.numRoots() > 0 &&
               out.heldBuffer() != nullptr) {
        if (cookiesSet && !c.AllowCookieResponseCaching)
            log.LogInfo("Not updating cache because cookies were set.  Set the "
                        "AllowCookieResponseCaching property to update the cache for responses "
                        "that set cookies.");
        else
            updateCache(c, result.header, *out.heldBuffer(), url, log);
    }
    if (status == 301 || status == 302)
        return httpRedirect(url, redirectDepth, c, out, result, log, monitor, headerLog);
    return true;
}

} // namespace tessaro
