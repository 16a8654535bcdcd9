// The response cache in the GET flow: what is stored and for how long,
// serving fresh copies, revalidating stale ones, and the entry store.
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/DateParser.h"
#include "core/os/SysTimeRec.h"
#include "core/output/Output.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "crypto/digest/Sha2.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/cache/CacheEntry.h"
#include "http/cache/ClsCache2.h"
#include "http/cookies/Cookie.h"
#include "mime/MimeHeader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

namespace {

constexpr double kSecondsPerDay = 86400.0;

// The Cache-Control tokens, lower case and without blanks.
void cacheControlTokens(const HttpResponseHeader& h, std::vector<std::string>& out) {
    out.clear();
    StringBuffer v;
    if (!h.getFieldList("Cache-Control", v)) return;
    v.removeChar(' ');
    v.removeChar('\t');
    v.toLowerCase();
    std::string s = v.getString();
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = s.find(',', start);
        const std::string t =
            s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!t.empty()) out.push_back(t);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// max-age in seconds (0 when absent or not a number).
long maxAgeOf(const std::vector<std::string>& tokens) {
    for (const std::string& t : tokens)
        if (t.rfind("max-age=", 0) == 0) return std::strtol(t.c_str() + 8, nullptr, 10);
    return 0;
}

double parseHttpDate(const char* text) {
    StringBuffer t(text);
    t.trimWhitespace();
    if (t.getSize() == 0) return 0;
    SysTimeRec r;
    if (!DateParser::parseRfc822Date(t.getString(), r)) return 0;
    return DateParser::sysTimeToOleDate(r);
}

// The line a stored head carries for the request it answered: a digest of
// that request's values of the fields its Vary names (never the values: a
// cookie or a login among them stays out of the file).
constexpr const char* kVariantField = "X-Tessaro-Variant";
// The line a stored head carries when the request it answered had a login:
// only such a copy answers a request with one.
constexpr const char* kLoginField = "X-Tessaro-Login";

// Whether a request head carries a login for the server or a proxy (every
// leg of a login exchange after the first does).
bool carriesLogin(const StringBuffer& head) {
    return head.containsIgnoreCase("\nAuthorization:") ||
           head.containsIgnoreCase("\nProxy-Authorization:");
}

// Whether the Cache-Control list holds a token (or one with a value, such
// as private="Set-Cookie", when prefix is set).
bool hasToken(const std::vector<std::string>& tokens, const char* token, bool prefix = false) {
    const size_t n = std::strlen(token);
    for (const std::string& t : tokens)
        if (t == token || (prefix && t.compare(0, n, token) == 0)) return true;
    return false;
}

// The fields the response's Vary names, lower case; false for "*", which
// no later request matches.
bool varyNames(const HttpResponseHeader& h, std::vector<std::string>& names) {
    names.clear();
    StringBuffer v;
    if (!h.getFieldList("Vary", v)) return true;
    v.toLowerCase();
    const std::string s = v.getString();
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        std::string name = s.substr(start, comma - start);
        const size_t a = name.find_first_not_of(" \t");
        const size_t b = name.find_last_not_of(" \t");
        name = a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
        if (name == "*") return false;
        if (!name.empty()) names.push_back(name);
        start = comma + 1;
    }
    return true;
}

// The fields of a request head by lower-case name, each value as a cache
// compares it: every line of that name joined by ", ", each trimmed and its
// runs of blanks made one.
std::map<std::string, std::string> requestFields(const StringBuffer& head) {
    std::map<std::string, std::string> fields;
    const char* p = head.getString();
    const char* end = p + head.getSize();
    const char* line = static_cast<const char*>(std::memchr(p, '\n', end - p));
    while (line != nullptr && line < end) {
        const char* start = line + 1;
        const char* stop = static_cast<const char*>(std::memchr(start, '\n', end - start));
        const char* lineEnd = stop != nullptr ? stop : end;
        line = stop;
        const char* colon = static_cast<const char*>(std::memchr(start, ':', lineEnd - start));
        if (colon == nullptr) continue;
        std::string name(start, colon);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        std::string value;
        bool blank = false;
        for (const char* q = colon + 1; q < lineEnd; ++q) {
            if (*q == '\r') continue;
            if (*q == ' ' || *q == '\t') {
                blank = !value.empty();
                continue;
            }
            if (blank) value += ' ';
            blank = false;
            value += *q;
        }
        auto [at, added] = fields.emplace(name, value);
        if (!added) at->second += ", " + value;
    }
    return fields;
}

