// One GET from URL to body: connection choice, request head, response,
// the repair of a lost kept connection and the repetitions after 503.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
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
#include <optional>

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
    const bool has = h.getFieldList("connection", conn);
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
            if (!mayResendAfterClose(c.HttpMethod.getString(), log)) return false;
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
        entryStoreSave(url, c, result, nullptr, true, log,
                       CacheRequest{&result.lastRequestHeader, false});
    return ok;
}

// What the steps of one GET share: the call's arguments, the parsed URL,
// the cache copy, and what the connection and the response head told.
struct HttpClient::GetAttempt {
    // A constructor, not a brace list: a list leaves the members below to
    // their defaults, which GCC warns of (and GCC 12, falsely, of a read of
    // one of them on the list's clean-up path).
    GetAttempt(const char* url, int32_t redirectDepth, bool oneShot, bool reconnectAllowed,
               HttpControl& c, const char* extraHeader, Output& out, HttpResult& result,
               const IoContext& io)
        : url(url), redirectDepth(redirectDepth), oneShot(oneShot),
          reconnectAllowed(reconnectAllowed), c(c), extraHeader(extraHeader), out(out),
          result(result), io(io) {}

    const char* url;
    int32_t redirectDepth;
    bool oneShot;
    bool reconnectAllowed;
    HttpControl& c;
    const char* extraHeader;
    Output& out;
    HttpResult& result;
    const IoContext& io;

    StringBuffer shownUrl;
    StringBuffer lowerUrl;
    StringBuffer host;
    int32_t port = 80;
    StringBuffer path;
    StringBuffer query;
    bool tls = false;
    bool isGet = false;
    bool entryStore = false;
    CachedCopy stale;
    StringBuffer extras;
    bool newConnection = false;
    bool noStatusLine = false;
    bool cookiesSet = false;
    bool mustClose = false;
    // The request carried a cookie or a login (the server's or a proxy's):
    // its answer is that user's unless it says public.
    bool personal = false;
    int32_t status = 0;
};

bool HttpClient::httpGetOn(const char* url, int32_t redirectDepth, bool oneShot,
                           bool reconnectAllowed, HttpControl& c, const char* extraHeader,
                           Output& out, HttpResult& result, const IoContext& io) {
    GetAttempt g{url, redirectDepth, oneShot, reconnectAllowed, c, extraHeader, out, result, io};
    if (auto done = getCheckUrl(g)) return *done;
    if (auto done = getFromCache(g)) return *done;
    if (auto done = getConnection(g)) return *done;
    if (!getSendRequest(g) || !getReadHead(g) || !getReadBody(g)) return false;
    return getFinish(g);
}

// The request line's URL: logged masked, refused when too long, holding a
// line break or not parsed; about:blank is an empty answer.
std::optional<bool> HttpClient::getCheckUrl(GetAttempt& g) {
    LogBase& log = g.io.log;
    ProgressMonitor* monitor = g.io.monitor;
    if (g.c.HttpMethod.getSize() == 0) g.c.HttpMethod.setString("GET");
    log.LogData("httpMethod", g.c.HttpMethod.getString());
    maskSessionText(g.url, static_cast<uint32_t>(std::strlen(g.url)), g.shownUrl);
    if (monitor) {
        StringBuffer begin(g.c.HttpMethod);
        begin.appendChar(',');
        begin.appendSb(g.shownUrl);
        monitor->progressInfo("HttpRequestBegin", begin.getString());
    }
    log.LogData("requestUrl", g.shownUrl.getString());
    g.result.cacheEntryFound = 0;
    g.result.fromCache = false;
    g.result.connectionLost = false;

    g.lowerUrl.setString(g.url);
    g.lowerUrl.toLowerCase();
    if (g.lowerUrl.contains("about:blank")) {
        log.LogInfo("Skipping about:blank");
        log.LogData("url", g.shownUrl.getString());
        return g.out.reset(log);
    }
    if (static_cast<int64_t>(std::strlen(g.url)) > g.c.MaxUrlLen.load()) {
        log.LogError("URL is longer than the maximum allowed length.");
        log.LogDataLong("maxUrlLen", g.c.MaxUrlLen.load());
        log.LogData("url", g.shownUrl.getString());
        return false;
    }
    if (std::strpbrk(g.url, "\r\n") != nullptr) {
        log.LogError("The URL holds a CR or LF; not sent.");
        return false;
    }

    StringBuffer login, password, fragment;
    if (!TessaroUrl::parseUrl(g.url, g.host, g.port, login, password, g.path, g.query, fragment) ||
        g.host.getSize() == 0) {
        log.LogError("Failed to parse URL");
        log.LogData("url", g.shownUrl.getString());
        return false;
    }
    password.blankAndClear();
    g.host.toLowerCase();
    g.tls = g.lowerUrl.beginsWith("https:");
    return std::nullopt;
}

