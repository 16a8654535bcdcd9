/*
 * Turns the value of a Set-Cookie field into a cookie object, tells when the cookie ends and
 * decides which requests it goes with. parseSetCookieValue resets the object, then fills in the
 * pair and the attributes; the setters serve a caller that has the parts already. expiryUtc and
 * isExpired take the present time from the caller, and matches compares host and path. Times are
 * UTC OLE dates, days held in a double, where 0 stands for no date.
 */
#include "http/cookies/Cookie.h"

#include "core/containers/StringPair.h"
#include "core/log/LogBase.h"
#include "core/os/DateParser.h"
#include "core/os/SysTimeRec.h"
#include "core/progress/ProgressMonitor.h"
#include "core/xml/ClsXml.h"
#include "mime/MimeField.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace tessaro {

namespace {

constexpr double kSecondsPerOleDay = 86400.0;

StringPair* pairAt(const ExtPtrArray& pairs, int32_t i) {
    return static_cast<StringPair*>(pairs.elementAt(i));
}

bool endsWithLabel(const StringBuffer& host, const char* domain) {
    const int32_t hn = host.getSize();
    const int32_t dn = static_cast<int32_t>(std::strlen(domain));
    if (dn == 0 || dn >= hn) return false;
    const char* tail = host.getString() + (hn - dn);
    return tail[-1] == '.' && strcasecmp(tail, domain) == 0;
}

} // namespace

double nowUtcOleDate() {
    SysTimeRec now;
    now.setCurrentUtc();
    return DateParser::sysTimeToOleDate(now);
}

// A result of 0 makes expiryUtc report a session cookie and isExpired say false. "Wed, 09-Jun-2021
// 10:18:14 GMT" is parsed as "Wed, 09 Jun 2021 10:18:14 GMT".
double parseCookieDate(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    // "Wdy, DD-Mon-YYYY HH:MM:SS GMT": the dashes of the date part become
    // blanks; a zone's "-" after the time stays.
    StringBuffer t(text);
    t.trimWhitespace();
    if (t.getSize() > 200) return 0;
    const char* colon = std::strchr(t.getString(), ':');
    // The first colon follows the hour, so a zone such as -0500 lies beyond dateEnd; without a
    // colon the whole text counts as the date part.
    const int32_t dateEnd = colon ? static_cast<int32_t>(colon - t.getString()) : t.getSize();
    for (int32_t i = 0; i < dateEnd; ++i)
        if (*t.pCharAt(i) == '-') *t.pCharAt(i) = ' ';
    SysTimeRec rec;
    if (!DateParser::parseRfc822Date(t.getString(), rec)) return 0;
    return DateParser::sysTimeToOleDate(rec);
}

// Appends to out without clearing it. The names come from fixed tables, since HTTP dates are in
// English whatever the locale.
void formatHttpDate(double utcOle, StringBuffer& out) {
    static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SysTimeRec t;
    DateParser::oleDateToSysTime(utcOle, t);
    const int dow = DateParser::dayOfWeek(t.m_year, t.m_month, t.m_day);
    // A month outside 1 to 12 is shown as January, and below a weekday outside 0 to 6 as Sunday,
    // to keep the table indexes in range.
    const int month = (t.m_month == 0 || t.m_month > 12) ? 1 : t.m_month;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT",
                  kDays[dow < 0 || dow > 6 ? 0 : dow], static_cast<unsigned>(t.m_day),
                  kMonths[month - 1], static_cast<unsigned>(t.m_year),
                  static_cast<unsigned>(t.m_hour), static_cast<unsigned>(t.m_minute),
                  static_cast<unsigned>(t.m_second));
    out.append(text);
}

Cookie::Cookie() {
    m_pairs.setOwnsItems(true);
}

Cookie::~Cookie() = default;

// parseSetCookieValue reuses the object, so a new field has to be cleared here or it carries over
// from the cookie before.
void Cookie::reset() {
    m_pairs.removeAllObjects();
    m_version = 0;
    m_secure = false;
    m_domain.clear();
    m_path.clear();
    m_expires.clear();
    m_discard = false;
    m_maxAge = 0;
    m_hasMaxAge = false;
    m_hostOnly = false;
    m_created = 0;
}

