#include "net/proxy/ProxyConnect.h"

#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/auth/ClsNtlm.h"
#include "net/auth/TessaroSSPI.h"
#include "net/dns/HostnameResolve.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "net/socket/SocketReadParams.h"
#include "net/socket/TessaroSocket.h"
#include "platform/sysinfo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace tessaro {

namespace {

constexpr uint32_t kHandshakeChunk = 2048;
// Largest proxy answer body read to get it out of the way.
constexpr uint32_t kMaxDiscardedBody = 1u << 20;

// Connects the socket to the proxy with the caller's bind address and
// connect time-out.
bool connectToProxy(TessaroSocket& socket, const char* proxyHost, int32_t proxyPort,
                    const char* clientBindIp, uint32_t heartbeatMs, uint32_t connectTimeoutMs,
                    LogBase& log, bool& dnsFailedOut, ProgressMonitor* monitor,
                    int32_t& failReasonOut) {
    socket.setClientBindIp(clientBindIp ? clientBindIp : "");
    socket.setConnectTimeoutMs(connectTimeoutMs);
    bool ok = socket.connect(proxyHost, proxyPort, 0, heartbeatMs, log, dnsFailedOut, monitor);
    failReasonOut = socket.connectFailReason();
    return ok;
}

bool sendMsg(TessaroSocket& s, const void* data, uint32_t n, uint32_t heartbeatMs, LogBase& log,
             ProgressMonitor* monitor) {
    return s.sendBytes(data, n, kHandshakeChunk, heartbeatMs, log, monitor);
}

bool readExact(TessaroSocket& s, void* buf, uint32_t n, uint32_t heartbeatMs, LogBase& log,
               ProgressMonitor* monitor) {
    uint32_t got = 0;
    IoOutcome ignored;
    return s.receiveExact(buf, n, heartbeatMs, log, monitor, got, ignored);
}

// True when the text is only digits and dots.
bool digitsAndDots(const StringBuffer& s) {
    if (s.getSize() == 0) return false;
    for (int32_t i = 0; i < s.getSize(); ++i) {
        char c = s.charAt(i);
        if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

bool fourNumbers(const char* text, uint8_t out[4]) {
    int a, b, c, d;
    char extra;
    if (std::sscanf(text, "%d.%d.%d.%d%c", &a, &b, &c, &d, &extra) != 4) return false;
    for (int v : {a, b, c, d})
        if (v < 0 || v > 255) return false;
    out[0] = static_cast<uint8_t>(a);
    out[1] = static_cast<uint8_t>(b);
    out[2] = static_cast<uint8_t>(c);
    out[3] = static_cast<uint8_t>(d);
    return true;
}

void logSocksStart(const char* which, ClsSocksClient& settings, const StringBuffer& host,
                   const StringBuffer& user, int32_t port, LogBase& log, ProgressMonitor* monitor) {
    log.LogData("socksHostname", host.getString());
    log.LogDataLong("socksPort", settings.socksPort());
    log.LogData("socksUsername", user.getString());
    if (monitor) {
        char text[600];
        std::snprintf(text, sizeof text, "%s:%d", host.getString(), port);
        monitor->progressInfo(which, text);
    }
}

} // namespace

bool socks4Connect(TessaroSocket& socket, const char* host, int32_t port, const char* clientBindIp,
                   const IoContext& io, bool& dnsFailedOut, int32_t& failReasonOut,
                   ClsSocksClient& settings) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    const uint32_t connectTimeoutMs = io.connectTimeoutMs;
    dnsFailedOut = false;
    failReasonOut = 0;
    StringBuffer proxyHost, user;
    settings.getSocksHostname(proxyHost);
    settings.getSocksUsername(user);
    {
        LogContextExitor ctx(log, "SOCKS4");
        logSocksStart("Socks4Connect", settings, proxyHost, user, port, log, monitor);
    }
    if (settings.socksPort() == 0 || proxyHost.getSize() == 0) {
        log.LogError("No SOCKS4 hostname and/or port");
        return false;
    }
    // SOCKS4 carries an address: the name is resolved here.
    StringBuffer target(host);
    target.trimWhitespace();
    StringBuffer ipText;
    if (isDottedQuad(target.getString())) {
        ipText.setSb(target);
    } else {
        uint32_t addr = 0;
        IoOutcome dns;
        if (!socket.dnsLookup(target.getString(), heartbeatMs, 0, connectTimeoutMs, log, monitor,
                              ipText, addr, dns)) {
            log.LogError("DNS lookup of target hostname failed. (for SOCKS4)");
            log.LogData("hostname", target.getString());
            return false;
        }
    }
    uint8_t ip[4];
    if (!fourNumbers(ipText.getString(), ip)) {
        log.LogError("Invalid SOCKS4 destination IP address");
        log.LogData("ipAddr", ipText.getString());
        return false;
    }
    if (!connectToProxy(socket, proxyHost.getString(), settings.socksPort(), clientBindIp,
                        heartbeatMs, connectTimeoutMs, log, dnsFailedOut, monitor, failReasonOut)) {
        log.LogError("Failed to connect to SOCKS4 server.");
        log.LogData("socksHostname", proxyHost.getString());
        log.LogDataLong("socksPort", settings.socksPort());
        return false;
    }
    socket.setIdleTimeoutMs(connectTimeoutMs);

    DataBuffer req;
    req.appendByte(4);
    req.appendByte(1);
    req.appendByte(static_cast<uint8_t>(port >> 8));
    req.appendByte(static_cast<uint8_t>(port));
    req.append(ip, 4);
    req.append(user.getString(), static_cast<uint32_t>(user.getSize()));
    req.appendByte(0);
    if (!sendMsg(socket, req.getData(), req.getSize(), heartbeatMs, log, monitor)) {
        log.LogError("Failed to send connect request to SOCKS4 server.");
        return false;
    }
    uint8_t reply[8];
    if (!readExact(socket, reply, 8, heartbeatMs, log, monitor)) {
        log.LogError("Failed to receive reply to SOCKS4 connect request.");
        return false;
    }
    if (reply[1] == 90) return true;
    log.LogError("SOCKS4 connect request denied.");
    log.LogDataLong("resultCode", reply[1]);
    return false;
}

bool socks5Connect(TessaroSocket& socket, const char* host, int32_t port, const char* clientBindIp,
                   const IoContext& io, bool& dnsFailedOut, int32_t& failReasonOut,
                   ClsSocksClient& settings) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    const uint32_t connectTimeoutMs = io.connectTimeoutMs;
    dnsFailedOut = false;
    failReasonOut = 0;
    StringBuffer proxyHost, user, password;
    settings.getSocksHostname(proxyHost);
    settings.getSocksUsername(user);
    settings.getSocksPassword(password);
    {
        LogContextExitor ctx(log, "SOCKS5");
        logSocksStart("Socks5Connect", settings, proxyHost, user, port, log, monitor);
    }
    if (settings.socksPort() == 0 || proxyHost.getSize() == 0) {
        log.LogError("No SOCKS5 hostname and/or port");
        return false;
    }
    StringBuffer target(host);
    target.trimWhitespace();
    if (target.getSize() == 0) {
        log.LogError("No target hostname for SOCKS5 connection.");
        return false;
    }
    uint8_t ip[4];
    const bool asAddress = digitsAndDots(target);
    if (asAddress && !fourNumbers(target.getString(), ip)) {
        log.LogError("Invalid SOCKS5 destination IP address");
        log.LogData("ipAddress", target.getString());
        return false;
    }
    // The name travels with a one-byte length: a longer one cannot be sent.
    if (!asAddress && target.getSize() > 255) {
        log.LogError("SOCKS5 destination hostname is longer than 255 bytes.");
        log.LogDataLong("hostnameLength", target.getSize());
        return false;
    }
    if (!connectToProxy(socket, proxyHost.getString(), settings.socksPort(), clientBindIp,
                        heartbeatMs, connectTimeoutMs, log, dnsFailedOut, monitor, failReasonOut)) {
        log.LogError("Failed to connect to SOCKS5 server.");
        log.LogData("socksHostname", proxyHost.getString());
        log.LogDataLong("socksPort", settings.socksPort());
        password.blankAndClear();
        return false;
    }
    socket.setIdleTimeoutMs(connectTimeoutMs);

