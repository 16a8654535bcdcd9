// Following 301 and 302 answers of a GET to their Location.
#include "core/log/LogBase.h"
#include "core/output/Output.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/LoggedSocket2.h"
#include "http/TessaroUrl.h"
#include "http/auth/CredentialsAway.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// At most this many redirects are followed in a row.
constexpr int32_t kMaxRedirects = 8;

bool beginsNoCase(const char* s, const char* prefix) {
    return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// A Location that starts with a scheme (RFC 3986 3.1: a letter, then
// letters, digits, "+", "-" or ".", then ":") other than http or https. Left
// to the relative-path rules, "file:///etc/passwd" would become a request
// for that path on the same server.
bool hasForeignScheme(const char* location) {
    if (beginsNoCase(location, "http:") || beginsNoCase(location, "https:")) return false;
    if (!std::isalpha(static_cast<unsigned char>(location[0]))) return false;
    for (const char* p = location + 1; *p != 0; ++p) {
        if (*p == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '+' && *p != '-' && *p != '.')
            return false;
    }
    return false;
}

} // namespace

void HttpClient::resolveLocation(const char* base, const char* location, StringBuffer& out) {
    out.clear();
    if (base == nullptr || location == nullptr || hasForeignScheme(location)) return;
    // Absolute only with a real scheme: "httpdocs/x" is a relative path.
    if (beginsNoCase(location, "http://") || beginsNoCase(location, "https://")) {
        out.setString(location);
        return;
    }
    const char* authority = std::strstr(base, "//");
    if (location[0] == '/' && location[1] == '/') {
        // Same scheme, another server.
        if (authority == nullptr) return;
        out.appendN(base, static_cast<int32_t>(authority - base));
        out.append(location);
        return;
    }
    if (location[0] == '/') {
        if (authority == nullptr) return;
        // The authority ends at the first '/', '?' or '#', as the URL
        // parser reads it: a '/' inside the base's query is no path.
        const char* authEnd = authority + 2 + std::strcspn(authority + 2, "/?#");
        out.appendN(base, static_cast<int32_t>(authEnd - base));
        out.append(location);
        return;
    }
    TessaroUrl::makeAbsoluteUrl(base, location, out);
}

bool HttpClient::httpRedirect(const char* url, int32_t redirectDepth, HttpControl& c, Output& out,
                              HttpResult& result, LogBase& log, ProgressMonitor* monitor,
                              bool headerLog) {
    if (redirectDepth >= kMaxRedirects) {
        log.LogError("Aborted to avoid infinite redirects.");
        return false;
    }
    StringBuffer location;
    result.header.getField("Location", location);
    location.trimWhitespace();
    if (location.getSize() == 0) {
        log.LogError("Got 301/302 redirect, but no new location.");
        return false;
    }
    {
        StringBuffer shown;
        maskSessionText(location.getString(), static_cast<uint32_t>(location.getSize()), shown);
        log.LogData("redirectUrl", shown.getString());
    }
    location.replaceAllOccurrences(" ", "%20");
    if (location.containsIgnoreCase("PageNotFound")) {
        log.LogError("This is actually a page-not-found error.");
        return false;
    }
    if (hasForeignScheme(location.getString())) {
        // The target is in "redirectUrl" above, masked.
        log.LogError("Redirect to a scheme other than http or https refused.");
        return false;
    }
    StringBuffer next;
    resolveLocation(url, location.getString(), next);
    if (next.getSize() == 0) {
        log.LogError("Failed to construct new URL");
        log.LogData("location", location.getString());
        log.LogData("url", url);
        return false;
    }
    if (monitor) {
        monitor->progressInfo("HttpRedirect", location.getString());
        if (ProgressEvent* ev = monitor->event()) {
            bool abort = false;
            ev->HttpRedirect(url, next.getString(), abort);
            if (abort) {
                log.LogError("Aborted by application.");
                return false;
            }
        }
    }
    result.wasRedirected = true;
    result.finalRedirectUrl.setSb(next);
    if (!c.FollowRedirects) return true;

    result.header.clear();
    if (!out.reset(log)) return false;
    StringBuffer oldHost, newHost;
    TessaroUrl::getUrlHost(url, oldHost);
    TessaroUrl::getUrlHost(next.getString(), newHost);
    const bool sameHost = oldHost.equalsIgnoreCase(newHost.getString());
    if (sameHost) log.LogInfo("Using existing connection for redirect...");

    StringBuffer oldOrigin, newOrigin;
    TessaroUrl::getOrigin(url, oldOrigin);
    TessaroUrl::getOrigin(next.getString(), newOrigin);
    LogContextExitor outer(log, "RedirectGet");
    LogContextExitor inner(log, "QuickGetToOutput_Redirect");
    if (!oldOrigin.equalsSb(newOrigin)) {
        log.LogInfo("The redirect leads to another server; credentials are not sent there.");
        CredentialsAway away(c);
        return handle401(next.getString(), redirectDepth + 1, c, sameHost, out, result, log,
                         monitor, headerLog);
    }
    return handle401(next.getString(), redirectDepth + 1, c, sameHost, out, result, log, monitor,
                     headerLog);
}

} // namespace tessaro