// What the request's own Cache-Control (or, without one, its Pragma) asks
// of a cache: no-store, neither served from nor stored into it; no-cache
// or max-age=0, no copy served without the server's word.
struct RequestDirectives {
    bool noStore = false;
    bool revalidate = false;
};

RequestDirectives requestDirectives(const StringBuffer& head) {
    RequestDirectives d;
    const std::map<std::string, std::string> fields = requestFields(head);
    const auto control = fields.find("cache-control");
    const auto pragma = fields.find("pragma");
    const std::string* list = control != fields.end()  ? &control->second
                              : pragma != fields.end() ? &pragma->second
                                                       : nullptr;
    if (list == nullptr) return d;
    size_t start = 0;
    while (start <= list->size()) {
        size_t comma = list->find(',', start);
        if (comma == std::string::npos) comma = list->size();
        std::string t;
        for (size_t i = start; i < comma; ++i) {
            const char c = (*list)[i];
            if (c == ' ' || c == '\t' || c == '"') continue;
            t += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        if (t == "no-cache") d.revalidate = true;
        if (control != fields.end()) {
            if (t == "no-store") d.noStore = true;
            if (t.rfind("max-age=", 0) == 0 && t.size() > 8 &&
                t.find_first_not_of('0', 8) == std::string::npos)
                d.revalidate = true;
        }
        start = comma + 1;
    }
    return d;
}

// The variant of a request for the fields a response varies on, as
// upper-case hex of a SHA-256 digest.
void variantKey(const std::vector<std::string>& names, const StringBuffer& requestHead,
                StringBuffer& out) {
    std::map<std::string, std::string> fields = requestFields(requestHead);
    std::string text;
    for (const std::string& name : names) {
        text += name;
        const auto at = fields.find(name);
        if (at != fields.end()) {
            text += '=';
            text += at->second;
        }
        text += '\n';
    }
    DataBuffer digest;
    sha256Bytes(text.data(), static_cast<uint32_t>(text.size()), digest);
    out.clear();
    out.appendHexBytes(digest.getData(), static_cast<int32_t>(digest.getSize()));
    // Cookies and logins among the values leave no copy behind.
    text.assign(text.size(), '\0');
    for (auto& f : fields)
        f.second.assign(f.second.size(), '\0');
}

// Whether a cache may keep the answer at all (RFC 9111 3): a status a cache
// may keep by default (RFC 9110 15.1; a part of a page is no page), or one
// the answer gives an explicit lifetime; never a 304 or 206, which are no
// page of their own.
bool storableByDefault(const HttpResponseHeader& h, const std::vector<std::string>& tokens) {
    const int32_t status = h.statusCode();
    if (status < 200 || status > 499 || status == 206 || status == 304) return false;
    for (const int32_t kept : {200, 203, 204, 300, 301, 308, 404, 405, 410, 414})
        if (status == kept) return true;
    return h.hasField("Expires") || hasToken(tokens, "max-age=", true) ||
           hasToken(tokens, "s-maxage=", true) || hasToken(tokens, "public");
}

// Whether the answer may be used only after the server confirms it (its
// Cache-Control, Pragma or an Expires of "0" says so): not worth keeping.
bool mustBeConfirmed(const HttpResponseHeader& h, LogBase& log) {
    // Token by token: "no-store" anywhere in the list forbids storing.
    std::vector<std::string> tokens;
    cacheControlTokens(h, tokens);
    for (const std::string& t : tokens) {
        if (t == "no-cache" || t == "no-store" || t == "max-age=0" || t == "s-maxage=0") {
            log.LogInfo("Not updating cache because of cache-control directive");
            return true;
        }
    }
    StringBuffer v;
    if (h.getFieldList("Pragma", v)) {
        v.removeChar(' ');
        v.append(",");
        v.prepend(",");
        if (v.containsIgnoreCase(",no-cache,")) {
            log.LogInfo("Not updating cache because of no-cache pragma");
            return true;
        }
    }
    if (h.getField("Expires", v)) {
        v.trimWhitespace();
        if (v.equals("0")) {
            log.LogInfo("Not updating cache because of Expires=0 header");
            return true;
        }
    }
    return false;
}

// Whether a response may be kept for the request it answered: not a Vary
// of "*", and not an answer to a cookie or a login unless it says public.
// key receives the request's variant when the response varies.
bool keepableFor(const HttpResponseHeader& h, const CacheRequest& request, StringBuffer& key,
                 LogBase& log) {
    key.clear();
    if (request.head != nullptr && requestDirectives(*request.head).noStore) {
        log.LogInfo("Not updating cache because the request said no-store.");
        return false;
    }
    std::vector<std::string> tokens;
    cacheControlTokens(h, tokens);
    if (request.personal && !hasToken(tokens, "public")) {
        log.LogInfo("Not updating cache because the request carried credentials.");
        return false;
    }
    std::vector<std::string> names;
    if (!varyNames(h, names)) {
        log.LogInfo("Not updating cache because the response varies on everything (Vary: *).");
        return false;
    }
    if (!names.empty()) {
        const StringBuffer none;
        variantKey(names, request.head != nullptr ? *request.head : none, key);
    }
    return true;
}

// Fields meant for the one user whose request they answered (a session
// cookie, a login's proof): never part of a copy handed to other callers.
constexpr const char* kOneUsersFields[] = {"Set-Cookie", "Set-Cookie2", "Authentication-Info",
                                           "Proxy-Authentication-Info"};

void removeOneUsersFields(HttpResponseHeader& h) {
    for (const char* name : kOneUsersFields)
        h.fields().removeMimeField(name, true);
}

// The head as stored: status line and fields, without the codings the
// stored (decoded) body no longer has, with the stored body's length (a
// copy cut short is then known), the variant of the request it answered
// and whether that request had a login.
void storedHeadText(const HttpResponseHeader& h, uint32_t bodyLength, const StringBuffer& variant,
                    bool login, StringBuffer& out, LogBase& log) {
    HttpResponseHeader copy;
    StringBuffer text;
    {
        _tsCharset utf8;
        utf8.setByCodePage(65001);
        h.getHeaderText(text, utf8, log);
    }
    copy.parseN(text.getString(), static_cast<uint32_t>(text.getSize()), log);
    copy.fields().removeMimeField("Content-Encoding", true);
    copy.fields().removeMimeField("Transfer-Encoding", true);
    copy.fields().removeMimeField("Content-Length", true);
    // A server's own line of that name would claim a variant it never saw.
    copy.fields().removeMimeField(kVariantField, true);
    copy.fields().removeMimeField(kLoginField, true);
    removeOneUsersFields(copy);
    StringBuffer length;
    length.appendUInt(bodyLength);
    copy.fields().addField("Content-Length", length.getString());
    if (variant.getSize() > 0) copy.fields().addField(kVariantField, variant.getString());
    if (login) copy.fields().addField(kLoginField, "1");
    out.clear();
    _tsCharset utf8;
    utf8.setByCodePage(65001);
    copy.getHeaderText(out, utf8, log);
}

// A stored copy may answer this request: it came whole (its body as long as
// its stored length says) and, when its response varies, the request has
// the same values of those fields as the one it answered; a request with a
// login only when that one had a login too. head receives the response head
// to hand out, without the lines of our own; forLogin whether the copy
// answered a request with a login.
bool copyAnswers(const char* storedHead, uint32_t headLength, uint64_t bodyLength,
                 const HttpClient::RequestHeadFn& requestHead, HttpResponseHeader& head,
                 bool& forLogin, LogBase& log) {
    head.parseN(storedHead, headLength, log);
    StringBuffer variant;
    const bool varied = head.getField(kVariantField, variant);
    forLogin = head.hasField(kLoginField);
    head.fields().removeMimeField(kVariantField, true);
    head.fields().removeMimeField(kLoginField, true);
    // A copy stored before such fields were left out still never hands
    // them to another caller.
    removeOneUsersFields(head);
    if (!head.hasContentLength() || head.contentLengthInvalid() ||
        head.getContentLength() != bodyLength) {
        log.LogInfo("The cached copy is not whole; it is not used.");
        return false;
    }
    // A login's answer may differ from the one given without it (a 401
    // challenge is no answer to the retry that carries the login).
    if (!forLogin && requestHead && carriesLogin(requestHead())) {
        log.LogInfo("The cached copy answered a request without a login; it is not used.");
        return false;
    }
    std::vector<std::string> names;
    if (!varyNames(head, names)) return false;
    if (names.empty()) return true;
    StringBuffer key;
    if (varied && requestHead) variantKey(names, requestHead(), key);
    if (key.getSize() == 0 || !key.equals(variant.getString())) {
        log.LogInfo("The cached copy answered a request that differs in a field its Vary "
                    "names; it is not used.");
        return false;
    }
    return true;
}

// The stored head brought up to date by a 304 (RFC 9111 3.2): each field
// the 304 carries replaces the stored ones of that name, except those that
// describe the stored body's framing or belong to the connection.
void mergeNotModified(const HttpResponseHeader& notModified, HttpResponseHeader& stored) {
    static const char* const kNotTaken[] = {"content-length",
                                            "content-encoding",
                                            "transfer-encoding",
                                            "content-range",
                                            "connection",
                                            "keep-alive",
                                            "te",
                                            "trailer",
                                            "upgrade",
                                            "proxy-connection",
                                            kVariantField,
                                            kLoginField};
    const MimeHeader& from = notModified.fields();
    const auto taken = [](const StringBuffer& name) {
        for (const char* n : kNotTaken)
            if (name.equalsIgnoreCase(n)) return false;
        return true;
    };
    // Every stored field of a name the 304 carries goes first, so that the
    // 304's own fields of one name all stay.
    for (int32_t i = 0; i < from.getNumFields(); ++i) {
        StringBuffer name;
        if (from.getFieldNameAt(i, name) && taken(name))
            stored.fields().removeMimeField(name.getString(), true);
    }
    for (int32_t i = 0; i < from.getNumFields(); ++i) {
        StringBuffer name, value;
        if (from.getFieldNameAt(i, name) && from.getFieldValueAt(i, value) && taken(name))
            stored.fields().addField(name.getString(), value.getString());
    }
}

// The file store's data for a page: the body's offset, the stored head,
// the body; saved under the URL with its expiry and e-tag.
bool saveCopy(ClsCache2& cache, const char* url, const StringBuffer& head, const DataBuffer& body,
              double expiry, const StringBuffer& etag, LogBase& log) {
    DataBuffer data;
    unsigned char b[4];
    const uint32_t offset = 4 + static_cast<uint32_t>(head.getSize());
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(offset >> (8 * i));
    data.append(b, 4);
    data.append(head.getString(), static_cast<uint32_t>(head.getSize()));
    data.appendDb(body);
    XString name, tag;
    name.setFromUtf8(url);
    tag.setFromUtf8(etag.getString());
    SysTimeRec when;
    DateParser::oleDateToSysTime(expiry, when);
    return cache.SaveToCache2(name, when, tag, data, log);
}

bool writeBody(Output& out, const unsigned char* data, uint32_t n, ProgressMonitor* monitor,
               LogBase& log) {
    if (!out.reset(log)) return false;
    if (n == 0) return true;
    return out.write(data, 1, n, monitor, log) == n;
}

} // namespace

