#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessaro {

class LogBase;
class StringBuffer;

// One challenge of a WWW-Authenticate or Proxy-Authenticate value: the
// scheme word and its name=value parameters (quotes and backslash escapes
// undone, names lower-cased). A token68 form ("NTLM TlRMTVNT...") keeps its
// token in `token`.
struct AuthChallenge {
    // Longest value read; a challenge beyond it is not parsed.
    static constexpr size_t kMaxLength = 16 * 1024;
    static constexpr size_t kMaxParams = 64;

    std::string scheme;
    std::string token;
    std::vector<std::pair<std::string, std::string>> params;

    // Parses the first challenge of the value; false when there is no scheme
    // word, the value is too long, or a quoted string is not closed.
    [[nodiscard]] bool parse(const char* value);
    // The parameter's value, null when absent.
    const std::string* param(const char* name) const;
};

// Hex digests of HTTP Digest authentication (MD5, lower-case hex).
void hexLower16(const uint8_t digest[16], StringBuffer& out);
// HA1 for "MD5" or "MD5-sess" (case ignored).
void digestHa1(const char* algorithm, const char* login, const char* realm, const char* password,
               const char* nonce, const char* clientNonce, StringBuffer& outHex);
// The response; an empty qop selects the form without nonce count and client
// nonce.
void digestResponse(const char* ha1Hex, const char* nonce, const char* nonceCount,
                    const char* clientNonce, const char* qop, const char* method, const char* uri,
                    StringBuffer& outHex);
// Makes a fresh client nonce (16 hex characters) and runs both steps; false
// (nothing computed) when the system has no random bytes for the nonce.
[[nodiscard]] bool digestCalcResponse(const char* nonce, const char* login, const char* realm,
                                      const char* password, const char* method, const char* qop,
                                      const char* uri, const char* algorithm,
                                      StringBuffer& outClientNonce, StringBuffer& outResponse);

// The whole "Authorization: Digest ..." line (no CR LF) answering the
// challenge value; false when its qop offers nothing we can answer with
// ("auth" only) or it is not a Digest challenge.
[[nodiscard]] bool HttpDigestAuth(const char* login, const char* password, const char* method,
                                  const char* uri, const char* challenge, StringBuffer& outLine,
                                  LogBase& log);
// The same with a given client nonce (tests compare against published values).
[[nodiscard]] bool HttpDigestAuthWithNonce(const char* login, const char* password,
                                           const char* method, const char* uri,
                                           const char* challenge, const char* clientNonce,
                                           StringBuffer& outLine, LogBase& log);

} // namespace tessaro