// The response cache: a fresh copy answers at once, a stale one is
// revalidated with a conditional request.
std::optional<bool> HttpClient::getFromCache(GetAttempt& g) {
    LogBase& log = g.io.log;
    ProgressMonitor* monitor = g.io.monitor;
    g.isGet = g.c.HttpMethod.equalsIgnoreCase("GET");
    g.entryStore = g.isGet && g.c.useEntryStore && g.c.entryStore.numRoots() > 0;
    g.extras.setString(g.extraHeader != nullptr ? g.extraHeader : "");
    // The head this request will carry, for a cached copy that varies:
    // built as it will be sent, without a word to the log or the caller.
    StringBuffer head;
    bool built = false;
    const RequestHeadFn requestHead = [&]() -> const StringBuffer& {
        if (!built) {
            built = true;
            LogNull quiet;
            HttpResult scratch;
            const RequestTarget target{g.url,
                                       g.host.getString(),
                                       g.port,
                                       g.path.getSize() > 0 ? g.path.getString() : "/",
                                       g.query.getString(),
                                       g.tls};
            if (!buildRequestHeader(target, g.c,
                                    g.extras.getSize() > 0 ? g.extras.getString() : nullptr,
                                    scratch, head, quiet, nullptr))
                head.clear();
        }
        return head;
    };
    if (g.entryStore && (g.c.cacheControl.serveFromCache || g.c.cacheControl.storeResponses)) {
        if (entryStoreLookup(g.url, g.c, g.out, g.result, requestHead, log, monitor) == 1) {
            const int32_t cached = g.result.header.statusCode();
            if (cached == 301 || cached == 302)
                return httpRedirect(g.url, g.redirectDepth, g.c, g.out, g.result, log, monitor,
                                    g.io.verbose);
            return true;
        }
    } else if (g.isGet && g.c.cacheControl.serveFromCache) {
        const int32_t found =
            serveFromCache(g.url, g.c, g.out, g.result, g.stale, requestHead, log, monitor);
        if (found == 1) return true;
        if (found == 2) conditionalLines(g.stale, g.extras);
    }
    return std::nullopt;
}

// The connection: the kept one when it still serves the host, else opened
// (or reopened) and checked.
std::optional<bool> HttpClient::getConnection(GetAttempt& g) {
    LogBase& log = g.io.log;
    ProgressMonitor* monitor = g.io.monitor;
    if (!g.oneShot && m_host.equalsIgnoreCase(g.host.getString()) && m_port == g.port &&
        keptConnectionUsable(g.tls, log)) {
        log.LogInfo("Using existing connection to web server...");
    } else {
        if (!g.oneShot) log.LogInfo("Connecting to web server...");
        if (!g.oneShot) m_socket.close(log);
        // The entry store remembers host names that did not resolve.
        if (g.entryStore && g.c.cacheControl.refuseInvalidHosts) {
            bool invalid = false;
            if (g.c.entryStore.isHostMarked(g.host.getString(), invalid, log) && invalid) {
                log.LogError("Domain name is marked as invalid in the cache.");
                log.LogData("domain", g.host.getString());
                return false;
            }
        }
        const uint32_t start = platform::tickCountMs();
        m_lastDnsFailed = false;
        const bool connected =
            httpConnect(g.c, g.host.getString(), g.port, g.tls, log, monitor, g.newConnection);
        if (g.entryStore && g.c.cacheControl.storeResponses) {
            if (m_lastDnsFailed)
                g.c.entryStore.markHostInvalid(g.host.getString(), log);
            else
                g.c.entryStore.clearHostMark(g.host.getString(), log);
        }
        if (!connected) {
            log.LogError(g.oneShot ? "Failed to connect to HTTP server"
                                   : "Failed to connect to HTTP server.");
            m_socket.close(log);
            return false;
        }
        log.LogElapsedMs("connectElapsedMs", start);
    }
    if (monitor && monitor->abortCheckNow()) return false;
    if (!m_socket.isConnected(g.tls, log)) {
        log.LogError("Unable to connect to HTTP server.");
        return false;
    }
    if (!g.tls && !m_socket.socket().waitWritableSecs(1, log)) {
        if (!g.reconnectAllowed) {
            log.LogError("Socket connection to HTTP server is not writeable.");
            g.result.connectionLost = true;
            return false;
        }
        if (monitor)
            monitor->progressInfo("HttpInfo", "Existing connection with HTTP server no longer "
                                              "open, restarting with new connection.");
        LogContextExitor ctx(log, "simpleHttpRequest_1");
        return httpGet(g.url, g.redirectDepth, false, false, g.c, g.extraHeader, g.out, g.result,
                       g.io);
    }
    return std::nullopt;
}

