// Answers to 401 challenges of a GET: Digest by a second request, NTLM and
// Negotiate by the security package's token loop carried in GETs on this
// connection; the Negotiate token of a prepared request rides on the
// request itself.
#include "core/log/LogBase.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/TessaroUrl.h"
#include "http/auth/HttpDigestAuth.h"
#include "http/request/HttpRequest.h"
#include "mime/MimeField.h"
#include "net/auth/NtlmSecurityLibrary.h"
#include "net/conn/Route.h"

#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// The value of the first WWW-Authenticate field whose scheme word is
// `scheme`; false when there is none.
bool challengeFor(const HttpResponseHeader& h, const char* scheme, StringBuffer& out) {
    out.clear();
    const size_t n = std::strlen(scheme);
    for (int32_t i = 0; i < h.fields().getNumFields(); ++i) {
        MimeField* f = h.fields().getFieldAt(i);
        if (f == nullptr || !f->nameEquals("WWW-Authenticate")) continue;
        StringBuffer v(f->getValue());
        v.trimWhitespace();
        if (v.getSize() >= static_cast<int32_t>(n) && strncasecmp(v.getString(), scheme, n) == 0 &&
            (v.getSize() == static_cast<int32_t>(n) || v.getString()[n] == ' ' ||
             v.getString()[n] == '\t')) {
            out.setSb(v);
            return true;
        }
    }
    return false;
}

void logHeader(const HttpResult& r, const char* statusName, const char* headerName, LogBase& log) {
    log.LogDataLong(statusName, r.header.statusCode());
    StringBuffer text;
    r.header.getFieldsUtf8(text, log);
    log.LogData(headerName, text.getString());
}

// The server's token of the exchange: the base64 text after the scheme
// word of its challenge.
bool serverToken(const HttpResponseHeader& h, const StringBuffer& scheme, DataBuffer& received,
                 LogBase& log) {
    received.clear();
    StringBuffer challenge;
    if (!challengeFor(h, scheme.getString(), challenge)) {
        log.LogError("The 401 answer carries no NTLM challenge.");
        return false;
    }
    challenge.replaceFirstOccurrence(scheme.getString(), "");
    challenge.trimWhitespace();
    ContentCoding b64;
    return b64.decodeBase64(challenge.getString(), static_cast<uint32_t>(challenge.getSize()),
                            received) &&
           received.getSize() > 0;
}

// Clears the four borrowed pointers of an exchange however it ends.
struct ExchangeScope {
    HttpControl*& control;
    DataBuffer*& output;
    HttpResult*& result;
    ProgressMonitor*& monitor;
    StringBuffer& url;
    ~ExchangeScope() {
        control = nullptr;
        output = nullptr;
        result = nullptr;
        monitor = nullptr;
        url.clear();
    }
};

// The Authorization line answering the response's Digest challenge, kept in
// c for the requests that follow; `noChallenge` is logged when there is none.
bool digestLine(HttpControl& c, const HttpResult& result, const char* noChallenge,
                ProgressMonitor* monitor, LogBase& log, StringBuffer& line) {
    StringBuffer challenge;
    if (!challengeFor(result.header, "Digest", challenge)) {
        log.LogError(noChallenge);
        return false;
    }
    if (monitor) monitor->progressInfo("HttpAuth", "Starting Digest Authentication");
    const char* method = c.HttpMethod.getSize() > 0 ? c.HttpMethod.getString() : "GET";
    // The login and password are hashed as UTF-8, like the Basic line.
    if (!HttpDigestAuth(c.Login.getUtf8(), c.Password.getUtf8(), method,
                        c.lastRequestPath.getString(), challenge.getString(), line, log))
        return false;
    c.digestAuthorization.setSb(line);
    return true;
}

} // namespace