double HttpClient::computeExpiration(HttpControl& c, const HttpResponseHeader& h) {
    const double now = nowUtcOleDate();
    StringBuffer v;
    if (h.getField("Expires", v)) {
        const double when = parseHttpDate(v.getString());
        if (when != 0) return when;
    }
    std::vector<std::string> tokens;
    cacheControlTokens(h, tokens);
    const long maxAge = maxAgeOf(tokens);
    if (maxAge != 0) return now + static_cast<double>(maxAge) / kSecondsPerDay;
    if (c.cacheControl.lastModifiedRule == 1 && h.getField("Last-Modified", v)) {
        const double lm = parseHttpDate(v.getString());
        if (lm != 0 && lm < now)
            return now + c.cacheControl.lastModifiedPercent / 100.0 * (now - lm);
    }
    // Without an expiry of its own and without a Last-Modified to guess
    // from, the stored answer is stale at once: it is served again only
    // after the server confirms it.
    return now;
}

void HttpClient::updateCache(HttpControl& c, const HttpResponseHeader& h, const DataBuffer& body,
                             const char* url, LogBase& log, const CacheRequest& request) {
    if (!c.cacheControl.storeResponses) return;
    const int32_t status = h.statusCode();
    if (status != 200) {
        if (status != 304) log.LogDataLong("statusCode", status);
        log.LogInfo("Not updating cache because status code != 200");
        return;
    }
    {
        // An answer meant for one user, or not to be kept at all, stays out
        // of a cache other callers share, whatever the other switches say.
        std::vector<std::string> tokens;
        cacheControlTokens(h, tokens);
        if (hasToken(tokens, "no-store") || hasToken(tokens, "private", true)) {
            log.LogInfo("Not updating cache because the response is private or no-store");
            return;
        }
    }
    StringBuffer variant;
    if (!keepableFor(h, request, variant, log)) return;
    if (!c.cacheControl.ignoreNoCacheDirectives && mustBeConfirmed(h, log)) return;
    StringBuffer shownUrl;
    maskSessionText(url, static_cast<uint32_t>(std::strlen(url)), shownUrl);
    log.LogData("UrlToCache", shownUrl.getString());
    StringBuffer etag;
    h.getField("ETag", etag);
    const double expiry = computeExpiration(c, h);
    StringBuffer shown;
    formatHttpDate(expiry, shown);
    log.LogData("NewExpireTime", shown.getString());
    log.LogData("Etag", etag.getString());

    StringBuffer head;
    storedHeadText(h, body.getSize(), variant,
                   request.head != nullptr && carriesLogin(*request.head), head, log);
    if (saveCopy(c.cache, url, head, body, expiry, etag, log))
        log.LogInfo("Cache updated.");
    else
        log.LogError("Cache not updated.");
}

