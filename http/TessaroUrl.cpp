#include "http/TessaroUrl.h"

#include "core/text/StringBuffer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace tessaro {

namespace {

bool startsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

void trimInPlace(std::string& s) {
    const char* blanks = " \t\r\n";
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos) {
        s.clear();
        return;
    }
    size_t b = s.find_last_not_of(blanks);
    s = s.substr(a, b - a + 1);
}

void setFrom(StringBuffer& out, const std::string& s) {
    out.clear();
    out.appendN(s.data(), static_cast<int32_t>(s.size()));
}

} // namespace

void TessaroUrl::getOrigin(const char* url, StringBuffer& out) {
    out.clear();
    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    if (!parseUrl(url, host, port, login, password, path, query, fragment)) return;
    password.blankAndClear();
    std::string s(url);
    trimInPlace(s);
    out.append(startsWithNoCase(s, "https:") ? "https://" : "http://");
    host.toLowerCase();
    out.appendSb(host);
    out.appendChar(':');
    out.appendInt(port);
}

bool TessaroUrl::parseUrl(const char* url, StringBuffer& hostOut, int32_t& port,
                          StringBuffer& login, StringBuffer& password, StringBuffer& pathOut,
                          StringBuffer& queryOut, StringBuffer& fragmentOut) {
    hostOut.clear();
    login.clear();
    password.clear();
    pathOut.clear();
    queryOut.clear();
    fragmentOut.clear();
    port = 80;
    if (url == nullptr) return false;

    std::string s(url);
    for (char& c : s)
        if (c == '\\') c = '/';

    if (startsWithNoCase(s, "http://")) {
        s.erase(0, 7);
    } else if (startsWithNoCase(s, "https://")) {
        s.erase(0, 8);
        port = 443;
    } else if (startsWithNoCase(s, "file:///")) {
        s.erase(0, 8);
    } else if (startsWithNoCase(s, "ftp://")) {
        s.erase(0, 6);
    }

    // Credentials count only before the first '/' and with a '/' after them.
    size_t at = s.find('@');
    size_t slash = s.find('/');
    if (at != std::string::npos && (slash == std::string::npos || at < slash) &&
        s.find('/', at) != std::string::npos) {
        std::string user = s.substr(0, at);
        size_t colon = user.find(':');
        if (colon != std::string::npos) {
            setFrom(login, user.substr(0, colon));
            setFrom(password, user.substr(colon + 1));
        }
        s.erase(0, at + 1);
        slash = s.find('/');
    }

    size_t colon = s.find(':');
    bool hasPort = colon != std::string::npos && (slash == std::string::npos || colon < slash);
    std::string host;
    if (hasPort) {
        // "c:" is a drive letter, not a host.
        if (colon != 1) host = s.substr(0, colon);
        const char* digits = s.c_str() + colon + 1;
        char* end = nullptr;
        long n = std::strtol(digits, &end, 10);
        if (end != digits && *digits >= '0' && *digits <= '9') port = static_cast<int32_t>(n);
    } else if (slash != std::string::npos) {
        host = s.substr(0, slash);
    } else {
        size_t q = s.find('?');
        host = q != std::string::npos ? s.substr(0, q) : s;
    }

    std::string path = slash != std::string::npos ? s.substr(slash) : "/";
    std::string query;
    std::string fragment;
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.erase(q);
        size_t hash = query.rfind('#');
        if (hash != std::string::npos) {
            fragment = query.substr(hash + 1);
            query.erase(hash);
        }
    } else {
        size_t hash = path.rfind('#');
        if (hash != std::string::npos) {
            fragment = path.substr(hash + 1);
            path.erase(hash);
        }
    }
    // Without a path the query may still stand in the authority part.
    if (slash == std::string::npos) {
        size_t qa = s.find('?');
        if (qa != std::string::npos) {
            query = s.substr(qa + 1);
            size_t hash = query.rfind('#');
            if (hash != std::string::npos) {
                fragment = query.substr(hash + 1);
                query.erase(hash);
            }
        }
    }

    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    trimInPlace(host);
    size_t cut = host.find_first_of(":%&?= ");
    if (cut != std::string::npos) host.erase(cut);
    trimInPlace(host);
    trimInPlace(path);
    setFrom(hostOut, host);
    setFrom(pathOut, path);
    setFrom(queryOut, query);
    setFrom(fragmentOut, fragment);
    return true;
}

bool TessaroUrl::getUrlHost(const char* url, StringBuffer& host) {
    StringBuffer login, password, path, query, fragment;
    int32_t port = 80;
    return parseUrl(url, host, port, login, password, path, query, fragment);
}

void TessaroUrl::joinUrlPath(const char* basePath, const char* relPath, StringBuffer& out) {
    std::string base(basePath ? basePath : "");
    size_t last = base.rfind('/');
    base = last != std::string::npos ? base.substr(0, last) : std::string();
    if (base.empty() || base.back() != '/') base += '/';
    const char* rel = relPath ? relPath : "";
    while (*rel == '/')
        ++rel;
    base += rel;
    setFrom(out, base);
}

void TessaroUrl::normalizeUrlPath(StringBuffer& text) {
    std::string s(text.getString(), static_cast<size_t>(text.getSize()));
    auto replaceAll = [&s](const char* from, const char* to) {
        const size_t n = std::strlen(from);
        for (size_t p = 0; (p = s.find(from, p)) != std::string::npos;) {
            s.replace(p, n, to);
        }
    };
    replaceAll("/./", "/");
    bool finished = false;
    for (int round = 0; round < 100 && !finished; ++round) {
        size_t dots = s.find("/../");
        if (dots == std::string::npos || dots == 0) {
            finished = true;
            break;
        }
        size_t prev = s.rfind('/', dots - 1);
        if (prev != std::string::npos && prev > 0 && s[prev - 1] == '/') {
            replaceAll("/../", "/");
            finished = true;
            break;
        }
        if (prev == std::string::npos)
            s.erase(0, dots + 4);
        else
            s = s.substr(0, prev) + s.substr(dots + 3);
    }
    if (!finished) replaceAll("/../", "/");
    text.clear();
    text.appendN(s.data(), static_cast<int32_t>(s.size()));
}

bool TessaroUrl::makeAbsoluteUrl(const char* base, const char* target, StringBuffer& out) {
    std::string t(target ? target : "");
    trimInPlace(t);
    out.clear();
    std::string b(base ? base : "");
    if (b.empty()) {
        setFrom(out, t);
        return true;
    }
    if (t.empty()) {
        setFrom(out, b);
        return true;
    }
    if (startsWithNoCase(t, "http:") || startsWithNoCase(t, "https:")) {
        setFrom(out, t);
        return true;
    }
    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    parseUrl(b.c_str(), host, port, login, password, path, query, fragment);
    StringBuffer newPath;
    if (t[0] == '/')
        newPath.append(t.c_str());
    else
        joinUrlPath(path.getString(), t.c_str(), newPath);
    bool https = startsWithNoCase(b, "https:");
    out.append(https ? "https://" : "http://");
    out.appendSb(host);
    if (port != (https ? 443 : 80)) {
        out.appendChar(':');
        out.appendInt(port);
    }
    out.appendSb(newPath);
    normalizeUrlPath(out);
    return true;
}

} // namespace tessaro