bool HttpClient::handle401(const char* url, int32_t redirectDepth, HttpControl& c, bool useKept,
                           Output& out, HttpResult& result, LogBase& log, ProgressMonitor* monitor,
                           bool headerLog) {
    if (!simpleHttpRequest(url, redirectDepth, c, useKept, nullptr, out, result, log, monitor,
                           headerLog))
        return false;
    if (result.header.statusCode() != 401) return true;
    log.LogInfo("Received 401 response.");

    const bool ntlm = c.NTLMAuth && result.header.offersNtlm();
    // Behind a redirect to another server not even a ticket from the
    // credential cache is offered.
    const bool negotiate = !ntlm && !c.credentialsAway && result.header.offersNegotiate();
    if (c.credentialsAway) log.LogInfo("No login is offered to a server a redirect led to.");
    if (!ntlm && !negotiate) {
        if (!c.hasLoginAndPassword()) {
            log.LogError("Cannot authenticate.  Login and/or password not provided.");
            return false;
        }
        // A Digest challenge is answered whether or not DigestAuth was set
        // up front (the script has no member for it); DigestAuth only keeps
        // the Basic line off the first request.
        StringBuffer line;
        if (!digestLine(c, result,
                        c.DigestAuth ? "401 authentication challenge for non-digest authentication."
                                     : "Try Basic authentication?",
                        monitor, log, line))
            return false;
        TessaroUrl::getOrigin(url, c.digestOrigin);
        line.append("\r\n");
        log.LogInfo("Re-sending request with Authorization header.");
        result.clearForRetry();
        if (!out.reset(log)) return false;
        // On the same connection choice as the first request: a one-shot
        // GET (a redirect to another host) leaves the kept one alone.
        return simpleHttpRequest(url, redirectDepth, c, useKept, line.getString(), out, result, log,
                                 monitor, headerLog);
    }

    if (negotiate) {
        log.LogInfo("Using Negotiate Authentication...");
        DataBuffer body;
        bool started = false;
        const bool ok = NegotiateAuthenticateGet(url, c, body, result, log, monitor, started);
        // Negotiate that could not even start (no Kerberos here) gives way
        // to NTLM when the server offers that too.
        if (ok || started || !result.header.offersNtlm()) {
            if (!out.reset(log)) return false;
            if (body.getSize() > 0 &&
                out.writeBytesPM(body.getData(), body.getSize(), 1, monitor, log) != 1)
                return false;
            return ok;
        }
        log.LogInfo("Negotiate could not start; the server offers NTLM as well.");
    }
    // There are no logged-on user credentials to fall back on.
    if (!c.hasLoginAndPassword()) {
        log.LogError("NTLM authentication needs a Login and Password.");
        return false;
    }
    log.LogInfo("Using NTLM Authentication...");
    DataBuffer body;
    const bool ok = NtlmAuthenticateGet(url, c, body, result, log, monitor);
    if (!out.reset(log)) return false;
    if (body.getSize() > 0 &&
        out.writeBytesPM(body.getData(), body.getSize(), 1, monitor, log) != 1)
        return false;
    return ok;
}

void HttpClient::splitNtlmLogin(const HttpControl& c, StringBuffer& user, StringBuffer& domain,
                                LogBase& log) {
    (void)log;
    user.clear();
    domain.clear();
    StringBuffer login(c.Login.getAnsi());
    login.trimWhitespace();
    if (login.getSize() == 0) {
        user.setString("default");
    } else {
        login.replaceChar('/', '\\');
        const char* text = login.getString();
        const char* sep = std::strchr(text, '\\');
        if (sep != nullptr) {
            domain.appendN(text, static_cast<int32_t>(sep - text));
            user.setString(sep + 1);
        } else {
            user.setSb(login);
        }
        if (user.getSize() == 0) user.setString("default");
    }
    StringBuffer explicitDomain(c.LoginDomain.getAnsi());
    explicitDomain.trimWhitespace();
    if (explicitDomain.getSize() > 0) domain.setSb(explicitDomain);
}

bool HttpClient::runNtlmPackage(HttpControl& c, LogBase& log) {
    return runSecurityPackage("NTLM", c, log);
}