int32_t HttpClient::serveFromCache(const char* url, HttpControl& c, Output& out, HttpResult& result,
                                   CachedCopy& stale, const RequestHeadFn& requestHead,
                                   LogBase& log, ProgressMonitor* monitor) {
    stale.held = false;
    if (c.cache.numRoots() == 0) return 0;
    const RequestDirectives asked =
        requestHead ? requestDirectives(requestHead()) : RequestDirectives();
    if (asked.noStore) return 0;
    DataBuffer data;
    LogNull quiet;
    if (!c.cache.fetchFromCache(url, data, quiet) || data.getSize() <= 20) return 0;
    const unsigned char* p = data.getData();
    const uint32_t b =
        uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (b < 4 || b > data.getSize()) {
        log.LogError("Bad offset in cache file");
        log.LogDataLong("offset", static_cast<int32_t>(b));
        log.LogDataLong("dbSize", static_cast<int32_t>(data.getSize()));
        return 0;
    }
    HttpResponseHeader copy;
    if (!copyAnswers(reinterpret_cast<const char*>(p + 4), b - 4, data.getSize() - b, requestHead,
                     copy, stale.forLogin, log))
        return 0;
    stale.head.clear();
    {
        _tsCharset utf8;
        utf8.setByCodePage(65001);
        copy.getHeaderText(stale.head, utf8, log);
    }
    stale.body.clear();
    stale.body.append(p + b, data.getSize() - b);
    log.LogInfo("Cache hit.");
    // A copy whose head says it must be confirmed (a 304 may have said so)
    // is confirmed before each use, whatever its stored expiry.
    const bool confirm = !c.cacheControl.ignoreNoCacheDirectives && mustBeConfirmed(copy, quiet);
    if (c.cache.isLastExpired() || asked.revalidate || confirm) {
        log.LogInfo(asked.revalidate ? "The request asks the server to confirm the cached copy."
                    : confirm        ? "The cached copy must be confirmed before each use."
                                     : "Cache entry expired.");
        c.cache.getLastEtag(stale.etag);
        log.LogData("ExpiredEtag", stale.etag.getString());
        stale.lastModified.clear();
        copy.getField("Last-Modified", stale.lastModified);
        stale.held = true;
        return 2;
    }
    result.header.parseN(stale.head.getString(), static_cast<uint32_t>(stale.head.getSize()), log);
    if (!writeBody(out, stale.body.getData(), stale.body.getSize(), monitor, log)) return 0;
    result.fromCache = true;
    result.cacheEntryFound = 1;
    if (monitor) monitor->progressInfo("HttpCacheHit", "Returning page from cache.");
    return 1;
}