void Cookie::parseSetCookie(const MimeField& field) {
    parseSetCookieValue(field.getValue());
}

namespace {

bool isCookieBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// [begin, end) without the blanks around it.
std::string trimmedText(const char* begin, const char* end) {
    while (begin < end && isCookieBlank(*begin))
        ++begin;
    while (end > begin && isCookieBlank(end[-1]))
        --end;
    return std::string(begin, end);
}

} // namespace

// An early return leaves the cookie reset, and numPairs() of 0 tells the caller that none was set.
// From "sid=a=b; Path=/docs; Secure" come the name "sid", the value "a=b", the path "/docs" and
// the secure flag.
void Cookie::parseSetCookieValue(const char* value) {
    reset();
    if (value == nullptr) return;
    // One byte past the limit is enough to recognize a field that is too long, without walking
    // through the rest of it.
    const size_t length = ::strnlen(value, kMaxFieldSize + 1);
    if (length > static_cast<size_t>(kMaxFieldSize)) return;
    // The cookie is the text up to the first ";", split at its first "=";
    // quotes are part of the value and end nothing. A field without "=" or
    // with an empty name sets no cookie.
    const char* end = value + length;
    const char* semi = std::find(value, end, ';');
    const char* eq = std::find(value, semi, '=');
    if (eq == semi) return;
    const std::string name = trimmedText(value, eq);
    const std::string val = trimmedText(eq + 1, semi);
    if (name.empty() || name.size() + val.size() > kMaxNameValueSize) return;
    // What follows are attributes, never cookies: the ones known here set
    // the cookie's fields, the others (HttpOnly, SameSite, Priority,
    // Partitioned, ...) concern a browser alone.
    for (const char* p = semi; p < end;) {
        // p stands on a ";", so p + 1 is at most end. An attribute without "=" makes aeq equal
        // next and gets an empty text. A later Path overwrites an earlier one.
        const char* next = std::find(p + 1, end, ';');
        const char* aeq = std::find(p + 1, next, '=');
        const std::string attr = trimmedText(p + 1, aeq);
        const std::string text = aeq < next ? trimmedText(aeq + 1, next) : std::string();
        const char* a = attr.c_str();
        if (strcasecmp(a, "secure") == 0) {
            m_secure = true;
        } else if (strcasecmp(a, "discard") == 0) {
            m_discard = true;
        } else if (strcasecmp(a, "domain") == 0) {
            // Kept whole: a Domain naming a port covers no host, and the
            // cookie is refused as curl refuses it.
            if (!text.empty()) m_domain.setString(text.c_str());
        } else if (strcasecmp(a, "path") == 0) {
            m_path.setString(text.c_str());
        } else if (strcasecmp(a, "expires") == 0) {
            m_expires.setString(text.c_str());
        } else if (strcasecmp(a, "max-age") == 0) {
            setMaxAge(StringBuffer(text.c_str()).intValue());
        } else if (strcasecmp(a, "version") == 0) {
            const int32_t v = StringBuffer(text.c_str()).intValue();
            if (v == 0 || v == 1) m_version = v;
        }
        p = next;
    }
    m_pairs.appendPtr(new StringPair(name.c_str(), val.c_str()));
}

// Names differ when a byte differs: "sid" and "SID" are two cookies.
void Cookie::addNameValue(const char* name, const char* value) {
    for (int32_t i = 0; i < m_pairs.getSize(); ++i) {
        StringPair* p = pairAt(m_pairs, i);
        if (p != nullptr && std::strcmp(p->getName(), name ? name : "") == 0) {
            p->getValueSb()->setString(value);
            return;
        }
    }
    m_pairs.appendPtr(new StringPair(name, value));
}

// out is emptied first, so a false result leaves no earlier name behind.
bool Cookie::getNameAt(int32_t index, StringBuffer& out) const {
    out.clear();
    StringPair* p = pairAt(m_pairs, index);
    if (p == nullptr) return false;
    out.append(p->getName());
    return true;
}

bool Cookie::getValueAt(int32_t index, StringBuffer& out) const {
    out.clear();
    StringPair* p = pairAt(m_pairs, index);
    if (p == nullptr) return false;
    out.append(p->getValue());
    return true;
}