bool HttpClient::runSecurityPackage(const char* packageName, HttpControl& c, LogBase& log) {
    const bool negotiate = std::strcmp(packageName, "Negotiate") == 0;
    TessaroSSPI sspi(NtlmSecurityLibrary::systemOrStandIn());
    const int32_t package = sspi.findPackage(packageName);
    if (package < 0) {
        log.LogError(negotiate ? "Failed to load Negotiate security package"
                               : "Failed to load NTLM security package");
        return false;
    }
    StringBuffer user, domain;
    splitNtlmLogin(c, user, domain, log);
    log.LogData(negotiate ? "NegotiateLogin" : "NtlmLogin", user.getString());
    log.LogData(negotiate ? "NegotiateDomain" : "NtlmDomain", domain.getString());
    StringBuffer password(c.Password.getSizeUtf8() > 0 ? c.Password.getAnsi() : "default");
    if (negotiate) {
        StringBuffer target;
        serviceName(m_exchangeUrl.getSize() > 0 ? m_exchangeUrl.getString() : nullptr, target);
        log.LogData("NegotiateTarget", target.getString());
        sspi.setTargetName(target.getString());
    }
    sspi.setPackageExchange(this);
    const bool ok = sspi.authenticate(package, domain.getSize() > 0 ? domain.getString() : nullptr,
                                      user.getString(), password.getString(), log);
    password.blankAndClear();
    return ok;
}

void HttpClient::serviceName(const char* url, StringBuffer& out) const {
    StringBuffer host;
    if (url == nullptr || !TessaroUrl::getUrlHost(url, host) || host.getSize() == 0)
        host.setSb(m_host);
    host.toLowerCase();
    out.setString("HTTP@");
    out.appendSb(host);
}

bool HttpClient::NegotiateAuthenticateGet(const char* url, HttpControl& c, DataBuffer& body,
                                          HttpResult& result, LogBase& log,
                                          ProgressMonitor* monitor, bool& started) {
    LogContextExitor ctx(log, "NegotiateAuthenticateGet");
    if (monitor) monitor->progressInfo("HttpAuth", "Starting Negotiate Authentication");
    const bool ok = getExchange("Negotiate", url, c, body, result, log, monitor);
    started = m_exchangeLegs > 0;
    return ok;
}

bool HttpClient::serverAccepted() const {
    return m_exchangeAccepted;
}

bool HttpClient::NtlmAuthenticateGet(const char* url, HttpControl& c, DataBuffer& body,
                                     HttpResult& result, LogBase& log, ProgressMonitor* monitor) {
    LogContextExitor ctx(log, "NtlmAuthenticateGet");
    if (monitor) monitor->progressInfo("HttpAuth", "Starting NTLM Authentication");
    c.NTLMAuth = true;
    return getExchange("NTLM", url, c, body, result, log, monitor);
}

bool HttpClient::getExchange(const char* scheme, const char* url, HttpControl& c, DataBuffer& body,
                             HttpResult& result, LogBase& log, ProgressMonitor* monitor) {
    m_exchangeUrl.setString(url);
    m_exchangeOutput = &body;
    m_exchangeControl = &c;
    m_exchangeResult = &result;
    m_exchangeMonitor = monitor;
    ExchangeScope scope{m_exchangeControl, m_exchangeOutput, m_exchangeResult, m_exchangeMonitor,
                        m_exchangeUrl};
    m_authScheme.setString(scheme);
    m_exchangeAccepted = false;
    m_exchangeLegs = 0;
    const bool ok = runSecurityPackage(scheme, c, log);
    m_exchangeAccepted = false;
    log.LogDataLong("Authenticated", ok ? 1 : 0);
    return ok;
}

bool HttpClient::exchangePackage(DataBuffer& received, const DataBuffer& toSend, LogBase& log) {
    LogContextExitor ctx(log, "NtlmExchangePackage");
    if (m_exchangeRequest != nullptr) return exchangePacketRequest(received, toSend, log);
    return exchangePacketGet(received, toSend, log);
}