void HttpClient::conditionalLines(const CachedCopy& stale, StringBuffer& out) {
    if (!stale.held) return;
    // The stored e-tag first; else the stored page's own Last-Modified (the
    // time the server knows it by), never a time of our own making.
    if (stale.etag.getSize() > 0 && !stale.etag.containsChar('\r') &&
        !stale.etag.containsChar('\n')) {
        out.append("If-None-Match: ");
        out.appendSb(stale.etag);
        out.append("\r\n");
    } else if (stale.lastModified.getSize() > 0 && !stale.lastModified.containsChar('\r') &&
               !stale.lastModified.containsChar('\n')) {
        out.append("If-Modified-Since: ");
        out.appendSb(stale.lastModified);
        out.append("\r\n");
    }
}

bool HttpClient::applyNotModified(const char* url, HttpControl& c, const CachedCopy& stale,
                                  Output& out, HttpResult& result, LogBase& log,
                                  ProgressMonitor* monitor, const CacheRequest& request) {
    HttpResponseHeader updated;
    updated.parseN(stale.head.getString(), static_cast<uint32_t>(stale.head.getSize()), log);
    // The 304's own freshness facts when it has any, else the stored ones.
    const bool says = result.header.hasField("Expires") ||
                      result.header.hasField("Cache-Control") ||
                      result.header.hasField("Last-Modified");
    double expiry = computeExpiration(c, says ? result.header : updated);
    mergeNotModified(result.header, updated);
    // A head that now says the copy must be confirmed keeps it stale: each
    // later use asks the server first.
    LogNull quietRule;
    if (!c.cacheControl.ignoreNoCacheDirectives && mustBeConfirmed(updated, quietRule))
        expiry = std::min(expiry, nowUtcOleDate());
    StringBuffer text;
    {
        _tsCharset utf8;
        utf8.setByCodePage(65001);
        updated.getHeaderText(text, utf8, log);
    }
    result.header.parseN(text.getString(), static_cast<uint32_t>(text.getSize()), log);
    if (!writeBody(out, stale.body.getData(), stale.body.getSize(), monitor, log)) return false;
    result.fromCache = true;
    // The copy as the 304 left it: one user's, not to be kept, or varying
    // on everything, it leaves the cache; else its Vary, now the 304's,
    // keys it to this request. The body is the stored one, never this
    // request's user's, so a cookie here does not make it private.
    std::vector<std::string> tokens;
    cacheControlTokens(updated, tokens);
    StringBuffer variant;
    if (hasToken(tokens, "no-store") || hasToken(tokens, "private", true) ||
        !keepableFor(updated, CacheRequest{request.head, false}, variant, log)) {
        log.LogInfo("Removing cache entry: after the revalidation it answers no other request.");
        (void)c.cache.removeEntry(url, log); // an aid: a failure is logged
        return true;
    }
    log.LogInfo("Updating cache entry with new expiration.");
    StringBuffer head, etag;
    storedHeadText(updated, stale.body.getSize(), variant, stale.forLogin, head, log);
    if (!updated.getField("ETag", etag)) etag.setSb(stale.etag);
    // The cache is an aid: a failed update is logged, the answer still stands.
    if (!saveCopy(c.cache, url, head, stale.body, expiry, etag, log))
        log.LogError("Cache not updated.");
    StringBuffer shown;
    formatHttpDate(expiry, shown);
    log.LogData("NewExpiration", shown.getString());
    return true;
}