    auto fail = [&](const char* why) {
        log.LogError(why);
        socket.close(log);
        password.blankAndClear();
        return false;
    };
    const bool haveCreds = user.getSize() != 0 && password.getSize() != 0;
    if (!haveCreds)
        log.LogInfo("No SOCKS5 username and/or password, requesting No-Authentication...");
    const uint8_t greetAuth[4] = {5, 2, 0, 2};
    const uint8_t greetNone[3] = {5, 1, 0};
    bool sent = haveCreds ? sendMsg(socket, greetAuth, 4, heartbeatMs, log, monitor)
                          : sendMsg(socket, greetNone, 3, heartbeatMs, log, monitor);
    if (!sent) return fail("Failed to send version identifier to SOCKS5 server.");
    uint8_t method[2];
    if (!readExact(socket, method, 2, heartbeatMs, log, monitor))
        return fail("Failed to receive method-select reply from SOCKS5 server.");
    if (method[1] == 2) {
        log.LogInfo("SOCKS5 server selected username/password authentication.");
        if (user.getSize() == 0) return fail("SOCKS5 username is empty.");
        if (password.getSize() == 0) return fail("SOCKS5 password is empty.");
        if (user.getSize() > 255 || password.getSize() > 255)
            return fail("SOCKS5 username or password is longer than 255 bytes.");
        DataBuffer sub;
        sub.appendByte(1);
        sub.appendByte(static_cast<uint8_t>(user.getSize()));
        sub.append(user.getString(), static_cast<uint32_t>(user.getSize()));
        sub.appendByte(static_cast<uint8_t>(password.getSize()));
        sub.append(password.getString(), static_cast<uint32_t>(password.getSize()));
        bool ok = sendMsg(socket, sub.getData(), sub.getSize(), heartbeatMs, log, monitor);
        sub.secureClear();
        if (!ok) return fail("Failed to send username/password to SOCKS5 server.");
        uint8_t status[2];
        if (!readExact(socket, status, 2, heartbeatMs, log, monitor))
            return fail("Failed to receive username/password reply from SOCKS5 server.");
        if (status[1] != 0) {
            // The password itself never goes to the log.
            log.LogData("username", user.getString());
            return fail("SOCKS5 server rejected username/password");
        }
    } else if (method[1] == 0) {
        log.LogInfo("SOCKS5 server is allowing no authentication.");
    } else {
        log.LogDataLong("method", method[1]);
        return fail("No acceptable SOCKS5 methods");
    }
    password.blankAndClear();

