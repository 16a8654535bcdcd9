#pragma once

// The HTTP client's connection and request engine. Follows RFC 9110 and
// RFC 9112 (HTTP/1.1 semantics and messages: chunked bodies, ranges,
// conditional requests, CONNECT), RFC 9111 (caching), RFC 7617 (Basic) and
// RFC 2617 (Digest with MD5 and qop=auth), RFC 6265 (cookies), RFC 3986 (URLs),
// RFC 7578 (multipart/form-data) and RFC 1950-1952 (deflate and gzip
// content codings).

#include "core/TessaroObject.h"
#include "core/output/Output.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/LoggedSocket2.h"
#include "net/auth/TessaroSSPI.h"
#include "net/socket/IoContext.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace tessaro {

class HttpControl;
class HttpRequest;
class HttpResponseHeader;
class HttpResult;
class LogBase;
class ProgressMonitor;
class SChannel;
struct Route;

// Where a request goes: the URL as given and the parts taken from it.
struct RequestTarget {
    const char* url = nullptr;
    const char* host = nullptr;
    int32_t port = 0;
    const char* path = nullptr;
    const char* query = nullptr;
    // The request goes over TLS (an https URL).
    bool tls = false;
};

// The request a response answered, as the response cache weighs it: its
// head as sent (the fields a Vary names), and whether it carried a cookie
// or a login (the server's or a proxy's), which makes the answer that
// user's unless it says public.
struct CacheRequest {
    const StringBuffer* head = nullptr;
    bool personal = false;
};

// One HTTP or HTTPS connection of the pool: opened directly, through a SOCKS
// proxy or through an HTTP proxy tunnel, kept open between requests. As an
// Output it sends what is written to it over the connection (a streamed
// request body).
class HttpClient : public TessaroObject, public Output, public PackageExchange {
public:
    // A time-out option in seconds as the sockets take it (0 for none).
    // Counted in 64 bits and held to the largest count the sockets take.
    static uint32_t secondsToMs(int32_t s) {
        if (s <= 0) return 0;
        const uint64_t ms = static_cast<uint64_t>(s) * 1000u;
        return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
    }
    // The context of a send or read on the connection: the options'
    // heartbeat, read time-out ("ReadTimeout") and connect time-out
    // ("ConnectTimeout").
    static IoContext ioFor(const HttpControl& control, LogBase& log, ProgressMonitor* monitor);

    HttpClient();
    ~HttpClient() override;

    // Makes sure the connection to the server (or its proxy) is open (a kept
    // one the server closed while it was idle is replaced before anything
    // is written); newConnection tells whether it had to be opened.
    [[nodiscard]] bool httpConnect(HttpControl& control, const char* host, int32_t port, bool tls,
                                   LogBase& log, ProgressMonitor* monitor, bool& newConnection);
    [[nodiscard]] bool connectSocket(TessaroSocket& socket, const char* host, int32_t port,
                                     HttpControl& control, LogBase& log, ProgressMonitor* monitor);
    [[nodiscard]] bool connectSChannel(SChannel& channel, const char* host, int32_t port,
                                       HttpControl& control, LogBase& log,
                                       ProgressMonitor* monitor);
    // CONNECT through the HTTP proxy, then TLS inside the tunnel.
    [[nodiscard]] bool proxySslConnect(const char* proxyHost, int32_t proxyPort, const char* host,
                                       int32_t port, LoggedSocket2* connection,
                                       HttpControl& control, ProgressMonitor* monitor,
                                       LogBase& log);
    void closeConnection(LogBase& log);
    void closeTls(SChannel& channel, HttpControl& control, ProgressMonitor* monitor, LogBase& log);
    void closeAll(HttpControl& control, ProgressMonitor* monitor, LogBase& log);

    const StringBuffer& getHost() const { return m_host; }
    int32_t getPort() const { return m_port; }
    // The HTTP proxy the connection goes through (empty: direct) and
    // whether it speaks TLS; the pool matches on these.
    const StringBuffer& getProxyHost() const { return m_proxyHost; }
    int32_t getProxyPort() const { return m_proxyPort; }
    bool isTls() const { return m_tls; }
    // A CONNECT tunnel through the proxy leads to one server only.
    bool isTunnel() const { return m_tunnel; }
    // A request on this connection goes to the HTTP proxy itself (which
    // forwards it), not through a tunnel to the server: only then may the
    // proxy's credentials travel in it.
    bool reachesProxy(bool tls) const { return !tls && !m_tunnel && m_proxyHost.getSize() > 0; }
    // Where a new connection will go, before its first use.
    void presetRoute(const char* host, int32_t port, bool tls, const char* proxyHost,
                     int32_t proxyPort);
    void setSessionLogFile(const char* path) { m_socket.setSessionLogFile(path); }
    LoggedSocket2& connection() { return m_socket; }