// The request head, built and sent.
bool HttpClient::getSendRequest(GetAttempt& g) {
    LogBase& log = g.io.log;
    ProgressMonitor* monitor = g.io.monitor;
    if (g.path.getSize() == 0) g.path.setString("/");
    StringBuffer request;
    const RequestTarget target{
        g.url, g.host.getString(), g.port, g.path.getString(), g.query.getString(), g.tls};
    if (!buildRequestHeader(target, g.c, g.extras.getSize() > 0 ? g.extras.getString() : nullptr,
                            g.result, request, log, monitor))
        return false;
    g.personal = request.containsIgnoreCase("\nAuthorization:") ||
                 request.containsIgnoreCase("\nProxy-Authorization:") ||
                 request.containsIgnoreCase("\nCookie:") ||
                 (m_proxyHost.getSize() > 0 && g.c.ProxyLogin.getSizeUtf8() > 0);
    StringBuffer shown;
    if (g.io.verbose || monitor) maskedHead(request, shown);
    if (g.io.verbose) {
        log.LogInfo("--------- HTTP Request -----------");
        log.LogData("HttpRequest", shown.getString());
        log.LogInfo("----------------------------------");
    }
    if (monitor) monitor->progressInfo("RequestHeader", shown.getString());

    const IoContext sendIo = ioFor(g.c, log, monitor);
    {
        const bool previous = monitor ? monitor->noCounting() : false;
        if (monitor) monitor->setNoCounting(true);
        IoOutcome outcome;
        const bool sent = m_socket.sendText(g.tls, request, sendIo, outcome);
        if (monitor) monitor->setNoCounting(previous);
        if (!sent) {
            log.LogError("Failed to send HTTP GET");
            // Only a kept connection the server closed or reset may let the
            // request go again; a time-out ends the call.
            g.result.connectionLost =
                sendFoundClose(outcome, log) && !g.oneShot && !g.newConnection;
            m_socket.close(log);
            return false;
        }
    }
    return true;
}

