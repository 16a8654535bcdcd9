#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

class Cookie;
class CookieJar;
class HashMap;
class LogBase;
class ProgressMonitor;
class StringBuffer;

// The domain under which a host's cookies are stored: the registrable part
// of the name by the Public Suffix List ("shop.example.co.uk" gives
// "example.co.uk", "a.foo.github.io" gives "foo.github.io"), the whole name
// when it is a public suffix itself or an address.
void getBaseDomain(const char* host, StringBuffer& out);
// "example_com.xml" for a domain; false when nothing is left of it.
[[nodiscard]] bool cookieFileName(const char* domain, StringBuffer& out);
// The directory, a separator unless it ends with one, the file name.
[[nodiscard]] bool cookieFilePath(const char* dir, const char* domain, StringBuffer& out);

// The cookie store: one XML document per base domain, a file in the cookie
// directory or, when that directory is the word "memory", a text in the
// options' map. Nothing is kept between calls: each request loads the
// documents again, and the cookies of each answer are merged into theirs
// and written at once. Files are updated under a lock, so processes that
// share a cookie directory keep each other's cookies; only regular files
// are read or written there (never through a link), so that a node put
// at a document's name can neither hold a request nor lead it elsewhere.
class CookieMgr {
public:
    // Largest cookie document read or written.
    static constexpr int32_t kMaxDocumentSize = 4 * 1024 * 1024;
    // Cookies kept per base domain and in the whole store, as browsers
    // keep them; beyond them the expired ones go first, then those least
    // recently set or sent.
    static constexpr int32_t kMaxPerDomain = 180;
    static constexpr int32_t kMaxCookies = 3000;
    // How far the whole store may grow past kMaxCookies before it is
    // brought back to it: the store is counted and cut once per so many
    // cookies, not on every answer.
    static constexpr int32_t kStoreSlack = 300;
    // A cookie sent is marked as used again only this long after its last
    // use, so that requests do not each rewrite the document.
    static constexpr int64_t kUseMarkIntervalMs = 60 * 1000;
    // Longest wait for another process saving into the same file.
    static constexpr uint32_t kLockWaitMs = 10000;

    CookieMgr() = default;
    virtual ~CookieMgr() = default;

    CookieMgr(const CookieMgr&) = delete;
    CookieMgr& operator=(const CookieMgr&) = delete;

    // The stored document of the host's base domain as text; false when
    // there is none.
    [[nodiscard]] bool GetDomainCookiesXml(const char* cookieDir, HashMap* map, const char* host,
                                           StringBuffer& xmlText, LogBase& log);
    // Every stored cookie that may apply to the host and has not expired,
    // whichever of the host's documents holds it (the caller owns the
    // jar), or null when there are none. A cookie whose domain the host
    // could not set now (a public suffix, or above the host's registrable
    // domain, as older builds let through) is left out. The cookies a
    // request to path over TLS (or not) sends are marked as used.
    CookieJar* LoadCookieJar(const char* cookieDir, HashMap* map, const char* host,
                             const char* path, bool tls, LogBase& log);
    // Merges one received cookie into its document and stores it, as an
    // answer over TLS would. A cookie that is already over removes its
    // pairs instead.
    [[nodiscard]] bool SaveCookie(const char* cookieDir, HashMap* map, const char* requestHost,
                                  const Cookie& cookie, LogBase& log, ProgressMonitor* monitor);
    // The same for all the cookies of one answer, in one update of the
    // document. An answer that did not come over TLS sets no Secure cookie
    // and leaves alone the Secure cookies of the names it sets (it neither
    // replaces nor ends them). False when one of them could not be stored.
    [[nodiscard]] bool SaveCookies(const char* cookieDir, HashMap* map, const char* requestHost,
                                   const std::vector<const Cookie*>& cookies, bool tls,
                                   LogBase& log, ProgressMonitor* monitor);

private:
    // Counts the whole store and, when it holds more than kMaxCookies,
    // brings it back to that many; the number of pairs it then holds.
    int64_t boundStore(const char* cookieDir, HashMap* map, LogBase& log);
};

} // namespace tessaro