// Differs from the Domain attribute in parseSetCookieValue, which keeps a port: here
// "example.com:8080" becomes "example.com".
void Cookie::setDomain(const char* domain) {
    m_domain.setString(domain);
    m_domain.chopAtChar(':');
}

// Max-age counts seconds and an OLE date counts days: 43200 seconds add 0.5. A max-age of 0 or
// less gives a moment that is not after nowUtc.
double Cookie::expiryUtc(double nowUtc) const {
    if (m_hasMaxAge) return nowUtc + static_cast<double>(m_maxAge) / kSecondsPerOleDay;
    return parseCookieDate(m_expires.getString());
}

bool Cookie::isExpired(double nowUtc) const {
    if (m_hasMaxAge) return m_maxAge <= 0;
    const double end = parseCookieDate(m_expires.getString());
    return end != 0 && end <= nowUtc;
}

bool isIpAddressHost(const char* host) {
    if (host == nullptr || *host == '\0') return false;
    // A host name with a port holds a colon too, so the port has to be cut off before the call.
    if (std::strchr(host, ':') != nullptr) return true;
    int dots = 0;
    int digits = 0;
    int value = 0;
    for (const char* p = host; *p; ++p) {
        if (*p == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
            value = 0;
        } else if (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (++digits > 3 || value > 255) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// Tests the host first, then the path; the secure flag and the expiry play no part here.
bool Cookie::matches(const char* host, const char* path) const {
    StringBuffer h(host);
    h.trimWhitespace();
    const char* d = m_domain.getString();
    if (*d == '.') ++d;
    // A cookie without a domain applies to no host, so one parsed without a Domain attribute needs
    // setDomain before it can match.
    if (*d == '\0') return false;
    if (!h.equalsIgnoreCase(d)) {
        // An address has no subdomains; a host-only cookie none either. So
        // a pair an older file keeps for an address under its last labels
        // (".0.1") goes nowhere: which address set it was never recorded,
        // and every other one sharing those labels is a stranger.
        if (m_hostOnly || isIpAddressHost(h.getString()) || !endsWithLabel(h, d)) return false;
    }
    if (path == nullptr || *path == '\0') return true;
    if (m_path.getSize() == 0 || m_path.equals("/")) return true;
    const size_t n = static_cast<size_t>(m_path.getSize());
    // Equality over n characters shows that path is at least n long, so path[n] below can be read.
    // A cookie path "/docs/" covers "/docs/a" but not "/docs".
    if (std::strncmp(path, m_path.getString(), n) != 0) return false;
    // "/docs" covers "/docs" and "/docs/a", not "/docsx".
    return path[n] == '\0' || path[n] == '/' || m_path.endsWith("/");
}

void Cookie::logCookie(LogBase& log) const {
    LogContextExitor ctx(log, "Cookie");
    log.LogData("Domain", m_domain.getString());
    log.LogData("Path", m_path.getString());
    log.LogData("Expire", m_expires.getString());
    for (int32_t i = 0; i < m_pairs.getSize(); ++i) {
        StringPair* p = pairAt(m_pairs, i);
        if (p != nullptr) log.LogData("CookieName", p->getName());
    }
}

// Hands the cookie to the monitor as an XML text; without a monitor nothing is built.
void Cookie::fireSavingCookie(const char* cookieDir, ProgressMonitor* monitor) const {
    if (monitor == nullptr) return;
    ClsXml xml;
    xml.setTag("SavingCookie");
    xml.appendNewChild("CookieDir", cookieDir ? cookieDir : "");
    xml.appendNewChild("Domain", m_domain.getString());
    xml.appendNewChild("Path", m_path.getString());
    xml.appendNewChild("Expire", m_expires.getString());
    // The object that newChild returns is owned here, and the names are added through it before
    // the whole tree is turned into text.
    std::unique_ptr<ClsXml> pairs(xml.newChild("NameValuePairs", ""));
    if (pairs) {
        // Names only: the values are the server's secrets.
        for (int32_t i = 0; i < m_pairs.getSize(); ++i) {
            StringPair* p = pairAt(m_pairs, i);
            if (p != nullptr) pairs->appendNewChild("CookieName", p->getName());
        }
    }
    StringBuffer text;
    xml.getXml(text);
    monitor->progressInfo("SavingCookie", text.getString());
}

} // namespace tessaro