    DataBuffer req;
    const uint8_t head[3] = {5, 1, 0};
    req.append(head, 3);
    if (asAddress) {
        req.appendByte(1);
        req.append(ip, 4);
    } else {
        req.appendByte(3);
        req.appendByte(static_cast<uint8_t>(target.getSize()));
        req.append(target.getString(), static_cast<uint32_t>(target.getSize()));
    }
    req.appendByte(static_cast<uint8_t>(port >> 8));
    req.appendByte(static_cast<uint8_t>(port));
    if (!sendMsg(socket, req.getData(), req.getSize(), heartbeatMs, log, monitor))
        return fail("Failed to send connection request to SOCKS5 server.");
    uint8_t reply[4];
    if (!readExact(socket, reply, 4, heartbeatMs, log, monitor))
        return fail("Failed to receive response from SOCKS5 server..");
    if (reply[1] != 0) {
        log.LogDataLong("status", reply[1]);
        return fail("SOCKS5 server rejected connection request");
    }
    uint8_t bound[256];
    if (reply[3] == 1) {
        if (!readExact(socket, bound, 4, heartbeatMs, log, monitor))
            return fail("Failed to receive IPv4 address from SOCKS5 server.");
    } else if (reply[3] == 3) {
        uint8_t len = 0;
        if (!readExact(socket, &len, 1, heartbeatMs, log, monitor))
            return fail("Failed to receive domain name length from SOCKS5 server.");
        log.LogDataLong("domainNameLen", len);
        if (len && !readExact(socket, bound, len, heartbeatMs, log, monitor))
            return fail("Failed to receive domain name from SOCKS5 server.");
    } else if (reply[3] == 4) {
        return fail("IPv6 addresses not yet supported.");
    } else {
        return fail("Invalid response from SOCKS5 server");
    }
    if (!readExact(socket, bound, 2, heartbeatMs, log, monitor))
        return fail("Failed to receive port reply from SOCKS5 server.");
    return true;
}

// ---- HTTP CONNECT -----------------------------------------------------------