bool HttpClient::sendFinal(const DataBuffer& toSend, LogBase& log) {
    LogContextExitor ctx(log, "NtlmFinal");
    if (m_exchangeRequest != nullptr) return sendFinalPost(toSend, log);
    return sendFinalGet(toSend, log);
}

bool HttpClient::handleDigest401(HttpControl& c, HttpResult& result, LogBase& log,
                                 ProgressMonitor* monitor, bool& retry) {
    retry = false;
    if (!c.hasLoginAndPassword()) {
        log.LogError("Cannot authenticate.  Login and/or password not provided.");
        return true;
    }
    log.LogInfo("Calculating digest authorization...");
    StringBuffer line;
    if (!digestLine(c, result, "401 authentication challenge for non-digest authentication.",
                    monitor, log, line))
        return false;
    StringBuffer here(m_tls ? "https://" : "http://");
    here.appendSb(m_host);
    here.appendChar(':');
    here.appendInt(m_port);
    here.appendChar('/');
    TessaroUrl::getOrigin(here.getString(), c.digestOrigin);
    retry = true;
    return true;
}

bool HttpClient::NtlmAuthenticateRequest(HttpControl& c, bool tls, HttpRequest& request,
                                         LogBase& log, ProgressMonitor* monitor,
                                         StringBuffer& token) {
    LogContextExitor ctx(log, "NtlmAuthenticateRequest");
    log.LogInfo("Starting NTLM Authentication for HttpRequest...");
    if (monitor) monitor->progressInfo("HttpAuth", "Starting NTLM Authentication");
    token.clear();
    // There are no logged-on user credentials to fall back on.
    if (!c.hasLoginAndPassword()) {
        log.LogError("NTLM authentication needs a Login and Password.");
        return false;
    }
    DataBuffer privateBody;
    HttpResult privateResult;
    m_exchangeUrl.clear();
    m_exchangeOutput = &privateBody;
    m_exchangeControl = &c;
    m_exchangeResult = &privateResult;
    m_exchangeMonitor = monitor;
    m_exchangeRequest = &request;
    m_exchangeTls = tls;
    ExchangeScope scope{m_exchangeControl, m_exchangeOutput, m_exchangeResult, m_exchangeMonitor,
                        m_exchangeUrl};
    struct RequestScope {
        HttpRequest*& request;
        StringBuffer& lines;
        StringBuffer& prefix;
        ~RequestScope() {
            request = nullptr;
            lines.clear();
            prefix.clear();
        }
    } requestScope{m_exchangeRequest, m_exchangeHeaderLines, m_exchangeUrlPrefix};
    m_authScheme.setString("NTLM");

    const bool ok = runNtlmPackage(c, log);
    log.LogDataLong("AuthenticatedStatus", ok ? 1 : 0);
    if (ok) token.setSb(c.pendingAuthorization);
    return ok;
}

bool HttpClient::NegotiateAuthenticate(HttpControl& c, bool tls, HttpRequest& request, LogBase& log,
                                       ProgressMonitor* monitor, StringBuffer& token) {
    (void)tls;
    (void)request;
    LogContextExitor ctx(log, "NegotiateAuthenticate");
    log.LogInfo("Starting Negotiate Authentication...");
    if (monitor) monitor->progressInfo("HttpAuth", "Starting Negotiate Authentication");
    token.clear();
    TessaroSSPI sspi(NtlmSecurityLibrary::systemOrStandIn());
    const int32_t package = sspi.findPackage("Negotiate");
    if (package < 0) {
        log.LogError("Failed to load Negotiate security package");
        return false;
    }
    StringBuffer user, domain;
    splitNtlmLogin(c, user, domain, log);
    log.LogData("NegotiateLogin", user.getString());
    log.LogData("NegotiateDomain", domain.getString());
    StringBuffer password(c.Password.getSizeUtf8() > 0 ? c.Password.getAnsi() : "default");
    StringBuffer target;
    serviceName(nullptr, target);
    log.LogData("NegotiateTarget", target.getString());
    sspi.setTargetName(target.getString());
    // The first token authenticates the request that carries it: sending
    // it on a bodiless copy first would have the server run that copy.
    DataBuffer first;
    const bool ok = sspi.firstToken(package, domain.getSize() > 0 ? domain.getString() : nullptr,
                                    user.getString(), password.getString(), first, log);
    password.blankAndClear();
    log.LogDataLong("AuthenticatedStatus", ok ? 1 : 0);
    if (ok) base64EncodeToSb(first.getData(), first.getSize(), token);
    return ok;
}