int32_t HttpClient::entryStoreLookup(const char* url, HttpControl& c, Output& out,
                                     HttpResult& result, const RequestHeadFn& requestHead,
                                     LogBase& log, ProgressMonitor* monitor) {
    // The entry store keeps no expiry: a request that asks for the
    // server's word, or for no cache at all, goes to the server.
    if (requestHead) {
        const RequestDirectives asked = requestDirectives(requestHead());
        if (asked.noStore || asked.revalidate) return 0;
    }
    bool negative = false;
    std::unique_ptr<CacheEntry> e(c.entryStore.getEntry(url, negative, log));
    if (negative) {
        result.cacheEntryFound = 2;
        if (c.cacheControl.serveFromCache && !c.cacheControl.hideNegativeEntries) {
            log.LogError("Found negative cache entry.");
            log.LogData("url", url);
        }
        return 0;
    }
    if (!e) return 0;
    result.cacheEntryFound = 1;
    if (!c.cacheControl.serveFromCache) return 0;
    HttpResponseHeader copy;
    bool forLogin = false;
    if (!copyAnswers(e->headerText().getString(), static_cast<uint32_t>(e->headerText().getSize()),
                     e->body().getSize(), requestHead, copy, forLogin, log))
        return 0;
    {
        StringBuffer text;
        _tsCharset utf8;
        utf8.setByCodePage(65001);
        copy.getHeaderText(text, utf8, log);
        result.header.parseN(text.getString(), static_cast<uint32_t>(text.getSize()), log);
    }
    if (!writeBody(out, e->body().getData(), e->body().getSize(), monitor, log)) return 0;
    result.fromCache = true;
    if (monitor) monitor->progressInfo("HttpCacheHit", "Returning page from cache.");
    return 1;
}