namespace {

// The status code of the answer's first line, 0 when there is none.
int statusCode(const StringBuffer& head) {
    const char* p = std::strchr(head.getString(), ' ');
    return p ? std::atoi(p + 1) : 0;
}

// The value of a header (first occurrence, name compared ignoring case), or
// empty.
std::string headerValue(const StringBuffer& head, const char* name) {
    std::string text(head.getString(), static_cast<size_t>(head.getSize()));
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = std::string("\n") + name + ":";
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = lower.find(key);
    if (pos == std::string::npos) return std::string();
    pos += key.size();
    size_t end = text.find_first_of("\r\n", pos);
    std::string v = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t a = v.find_first_not_of(" \t");
    size_t b = v.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
}

bool readHead(TessaroSocket& socket, uint32_t heartbeatMs, ProgressMonitor* monitor, LogBase& log,
              StringBuffer& head) {
    DataBuffer raw;
    bool ok = socket.receiveUntilBlankLine(raw, heartbeatMs, log, monitor);
    head.clear();
    head.appendN(raw.getData(), static_cast<int32_t>(raw.getSize()));
    return ok;
}

// Reads a chunked body; its bytes go to out.
bool readChunkedBody(TessaroSocket& socket, uint32_t heartbeatMs, ProgressMonitor* monitor,
                     LogBase& log, DataBuffer& out) {
    SocketReadParams params(heartbeatMs, monitor);
    if (monitor) monitor->setNoCounting(true);
    struct Restore {
        ProgressMonitor* m;
        ~Restore() {
            if (m) m->setNoCounting(false);
        }
    } restore{monitor};
    for (;;) {
        DataBuffer line;
        if (!socket.receiveLine(line, heartbeatMs, log, monitor)) {
            socket.close(log);
            log.LogError("Failed to get chunked HTTP proxy response (1)");
            return false;
        }
        line.appendByte(0);
        unsigned size = 0;
        if (std::sscanf(reinterpret_cast<const char*>(line.getData()), "%x", &size) != 1)
            return true;
        if (size == 0) {
            DataBuffer end;
            return socket.receiveLine(end, heartbeatMs, log, monitor);
        }
        if (out.getSize() + size > kMaxDiscardedBody) {
            socket.close(log);
            log.LogError("Chunked HTTP proxy response is too large.");
            return false;
        }
        if (!socket.ReadN(size, out, params, log)) {
            socket.close(log);
            log.LogError("Failed to get chunked HTTP proxy response (2)");
            return false;
        }
        DataBuffer crlf;
        if (!socket.ReadN(2, crlf, params, log)) {
            socket.close(log);
            log.LogError("Failed to get chunked HTTP proxy response (3)");
            return false;
        }
    }
}

// Reads what follows an answer head (chunked or with a length) so that it
// is not taken for the next answer on the same connection.
bool skipBody(TessaroSocket& socket, const StringBuffer& head, uint32_t heartbeatMs,
              ProgressMonitor* monitor, LogBase& log) {
    if (head.containsIgnoreCase("Transfer-Encoding: Chunked")) {
        log.LogInfo("Reading chunked HTTP proxy response...");
        DataBuffer body;
        if (!readChunkedBody(socket, heartbeatMs, monitor, log, body)) {
            log.LogError("Failed to read chunked response.");
            return false;
        }
        log.LogInfo("Finished receiving chunked response.");
        return true;
    }
    std::string len = headerValue(head, "Content-Length");
    if (len.empty()) return true;
    long n = std::strtol(len.c_str(), nullptr, 10);
    if (n <= 0) return true;
    if (n > static_cast<long>(kMaxDiscardedBody)) {
        log.LogError("HTTP proxy response body is too large.");
        return false;
    }
    DataBuffer body;
    SocketReadParams params(heartbeatMs, monitor);
    return socket.ReadN(static_cast<uint32_t>(n), body, params, log);
}

void proxyRequestHead(const char* host, int32_t port, StringBuffer& req) {
    char line[700];
    std::snprintf(line, sizeof line, "CONNECT %s:%d HTTP/1.1\r\n", host, port);
    req.setString(line);
    req.append("User-Agent: Tessaro/2.0\r\nConnection: Keep-Alive\r\nProxy-Connection: "
               "Keep-Alive\r\n");
}

// Sends the request; the log shows it with any credentials masked.
bool sendRequest(TessaroSocket& socket, const StringBuffer& req, uint32_t heartbeatMs,
                 ProgressMonitor* monitor, LogBase& log) {
    StringBuffer shown(req);
    int32_t at = -1;
    const char* p = std::strstr(shown.getString(), "Proxy-Authorization: ");
    if (p) at = static_cast<int32_t>(p - shown.getString());
    if (at >= 0) {
        // Keep the scheme name, hide the rest of the line.
        const char* sp = std::strchr(p + 21, ' ');
        const char* eol = std::strstr(p, "\r\n");
        if (sp && eol && sp < eol) {
            StringBuffer masked;
            masked.appendN(shown.getString(), static_cast<int32_t>(sp + 1 - shown.getString()));
            masked.append("***");
            masked.append(eol);
            shown.setSb(masked);
        }
    }
    shown.shorten(2); // the final empty line
    log.LogData("ConnectRequest", shown.getString());
    return socket.sendString(req, kHandshakeChunk, heartbeatMs, log, monitor);
}

// Adds the Basic Proxy-Authorization line; the joined login is wiped after.
void appendBasicProxyLogin(const char* user, const char* password, StringBuffer& req) {
    StringBuffer creds(user);
    creds.appendChar(':');
    creds.append(password);
    req.append("Proxy-Authorization: Basic ");
    base64EncodeToSb(creds.getString(), static_cast<uint32_t>(creds.getSize()), req);
    req.append("\r\n");
    creds.blankAndClear();
}

bool is2xx(int status) {
    return status >= 200 && status < 300;
}

// Sends CONNECT for host:port with one Proxy-Authorization line.
bool sendAuthorizedConnect(TessaroSocket& socket, const char* host, int32_t port,
                           const char* scheme, const char* credentials, uint32_t heartbeatMs,
                           ProgressMonitor* monitor, LogBase& log) {
    StringBuffer req;
    proxyRequestHead(host, port, req);
    req.append("Host: ");
    req.append(host);
    req.append("\r\nProxy-Authorization: ");
    req.append(scheme);
    req.append(" ");
    req.append(credentials);
    req.append("\r\n\r\n");
    if (!sendRequest(socket, req, heartbeatMs, monitor, log)) {
        log.LogError("Failed to send CONNECT request.");
        return false;
    }
    return true;
}

// The account a proxy handshake logs in with (all three may be empty).
struct ProxyLogin {
    const XString& user;
    const XString& password;
    const XString& domain;
};

bool ProxyConnectNtlm(const char* proxyHost, int32_t proxyPort, const char* host, int32_t port,
                      const char* clientBindIp, const ProxyLogin& login, TessaroSocket& socket,
                      const IoContext& io, bool& dnsFailedOut, int32_t& failReasonOut) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    const uint32_t connectTimeoutMs = io.connectTimeoutMs;
    LogContextExitor ctx(log, "ProxyConnectNtlm");
    ClsNtlm ntlm;
    ntlm.put_UserName(login.user);
    ntlm.put_Password(login.password);
    ntlm.put_Domain(login.domain);
    std::string computer;
    if (platform::getComputerName(computer)) {
        XString ws;
        ws.setFromUtf8(computer.c_str());
        ntlm.put_Workstation(ws);
    }
    socket.close(log);
    if (!connectToProxy(socket, proxyHost, proxyPort, clientBindIp, heartbeatMs, connectTimeoutMs,
                        log, dnsFailedOut, monitor, failReasonOut)) {
        log.LogError("Failed to connect to HTTP proxy server.");
        return false;
    }
    XString type1;
    if (!ntlm.genType1(type1, log)) return false;
    log.LogInfo("Sending CONNECT with NTLM Type1 message to proxy...");
    if (!sendAuthorizedConnect(socket, host, port, "NTLM", type1.getUtf8(), heartbeatMs, monitor,
                               log))
        return false;
    log.LogInfo("Receiving NTLM TYPE2 message from proxy...");
    StringBuffer head;
    if (!readHead(socket, heartbeatMs, monitor, log, head)) {
        log.LogError("Failed to read CONNECT NTLM TYPE1 response.");
        log.LogDataLong("numBytesReceived", head.getSize());
        log.LogData("responseData", head.getString());
        return false;
    }
    // The challenge answer's body must be out of the way before the next
    // request on the same connection.
    if (!skipBody(socket, head, heartbeatMs, monitor, log)) return false;
    const char* at = std::strstr(head.getString(), "Proxy-Authenticate: NTLM ");
    if (at == nullptr) {
        log.LogError("Error response from CONNECT request. (2)");
        log.LogData("ConnectResponse", head.getString());
        return false;
    }
    StringBuffer challenge;
    const char* v = at + std::strlen("Proxy-Authenticate: NTLM ");
    challenge.appendN(v, static_cast<int32_t>(std::strcspn(v, "\r\n")));
    challenge.trimWhitespace();
    log.LogData("NtlmChallenge", challenge.getString());
    XString t2, t3;
    t2.setFromUtf8(challenge.getString());
    if (!ntlm.genType3(t2, t3, log)) {
        log.LogError("Failed to generate NTLM Type 3 message.");
        return false;
    }
    log.LogInfo("Sending CONNECT with NTLM Type3 message to proxy...");
    if (!sendAuthorizedConnect(socket, host, port, "NTLM", t3.getUtf8(), heartbeatMs, monitor, log))
        return false;
    if (!readHead(socket, heartbeatMs, monitor, log, head)) {
        log.LogError("Failed to read CONNECT response.");
        return false;
    }
    StringBuffer shown(head);
    shown.trimWhitespace();
    log.LogData("Type3Response", shown.getString());
    if (!is2xx(statusCode(head))) {
        log.LogError("The HTTP proxy refused the NTLM login.");
        return false;
    }
    return true;
}