    // The output role's settings (copied from the options before a streamed
    // send) and what the server said meanwhile.
    void setStream(bool tls, int32_t heartbeatMs, int32_t readTimeoutSec, int32_t chunkSize);
    DataBuffer& earlyResponse() { return m_socket.pending(); }

    // Output
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override;
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override;
    void describe(StringBuffer& out) override { out.append("HTTP"); }

    // ---- The GET flow (the method is the options' HttpMethod) ----
    // One GET with the repair of a lost kept connection and the repetitions
    // after 503 answers. extraHeader holds whole header lines or is null.
    [[nodiscard]] bool simpleHttpRequest(const char* url, int32_t redirectDepth,
                                         HttpControl& control, bool useKept,
                                         const char* extraHeader, Output& out, HttpResult& result,
                                         LogBase& log, ProgressMonitor* monitor, bool headerLog);
    // The request-level entry of downloads (401 answers are the caller's).
    [[nodiscard]] bool handle401(const char* url, int32_t redirectDepth, HttpControl& control,
                                 bool useKept, Output& out, HttpResult& result, LogBase& log,
                                 ProgressMonitor* monitor, bool headerLog);
    // A GET into memory, its content coding undone.
    bool getToMemory(const char* url, HttpControl& control, DataBuffer& body, HttpResult& result,
                     LogBase& log, ProgressMonitor* monitor, bool headerLog);
    // One GET from URL to body, on the kept connection or a one-shot one;
    // io.verbose logs the request and response headers.
    [[nodiscard]] bool httpGet(const char* url, int32_t redirectDepth, bool useKept,
                               bool reconnectAllowed, HttpControl& control, const char* extraHeader,
                               Output& out, HttpResult& result, const IoContext& io);

    // The request head in the style the options choose; false when a value
    // would break a header line (CR or LF in it).
    [[nodiscard]] bool buildRequestHeader(const RequestTarget& target, HttpControl& control,
                                          const char* extraHeader, HttpResult& result,
                                          StringBuffer& out, LogBase& log,
                                          ProgressMonitor* monitor);
    [[nodiscard]] bool BuildGetRequest(const RequestTarget& target, HttpControl& control,
                                       const char* extraHeader, HttpResult& result,
                                       StringBuffer& out, LogBase& log, ProgressMonitor* monitor);
    [[nodiscard]] bool BuildIeGetRequest(const RequestTarget& target, HttpControl& control,
                                         const char* extraHeader, HttpResult& result,
                                         StringBuffer& out, LogBase& log, ProgressMonitor* monitor);
    [[nodiscard]] bool BuildFireFoxGetRequest(const RequestTarget& target, HttpControl& control,
                                              const char* extraHeader, HttpResult& result,
                                              StringBuffer& out, LogBase& log,
                                              ProgressMonitor* monitor);
    void buildStartLine(const char* url, const char* path, const char* query, HttpControl& control,
                        StringBuffer& out, LogBase& log);
    [[nodiscard]] bool appendExtraHeaders(HttpControl& control, StringBuffer& out,
                                          bool& hasContentType, LogBase& log);
    void addBasicAuth(HttpControl& control, StringBuffer& out, LogBase& log,
                      ProgressMonitor* monitor);
    // Only for a request that a proxy forwards (plain HTTP, no tunnel).
    void addProxyBasicAuth(HttpControl& control, bool tls, StringBuffer& out, LogBase& log,
                           ProgressMonitor* monitor);
    // The "Cookie" line of a request to host and path; tls: the request
    // goes over TLS (Secure cookies go only then).
    void addCookieHeader(HttpControl& control, const char* host, const char* path, bool tls,
                         StringBuffer& out, LogBase& log, ProgressMonitor* monitor);
    // Stores the cookies a response sets (with a cookie directory and
    // SaveCookies on); true when it set any. requestPath is the path the
    // request asked for: a cookie without a Path of its own is kept for
    // that path's folder. tls: the answer came over TLS (a plain one sets
    // no Secure cookie, and replaces none).
    [[nodiscard]] bool saveResponseCookies(HttpControl& control, const char* host,
                                           const char* requestPath, bool tls,
                                           const HttpResult& result, LogBase& log,
                                           ProgressMonitor* monitor);