void HttpClient::entryStoreSave(const char* url, HttpControl& c, const HttpResult& result,
                                const DataBuffer* body, bool failed, LogBase& log,
                                const CacheRequest& request) {
    if (!c.cacheControl.storeResponses) return;
    if (request.head != nullptr && requestDirectives(*request.head).noStore) return;
    StringBuffer head;
    DataBuffer none;
    const DataBuffer& data = (body != nullptr && !failed) ? *body : none;
    if (!failed) {
        std::vector<std::string> tokens;
        cacheControlTokens(result.header, tokens);
        if (!storableByDefault(result.header, tokens)) {
            log.LogInfo(
                "Not updating cache: the status is not kept without a lifetime of its own.");
            return;
        }
        if (hasToken(tokens, "no-store") || hasToken(tokens, "private", true)) return;
        // The entry store keeps no expiry and never asks the server again:
        // an answer to be confirmed before each use stays out of it.
        if (!c.cacheControl.ignoreNoCacheDirectives && mustBeConfirmed(result.header, log)) return;
        StringBuffer variant;
        if (!keepableFor(result.header, request, variant, log)) return;
        storedHeadText(result.header, data.getSize(), variant,
                       request.head != nullptr && carriesLogin(*request.head), head, log);
    }
    bool negative = false;
    std::unique_ptr<CacheEntry> existing(c.entryStore.getEntry(url, negative, log));
    const bool exists = existing != nullptr || negative;
    // The cache is an aid: a failed store is logged, the answer still stands.
    if (exists)
        (void)c.entryStore.replaceEntry(url, head.getString(), data, failed, 0, 0, 2, "Nothing",
                                        log);
    else
        (void)c.entryStore.appendEntry(url, head.getString(), data, failed, 0, 0, 2, "Nothing",
                                       log);
}

} // namespace tessaro