// Carries the Negotiate tokens of one proxy login in CONNECT requests on
// the socket: a 407 with a token asks for the next leg, a 2xx opens the
// tunnel (Kerberos under SPNEGO accepts the first token).
class ProxyNegotiateExchange : public PackageExchange {
public:
    ProxyNegotiateExchange(TessaroSocket& socket, const char* host, int32_t port,
                           uint32_t heartbeatMs, ProgressMonitor* monitor)
        : m_socket(socket), m_host(host), m_port(port), m_heartbeatMs(heartbeatMs),
          m_monitor(monitor) {}

    bool exchangePackage(DataBuffer& received, const DataBuffer& toSend, LogBase& log) override {
        received.clear();
        StringBuffer head;
        if (!connectLeg(toSend, head, log)) return false;
        const int status = statusCode(head);
        if (is2xx(status)) {
            m_accepted = true;
            tokenOf(head, received);
            return true;
        }
        if (status != 407) {
            log.LogError("The HTTP proxy did not open the tunnel.");
            log.LogDataLong("statusCode", status);
            return false;
        }
        if (!skipBody(m_socket, head, m_heartbeatMs, m_monitor, log)) return false;
        if (!tokenOf(head, received)) {
            log.LogError("The HTTP proxy refused the Negotiate login.");
            return false;
        }
        return true;
    }

