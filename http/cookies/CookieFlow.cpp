// Cookies in the request flow: the "Cookie" line of a request head and the
// storing of what a response sets.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/cookies/Cookie.h"
#include "http/cookies/CookieJar.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/PublicSuffix.h"
#include "mime/MimeField.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

namespace {

// "name=value; other=value" with the values hidden.
void cookieNamesOnly(const StringBuffer& value, StringBuffer& out) {
    out.clear();
    maskSessionText(value.getString(), static_cast<uint32_t>(value.getSize()), out);
}

// The domain a received cookie is kept for: without a Domain attribute the
// host alone; with one, that domain and its subdomains, when it contains
// the host and lies within its registrable domain (no public suffix, no
// part of an address). A host that is a public suffix itself keeps its
// cookies to itself. False when the cookie is not for this host at all.
bool placeCookie(const char* host, Cookie& cookie, LogBase& log) {
    StringBuffer d(cookie.domain());
    d.trimWhitespace();
    d.toLowerCase();
    if (d.beginsWith(".")) d.removeChunk(0, 1);
    if (d.getSize() == 0) {
        cookie.setDomain(host);
        cookie.setHostOnly(true);
        return true;
    }
    const bool same = d.equals(host);
    const size_t hn = std::strlen(host);
    const size_t dn = static_cast<size_t>(d.getSize());
    const bool below = hn > dn && host[hn - dn - 1] == '.' &&
                       std::strcmp(host + (hn - dn), d.getString()) == 0 && !isIpAddressHost(host);
    if (!same && !below) {
        log.LogInfo("Cookie domain does not cover the host; cookie ignored.");
        log.LogData("cookieDomain", d.getString());
        return false;
    }
    if (!same && !domainWithinRegistrable(host, d.getString())) {
        log.LogInfo("Cookie domain is a public suffix; cookie ignored.");
        log.LogData("cookieDomain", d.getString());
        return false;
    }
    if (same && (isIpAddressHost(host) || isPublicSuffix(d.getString()))) {
        // An address, or a name that is itself a public suffix, keeps its
        // cookies to itself.
        cookie.setDomain(host);
        cookie.setHostOnly(true);
        return true;
    }
    StringBuffer dotted(".");
    dotted.appendSb(d);
    cookie.setDomain(dotted.getString());
    return true;
}

// The path a cookie without a usable Path attribute is kept for: the
// request path up to its last '/' (the folder), "/" at the top or when the
// request path is no absolute path (RFC 6265 5.1.4). The query is no part.
void defaultCookiePath(const char* requestPath, StringBuffer& out) {
    std::string p(requestPath ? requestPath : "");
    p = p.substr(0, p.find_first_of("?#"));
    const size_t last = p.rfind('/');
    if (p.empty() || p[0] != '/' || last == 0 || last == std::string::npos)
        out.setString("/");
    else
        out.setString(p.substr(0, last).c_str());
}

} // namespace

void HttpClient::addCookieHeader(HttpControl& c, const char* host, const char* path, bool tls,
                                 StringBuffer& out, LogBase& log, ProgressMonitor* monitor) {
    // Every request head passes here: its path is the default path of the
    // cookies its answer sets.
    m_requestPath.setString(path ? path : "/");
    if (c.CookieDir.getSize() == 0 || !c.SendCookies) {
        log.LogInfo("Not auto-adding cookies.");
        return;
    }
    log.LogInfo("Auto-adding any accumulated cookies.");
    log.LogData("CookieDir", c.CookieDir.getString());
    log.LogData("CookieDomain", host);
    log.LogData("CookiePath", path);
    CookieMgr mgr;
    std::unique_ptr<CookieJar> jar(
        mgr.LoadCookieJar(c.CookieDir.getString(), &c.cookieMap, host, path, tls, log));
    if (!jar) {
        log.LogInfo("No cookie jar found.");
        return;
    }
    StringBuffer value;
    jar->getCookieHeaderValue(host, path, tls, value, log);
    value.trimWhitespace();
    if (value.getSize() == 0) return;
    StringBuffer line("Cookie: ");
    line.appendSb(value);
    StringBuffer shown;
    cookieNamesOnly(line, shown);
    log.LogData("AddingCookie", shown.getString());
    if (monitor) monitor->progressInfo("CookieToSend", shown.getString());
    out.appendSb(line);
    out.append("\r\n");
    line.blankAndClear();
    value.blankAndClear();
}

bool HttpClient::saveResponseCookies(HttpControl& c, const char* host, const char* requestPath,
                                     bool tls, const HttpResult& result, LogBase& log,
                                     ProgressMonitor* monitor) {
    if (c.CookieDir.getSize() == 0 || !c.SaveCookies) return false;
    ExtPtrArray fields;
    fields.setOwnsItems(true);
    result.header.collectSetCookieFields(fields);
    if (fields.getSize() == 0) return false;
    log.LogInfo("Saving cookies...");
    StringBuffer requestHost(host);
    requestHost.trimWhitespace();
    requestHost.toLowerCase();
    // Every cookie of the answer is placed first, then all are stored in
    // one update of the jar.
    std::vector<std::unique_ptr<Cookie>> cookies;
    for (int32_t i = 0; i < fields.getSize(); ++i) {
        auto* f = static_cast<MimeField*>(fields.elementAt(i));
        if (f == nullptr) continue;
        auto cookie = std::make_unique<Cookie>();
        cookie->parseSetCookie(*f);
        if (cookie->numPairs() == 0) continue;
        if (!placeCookie(requestHost.getString(), *cookie, log)) continue;
        if (cookie->path().getSize() == 0) {
            // No Path: the folder of the page that set it.
            StringBuffer folder;
            defaultCookiePath(requestPath, folder);
            cookie->setPath(folder.getString());
        } else if (!cookie->path().beginsWith("/")) {
            // A relative Path would match no request; curl takes it as "/".
            cookie->setPath("/");
        }
        cookie->logCookie(log);
        cookies.push_back(std::move(cookie));
    }
    std::vector<const Cookie*> all;
    for (const auto& c : cookies)
        all.push_back(c.get());
    CookieMgr mgr;
    // A cookie the jar cannot keep (logged) leaves the response good.
    if (!all.empty())
        (void)mgr.SaveCookies(c.CookieDir.getString(), &c.cookieMap, host, all, tls, log, monitor);
    return true;
}

} // namespace tessaro
