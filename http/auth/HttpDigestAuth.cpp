/*
 * Turns a server's Digest challenge into the Authorization line that answers it. The challenge is
 * parsed into a scheme and name/value pairs, then the response is hashed in two steps: HA1 from
 * login, realm and password, and a final hash over HA1, the nonces, method and URI. HttpDigestAuth
 * draws a random client nonce and hands it to HttpDigestAuthWithNonce, which checks the challenge,
 * runs both steps and writes the line. Nothing is kept between calls. Hash and line must carry the
 * same values, since the server recomputes the hash from what it reads.
 */
#include "http/auth/HttpDigestAuth.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/digest/Md5.h"
#include "platform/random.h"

#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

// Visible ASCII without the HTTP separators. The unsigned cast matters where char is signed: bytes
// from 0x80 up would otherwise be negative and pass as control characters instead of failing the
// upper bound.
bool isTokenChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// A value put between double quotes in our answer.
void appendQuoted(StringBuffer& out, const std::string& v) {
    out.appendChar('"');
    for (char c : v) {
        // Puts back the escapes that parse removed: a realm sent as "a\"b" is held as a"b and
        // leaves as "a\"b" again.
        if (c == '"' || c == '\\') out.appendChar('\\');
        out.appendChar(c);
    }
    out.appendChar('"');
}

bool hasLineBreak(const std::string& v) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the set
    // would end before it.
    return v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// True when the comma-separated qop list names "auth" itself.
bool offersAuth(const std::string& qop) {
    size_t i = 0;
    // Runs once more when i equals the size, so an empty item after a last comma is looked at too
    // and simply fails the length test.
    while (i <= qop.size()) {
        size_t end = qop.find(',', i);
        if (end == std::string::npos) end = qop.size();
        size_t a = i, b = end;
        while (a < b && isSpace(qop[a]))
            ++a;
        while (b > a && isSpace(qop[b - 1]))
            --b;
        // The length test keeps longer names out: in "auth-int, auth" the first item has 8
        // characters and fails, the second is trimmed to 4 and matches.
        if (b - a == 4 && strncasecmp(qop.data() + a, "auth", 4) == 0) return true;
        i = end + 1;
    }
    return false;
}

// False when the system gives no random bytes: a fixed nonce would let a
// server replay its chosen challenges against us.
[[nodiscard]] bool makeClientNonce(StringBuffer& out) {
    uint8_t raw[8] = {0};
    out.clear();
    if (!platform::randomBytes(raw, sizeof raw)) return false;
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : raw) {
        out.appendChar(kHex[b >> 4]);
        out.appendChar(kHex[b & 15]);
    }
    return true;
}

// Replaces outHex, unlike hexLower16, which appends.
void md5Hex(const StringBuffer& text, StringBuffer& outHex) {
    uint8_t d[16];
    Md5 md5;
    md5.digestBytes(text.getString(), static_cast<uint32_t>(text.getSize()), d);
    outHex.clear();
    hexLower16(d, outHex);
}

} // namespace

