#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"

#include <cstdint>

namespace tessaro {

class Cookie;
class LogBase;
class StringBuffer;

// The cookies loaded for one request, in load order; the jar owns them.
class CookieJar : public TessaroObject {
public:
    CookieJar();
    ~CookieJar() override;

    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // Takes ownership.
    void addCookie(Cookie* cookie);
    int32_t numCookies() const { return m_cookies.getSize(); }
    Cookie* cookieAt(int32_t i) const;

    // Longest "Cookie" field value sent: most servers refuse a request
    // whose header lines are longer than 8 KiB.
    static constexpr int32_t kMaxFieldSize = 8190;

    // The "Cookie" field value for a request: the pairs of every cookie
    // that applies to host and path (two of one name included), those
    // with longer paths first and, among paths of one length, the older
    // first; each value exactly as stored, "; " between them, as many as
    // fit in kMaxFieldSize. Secure cookies only when the request goes over
    // TLS. out is cleared first.
    void getCookieHeaderValue(const char* host, const char* path, bool tls, StringBuffer& out,
                              LogBase& log) const;

private:
    ExtPtrArray m_cookies;
};

} // namespace tessaro
