/*
 * Opens TCP connections through SOCKS4, SOCKS5 or HTTP CONNECT proxies. The public connect
 * functions build a route and pass it to dialTcp; the handshake functions hold the dialogue with
 * the proxy on a socket. For SOCKS, socksPrepare must first check the settings and fill the
 * request, because socksHandshake does not check the target again. For HTTP, httpProxyHandshake
 * opens the proxy connection itself through a callback, sends CONNECT, and on a 407 moves to
 * Basic, Negotiate or NTLM. An answer is read to its end before another request follows on the
 * same connection.
 */
#include "net/proxy/ProxyConnect.h"

#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/auth/ClsNtlm.h"
#include "net/auth/TessaroSSPI.h"
#include "net/conn/Dialer.h"
#include "net/conn/Route.h"
#include "net/dns/HostnameResolve.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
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
// Longest answer head and longest chunk-size line of a proxy's answer.
constexpr uint32_t kMaxAnswerHead = 64u * 1024;
constexpr uint32_t kMaxChunkLine = 4096;

bool sendMsg(TessaroSocket& s, const void* data, uint32_t n, const IoContext& io) {
    return s.sendBytes(data, n, kHandshakeChunk, io);
}

// Fills buf with exactly n bytes or fails. The count and the outcome detail are dropped, since a
// handshake cannot go on with part of a reply.
bool readExact(TessaroSocket& s, void* buf, uint32_t n, const IoContext& io) {
    uint32_t got = 0;
    IoOutcome ignored;
    return s.receiveExact(buf, n, io, got, ignored);
}