    bool sendFinal(const DataBuffer& toSend, LogBase& log) override {
        if (m_accepted) return true;
        StringBuffer head;
        if (!connectLeg(toSend, head, log)) return false;
        const int status = statusCode(head);
        if (is2xx(status)) return true;
        log.LogError("The HTTP proxy refused the Negotiate login.");
        log.LogDataLong("statusCode", status);
        return false;
    }

    bool serverAccepted() const override { return m_accepted; }

private:
    bool connectLeg(const DataBuffer& token, StringBuffer& head, LogBase& log) {
        StringBuffer encoded;
        base64EncodeToSb(token.getData(), token.getSize(), encoded);
        log.LogInfo("Sending CONNECT with a Negotiate token to proxy...");
        if (!sendAuthorizedConnect(m_socket, m_host, m_port, "Negotiate", encoded.getString(),
                                   m_heartbeatMs, m_monitor, log))
            return false;
        if (!readHead(m_socket, m_heartbeatMs, m_monitor, log, head)) {
            log.LogError("Failed to read CONNECT response.");
            return false;
        }
        StringBuffer first(head);
        first.chopAtChar('\r');
        log.LogData("firstLine", first.getString());
        return true;
    }

    // The base64 token of a "Proxy-Authenticate: Negotiate <token>" line.
    static bool tokenOf(const StringBuffer& head, DataBuffer& out) {
        out.clear();
        std::string v = headerValue(head, "Proxy-Authenticate");
        if (v.size() <= 10 || strncasecmp(v.c_str(), "Negotiate ", 10) != 0) return false;
        v.erase(0, 10);
        ContentCoding b64;
        return b64.decodeBase64(v.c_str(), static_cast<uint32_t>(v.size()), out) &&
               out.getSize() > 0;
    }

    TessaroSocket& m_socket;
    const char* m_host;
    int32_t m_port;
    uint32_t m_heartbeatMs;
    ProgressMonitor* m_monitor;
    bool m_accepted = false;
};

// A CONNECT answered by the security package's "Negotiate" for the proxy's
// HTTP service, on a fresh connection to the proxy. An empty user and
// password use the credential cache; "DOMAIN\user" names the realm.
bool ProxyConnectNegotiate(const char* proxyHost, int32_t proxyPort, const char* host, int32_t port,
                           const char* clientBindIp, const ProxyLogin& login, TessaroSocket& socket,
                           const IoContext& io, bool& dnsFailedOut, int32_t& failReasonOut) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    const uint32_t connectTimeoutMs = io.connectTimeoutMs;
    LogContextExitor ctx(log, "ProxyConnectNegotiate");
    TessaroSSPI sspi;
    const int32_t package = sspi.findPackage("Negotiate");
    if (package < 0) {
        log.LogError("Failed to load Negotiate security package");
        return false;
    }
    StringBuffer userName(login.user.getUtf8());
    StringBuffer realm(login.domain.getUtf8());
    userName.trimWhitespace();
    userName.replaceChar('/', '\\');
    if (const char* sep = std::strchr(userName.getString(), '\\')) {
        StringBuffer rest(sep + 1);
        if (realm.getSize() == 0)
            realm.appendN(userName.getString(), static_cast<int32_t>(sep - userName.getString()));
        userName.setSb(rest);
    }
    realm.trimWhitespace();
    StringBuffer secret(login.password.getUtf8());
    if (userName.getSize() == 0 && secret.getSize() == 0) {
        userName.setString("default");
        secret.setString("default");
    }
    log.LogData("NegotiateLogin", userName.getString());
    StringBuffer proxyName(proxyHost);
    proxyName.toLowerCase();
    StringBuffer target("HTTP@");
    target.appendSb(proxyName);
    log.LogData("NegotiateTarget", target.getString());
    sspi.setTargetName(target.getString());

    socket.close(log);
    if (!connectToProxy(socket, proxyHost, proxyPort, clientBindIp, heartbeatMs, connectTimeoutMs,
                        log, dnsFailedOut, monitor, failReasonOut)) {
        log.LogError("Failed to connect to HTTP proxy server.");
        secret.blankAndClear();
        return false;
    }
    ProxyNegotiateExchange exchange(socket, host, port, heartbeatMs, monitor);
    sspi.setPackageExchange(&exchange);
    const bool ok = sspi.authenticate(package, realm.getSize() > 0 ? realm.getString() : nullptr,
                                      userName.getString(), secret.getString(), log);
    secret.blankAndClear();
    if (!ok) log.LogError("The HTTP proxy refused the Negotiate login.");
    return ok;
}