    // ---- Authentication ----
    // NTLM for a GET: the token loop of the security package carries its
    // tokens in GETs of the URL on this connection; body gets the last GET's.
    [[nodiscard]] bool NtlmAuthenticateGet(const char* url, HttpControl& control, DataBuffer& body,
                                           HttpResult& result, LogBase& log,
                                           ProgressMonitor* monitor);
    // Negotiate for a GET (Kerberos through SPNEGO): the same loop with the
    // "Negotiate" package; started tells whether any leg went out.
    [[nodiscard]] bool NegotiateAuthenticateGet(const char* url, HttpControl& control,
                                                DataBuffer& body, HttpResult& result, LogBase& log,
                                                ProgressMonitor* monitor, bool& started);
    // User and domain for the security package from Login and LoginDomain.
    static void splitNtlmLogin(const HttpControl& control, StringBuffer& user, StringBuffer& domain,
                               LogBase& log);
    // PackageExchange: one leg of the token loop, and its last token.
    [[nodiscard]] bool exchangePackage(DataBuffer& received, const DataBuffer& toSend,
                                       LogBase& log) override;
    bool sendFinal(const DataBuffer& toSend, LogBase& log) override;
    bool serverAccepted() const override;
    [[nodiscard]] bool exchangePacketGet(DataBuffer& received, const DataBuffer& toSend,
                                         LogBase& log);
    // After a proxy asked for NTLM: this connection becomes a tunnel through
    // the proxy to host:port, opened with an NTLM login (ProxyLogin,
    // ProxyPassword); requests for that target then go through it.
    [[nodiscard]] bool proxyConnectNtlm(const char* proxyHost, int32_t proxyPort, const char* host,
                                        int32_t port, HttpControl& control,
                                        ProgressMonitor* monitor, LogBase& log);
    // The answer is a 407 whose Proxy-Authenticate asks for NTLM.
    static bool proxyWantsNtlm(const HttpResult& result);
    // The same for Negotiate; the tunnel then opens with a Negotiate login.
    static bool proxyWantsNegotiate(const HttpResult& result);
    [[nodiscard]] bool proxyConnectNegotiate(const char* proxyHost, int32_t proxyPort,
                                             const char* host, int32_t port, HttpControl& control,
                                             ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool sendFinalGet(const DataBuffer& toSend, LogBase& log);

    // ---- Redirects ----
    // Follows the Location of a 301 or 302 held in result.
    [[nodiscard]] bool httpRedirect(const char* url, int32_t redirectDepth, HttpControl& control,
                                    Output& out, HttpResult& result, LogBase& log,
                                    ProgressMonitor* monitor, bool headerLog);
    // The URL a Location names, seen from base; empty when none can be formed.
    static void resolveLocation(const char* base, const char* location, StringBuffer& out);

    // ---- Sending again after a close ----
    // A failed send of a request: true when the server had closed or reset
    // the connection; a send that timed out is logged as the end of the
    // call (nothing is sent again after it).
    static bool sendFoundClose(const IoOutcome& outcome, LogBase& log);
    // After the server closed a kept connection without answering: true
    // (logged) when the request may go once more on a new connection, its
    // method being one that may be repeated (GET, HEAD, PUT, DELETE,
    // OPTIONS); otherwise the failure is logged naming the close, since the
    // server may have acted on what it read.
    static bool mayResendAfterClose(const char* method, LogBase& log);

    // ---- MIME posts ----
    // Sends "POST" with the MIME text as the rest of the head and the body
    // (it brings its own Host, Content-Type and Content-Length); outcome
    // tells why a send failed.
    [[nodiscard]] bool sendMimePost(HttpControl& control, bool tls, const char* url,
                                    const XString& mime, HttpResult& result, LogBase& log,
                                    bool headerLog, ProgressMonitor* monitor, IoOutcome& outcome);
    // Connects, posts, and reads the answer into body. A POST is not sent
    // again after the server closed the connection: a kept connection the
    // server closed while idle is replaced before the post goes.
    [[nodiscard]] bool postMimeAndRead(HttpControl& control, const char* host, int32_t port,
                                       bool tls, const char* url, const XString& mime,
                                       HttpResult& result, DataBuffer& body, const IoContext& io);

    // ---- The response cache ----
    // A stale copy held while it is revalidated.
    struct CachedCopy {
        bool held = false;
        StringBuffer head;
        DataBuffer body;
        StringBuffer etag;
        StringBuffer lastModified;
        // It answered a request that carried a login.
        bool forLogin = false;
    };
    // The head the request about to go would carry, for a cached copy's
    // Vary; made only when a copy names fields to compare.
    using RequestHeadFn = std::function<const StringBuffer&()>;
    // The UTC OLE date until which a response stays fresh.
    static double computeExpiration(HttpControl& control, const HttpResponseHeader& header);
    // Offers a 200 response held in memory to the file store. Without a
    // request, one without cookie or login that varied on nothing is meant.
    static void updateCache(HttpControl& control, const HttpResponseHeader& header,
                            const DataBuffer& body, const char* url, LogBase& log,
                            const CacheRequest& request = CacheRequest());
    // The file store before a GET: 1 served a fresh copy, 2 holds a stale
    // one in stale for revalidation, 0 nothing usable (none, one cut short,
    // or one that answered a request that differs in a field its Vary names).
    int32_t serveFromCache(const char* url, HttpControl& control, Output& out, HttpResult& result,
                           CachedCopy& stale, const RequestHeadFn& requestHead, LogBase& log,
                           ProgressMonitor* monitor);
    // The If-None-Match or If-Modified-Since line of a revalidation.
    static void conditionalLines(const CachedCopy& stale, StringBuffer& out);
    // A 304 for the held copy: the copy, with the 304's fields, becomes the
    // answer; stored again under the 304's Vary for this request, with its
    // expiry moved on, or removed when it no longer answers others.
    [[nodiscard]] bool applyNotModified(const char* url, HttpControl& control,
                                        const CachedCopy& stale, Output& out, HttpResult& result,
                                        LogBase& log, ProgressMonitor* monitor,
                                        const CacheRequest& request);
    // The entry store before a GET: 1 served, 0 not.
    int32_t entryStoreLookup(const char* url, HttpControl& control, Output& out, HttpResult& result,
                             const RequestHeadFn& requestHead, LogBase& log,
                             ProgressMonitor* monitor);
    // A response a cache may keep (a status kept by default, or an explicit
    // lifetime) or a failed request into the store.
    void entryStoreSave(const char* url, HttpControl& control, const HttpResult& result,
                        const DataBuffer* body, bool failed, LogBase& log,
                        const CacheRequest& request = CacheRequest());

    // ---- Prepared requests ----
    // Sends the request on this (already opened) connection and reads the
    // answer into result and body; a Digest challenge gets one more try.
    [[nodiscard]] bool sendRequestAndRead(HttpControl& control, const char* host, int32_t port,
                                          bool tls, HttpRequest& request, HttpResult& result,
                                          DataBuffer& body, LogBase& log, ProgressMonitor* monitor,
                                          bool headerLog);
    // Builds and sends one request (a multipart form streamed). False when
    // nothing was sent or the send failed; what the server said meanwhile
    // is in earlyOut.
    [[nodiscard]] bool sendRequestHeader(HttpControl& control, bool tls, HttpRequest& request,
                                         HttpResult& result, LogBase& log, ProgressMonitor* monitor,
                                         DataBuffer& earlyOut, bool headerLog);
    bool checkRequestResponse(HttpResult& result, DataBuffer& body, HttpControl& control, bool tls,
                              ProgressMonitor* monitor, LogBase& log, bool& retry);
    // An answer that arrived while the request was still being sent.
    [[nodiscard]] bool handleEarlyResponse(const DataBuffer& early, DataBuffer& body,
                                           HttpControl& control, HttpResult& result, LogBase& log,
                                           ProgressMonitor* monitor, bool& retry);
    // Digest credentials for a 401 of a sent request; retry tells that
    // they were made.
    [[nodiscard]] bool handleDigest401(HttpControl& control, HttpResult& result, LogBase& log,
                                       ProgressMonitor* monitor, bool& retry);
    // NTLM for a request: the token legs go as bodiless copies of the
    // request on this connection; token gets the last one to send.
    [[nodiscard]] bool NtlmAuthenticateRequest(HttpControl& control, bool tls, HttpRequest& request,
                                               LogBase& log, ProgressMonitor* monitor,
                                               StringBuffer& token);
    [[nodiscard]] bool exchangePacketRequest(DataBuffer& received, const DataBuffer& toSend,
                                             LogBase& log);
    // Negotiate for a request: the package's first token, which the sender
    // puts in the request's own Authorization line.
    [[nodiscard]] bool NegotiateAuthenticate(HttpControl& control, bool tls, HttpRequest& request,
                                             LogBase& log, ProgressMonitor* monitor,
                                             StringBuffer& token);
    [[nodiscard]] bool sendFinalPost(const DataBuffer& toSend, LogBase& log);
    // The answer after a request was sent: head and body (none for HEAD),
    // its content coding undone, the connection closed when it must be.
    // lost: the kept connection had been closed (or reset) before any
    // answer; a time-out is not a lost connection.
    [[nodiscard]] bool readAnswer(bool tls, HttpControl& control, HttpResult& result,
                                  DataBuffer& body, bool head, bool& lost, LogBase& log,
                                  ProgressMonitor* monitor);

    // ---- Response reading ----
    // The next response head (interim 1xx answers skipped); the bytes after
    // it stay pending. noStatusLine: the server sent no status line. ended:
    // on failure, the server closed or reset the connection (not a time-out
    // or an abort).
    [[nodiscard]] bool readResponseHead(bool tls, HttpControl& control, HttpResult& result,
                                        bool& noStatusLine, bool& ended, LogBase& log,
                                        ProgressMonitor* monitor);
    // The body the head announces: none, chunked, counted or up to the
    // close, with MaxResponseSize and the output's size limit enforced while
    // reading; an invalid or conflicting Content-Length fails. mustClose
    // tells that the connection cannot carry another request.
    [[nodiscard]] bool readResponseBody(bool tls, HttpControl& control, HttpResult& result,
                                        Output& out, bool headRequest, bool& mustClose,
                                        LogBase& log, ProgressMonitor* monitor);
    // Undoes the content codings of a body held in memory (ContentDecoder's
    // rule). The decoded bytes count against maxResponseSize (0 for none)
    // and the room the body has in memory: past either, decoding stops and
    // the result is false, the reason logged and the body emptied. A body
    // that does not decode, or whose coding has no decoder, fails the same
    // way, but for a login challenge (401, 407): its body is then emptied,
    // the result's challengeBodyLeftOut set and the answer stands, so that
    // the login it asks for goes on (a challenge that stays the final
    // answer fails the call there).
    [[nodiscard]] static bool decodeContentCoding(HttpResult& result, DataBuffer& body,
                                                  uint64_t maxResponseSize, uint64_t room,
                                                  LogBase& log, ProgressMonitor* monitor);

private:
    // decodeContentCoding's work for every answer but a login challenge
    // (401, 407), whose body that does not decode is left out instead.
    [[nodiscard]] static bool decodeBody(const HttpResponseHeader& header, DataBuffer& body,
                                         uint64_t maxResponseSize, uint64_t room, LogBase& log,
                                         ProgressMonitor* monitor);
    // Whether a connection is kept and still serves: one the server closed,
    // reset or wrote on while it sat idle is closed here (and the reason
    // logged) before anything is written on it.
    [[nodiscard]] bool keptConnectionUsable(bool tls, LogBase& log);
    // Before a request that must go on this connection (a login exchange's
    // next leg, or the request it authenticates): true, the connection
    // closed and the error logged, when bytes no request asked for wait on
    // it, which would be read as the answer.
    [[nodiscard]] bool unaskedBytesWaiting(bool tls, LogBase& log);
    // The security package's NTLM token loop with Login, LoginDomain and
    // Password; its legs come back through exchangePackage and sendFinal.
    [[nodiscard]] bool runNtlmPackage(HttpControl& control, LogBase& log);
    // A GET exchange of the scheme's package for url; body gets the last
    // GET's answer.
    bool getExchange(const char* scheme, const char* url, HttpControl& control, DataBuffer& body,
                     HttpResult& result, LogBase& log, ProgressMonitor* monitor);
    // The token loop of a named package ("NTLM" or "Negotiate").
    [[nodiscard]] bool runSecurityPackage(const char* packageName, HttpControl& control,
                                          LogBase& log);
    // "HTTP@host" for the URL's host (the connection's when none).
    void serviceName(const char* url, StringBuffer& out) const;
    // One GET of the NTLM exchange carrying toSend; false when the exchange
    // state is missing or the GET failed.
    [[nodiscard]] bool exchangeLegGet(const DataBuffer& toSend, bool reconnectAllowed,
                                      const char* line, const char* context, LogBase& log);
    // Opens the route on the connection through a tunnel of the proxy, with
    // the proxy login of the options (scheme: the one to use, "Basic" sent
    // at once); connectFailure is logged when the proxy cannot be reached.
    [[nodiscard]] bool openProxyTunnel(LoggedSocket2& connection, Route& route,
                                       const char* proxyHost, int32_t proxyPort,
                                       HttpControl& control, const char* scheme,
                                       const char* connectFailure, ProgressMonitor* monitor,
                                       LogBase& log);
    [[nodiscard]] bool httpGetOn(const char* url, int32_t redirectDepth, bool oneShot,
                                 bool reconnectAllowed, HttpControl& control,
                                 const char* extraHeader, Output& out, HttpResult& result,
                                 const IoContext& io);
    // The steps of httpGetOn, in order; the first three give a result when
    // the GET ends there, the others false when it fails.
    struct GetAttempt;
    std::optional<bool> getCheckUrl(GetAttempt& g);
    std::optional<bool> getFromCache(GetAttempt& g);
    std::optional<bool> getConnection(GetAttempt& g);
    [[nodiscard]] bool getSendRequest(GetAttempt& g);
    [[nodiscard]] bool getReadHead(GetAttempt& g);
    [[nodiscard]] bool getReadBody(GetAttempt& g);
    [[nodiscard]] bool getFinish(GetAttempt& g);
    // A 407 whose Proxy-Authenticate names the scheme alone.
    static bool proxyWants(const HttpResult& result, const char* scheme);
    // This connection becomes a tunnel through the proxy to host:port (the
    // CONNECT answers a login request itself); failure is logged on failing.
    [[nodiscard]] bool reopenAsTunnel(const char* proxyHost, int32_t proxyPort, const char* host,
                                      int32_t port, HttpControl& control, const char* scheme,
                                      const char* failure, ProgressMonitor* monitor, LogBase& log);
    // Lower case, no scheme prefix, no '/', cut at ':', trimmed.
    static void cleanHost(const char* in, StringBuffer& out);
    void applyTlsOptions(SChannel& channel, HttpControl& control);
    // The route to host:port as the options set it (bind address, SOCKS).
    static void routeFor(HttpControl& control, const char* host, int32_t port, Route& route);

    StringBuffer m_host;
    int32_t m_port = 80;
    StringBuffer m_proxyHost;
    int32_t m_proxyPort = 0;
    bool m_tls = false;
    bool m_tunnel = false;
    LoggedSocket2 m_socket;
    int32_t m_sendChunkSize = 65535;
    // Sends of 800 bytes still due at the start of the streamed request.
    static constexpr uint32_t kStreamSmallSends = 30;
    uint32_t m_streamSmallSends = kStreamSmallSends;
    StringBuffer m_authScheme;
    // The running token loop's borrowed state (set for one exchange).
    StringBuffer m_exchangeUrl;
    HttpControl* m_exchangeControl = nullptr;
    DataBuffer* m_exchangeOutput = nullptr;
    HttpResult* m_exchangeResult = nullptr;
    ProgressMonitor* m_exchangeMonitor = nullptr;
    HttpRequest* m_exchangeRequest = nullptr;
    StringBuffer m_exchangeHeaderLines;
    StringBuffer m_exchangeUrlPrefix;
    bool m_exchangeTls = false;
    // A Negotiate leg's answer accepted the login; legs sent so far.
    bool m_exchangeAccepted = false;
    int32_t m_exchangeLegs = 0;
    bool m_streamTls = false;
    // The path of the request head last built (its cookies' default path).
    StringBuffer m_requestPath;
    // The last connect failed because the host name did not resolve.
    bool m_lastDnsFailed = false;
    int32_t m_streamHeartbeatMs = 0;
    int32_t m_streamReadTimeoutSec = 30;
    // Why the output role's last send failed.
    IoOutcome m_streamOutcome;
};

} // namespace tessaro
