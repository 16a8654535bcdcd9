#pragma once

#include <cstdint>

namespace tessaro {

class Cookie;
class CookieJar;
class HashMap;
class LogBase;
class ProgressMonitor;
class StringBuffer;

// The domain under which a host's cookies are stored: the registrable part
// of the name by a fixed table of top-level rules (see the .cpp).
void getBaseDomain(const char* host, StringBuffer& out);
// The domain lies above the registrable part of the host's name (a public
// suffix such as "com" or "co.uk" for it, by the same table).
[[nodiscard]] bool isPublicSuffixOf(const char* domain, const char* host);
// "example_com.xml" for a domain; false when nothing is left of it.
[[nodiscard]] bool cookieFileName(const char* domain, StringBuffer& out);
// The directory, a separator unless it ends with one, the file name.
[[nodiscard]] bool cookieFilePath(const char* dir, const char* domain, StringBuffer& out);

// The cookie store: one XML document per base domain, a file in the cookie
// directory or, when that directory is the word "memory", a text in the
// options' map. Nothing is kept between calls: each request loads the
// document again and each received cookie is merged into it and written
// at once.
class CookieMgr {
public:
    // Largest cookie document read or written.
    static constexpr int32_t kMaxDocumentSize = 4 * 1024 * 1024;

    CookieMgr() = default;
    virtual ~CookieMgr() = default;

    CookieMgr(const CookieMgr&) = delete;
    CookieMgr& operator=(const CookieMgr&) = delete;

    // The stored document of the host's base domain as text; false when
    // there is none.
    [[nodiscard]] bool GetDomainCookiesXml(const char* cookieDir, HashMap* map, const char* host,
                                           StringBuffer& xmlText, LogBase& log);
    // The cookies stored for the host's base domain that have not expired
    // (the caller owns the jar), or null when there are none.
    CookieJar* LoadCookieJar(const char* cookieDir, HashMap* map, const char* host,
                             const char* path, LogBase& log);
    // Merges one received cookie into its document and stores it. A cookie
    // that is already over removes its pairs instead.
    [[nodiscard]] bool SaveCookie(const char* cookieDir, HashMap* map, const char* requestHost,
                                  const Cookie& cookie, LogBase& log, ProgressMonitor* monitor);
};

} // namespace tessaro
