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
#include "mime/MimeField.h"

#include <memory>

namespace tessaro {

namespace {

// "name=value; other=value" with the values hidden.
void cookieNamesOnly(const StringBuffer& value, StringBuffer& out) {
    out.clear();
    maskSessionText(value.getString(), static_cast<uint32_t>(value.getSize()), out);
}

} // namespace

void HttpClient::addCookieHeader(HttpControl& c, const char* host, const char* path,
                                 StringBuffer& out, LogBase& log, ProgressMonitor* monitor) {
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
        mgr.LoadCookieJar(c.CookieDir.getString(), &c.cookieMap, host, path, log));
    if (!jar) {
        log.LogInfo("No cookie jar found.");
        return;
    }
    StringBuffer value;
    jar->getCookieHeaderValue(host, path, m_requestTls, value, log);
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

bool HttpClient::saveResponseCookies(HttpControl& c, const char* host, const HttpResult& result,
                                     LogBase& log, ProgressMonitor* monitor) {
    if (c.CookieDir.getSize() == 0 || !c.SaveCookies) return false;
    ExtPtrArray fields;
    fields.setOwnsItems(true);
    result.header.collectSetCookieFields(fields);
    if (fields.getSize() == 0) return false;
    log.LogInfo("Saving cookies...");
    StringBuffer defaultDomain(".");
    {
        StringBuffer base;
        getBaseDomain(host, base);
        defaultDomain.appendSb(base);
    }
    CookieMgr mgr;
    for (int32_t i = 0; i < fields.getSize(); ++i) {
        auto* f = static_cast<MimeField*>(fields.elementAt(i));
        if (f == nullptr) continue;
        Cookie cookie;
        cookie.parseSetCookie(*f);
        if (cookie.numPairs() == 0) continue;
        if (cookie.domain().getSize() == 0) cookie.setDomain(defaultDomain.getString());
        cookie.logCookie(log);
        // One cookie the jar cannot keep (logged) leaves the response good.
        (void)mgr.SaveCookie(c.CookieDir.getString(), &c.cookieMap, host, cookie, log, monitor);
    }
    return true;
}

} // namespace tessaro