bool HttpClient::exchangePacketRequest(DataBuffer& received, const DataBuffer& toSend,
                                       LogBase& log) {
    if (m_exchangeControl == nullptr || m_exchangeOutput == nullptr ||
        m_exchangeResult == nullptr || m_exchangeRequest == nullptr)
        return false;
    HttpControl& c = *m_exchangeControl;
    log.LogInfo("--- exchangePacketRequest ---");
    base64EncodeToSb(toSend.getData(), toSend.getSize(), c.pendingAuthorization);
    m_exchangeResult->clearForRetry();
    m_exchangeOutput->clear();

    StringBuffer auth(m_authScheme);
    auth.appendChar(' ');
    auth.appendSb(c.pendingAuthorization);
    DataBuffer bytes;
    StringBuffer headText;
    bool generated;
    {
        // The caller's own Authorization field gives way to the token.
        StringBuffer own;
        const bool hadOwn = m_exchangeRequest->header.getFieldValue("Authorization", own);
        m_exchangeRequest->header.removeMimeField("Authorization", true);
        generated = m_exchangeRequest->generateRequestText(
            bytes, headText,
            m_exchangeHeaderLines.getSize() > 0 ? m_exchangeHeaderLines.getString() : nullptr,
            m_exchangeUrlPrefix.getSize() > 0 ? m_exchangeUrlPrefix.getString() : nullptr,
            auth.getString(), log);
        if (hadOwn) m_exchangeRequest->header.addField("Authorization", own.getString());
    }
    if (!generated) {
        log.LogError("Failed to generate request for initial authorization request.");
        return false;
    }
    m_exchangeResult->connectionLost = false;
    StringBuffer shown;
    maskSessionText(headText.getString(), static_cast<uint32_t>(headText.getSize()), shown);
    log.LogInfo("-- NTLM Authentication Request ---");
    log.LogData("authRequest", shown.getString());
    log.LogInfo("----------------------------------");
    // The leg must go on the connection the last one read its answer from.
    if (unaskedBytesWaiting(m_exchangeTls, log)) return false;
    const IoContext io = ioFor(c, log, m_exchangeMonitor);
    IoOutcome outcome;
    m_socket.pending().clear();
    const bool sent =
        m_socket.sendAccumulating(m_exchangeTls, bytes.getData(), bytes.getSize(),
                                  static_cast<uint32_t>(c.SendBufferSize), io, outcome);
    c.pendingAuthorization.clear();
    if (!sent) {
        log.LogError("Failed to send HTTP request for authorization.");
        // What went of the leg leaves the connection out of step; only a
        // close by the server counts as a lost connection, a time-out ends
        // the exchange.
        m_exchangeResult->connectionLost =
            sendFoundClose(outcome, log) && m_socket.pending().getSize() == 0;
        closeConnection(log);
        return false;
    }
    log.LogInfo("---- Reading HTTP Authorization Response ----");
    bool lost = false;
    if (!readAnswer(m_exchangeTls, c, *m_exchangeResult, *m_exchangeOutput,
                    m_exchangeRequest->isHead(), lost, log, m_exchangeMonitor)) {
        log.LogError("Failed to read response to authorization request.");
        return false;
    }
    const int32_t status = m_exchangeResult->header.statusCode();
    received.clear();
    if (status == 200) return true;
    if (status != 401 && status != 403) {
        logHeader(*m_exchangeResult, "exchangePacketRequestResponseStatus",
                  "exchangePacketRequestResponseHeader", log);
        return false;
    }
    return serverToken(m_exchangeResult->header, m_authScheme, received, log);
}

