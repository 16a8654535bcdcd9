// libFuzzer target for what a server says to steer authentication and
// redirects: WWW-Authenticate and Proxy-Authenticate values, the Digest
// fields read from them, and Location resolution. Build and run with
//   tools/fuzz.sh httpauth 60
// The input is split at NUL bytes into a challenge value, a base URL and a
// Location. Checked: no crash or leak; a parsed challenge has a scheme word
// and at most the allowed number of parameters; a Digest answer never holds
// a line break; an absolute Location resolves to itself.
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpResponseHeader.h"
#include "http/HttpResult.h"
#include "http/auth/HttpDigestAuth.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

using namespace tessaro;

namespace {

std::string piece(const std::string& in, size_t& at) {
    if (at > in.size()) return std::string();
    size_t end = in.find('\0', at);
    if (end == std::string::npos) end = in.size();
    std::string out = in.substr(at, end - at);
    at = end + 1;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 20000) return 0;
    const std::string in(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    const std::string challenge = piece(in, at);
    const std::string base = piece(in, at);
    const std::string location = piece(in, at);
    LogNull log;

    AuthChallenge c;
    if (c.parse(challenge.c_str())) {
        if (c.scheme.empty() || c.params.size() > AuthChallenge::kMaxParams) abort();
    }

    StringBuffer line;
    if (HttpDigestAuthWithNonce("user", "secret", "GET", "/p?q=1", challenge.c_str(), "0a4f113b",
                                line, log)) {
        if (std::strpbrk(line.getString(), "\r\n") != nullptr) abort();
        if (!line.beginsWith("Authorization: Digest username=\"user\"")) abort();
    } else if (line.getSize() != 0) {
        abort();
    }

    // The same value as the answer of a server and of a proxy.
    HttpResult result;
    const std::string head = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: " + challenge +
                             "\r\nWWW-Authenticate: " + challenge + "\r\n\r\n";
    result.header.parseN(head.data(), static_cast<uint32_t>(head.size()), log);
    (void)HttpClient::proxyWantsNtlm(result);
    (void)result.header.offersNtlm();
    (void)result.header.offersNegotiate();

    StringBuffer out;
    HttpClient::resolveLocation(base.c_str(), location.c_str(), out);
    if ((strncasecmp(location.c_str(), "http://", 7) == 0 ||
         strncasecmp(location.c_str(), "https://", 8) == 0) &&
        !out.equals(location.c_str()))
        abort();
    return 0;
}