// True when the text is only digits and dots.
bool digitsAndDots(const StringBuffer& s) {
    // Empty text is not an address; without this line the loop would let it pass as one.
    if (s.getSize() == 0) return false;
    for (int32_t i = 0; i < s.getSize(); ++i) {
        char c = s.charAt(i);
        if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

// Parses text into four address bytes in the order written. The output is set only after all four
// numbers pass, so a failed call leaves it untouched.
bool fourNumbers(const char* text, uint8_t out[4]) {
    int a, b, c, d;
    char extra;
    if (std::sscanf(text, "%d.%d.%d.%d%c", &a, &b, &c, &d, &extra) != 4) return false;
    // %d also takes signs and larger numbers, so 300 or -1 gets as far as this check.
    for (int v : {a, b, c, d})
        if (v < 0 || v > 255) return false;
    out[0] = static_cast<uint8_t>(a);
    out[1] = static_cast<uint8_t>(b);
    out[2] = static_cast<uint8_t>(c);
    out[3] = static_cast<uint8_t>(d);
    return true;
}

// Opens the route to host:port through the one proxy the route names.
bool connectThrough(Route& route, TessaroSocket& socket, const char* host, int32_t port,
                    const char* clientBindIp, const IoContext& io, bool& dnsFailedOut,
                    int32_t& failReasonOut) {
    route.host.setString(host != nullptr ? host : "");
    route.port = port;
    route.bindIp.setString(clientBindIp != nullptr ? clientBindIp : "");
    DialResult result;
    const bool ok = dialTcp(route, socket, io, result);
    // Both details are handed back whether the dial worked or not.
    dnsFailedOut = result.dnsFailed;
    failReasonOut = result.failReason;
    return ok;
}

// Shared body of the two public SOCKS functions. The version passed in goes to the route; the one
// stored in settings is not consulted here.
bool socksConnect(int32_t version, TessaroSocket& socket, const char* host, int32_t port,
                  const char* clientBindIp, const IoContext& io, bool& dnsFailedOut,
                  int32_t& failReasonOut, ClsSocksClient& settings) {
    Route route;
    route.useSocks(settings, version);
    return connectThrough(route, socket, host, port, clientBindIp, io, dnsFailedOut, failReasonOut);
}

} // namespace

bool socks4Connect(TessaroSocket& socket, const char* host, int32_t port, const char* clientBindIp,
                   const IoContext& io, bool& dnsFailedOut, int32_t& failReasonOut,
                   ClsSocksClient& settings) {
    return socksConnect(4, socket, host, port, clientBindIp, io, dnsFailedOut, failReasonOut,
                        settings);
}

bool socks5Connect(TessaroSocket& socket, const char* host, int32_t port, const char* clientBindIp,
                   const IoContext& io, bool& dnsFailedOut, int32_t& failReasonOut,
                   ClsSocksClient& settings) {
    return socksConnect(5, socket, host, port, clientBindIp, io, dnsFailedOut, failReasonOut,
                        settings);
}

// Dials through the HTTP proxy in settings. If the route finds no usable proxy there, nothing is
// dialled and both outputs are reset, so the caller does not read stale values.
bool HttpProxyConnect(TessaroSocket& socket, const char* host, int32_t port,
                      const char* clientBindIp, const IoContext& io, bool& dnsFailedOut,
                      int32_t& failReasonOut, ClsHttpProxyClient& settings) {
    Route route;
    route.useHttpProxy(settings);
    if (!route.viaHttpProxy()) {
        LogContextExitor ctx(io.log, "HttpProxyConnect");
        io.log.LogError("No HTTP proxy hostname and/or port");
        dnsFailedOut = false;
        failReasonOut = 0;
        return false;
    }
    return connectThrough(route, socket, host, port, clientBindIp, io, dnsFailedOut, failReasonOut);
}

// Checks the proxy settings and turns the destination into what the SOCKS request carries: an
// address in out.ip when out.asAddress is set, otherwise the name in out.host. Nothing is sent to
// the proxy here, though SOCKS4 may need a DNS lookup. On false, out may be partly filled and must
// not go to socksHandshake.
bool socksPrepare(const SocksHop& hop, const char* host, int32_t port, TessaroSocket& socket,
                  const IoContext& io, SocksRequest& out) {
    LogBase& log = io.log;
    const bool v4 = hop.version == 4;
    out.version = hop.version;
    out.port = port;
    {
        LogContextExitor ctx(log, v4 ? "SOCKS4" : "SOCKS5");
        log.LogData("socksHostname", hop.host.getString());
        log.LogDataLong("socksPort", hop.port);
        log.LogData("socksUsername", hop.user.getString());
        if (io.monitor) {
            char text[600];
            std::snprintf(text, sizeof text, "%s:%d", hop.host.getString(), port);
            io.monitor->progressInfo(v4 ? "Socks4Connect" : "Socks5Connect", text);
        }
    }
    // Checked after the logging above, so that the log shows the unusable values too.
    if (hop.port == 0 || hop.host.getSize() == 0) {
        log.LogError(v4 ? "No SOCKS4 hostname and/or port" : "No SOCKS5 hostname and/or port");
        return false;
    }
    out.host.setString(host != nullptr ? host : "");
    // Trimming comes before the tests below, so a name of blanks counts as empty for SOCKS5.
    out.host.trimWhitespace();
    if (v4) {
        // SOCKS4 carries an address: the name is resolved here.
        StringBuffer ipText;
        // Text that is already an address skips the lookup; either way ipText ends up holding what
        // fourNumbers parses.
        if (isDottedQuad(out.host.getString())) {
            ipText.setSb(out.host);
        } else {
            uint32_t addr = 0;
            IoOutcome dns;
            if (!socket.dnsLookup(out.host.getString(), io, ipText, addr, dns)) {
                log.LogError("DNS lookup of target hostname failed. (for SOCKS4)");
                log.LogData("hostname", out.host.getString());
                return false;
            }
        }
        if (!fourNumbers(ipText.getString(), out.ip)) {
            log.LogError("Invalid SOCKS4 destination IP address");
            log.LogData("ipAddr", ipText.getString());
            return false;
        }
        out.asAddress = true;
        return true;
    }
    if (out.host.getSize() == 0) {
        log.LogError("No target hostname for SOCKS5 connection.");
        return false;
    }
    out.asAddress = digitsAndDots(out.host);
    if (out.asAddress && !fourNumbers(out.host.getString(), out.ip)) {
        log.LogError("Invalid SOCKS5 destination IP address");
        log.LogData("ipAddress", out.host.getString());
        return false;
    }
    // The name travels with a one-byte length: a longer one cannot be sent.
    if (!out.asAddress && out.host.getSize() > 255) {
        log.LogError("SOCKS5 destination hostname is longer than 255 bytes.");
        log.LogDataLong("hostnameLength", out.host.getSize());
        return false;
    }
    return true;
}

namespace {

bool socks4Handshake(TessaroSocket& socket, const SocksHop& hop, const SocksRequest& req,
                     const IoContext& io) {
    LogBase& log = io.log;
    const int32_t port = req.port;
    DataBuffer msg;
    msg.appendByte(4);
    msg.appendByte(1);
    // The port goes high byte first: 1080 becomes 4 and 56.
    msg.appendByte(static_cast<uint8_t>(port >> 8));
    msg.appendByte(static_cast<uint8_t>(port));
    msg.append(req.ip, 4);
    msg.append(hop.user.getString(), static_cast<uint32_t>(hop.user.getSize()));
    // The user name has no length field; this zero ends it and is sent even when the name is
    // empty.
    msg.appendByte(0);
    if (!sendMsg(socket, msg.getData(), msg.getSize(), io)) {
        log.LogError("Failed to send connect request to SOCKS4 server.");
        return false;
    }
    // Exactly eight bytes are read, since what follows already belongs to the tunnelled
    // connection.
    uint8_t reply[8];
    if (!readExact(socket, reply, 8, io)) {
        log.LogError("Failed to receive reply to SOCKS4 connect request.");
        return false;
    }
    // Code 90 means the request is granted; other codes are logged as a refusal.
    if (reply[1] == 90) return true;
    log.LogError("SOCKS4 connect request denied.");
    log.LogDataLong("resultCode", reply[1]);
    return false;
}

// Runs the SOCKS5 dialogue in order: offer methods, log in if the server asks, request the
// connection, read the reply. Each step reads just the bytes of its own answer, as the next ones
// belong to the following step or, at the end, to the tunnel.
bool socks5Handshake(TessaroSocket& socket, const SocksHop& hop, const SocksRequest& req,
                     const IoContext& io) {
    LogBase& log = io.log;
    const StringBuffer& user = hop.user;
    const StringBuffer& password = hop.password;
    const StringBuffer& target = req.host;
    const int32_t port = req.port;
    // Logs the reason, closes the socket and yields false. A dialogue broken off halfway leaves
    // the stream in the middle of an exchange, so the connection cannot serve another try.
    auto fail = [&](const char* why) {
        log.LogError(why);
        socket.close(log);
        return false;
    };
    // Both parts are needed: a user name without a password counts as no login, and only the
    // no-authentication method is offered.
    const bool haveCreds = user.getSize() != 0 && password.getSize() != 0;
    if (!haveCreds)
        log.LogInfo("No SOCKS5 username and/or password, requesting No-Authentication...");
    // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user name
    // and password.
    const uint8_t greetAuth[4] = {5, 2, 0, 2};
    const uint8_t greetNone[3] = {5, 1, 0};
    bool sent = haveCreds ? sendMsg(socket, greetAuth, 4, io) : sendMsg(socket, greetNone, 3, io);
    if (!sent) return fail("Failed to send version identifier to SOCKS5 server.");
    uint8_t method[2];
    if (!readExact(socket, method, 2, io))
        return fail("Failed to receive method-select reply from SOCKS5 server.");
    if (method[1] == 2) {
        log.LogInfo("SOCKS5 server selected username/password authentication.");
        // A server may pick method 2 although only method 0 was offered; at least one of the two
        // texts is then empty and the dialogue ends here.
        if (user.getSize() == 0) return fail("SOCKS5 username is empty.");
        if (password.getSize() == 0) return fail("SOCKS5 password is empty.");
        // Each length travels in one byte: 256 would be cast to 0 and the server would misread the
        // rest.
        if (user.getSize() > 255 || password.getSize() > 255)
            return fail("SOCKS5 username or password is longer than 255 bytes.");
        // Holds the login version 1, then length and text of the user name, then length and text
        // of the password.
        DataBuffer sub;
        sub.appendByte(1);
        sub.appendByte(static_cast<uint8_t>(user.getSize()));
        sub.append(user.getString(), static_cast<uint32_t>(user.getSize()));
        sub.appendByte(static_cast<uint8_t>(password.getSize()));
        sub.append(password.getString(), static_cast<uint32_t>(password.getSize()));
        bool ok = sendMsg(socket, sub.getData(), sub.getSize(), io);
        // Wiped before the result is looked at, so this copy of the password is also gone when the
        // send failed.
        sub.secureClear();
        if (!ok) return fail("Failed to send username/password to SOCKS5 server.");
        uint8_t status[2];
        if (!readExact(socket, status, 2, io))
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

    DataBuffer msg;
    const uint8_t head[3] = {5, 1, 0};
    msg.append(head, 3);
    if (req.asAddress) {
        msg.appendByte(1);
        msg.append(req.ip, 4);
    } else {
        msg.appendByte(3);
        // The cast loses nothing because socksPrepare refuses names over 255 bytes.
        msg.appendByte(static_cast<uint8_t>(target.getSize()));
        msg.append(target.getString(), static_cast<uint32_t>(target.getSize()));
    }
    msg.appendByte(static_cast<uint8_t>(port >> 8));
    msg.appendByte(static_cast<uint8_t>(port));
    if (!sendMsg(socket, msg.getData(), msg.getSize(), io))
        return fail("Failed to send connection request to SOCKS5 server.");
    // The last of these four bytes tells which form of address follows, and so how much of the
    // reply is left to read.
    uint8_t reply[4];
    if (!readExact(socket, reply, 4, io))
        return fail("Failed to receive response from SOCKS5 server..");
    if (reply[1] != 0) {
        log.LogDataLong("status", reply[1]);
        return fail("SOCKS5 server rejected connection request");
    }
    // The bound address is not used but must be drained. The buffer holds the longest name, since
    // a one-byte length ends at 255.
    uint8_t bound[256];
    if (reply[3] == 1) {
        if (!readExact(socket, bound, 4, io))
            return fail("Failed to receive IPv4 address from SOCKS5 server.");
    } else if (reply[3] == 3) {
        uint8_t len = 0;
        if (!readExact(socket, &len, 1, io))
            return fail("Failed to receive domain name length from SOCKS5 server.");
        log.LogDataLong("domainNameLen", len);
        if (len && !readExact(socket, bound, len, io))
            return fail("Failed to receive domain name from SOCKS5 server.");
    } else if (reply[3] == 4) {
        return fail("IPv6 addresses not yet supported.");
    } else {
        return fail("Invalid response from SOCKS5 server");
    }
    // The two port bytes end the reply. They may overwrite the address, since neither is kept.
    if (!readExact(socket, bound, 2, io))
        return fail("Failed to receive port reply from SOCKS5 server.");
    return true;
}

} // namespace

// Picks the dialogue by request.version, where anything but 4 runs as SOCKS5. The request must
// come from a successful socksPrepare for the same hop.
bool socksHandshake(TessaroSocket& socket, const SocksHop& hop, const SocksRequest& request,
                    const IoContext& io) {
    return request.version == 4 ? socks4Handshake(socket, hop, request, io)
                                : socks5Handshake(socket, hop, request, io);
}

// ---- HTTP CONNECT -----------------------------------------------------------

namespace {

// The status code of the answer's first line, 0 when there is none.
int statusCode(const StringBuffer& head) {
    // The code follows the first space: "HTTP/1.1 407 Proxy" gives 407, because atoi stops at the
    // next space. Zero is neither 2xx nor 407, so callers treat such an answer as a refusal.
    const char* p = std::strchr(head.getString(), ' ');
    return p ? std::atoi(p + 1) : 0;
}

// The value of a header (first occurrence, name compared ignoring case), or
// empty.
std::string headerValue(const StringBuffer& head, const char* name) {
    std::string text(head.getString(), static_cast<size_t>(head.getSize()));
    // Only the copy is lowered, so the value keeps its case, which base64 tokens need. Both texts
    // have the same length, so a position found in one fits the other.
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line feed ties the name to the start of a line; without it, a search for one
    // name could hit the tail of a longer one.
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

// How one handshake talks to the proxy: the socket, the destination and
// the context of the calls.
struct ProxyTalk {
    // Nothing here is owned: the socket, the host text and the context must outlive the talk.
    TessaroSocket& socket;
    const char* host;
    int32_t port;
    const IoContext& io;
};

// The context of reading one answer of the proxy, head and body alike:
// within the idle time-out counted from now, so that a proxy that trickles
// its answer does not hold the connect.
IoContext answerStep(const ProxyTalk& t) {
    // Called once per answer, with the result passed to both readHead and skipBody; a second call
    // would start the time anew for the body.
    return t.io.withBudget(t.socket.idleTimeoutFor(t.io), t.io.idleTimeoutName);
}

// The proxy's answer head, read within the answer's step.
bool readHead(const ProxyTalk& t, const IoContext& step, StringBuffer& head) {
    DataBuffer raw;
    // What arrived is copied to head even on failure, so that a caller can log the partial answer.
    bool ok = t.socket.receiveUntilBlankLine(raw, step, kMaxAnswerHead);
    head.clear();
    head.appendN(raw.getData(), static_cast<int32_t>(raw.getSize()));
    return ok;
}

// Reads a chunked body; its bytes go to out.
bool readChunkedBody(TessaroSocket& socket, const IoContext& io, DataBuffer& out) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    if (monitor) monitor->setNoCounting(true);
    // Undoes setNoCounting(true) on whichever return ends the loop; without a monitor it does
    // nothing.
    struct Restore {
        ProgressMonitor* m;
        ~Restore() {
            if (m) m->setNoCounting(false);
        }
    } restore{monitor};
    for (;;) {
        DataBuffer line;
        if (!socket.receiveLine(line, io, kMaxChunkLine)) {
            socket.close(log);
            log.LogError("Failed to get chunked HTTP proxy response (1)");
            return false;
        }
        // Ends the bytes with a zero, since sscanf needs terminated text. The size is hexadecimal:
        // a line of 1a announces 26 bytes.
        line.appendByte(0);
        unsigned size = 0;
        if (std::sscanf(reinterpret_cast<const char*>(line.getData()), "%x", &size) != 1)
            return true;
        if (size == 0) {
            DataBuffer end;
            return socket.receiveLine(end, io, kMaxChunkLine);
        }
        if (out.getSize() + size > kMaxDiscardedBody) {
            socket.close(log);
            log.LogError("Chunked HTTP proxy response is too large.");
            return false;
        }
        IoOutcome outcome;
        if (!socket.ReadN(size, out, io, outcome)) {
            socket.close(log);
            log.LogError("Failed to get chunked HTTP proxy response (2)");
            return false;
        }
        // The line end after a chunk is not part of its size. Left unread, it would be taken for
        // the next size line, fail to parse and end the loop early.
        DataBuffer crlf;
        if (!socket.ReadN(2, crlf, io, outcome)) {
            socket.close(log);
            log.LogError("Failed to get chunked HTTP proxy response (3)");
            return false;
        }
    }
}

// Reads what follows an answer head (chunked or with a length) so that it
// is not taken for the next answer on the same connection; within the
// answer's step, like its head.
bool skipBody(const ProxyTalk& t, const IoContext& step, const StringBuffer& head) {
    LogBase& log = t.io.log;
    if (head.containsIgnoreCase("Transfer-Encoding: Chunked")) {
        log.LogInfo("Reading chunked HTTP proxy response...");
        DataBuffer body;
        if (!readChunkedBody(t.socket, step, body)) {
            log.LogError("Failed to read chunked response.");
            return false;
        }
        log.LogInfo("Finished receiving chunked response.");
        return true;
    }
    std::string len = headerValue(head, "Content-Length");
    // Without chunking or a length the answer is taken to have no body.
    if (len.empty()) return true;
    long n = std::strtol(len.c_str(), nullptr, 10);
    if (n <= 0) return true;
    // A body over 1048576 bytes is not read. The caller then gives up, because the unread rest
    // still sits on the connection.
    if (n > static_cast<long>(kMaxDiscardedBody)) {
        log.LogError("HTTP proxy response body is too large.");
        return false;
    }
    DataBuffer body;
    IoOutcome outcome;
    return t.socket.ReadN(static_cast<uint32_t>(n), body, step, outcome);
}

// The request line and the fixed lines. Host carries the port too: a proxy
// may route by it.
void proxyRequestHead(const ProxyTalk& t, StringBuffer& req) {
    char line[700];
    std::snprintf(line, sizeof line, "CONNECT %s:%d HTTP/1.1\r\n", t.host, t.port);
    // The request is left open: callers add their login line, if any, and the empty line that ends
    // it.
    req.setString(line);
    req.append("User-Agent: Tessaro/2.0\r\nConnection: Keep-Alive\r\nProxy-Connection: "
               "Keep-Alive\r\n");
    std::snprintf(line, sizeof line, "Host: %s:%d\r\n", t.host, t.port);
    req.append(line);
}

// Sends the request; the log shows it with any credentials masked.
bool sendRequest(const ProxyTalk& t, const StringBuffer& req) {
    StringBuffer shown(req);
    int32_t at = -1;
    // The masking works on the copy, so req goes out unchanged. The header name with its colon and
    // blank is 21 characters, so the search from p + 21 finds the blank after the scheme: "Basic
    // abc" is shown as "Basic ***".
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
    t.io.log.LogData("ConnectRequest", shown.getString());
    return t.socket.sendString(req, kHandshakeChunk, t.io);
}

// Adds the Basic Proxy-Authorization line; the joined login is wiped after.
void appendBasicProxyLogin(const char* user, const char* password, StringBuffer& req) {
    StringBuffer creds(user);
    creds.appendChar(':');
    creds.append(password);
    req.append("Proxy-Authorization: Basic ");
    // Encoded straight onto the request, which therefore holds the login too and has to be wiped
    // by the caller.
    base64EncodeToSb(creds.getString(), static_cast<uint32_t>(creds.getSize()), req);
    req.append("\r\n");
    creds.blankAndClear();
}

bool is2xx(int status) {
    return status >= 200 && status < 300;
}

// Sends CONNECT for the destination with one Proxy-Authorization line.
bool sendAuthorizedConnect(const ProxyTalk& t, const char* scheme, const char* credentials) {
    StringBuffer req;
    proxyRequestHead(t, req);
    req.append("Proxy-Authorization: ");
    req.append(scheme);
    req.append(" ");
    req.append(credentials);
    req.append("\r\n\r\n");
    const bool sent = sendRequest(t, req);
    // Wiped whether or not the send worked, as it holds the credentials.
    req.blankAndClear();
    if (!sent) {
        t.io.log.LogError("Failed to send CONNECT request.");
        return false;
    }
    return true;
}

// (Re)connects to the proxy for a login that needs a fresh connection.
bool reopenProxy(const ProxyTalk& t, const std::function<bool()>& openProxy) {
    // Closing first drops any unread rest of an earlier answer together with the old connection.
    t.socket.close(t.io.log);
    if (openProxy()) return true;
    t.io.log.LogError("Failed to connect to HTTP proxy server.");
    return false;
}

// Logs in with NTLM in two CONNECT requests on one connection: Type 1 opens, the proxy answers
// with a Type 2 challenge, and Type 3 replies to it. NTLM ties the login to the connection, so
// reopenProxy runs before the first request and must not run between the two.
bool ProxyConnectNtlm(const ProxyTalk& t, const HttpProxyHop& hop,
                      const std::function<bool()>& openProxy) {
    LogBase& log = t.io.log;
    LogContextExitor ctx(log, "ProxyConnectNtlm");
    ClsNtlm ntlm;
    ntlm.put_UserName(hop.user);
    ntlm.put_Password(hop.password);
    ntlm.put_Domain(hop.domain);
    std::string computer;
    // The workstation name is optional: if it cannot be read, the login goes on without it.
    if (platform::getComputerName(computer)) {
        XString ws;
        ws.setFromUtf8(computer.c_str());
        ntlm.put_Workstation(ws);
    }
    if (!reopenProxy(t, openProxy)) return false;
    XString type1;
    if (!ntlm.genType1(type1, log)) return false;
    log.LogInfo("Sending CONNECT with NTLM Type1 message to proxy...");
    if (!sendAuthorizedConnect(t, "NTLM", type1.getUtf8())) return false;
    log.LogInfo("Receiving NTLM TYPE2 message from proxy...");
    StringBuffer head;
    const IoContext challengeStep = answerStep(t);
    if (!readHead(t, challengeStep, head)) {
        log.LogError("Failed to read CONNECT NTLM TYPE1 response.");
        log.LogDataLong("numBytesReceived", head.getSize());
        log.LogData("responseData", head.getString());
        return false;
    }
    // The challenge answer's body must be out of the way before the next
    // request on the same connection.
    if (!skipBody(t, challengeStep, head)) return false;
    // The trailing blank keeps a bare NTLM offer from matching, so an answer without a challenge
    // ends the login here.
    const char* at = std::strstr(head.getString(), "Proxy-Authenticate: NTLM ");
    if (at == nullptr) {
        log.LogError("Error response from CONNECT request. (2)");
        log.LogData("ConnectResponse", head.getString());
        return false;
    }
    // The token is copied up to the line end, because head is overwritten by the next answer.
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
    if (!sendAuthorizedConnect(t, "NTLM", t3.getUtf8())) return false;
    // A new step gives the second answer its own full time.
    if (!readHead(t, answerStep(t), head)) {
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
    explicit ProxyNegotiateExchange(const ProxyTalk& talk) : m_talk(talk) {}

    // Sends one token and brings back the proxy's. True means either that the tunnel is open, with
    // m_accepted set, or that a 407 brought a token for the next leg; a 407 without one is a
    // refusal.
    bool exchangePackage(DataBuffer& received, const DataBuffer& toSend, LogBase& log) override {
        received.clear();
        StringBuffer head;
        const IoContext step = answerStep(m_talk);
        if (!connectLeg(toSend, step, head, log)) return false;
        const int status = statusCode(head);
        if (is2xx(status)) {
            m_accepted = true;
            // A token in the success answer is optional, so the result is ignored and received may
            // stay empty.
            tokenOf(head, received);
            return true;
        }
        if (status != 407) {
            log.LogError("The HTTP proxy did not open the tunnel.");
            log.LogDataLong("statusCode", status);
            return false;
        }
        // The next leg uses the same connection, so the body has to be gone first.
        if (!skipBody(m_talk, step, head)) return false;
        if (!tokenOf(head, received)) {
            log.LogError("The HTTP proxy refused the Negotiate login.");
            return false;
        }
        return true;
    }

    bool sendFinal(const DataBuffer& toSend, LogBase& log) override {
        // Once the tunnel is open, another CONNECT would travel to the destination as data, so
        // nothing is sent.
        if (m_accepted) return true;
        StringBuffer head;
        if (!connectLeg(toSend, answerStep(m_talk), head, log)) return false;
        const int status = statusCode(head);
        if (is2xx(status)) return true;
        log.LogError("The HTTP proxy refused the Negotiate login.");
        log.LogDataLong("statusCode", status);
        return false;
    }

    bool serverAccepted() const override { return m_accepted; }

private:
    // One round: encodes the token, sends it in a CONNECT and reads the head of the answer.
    // Judging the status is left to the caller.
    bool connectLeg(const DataBuffer& token, const IoContext& step, StringBuffer& head,
                    LogBase& log) {
        StringBuffer encoded;
        base64EncodeToSb(token.getData(), token.getSize(), encoded);
        log.LogInfo("Sending CONNECT with a Negotiate token to proxy...");
        if (!sendAuthorizedConnect(m_talk, "Negotiate", encoded.getString())) return false;
        if (!readHead(m_talk, step, head)) {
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
        // The word and its blank take 10 characters, so a bare Negotiate, 9 long after trimming,
        // is turned down before the decoding.
        if (v.size() <= 10 || strncasecmp(v.c_str(), "Negotiate ", 10) != 0) return false;
        v.erase(0, 10);
        ContentCoding b64;
        return b64.decodeBase64(v.c_str(), static_cast<uint32_t>(v.size()), out) &&
               out.getSize() > 0;
    }

    // Refers to the caller's ProxyTalk, which must outlive this object.
    const ProxyTalk& m_talk;
    // Set on a 2xx in exchangePackage and never reset, so one object serves one login.
    bool m_accepted = false;
};

// A CONNECT answered by the security package's "Negotiate" for the proxy's
// HTTP service, on a fresh connection to the proxy. An empty user and
// password use the credential cache; "DOMAIN\user" names the realm.
bool ProxyConnectNegotiate(const ProxyTalk& t, const HttpProxyHop& hop,
                           const std::function<bool()>& openProxy) {
    LogBase& log = t.io.log;
    LogContextExitor ctx(log, "ProxyConnectNegotiate");
    TessaroSSPI sspi;
    // Looked up before the connection is touched, so a missing package costs no reconnect.
    const int32_t package = sspi.findPackage("Negotiate");
    if (package < 0) {
        log.LogError("Failed to load Negotiate security package");
        return false;
    }
    StringBuffer userName(hop.user.getUtf8());
    StringBuffer realm(hop.domain.getUtf8());
    userName.trimWhitespace();
    // Both separators work: CORP/ann and CORP\ann give realm CORP and user ann. A domain from the
    // settings wins over the prefix, which is cut off all the same.
    userName.replaceChar('/', '\\');
    if (const char* sep = std::strchr(userName.getString(), '\\')) {
        // The rest is copied first because sep points into userName, which is replaced below.
        StringBuffer rest(sep + 1);
        if (realm.getSize() == 0)
            realm.appendN(userName.getString(), static_cast<int32_t>(sep - userName.getString()));
        userName.setSb(rest);
    }
    realm.trimWhitespace();
    StringBuffer secret(hop.password.getUtf8());
    if (userName.getSize() == 0 && secret.getSize() == 0) {
        userName.setString("default");
        secret.setString("default");
    }
    log.LogData("NegotiateLogin", userName.getString());
    StringBuffer proxyName(hop.host);
    proxyName.toLowerCase();
    StringBuffer target("HTTP@");
    target.appendSb(proxyName);
    log.LogData("NegotiateTarget", target.getString());
    sspi.setTargetName(target.getString());

    if (!reopenProxy(t, openProxy)) {
        secret.blankAndClear();
        return false;
    }
    // The login runs through this object, so it must live until authenticate returns.
    ProxyNegotiateExchange exchange(t);
    sspi.setPackageExchange(&exchange);
    const bool ok = sspi.authenticate(package, realm.getSize() > 0 ? realm.getString() : nullptr,
                                      userName.getString(), secret.getString(), log);
    secret.blankAndClear();
    if (!ok) log.LogError("The HTTP proxy refused the Negotiate login.");
    return ok;
}

// Whether the answer offers the scheme (as a word of its own).
bool offersScheme(const StringBuffer& head, const char* scheme) {
    StringBuffer line("Proxy-Authenticate: ");
    line.append(scheme);
    const char* text = head.getString();
    const size_t n = static_cast<size_t>(line.getSize());
    // A hit inside a longer word does not count and the search goes on behind it: NTLM followed by
    // a line end or a blank matches, NTLMx does not.
    for (const char* at = text; (at = strcasestr(at, line.getString())) != nullptr; at += n) {
        const char next = at[n];
        if (next == '\r' || next == '\n' || next == ' ' || next == '\0') return true;
    }
    return false;
}

// A refusal: the answer goes to the log whole.
bool connectRefused(const StringBuffer& head, LogBase& log) {
    log.LogError("Error response from CONNECT request.");
    StringBuffer shown(head);
    shown.trimWhitespace();
    log.LogData("ConnectResponse", shown.getString());
    log.LogDataLong("statusCode", statusCode(head));
    return false;
}

} // namespace

// Opens the tunnel to host:port through the HTTP proxy. A round reopens the connection, sends
// CONNECT and judges the answer: 2xx is success, 407 picks a login, and the rest is a refusal.
// Only Basic is retried in this loop; NTLM and Negotiate take over with a fresh connection and a
// dialogue of their own.
bool httpProxyHandshake(TessaroSocket& socket, const char* host, int32_t port,
                        const HttpProxyHop& hop, const std::function<bool()>& openProxy,
                        const IoContext& io) {
    LogBase& log = io.log;
    const ProxyTalk t{socket, host != nullptr ? host : "", port, io};
    XString method;
    method.copyFromX(hop.authMethod);
    method.trim();
    const XString& user = hop.user;

    LogContextExitor ctx(log, "HttpProxyConnect");
    log.LogData("proxyHostname", hop.host.getString());
    log.LogDataLong("proxyPort", hop.port);
    if (method.getSizeUtf8() > 0) log.LogData("proxyAuthMethod", method.getUtf8());
    if (user.getSizeUtf8() > 0) log.LogData("proxyUsername", user.getUtf8());
    if (hop.port == 0 || hop.host.getSize() == 0) {
        log.LogError("No HTTP proxy hostname and/or port");
        return false;
    }
    // With Basic asked for, the login goes out in the first request. Otherwise the first round
    // carries none and learns from the 407 what the proxy offers.
    bool basic = method.equalsIgnoreCaseUtf8("Basic");
    for (int attempt = 0;; ++attempt) {
        if (!reopenProxy(t, openProxy)) return false;
        StringBuffer req;
        proxyRequestHead(t, req);
        if (basic && user.getSizeUtf8() > 0)
            appendBasicProxyLogin(user.getUtf8(), hop.password.getUtf8(), req);
        req.append("\r\n");
        bool sent = sendRequest(t, req);
        req.blankAndClear();
        if (!sent) {
            log.LogError("Failed to send CONNECT request.");
            return false;
        }
        StringBuffer head;
        const IoContext step = answerStep(t);
        if (!readHead(t, step, head)) {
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
        // Anything but success or a request for credentials means the
        // tunnel is not there.
        if (status != 407) return connectRefused(head, log);
        // The 407 body must be read before anything else is said.
        if (!skipBody(t, step, head)) return false;
        // A one-line copy for the log; head stays as it came, since the scheme tests below search
        // it.
        StringBuffer flat(head);
        flat.truncateAtSubstring("\r\n\r\n", false);
        flat.replaceChar('\t', ' ');
        flat.replaceChar('\r', ' ');
        flat.replaceChar('\n', ' ');
        flat.collapseWhitespace();
        log.LogData("header", flat.getString());
        bool basicOffered = head.containsIgnoreCase("Proxy-Authenticate: Basic");
        const bool negotiateOffered = offersScheme(head, "Negotiate");
        // Negotiate is taken when asked for by name, or when NTLM is not asked for and Basic is
        // not offered. If the proxy then offers NTLM as well, a user name tips the choice to NTLM,
        // and a missing one to Negotiate, which can use cached credentials.
        if (negotiateOffered && (method.equalsIgnoreCaseUtf8("Negotiate") ||
                                 (!method.equalsIgnoreCaseUtf8("NTLM") && !basicOffered &&
                                  (!offersScheme(head, "NTLM") || user.getSizeUtf8() == 0))))
            return ProxyConnectNegotiate(t, hop, openProxy);
        // Also the way for a 407 that offers neither Basic nor Negotiate; that login fails if the
        // proxy answers without an NTLM challenge.
        if (method.equalsIgnoreCaseUtf8("NTLM") || !basicOffered)
            return ProxyConnectNtlm(t, hop, openProxy);
        // Basic again only when it was not sent yet and there is a login.
        if (attempt > 0 || basic || user.getSizeUtf8() == 0) {
            // Tells a rejected login apart from a proxy that wants one when no user name is set.
            if (basic && user.getSizeUtf8() > 0)
                log.LogError("The HTTP proxy refused the Basic login.");
            return connectRefused(head, log);
        }
        // The next round sends the login. A further 407 then ends in the branch above or in one of
        // the other logins, so the loop runs at most twice.
        basic = true;
        log.LogInfo("Re-sending with Basic Authorization header...");
    }
}

} // namespace tessaro
