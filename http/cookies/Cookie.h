#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"

#include <cstddef>
#include <cstdint>

namespace tessaro {

class LogBase;
class MimeField;
class ProgressMonitor;

// One cookie a server set: its name and value (the cookie store's reader
// gathers the pairs of one domain and path in one object), domain, path,
// expiry texts and flags, as one "Set-Cookie" or "Set-Cookie2" field gave
// them or as the cookie store read them back.
class Cookie : public TessaroObject {
public:
    // Longest field value parsed; beyond it the field is ignored.
    static constexpr int32_t kMaxFieldSize = 16384;
    // Longest name and value together; a larger cookie is not taken, as
    // browsers refuse it.
    static constexpr size_t kMaxNameValueSize = 4096;

    Cookie();
    ~Cookie() override;

    Cookie(const Cookie&) = delete;
    Cookie& operator=(const Cookie&) = delete;

    // Clears the cookie, then reads one field value into it: the name and
    // value up to the first ";" (exactly as sent, quotes included), then
    // the attributes. No pair when the field sets no cookie.
    void parseSetCookie(const MimeField& field);
    void parseSetCookieValue(const char* value);
    void reset();

    // Replaces the value of the pair of that name (compared exactly), else
    // appends a new pair.
    void addNameValue(const char* name, const char* value);
    int32_t numPairs() const { return m_pairs.getSize(); }
    bool getNameAt(int32_t index, StringBuffer& out) const;
    bool getValueAt(int32_t index, StringBuffer& out) const;

    // The domain is cut at the first ":" (no port).
    void setDomain(const char* domain);
    void setPath(const char* path) { m_path.setString(path); }
    void setExpires(const char* expires) { m_expires.setString(expires); }
    void setVersion(int32_t v) { m_version = v; }
    void setSecure(bool b) { m_secure = b; }
    void setDiscard(bool b) { m_discard = b; }
    // Set without a Domain attribute: it goes back to its own host only.
    void setHostOnly(bool b) { m_hostOnly = b; }
    bool hostOnly() const { return m_hostOnly; }
    // When the store first took the cookie, in milliseconds since 1970; 0
    // when unknown. Cookies with paths of one length go out oldest first.
    void setCreated(int64_t ms) { m_created = ms; }
    int64_t created() const { return m_created; }
    void setMaxAge(int32_t seconds) {
        m_maxAge = seconds;
        m_hasMaxAge = true;
    }

    const StringBuffer& domain() const { return m_domain; }
    const StringBuffer& path() const { return m_path; }
    const StringBuffer& expires() const { return m_expires; }
    int32_t version() const { return m_version; }
    bool secure() const { return m_secure; }
    bool discard() const { return m_discard; }
    int32_t maxAge() const { return m_maxAge; }
    // A "max-age" attribute was present (0 and negative values included).
    bool hasMaxAge() const { return m_hasMaxAge; }

    // The moment the cookie ends as a UTC OLE date: now plus max-age when
    // given (max-age wins), else the parsed "expires" text; 0 when neither
    // says (a session cookie).
    double expiryUtc(double nowUtc) const;
    // The cookie is already over: max-age 0 or below, or an expiry in the
    // past. Servers delete cookies this way.
    bool isExpired(double nowUtc) const;

    // The cookie applies to a request to host and path. A host-only cookie
    // matches its own host alone; a domain with a leading "." and one
    // without it both match that host and its subdomains, on a label
    // boundary only (an IP address matches itself only). The path matches
    // itself and what lies below it.
    bool matches(const char* host, const char* path) const;

    // Domain, path, expiry and the pair names; values never reach a log.
    void logCookie(LogBase& log) const;
    void fireSavingCookie(const char* cookieDir, ProgressMonitor* monitor) const;

private:
    // Owned StringPairs.
    ExtPtrArray m_pairs;
    int32_t m_version = 0;
    bool m_secure = false;
    StringBuffer m_domain;
    StringBuffer m_path;
    StringBuffer m_expires;
    bool m_discard = false;
    int32_t m_maxAge = 0;
    bool m_hasMaxAge = false;
    bool m_hostOnly = false;
    int64_t m_created = 0;
};

// The text is an IPv4 address in dotted form or holds a ':' (IPv6).
bool isIpAddressHost(const char* host);

// The UTC OLE date of a cookie "expires" text (RFC 822 dates, also with
// dashes between day, month and year and with two-digit years); 0 when it
// does not parse.
double parseCookieDate(const char* text);
// The current UTC time as an OLE date.
double nowUtcOleDate();
// "Wdy, DD Mon YYYY HH:MM:SS GMT" for a UTC OLE date.
void formatHttpDate(double utcOle, StringBuffer& out);

} // namespace tessaro