// Which login answers a 407: NTLM when the proxy offers it and a user is
// given (or Negotiate is not offered), else Negotiate.
bool offersScheme(const StringBuffer& head, const char* scheme) {
    StringBuffer line("Proxy-Authenticate: ");
    line.append(scheme);
    const char* text = head.getString();
    const size_t n = static_cast<size_t>(line.getSize());
    for (const char* at = text; (at = strcasestr(at, line.getString())) != nullptr; at += n) {
        const char next = at[n];
        if (next == '\r' || next == '\n' || next == ' ' || next == '\0') return true;
    }
    return false;
}

} // namespace

bool HttpProxyConnect(TessaroSocket& socket, const char* host, int32_t port,
                      const char* clientBindIp, const IoContext& io, bool& dnsFailedOut,
                      int32_t& failReasonOut, ClsHttpProxyClient& settings) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    const uint32_t connectTimeoutMs = io.connectTimeoutMs;
    dnsFailedOut = false;
    failReasonOut = 0;
    XString method, user, password, domain, proxyHost;
    settings.getHttpProxyAuthMethod(method);
    method.trim();
    settings.getHttpProxyUsername(user);
    settings.getHttpProxyPassword(password);
    settings.getHttpProxyDomain(domain);
    settings.getHttpProxyHostname(proxyHost);
    const int32_t proxyPort = settings.getHttpProxyPort();
    struct Wipe {
        XString& p;
        ~Wipe() { p.secureClear(); }
    } wipe{password};

    LogContextExitor ctx(log, "HttpProxyConnect");
    log.LogData("proxyHostname", proxyHost.getUtf8());
    log.LogDataLong("proxyPort", proxyPort);
    if (method.getSizeUtf8() > 0) log.LogData("proxyAuthMethod", method.getUtf8());
    if (user.getSizeUtf8() > 0) log.LogData("proxyUsername", user.getUtf8());
    if (proxyPort == 0 || proxyHost.getSizeUtf8() == 0) {
        log.LogError("No HTTP proxy hostname and/or port");
        return false;
    }
    bool basic = method.equalsIgnoreCaseUtf8("Basic");
    for (int attempt = 0;; ++attempt) {
        if (!connectToProxy(socket, proxyHost.getUtf8(), proxyPort, clientBindIp, heartbeatMs,
                            connectTimeoutMs, log, dnsFailedOut, monitor, failReasonOut)) {
            log.LogError("Failed to connect to HTTP proxy server.");
            return false;
        }
        StringBuffer req;
        proxyRequestHead(host, port, req);
        if (basic && user.getSizeUtf8() > 0)
            appendBasicProxyLogin(user.getUtf8(), password.getUtf8(), req);
        req.append("Host: ");
        req.append(host);
        req.append("\r\n\r\n");
        bool sent = sendRequest(socket, req, heartbeatMs, monitor, log);
        req.blankAndClear();
        if (!sent) {
            log.LogError("Failed to send CONNECT request.");
            return false;
        }
        StringBuffer head;
        if (!readHead(socket, heartbeatMs, monitor, log, head)) {
            log.LogError("Failed to read CONNECT response.");
            return false;
        }
        StringBuffer shown(head);
        shown.trimWhitespace();
        log.LogData("ConnectResponseHeader", shown.getString());
        StringBuffer firstLine(head);
        firstLine.chopAtChar('\r');
        log.LogData("firstLine", firstLine.getString());
        const int status = statusCode(head);
        if (is2xx(status)) return true;
        if (status != 407) {
            // Anything but success or a request for credentials means the
            // tunnel is not there.
            log.LogError("The HTTP proxy did not open the tunnel.");
            log.LogDataLong("statusCode", status);
            return false;
        }
        // The 407 body must be read before anything else is said.
        if (!skipBody(socket, head, heartbeatMs, monitor, log)) return false;
        StringBuffer flat(head);
        flat.truncateAtSubstring("\r\n\r\n", false);
        flat.replaceChar('\t', ' ');
        flat.replaceChar('\r', ' ');
        flat.replaceChar('\n', ' ');
        flat.collapseWhitespace();
        log.LogData("header", flat.getString());
        bool basicOffered = head.containsIgnoreCase("Proxy-Authenticate: Basic");
        const bool negotiateOffered = offersScheme(head, "Negotiate");
        if (negotiateOffered && (method.equalsIgnoreCaseUtf8("Negotiate") ||
                                 (!method.equalsIgnoreCaseUtf8("NTLM") && !basicOffered &&
                                  (!offersScheme(head, "NTLM") || user.getSizeUtf8() == 0))))
            return ProxyConnectNegotiate(proxyHost.getUtf8(), proxyPort, host, port, clientBindIp,
                                         ProxyLogin{user, password, domain}, socket, io,
                                         dnsFailedOut, failReasonOut);
        if (method.equalsIgnoreCaseUtf8("NTLM") || !basicOffered)
            return ProxyConnectNtlm(proxyHost.getUtf8(), proxyPort, host, port, clientBindIp,
                                    ProxyLogin{user, password, domain}, socket, io, dnsFailedOut,
                                    failReasonOut);
        if (attempt > 0 || (basic && user.getSizeUtf8() > 0)) {
            log.LogError("The HTTP proxy refused the Basic login.");
            return false;
        }
        basic = true;
        log.LogInfo("Re-sending with Basic Authorization header...");
        socket.close(log);
    }
}

} // namespace tessaro