// The response head (or a bare page), the required content type, the
// status and room for the announced length.
bool HttpClient::getReadHead(GetAttempt& g) {
    LogBase& log = g.io.log;
    ProgressMonitor* monitor = g.io.monitor;
    if (monitor) {
        monitor->progressInfo("HttpInfo", "Begin reading response");
        if (monitor->abortCheckNow()) return false;
    }
    bool ended = false;
    if (!readResponseHead(g.tls, g.c, g.result, g.noStatusLine, ended, log, monitor)) {
        // A kept connection the server had already given up: one more try.
        // A slow server is no such case: its late answer must not be taken
        // for another request's, so the connection goes and nothing is sent
        // again.
        if (!g.oneShot && !g.newConnection && ended && m_socket.pending().getSize() == 0)
            g.result.connectionLost = true;
        m_socket.close(log);
        log.LogError("Failed to get response header");
        return false;
    }
    if (g.noStatusLine) {
        // Some servers answer with a bare page; anything else is refused.
        DataBuffer& pending = m_socket.pending();
        bool closed = false;
        while (pending.getSize() < 500 &&
               m_socket.receiveSome(g.tls, ioFor(g.c, log, monitor), closed)) {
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
        g.result.header.resetTo200();
    } else {
        g.cookiesSet = saveResponseCookies(g.c, g.host.getString(), g.path.getString(), g.tls,
                                           g.result, log, monitor);
        StringBuffer headText;
        g.result.header.getFieldsUtf8(headText, log);
        if (g.io.verbose) log.LogData("responseHeader", headText.getString());
        if (monitor) monitor->progressInfo("ResponseHeader", headText.getString());
    }

    if (g.c.RequiredContentType.getSize() > 0) {
        StringBuffer type;
        g.result.header.getField("content-type", type);
        StringBuffer bare(type);
        bare.chopAtChar(';');
        bare.trimWhitespace();
        if (!bare.equalsIgnoreCase(g.c.RequiredContentType.getString())) {
            log.LogError("Content-Type does not match the required content type");
            log.LogData("requiredContentType", g.c.RequiredContentType.getString());
            log.LogData("receivedContentType", type.getString());
            m_socket.close(log);
            return false;
        }
    }
    g.status = g.result.header.statusCode();
    if (monitor) monitor->progressInfoInt("HttpStatusCode", g.status);
    log.LogDataLong("StatusCode", g.status);
    log.LogData("StatusText", g.result.header.reasonText().getString());

    if (g.result.header.hasContentLength()) {
        const uint64_t length = g.result.header.getContentLength();
        const uint64_t limit = g.c.MaxResponseSize.load();
        if (monitor) monitor->reset(static_cast<int64_t>(length));
        // A little beyond the length: the memory output keeps a few bytes
        // spare, and a second growth would copy the whole body again. A
        // length the body reader will refuse buys no memory.
        if (length <= 0xFFFFFFFFull - 64 && (limit == 0 || length <= limit) &&
            length <= g.out.sizeLimit() && !g.out.reserve(static_cast<uint32_t>(length + 64))) {
            log.LogError("Failed to allocate memory for HTTP download.");
            log.LogDataInt64("NumBytesRequired", static_cast<int64_t>(length));
            m_socket.close(log);
            return false;
        }
    }
    return true;
}

// The body, decoded, within the size limit.
bool HttpClient::getReadBody(GetAttempt& g) {
    LogBase& log = g.io.log;
    ProgressMonitor* monitor = g.io.monitor;
    log.LogInfo("Reading response body...");
    if (monitor) monitor->progressInfo("HttpInfo", "Begin reading response body...");
    if (!g.out.reset(log)) {
        // The body is still unread on the socket; the connection cannot be reused.
        m_socket.close(log);
        return false;
    }
    const bool head = g.c.HttpMethod.equalsIgnoreCase("HEAD");
    const uint32_t readStart = platform::tickCountMs();
    bool bodyOk;
    if (g.noStatusLine) {
        HttpResult bare;
        bare.header.resetTo200();
        bodyOk = readResponseBody(g.tls, g.c, bare, g.out, false, g.mustClose, log, monitor);
        g.mustClose = true;
    } else {
        bodyOk = readResponseBody(g.tls, g.c, g.result, g.out, head, g.mustClose, log, monitor);
    }
    if (!bodyOk) {
        m_socket.close(log);
        if (monitor && monitor->abortRequested())
            log.LogError("Application aborted HTTP GET in event callback.");
        else
            log.LogError(g.tls ? "Failed to fetch response data on SSL connection."
                               : "Failed to fetch response data on non-SSL connection.");
        return false;
    }
    if (monitor) monitor->progressInfo("HttpInfo", "Finished reading response");
    log.LogElapsedMs("readResponseElapsedMs", readStart);

    // A redirect about to be followed drops its body: its coding is no
    // concern of the call.
    const bool followed = g.c.FollowRedirects && (g.status == 301 || g.status == 302);
    DataBuffer* held = g.out.heldBuffer();
    if (held != nullptr && !followed) {
        if (!decodeContentCoding(g.result, *held, g.c.MaxResponseSize.load(), g.out.sizeLimit(),
                                 log, monitor)) {
            m_socket.close(log);
            return false;
        }
        const uint64_t limit = g.c.MaxResponseSize.load();
        if (limit != 0 && held->getSize() > limit) {
            log.LogError("Content length more than the maximum allowed...");
            log.LogDataInt64("maxContentLength", static_cast<int64_t>(limit));
            return false;
        }
    }
    return true;
}

// The connection kept or closed, then a 304 served from the cache copy, the
// response stored, a redirect followed.
bool HttpClient::getFinish(GetAttempt& g) {
    LogBase& log = g.io.log;
    ProgressMonitor* monitor = g.io.monitor;
    // Bytes past this answer's framing belong to no request: the connection
    // is not kept, so they are never read as the next answer.
    const bool leftOver = m_socket.pending().getSize() > 0;
    if (leftOver && !g.oneShot && !g.mustClose)
        log.LogInfo("Bytes were left unread after the response; closing the connection.");
    if (g.oneShot || g.mustClose || leftOver || wantsClose(g.result.header)) {
        if (!g.oneShot) {
            log.LogInfo("Got connection:close header");
            if (monitor) monitor->progressInfo("HttpInfo", "Connection:close header is present");
        }
        m_socket.close(log);
    }
    const CacheRequest asked{&g.result.lastRequestHeader, g.personal};
    if (g.stale.held && g.status == 304)
        return applyNotModified(g.url, g.c, g.stale, g.out, g.result, log, monitor, asked);
    if (g.entryStore) {
        entryStoreSave(g.url, g.c, g.result, g.out.heldBuffer(), false, log, asked);
    } else if (g.isGet && g.c.cacheControl.storeResponses && g.c.cache.numRoots() > 0 &&
               g.out.heldBuffer() != nullptr) {
        if (g.cookiesSet && !g.c.AllowCookieResponseCaching)
            log.LogInfo("Not updating cache because cookies were set.  Set the "
                        "AllowCookieResponseCaching property to update the cache for responses "
                        "that set cookies.");
        else
            updateCache(g.c, g.result.header, *g.out.heldBuffer(), g.url, log, asked);
    }
    if (g.status == 301 || g.status == 302)
        return httpRedirect(g.url, g.redirectDepth, g.c, g.out, g.result, log, monitor,
                            g.io.verbose);
    return true;
}

} // namespace tessaro