// The fields are cleared first, so one object can be parsed into repeatedly. After a false result
// they may be partly filled and must not be used.
bool AuthChallenge::parse(const char* value) {
    scheme.clear();
    token.clear();
    params.clear();
    if (value == nullptr) return false;
    const size_t n = std::strlen(value);
    if (n > kMaxLength) return false;
    size_t i = 0;
    while (i < n && isSpace(value[i]))
        ++i;
    const size_t start = i;
    while (i < n && isTokenChar(value[i]))
        ++i;
    if (i == start) return false;
    scheme.assign(value + start, i - start);
    while (i < n && isSpace(value[i]))
        ++i;

    // token68: the rest up to a comma when no '=' follows a name directly.
    {
        // Looks ahead without moving i, so the parameter loop can start from the same place. '/'
        // is let in because base64 uses it though it is no token character. "abc==" ends the value
        // after its padding and becomes the token; in realm="x" a quote follows the '=', so it is
        // left to the loop.
        size_t j = i;
        while (j < n && (isTokenChar(value[j]) || value[j] == '/'))
            ++j;
        size_t k = j;
        while (k < n && value[k] == '=')
            ++k;
        size_t m = k;
        while (m < n && isSpace(value[m]))
            ++m;
        if (j > i && (m == n || value[m] == ',')) {
            token.assign(value + i, k - i);
            return true;
        }
    }

    while (i < n) {
        // Skips runs of commas, so empty list items are harmless. A bare scheme such as
        // "Negotiate" never enters the loop and succeeds with no parameters.
        while (i < n && (isSpace(value[i]) || value[i] == ','))
            ++i;
        if (i >= n) break;
        const size_t nameStart = i;
        while (i < n && isTokenChar(value[i]))
            ++i;
        if (i == nameStart) return false;
        std::string name = lowered(std::string(value + nameStart, i - nameStart));
        while (i < n && isSpace(value[i]))
            ++i;
        if (i >= n || value[i] != '=') {
            // A second challenge ("Digest ..., Basic realm=x") ends ours.
            break;
        }
        ++i;
        while (i < n && isSpace(value[i]))
            ++i;
        std::string v;
        if (i < n && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = value[i++];
                // The escaped character is taken as it stands, so \" does not end the string. A
                // backslash at the very end has nothing to escape, is kept as text, and the value
                // then fails as unclosed.
                if (c == '\\' && i < n) {
                    v.push_back(value[i++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    v.push_back(c);
                }
            }
            if (!closed) return false;
        } else {
            const size_t vs = i;
            while (i < n && value[i] != ',' && !isSpace(value[i]))
                ++i;
            v.assign(value + vs, i - vs);
        }
        // Tested before adding: 64 parameters are accepted and a 65th fails the whole challenge.
        if (params.size() >= kMaxParams) return false;
        params.emplace_back(std::move(name), std::move(v));
        while (i < n && isSpace(value[i]))
            ++i;
        // Only a comma or the end may follow a value, so realm="x"y is rejected rather than half
        // read.
        if (i < n && value[i] != ',') return false;
    }
    return true;
}

// With a repeated name the first one wins. The pointer refers into params and is invalid after the
// next parse.
const std::string* AuthChallenge::param(const char* name) const {
    for (const auto& p : params)
        if (strcasecmp(p.first.c_str(), name) == 0) return &p.second;
    return nullptr;
}

// Appends to out without clearing it; the high half of each byte comes first, so 0xA7 gives "a7".
void hexLower16(const uint8_t digest[16], StringBuffer& out) {
    static const char kHex[] = "0123456789abcdef";
    char text[33];
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[32] = '\0';
    out.append(text);
}

// A null algorithm, or any name other than "md5-sess", gives the plain form, so unsupported names
// have to be refused by the caller. The nonces are used only in the session form.
void digestHa1(const char* algorithm, const char* login, const char* realm, const char* password,
               const char* nonce, const char* clientNonce, StringBuffer& outHex) {
    StringBuffer text;
    text.append3(login, ":", realm);
    text.appendChar(':');
    text.append(password);
    uint8_t d[16];
    Md5 md5;
    md5.digestBytes(text.getString(), static_cast<uint32_t>(text.getSize()), d);
    // This buffer holds the password in clear, so it is wiped as soon as it has been hashed.
    text.blankAndClear();
    if (algorithm != nullptr && strcasecmp(algorithm, "md5-sess") == 0) {
        // The session key hashes the first digest as hex text, as servers
        // check it (RFC 7616), not its 16 raw bytes.
        StringBuffer sess;
        hexLower16(d, sess);
        sess.append3(":", nonce, ":");
        sess.append(clientNonce);
        md5.digestBytes(sess.getString(), static_cast<uint32_t>(sess.getSize()), d);
        sess.blankAndClear();
    }
    outHex.clear();
    hexLower16(d, outHex);
    std::memset(d, 0, sizeof d);
}

void digestResponse(const char* ha1Hex, const char* nonce, const char* nonceCount,
                    const char* clientNonce, const char* qop, const char* method, const char* uri,
                    StringBuffer& outHex) {
    StringBuffer a2;
    a2.append3(method, ":", uri);
    StringBuffer ha2;
    md5Hex(a2, ha2);
    StringBuffer text;
    text.append3(ha1Hex, ":", nonce);
    text.appendChar(':');
    // With a qop the hashed text is HA1:nonce:00000001:cnonce:auth:HA2, without one it is
    // HA1:nonce:HA2. The caller has to send the matching fields.
    if (qop != nullptr && *qop != '\0') {
        text.append3(nonceCount, ":", clientNonce);
        text.append3(":", qop, ":");
    }
    text.appendSb(ha2);
    md5Hex(text, outHex);
    text.blankAndClear();
}

bool digestCalcResponse(const char* nonce, const char* login, const char* realm,
                        const char* password, const char* method, const char* qop, const char* uri,
                        const char* algorithm, StringBuffer& outClientNonce,
                        StringBuffer& outResponse) {
    // Cleared before the nonce is drawn, so a failure leaves no earlier response behind.
    outResponse.clear();
    if (!makeClientNonce(outClientNonce)) return false;
    StringBuffer ha1;
    digestHa1(algorithm, login, realm, password, nonce, outClientNonce.getString(), ha1);
    digestResponse(ha1.getString(), nonce, "00000001", outClientNonce.getString(), qop, method, uri,
                   outResponse);
    ha1.blankAndClear();
    return true;
}

// login, uri and clientNonce must not be null, as they are scanned or copied as C strings. outLine
// is cleared before the checks and stays empty when one of them fails.
bool HttpDigestAuthWithNonce(const char* login, const char* password, const char* method,
                             const char* uri, const char* challenge, const char* clientNonce,
                             StringBuffer& outLine, LogBase& log) {
    LogContextExitor ctx(log, "HttpDigestAuth");
    {
        LogContextExitor params(log, "params");
        log.LogData("login", login);
        log.LogData("httpMethod", method);
        log.LogData("httpUri", uri);
    }
    log.LogData("WwwAuthenticate", challenge);
    outLine.clear();
    AuthChallenge c;
    if (!c.parse(challenge) || strcasecmp(c.scheme.c_str(), "Digest") != 0) {
        log.LogError("Not a readable Digest challenge.");
        return false;
    }
    // Gives an empty string for an absent parameter, so absent and empty look the same through it.
    auto get = [&](const char* name) {
        const std::string* v = c.param(name);
        return v ? *v : std::string();
    };
    const std::string realm = get("realm"), nonce = get("nonce"), opaque = get("opaque");
    std::string algorithm = get("algorithm");
    const std::string qopOffer = get("qop");
    log.LogData("realm", realm.c_str());
    log.LogData("nonce", nonce.c_str());
    log.LogData("algorithm", algorithm.c_str());
    log.LogData("qop", qopOffer.c_str());
    while (!algorithm.empty() && isSpace(algorithm.back()))
        algorithm.pop_back();
    // A challenge without an algorithm means MD5; the name is then written into the answer as
    // well.
    if (algorithm.empty()) algorithm = "MD5";
    if (strcasecmp(algorithm.c_str(), "MD5") != 0 &&
        strcasecmp(algorithm.c_str(), "MD5-sess") != 0) {
        log.LogError("Unsupported algorithm for HTTP digest authentication.");
        return false;
    }
    // A list such as "auth,auth-int" is answered with auth.
    std::string qop;
    if (!qopOffer.empty()) {
        if (!offersAuth(qopOffer)) {
            log.LogError("Unsupported qop for HTTP digest authentication.");
            return false;
        }
        qop = "auth";
    }
    // Values that would break our header line are not echoed.
    if (hasLineBreak(realm) || hasLineBreak(nonce) || hasLineBreak(opaque) ||
        hasLineBreak(algorithm) || std::strpbrk(login, "\r\n") || std::strpbrk(uri, "\r\n")) {
        log.LogError("A Digest value holds a line break.");
        return false;
    }

    StringBuffer ha1, response;
    // The hash takes the values with their escapes undone; quoting is applied only when the line
    // is written.
    digestHa1(algorithm.c_str(), login, realm.c_str(), password, nonce.c_str(), clientNonce, ha1);
    digestResponse(ha1.getString(), nonce.c_str(), "00000001", clientNonce, qop.c_str(), method,
                   uri, response);
    ha1.blankAndClear();

    outLine.append("Authorization: Digest username=");
    appendQuoted(outLine, login);
    outLine.append(", realm=");
    appendQuoted(outLine, realm);
    outLine.append(", nonce=");
    appendQuoted(outLine, nonce);
    outLine.append(", uri=");
    appendQuoted(outLine, uri);
    outLine.append(", algorithm=");
    appendQuoted(outLine, algorithm);
    outLine.append(", response=");
    appendQuoted(outLine, response.getString());
    // Without a qop the server expects neither nc nor cnonce (RFC 2617).
    if (!qop.empty()) {
        outLine.append(", qop=");
        appendQuoted(outLine, qop);
        // The count must equal the one hashed above, and the client nonce likewise.
        outLine.append(", nc=00000001, cnonce=");
        appendQuoted(outLine, clientNonce);
    }
    // Asks for presence rather than content, so an opaque sent as "" is still returned to the
    // server.
    if (c.param("opaque") != nullptr) {
        outLine.append(", opaque=");
        appendQuoted(outLine, opaque);
    }
    // The response hash would let a reader of the log try passwords offline.
    StringBuffer shown(outLine);
    // Works on a copy; outLine keeps the real response for the request.
    shown.replaceFirstOccurrence(response.getString(), "***");
    log.LogData("AuthorizationHdr", shown.getString());
    return true;
}

bool HttpDigestAuth(const char* login, const char* password, const char* method, const char* uri,
                    const char* challenge, StringBuffer& outLine, LogBase& log) {
    StringBuffer cnonce;
    if (!makeClientNonce(cnonce)) {
        log.LogError("No random bytes for the client nonce");
        return false;
    }
    return HttpDigestAuthWithNonce(login, password, method, uri, challenge, cnonce.getString(),
                                   outLine, log);
}

} // namespace tessaro