namespace tessaro {

bool httpTunnelConnect(TessaroSocket& socket, const HttpTunnel& t, LogBase& log,
                       ProgressMonitor* monitor) {
    const char* host = t.host != nullptr ? t.host : "";
    StringBuffer req("CONNECT ");
    req.append(host);
    req.appendChar(':');
    req.appendInt(t.port);
    req.append(" HTTP/1.1\r\nUser-Agent: Tessaro/2.0\r\nProxy-Connection: keep-alive\r\n");
    if (t.basic && t.login != nullptr && *t.login != '\0')
        appendBasicProxyLogin(t.login, t.password != nullptr ? t.password : "", req);
    // The port goes into Host too: a proxy may route by it.
    req.append("Host: ");
    req.append(host);
    req.appendChar(':');
    req.appendInt(t.port);
    req.append("\r\n\r\n");
    log.LogInfo("Sending CONNECT to proxy...");
    bool sent = sendRequest(socket, req, t.heartbeatMs, monitor, log);
    req.blankAndClear();
    if (!sent) {
        log.LogError("Failed to send CONNECT request.");
        return false;
    }
    StringBuffer answer;
    if (!readHead(socket, t.heartbeatMs, monitor, log, answer)) {
        log.LogError("Failed to read CONNECT response.");
        return false;
    }
    const bool negotiate = answer.beginsWith("HTTP/1.1 407") && offersScheme(answer, "Negotiate") &&
                           (!answer.contains("NTLM") || t.login == nullptr || *t.login == '\0');
    if (negotiate || (answer.beginsWith("HTTP/1.1 407") && answer.contains("NTLM"))) {
        XString user, password, domain;
        user.setFromUtf8(t.login != nullptr ? t.login : "");
        password.setFromUtf8(t.password != nullptr ? t.password : "");
        bool dnsFailed = false;
        int32_t failReason = 0;
        const ProxyLogin account{user, password, domain};
        const IoContext io{.log = log,
                           .monitor = monitor,
                           .heartbeatMs = t.heartbeatMs,
                           .connectTimeoutMs = t.connectTimeoutMs};
        bool ok = negotiate ? ProxyConnectNegotiate(t.proxyHost, t.proxyPort, host, t.port, nullptr,
                                                    account, socket, io, dnsFailed, failReason)
                            : ProxyConnectNtlm(t.proxyHost, t.proxyPort, host, t.port, nullptr,
                                               account, socket, io, dnsFailed, failReason);
        password.secureClear();
        if (!ok) {
            log.LogError(negotiate ? "Proxy Negotiate authentication failed."
                                   : "Proxy NTLM authentication failed.");
            return false;
        }
        return true;
    }
    StringBuffer first(answer);
    first.chopAtChar('\r');
    first.chopAtChar('\n');
    if (first.contains(" 200 ")) return true;
    log.LogError("Error response from CONNECT request.");
    answer.trimWhitespace();
    log.LogData("ConnectResponse", answer.getString());
    return false;
}

} // namespace tessaro