bool HttpClient::sendFinalPost(const DataBuffer& toSend, LogBase& log) {
    log.LogInfo("--- sendFinalPost ---");
    if (m_exchangeControl == nullptr) return false;
    base64EncodeToSb(toSend.getData(), toSend.getSize(), m_exchangeControl->pendingAuthorization);
    return true;
}

namespace {

// One GET of an exchange with our token in its Authorization line, on a
// private copy of the options; what it read goes to the exchange's output
// and result.
bool exchangeGet(HttpClient& client, const char* url, bool reconnectAllowed, HttpControl& c,
                 const DataBuffer& token, DataBuffer& output, HttpResult& result, LogBase& log,
                 ProgressMonitor* monitor) {
    base64EncodeToSb(token.getData(), token.getSize(), c.pendingAuthorization);
    result.clearForRetry();
    output.clear();
    HttpControl copy;
    copy.copySettings(c);
    if (!copy.NTLMAuth && !copy.NegotiateAuth) copy.NTLMAuth = true;
    HttpResult own;
    DataBuffer ownBody;
    OutputDataBuffer ownOut(&ownBody);
    const bool ok = client.httpGet(url, 0, true, reconnectAllowed, copy, nullptr, ownOut, own,
                                   IoContext{.log = log, .monitor = monitor});
    c.pendingAuthorization.clear();
    copy.pendingAuthorization.clear();
    output.append(ownBody.getData(), ownBody.getSize());
    result.copy(own);
    return ok;
}

} // namespace

bool HttpClient::exchangeLegGet(const DataBuffer& toSend, bool reconnectAllowed, const char* line,
                                const char* context, LogBase& log) {
    if (m_exchangeControl == nullptr || m_exchangeOutput == nullptr || m_exchangeResult == nullptr)
        return false;
    ++m_exchangeLegs;
    log.LogInfo(line);
    LogContextExitor ctx(log, context);
    return exchangeGet(*this, m_exchangeUrl.getString(), reconnectAllowed, *m_exchangeControl,
                       toSend, *m_exchangeOutput, *m_exchangeResult, log, m_exchangeMonitor);
}

bool HttpClient::exchangePacketGet(DataBuffer& received, const DataBuffer& toSend, LogBase& log) {
    if (!exchangeLegGet(toSend, true, "--- exchangePacketGet ---", "simpleHttpRequest_6", log))
        return false;
    const int32_t status = m_exchangeResult->header.statusCode();
    if (status != 401 && status != 403 && m_authScheme.equals("Negotiate")) {
        // Negotiate's first token usually authenticates at once: this GET
        // is the answer, and a token beside it only confirms the server.
        log.LogInfo("The server accepted the Negotiate token.");
        m_exchangeAccepted = true;
        received.clear();
        StringBuffer confirm;
        if (challengeFor(m_exchangeResult->header, "Negotiate", confirm)) {
            confirm.replaceFirstOccurrence("Negotiate", "");
            confirm.trimWhitespace();
            ContentCoding b64;
            if (confirm.getSize() > 0 &&
                !b64.decodeBase64(confirm.getString(), static_cast<uint32_t>(confirm.getSize()),
                                  received))
                received.clear();
        }
        return true;
    }
    if (status != 401 && status != 403) {
        logHeader(*m_exchangeResult, "exchangePackageGetResponseStatus",
                  "exchangePackageResponseHeader", log);
        return false;
    }
    log.LogInfo("OK, received 401/403 GET response as expected...");
    return serverToken(m_exchangeResult->header, m_authScheme, received, log);
}

bool HttpClient::sendFinalGet(const DataBuffer& toSend, LogBase& log) {
    if (m_exchangeAccepted) {
        // The accepted GET already brought the answer; nothing goes out.
        if (m_exchangeResult == nullptr) return false;
        if (m_exchangeResult->header.statusCode() != 200) {
            logHeader(*m_exchangeResult, "SendFinalResponseStatus", "SendFinalResponseHeader", log);
            return false;
        }
        return true;
    }
    if (!exchangeLegGet(toSend, false, "--- sendFinalGet ---", "simpleHttpRequest_7", log))
        return false;
    if (m_exchangeResult->header.statusCode() != 200) {
        logHeader(*m_exchangeResult, "SendFinalResponseStatus", "SendFinalResponseHeader", log);
        return false;
    }
    return true;
}

bool HttpClient::proxyWantsNtlm(const HttpResult& result) {
    return proxyWants(result, "NTLM");
}

bool HttpClient::proxyWantsNegotiate(const HttpResult& result) {
    return proxyWants(result, "Negotiate");
}

bool HttpClient::proxyWants(const HttpResult& result, const char* scheme) {
    if (result.header.statusCode() != 407) return false;
    const MimeHeader& fields = result.header.fields();
    for (int32_t i = 0; i < fields.getNumFields(); ++i) {
        MimeField* f = fields.getFieldAt(i);
        if (f == nullptr || !f->nameEquals("Proxy-Authenticate")) continue;
        StringBuffer v(f->getValue());
        v.trimWhitespace();
        if (v.equalsIgnoreCase(scheme)) return true;
    }
    return false;
}

bool HttpClient::proxyConnectNegotiate(const char* proxyHost, int32_t proxyPort, const char* host,
                                       int32_t port, HttpControl& c, ProgressMonitor* monitor,
                                       LogBase& log) {
    LogContextExitor ctx(log, "proxyConnectNegotiate");
    if (monitor) monitor->progressInfo("HttpAuth", "Starting Proxy Negotiate Authentication");
    // The tunnel's CONNECT meets the 407 again and answers it with the
    // security package (ProxyLogin and ProxyPassword, or the credential
    // cache when both are empty).
    return reopenAsTunnel(proxyHost, proxyPort, host, port, c, "Negotiate",
                          "Proxy Negotiate authentication failed.", monitor, log);
}

bool HttpClient::reopenAsTunnel(const char* proxyHost, int32_t proxyPort, const char* host,
                                int32_t port, HttpControl& c, const char* scheme,
                                const char* failure, ProgressMonitor* monitor, LogBase& log) {
    m_socket.pending().clear();
    Route route;
    routeFor(c, host, port, route);
    if (!openProxyTunnel(m_socket, route, proxyHost, proxyPort, c, scheme,
                         "Failed to connect to proxy server (2)", monitor, log)) {
        log.LogError(failure);
        return false;
    }
    cleanHost(host, m_host);
    m_port = port;
    m_tls = false;
    m_proxyHost.setString(proxyHost);
    m_proxyPort = proxyPort;
    return true;
}

bool HttpClient::proxyConnectNtlm(const char* proxyHost, int32_t proxyPort, const char* host,
                                  int32_t port, HttpControl& c, ProgressMonitor* monitor,
                                  LogBase& log) {
    LogContextExitor ctx(log, "proxyConnectNtlm");
    if (monitor) monitor->progressInfo("HttpAuth", "Starting Proxy NTLM Authentication");
    if (c.ProxyLogin.getSizeUtf8() == 0 || c.ProxyPassword.getSizeUtf8() == 0) {
        log.LogError("The proxy asks for NTLM, but ProxyLogin and ProxyPassword are not set.");
        return false;
    }
    // The first CONNECT learns that NTLM is wanted; no Basic line goes out.
    return reopenAsTunnel(proxyHost, proxyPort, host, port, c, "NTLM",
                          "Proxy NTLM authentication failed.", monitor, log);
}

} // namespace tessaro
