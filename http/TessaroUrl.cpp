#include "http/TessaroUrl.h"

#include "core/text/StringBuffer.h"

#include <cctype>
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
    // The slashes after the scheme may be written as back-slashes.
    const size_t schemeEnd = s.find(':');
    if (schemeEnd != std::string::npos && schemeEnd <= 5)
        for (size_t i = schemeEnd + 1; i < s.size() && (s[i] == '\\' || s[i] == '/'); ++i)
            s[i] = '/';
    bool fileUrl = false;
    if (startsWithNoCase(s, "http://")) {
        s.erase(0, 7);
    } else if (startsWithNoCase(s, "https://")) {
        s.erase(0, 8);
        port = 443;
    } else if (startsWithNoCase(s, "file:///")) {
        s.erase(0, 8);
        fileUrl = true;
    } else if (startsWithNoCase(s, "ftp://")) {
        s.erase(0, 6);
    }

    // The authority ends at the first '/', '?' or '#'. A back-slash ends it
    // too (taken as a slash), but where other readers would go on to an '@'
    // beyond it they would dial another host: such a URL is refused.
    size_t authEnd = s.find_first_of("/?#");
    if (authEnd == std::string::npos) authEnd = s.size();
    const size_t backslash = s.find('\\');
    if (backslash < authEnd) {
        if (s.find('@', backslash) < authEnd) {
            port = 0;
            return false;
        }
        authEnd = backslash;
    }
    for (char& c : s)
        if (c == '\\') c = '/';
    std::string authority = s.substr(0, authEnd);
    std::string rest = s.substr(authEnd);

    // The user information ends at the last '@' of the authority.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string user = authority.substr(0, at);
        size_t colon = user.find(':');
        if (colon != std::string::npos) {
            setFrom(login, user.substr(0, colon));
            setFrom(password, user.substr(colon + 1));
        }
        authority.erase(0, at + 1);
    }

    // An address in brackets (or a stray bracket) is not dialled; the port is all digits and
    // within 1-65535, or the URL is refused rather than sent elsewhere.
    std::string host = authority;
    if (host.find_first_of("[]") != std::string::npos) {
        port = 0;
        return false;
    }
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        const std::string digits = authority.substr(colon + 1);
        if (colon == 1 && digits.empty() && fileUrl) {
            // "c:" is a drive letter, not a host.
            host.clear();
        } else if (!digits.empty()) {
            long n = 0;
            for (char c : digits) {
                if (c < '0' || c > '9' || n > 65535) {
                    n = -1;
                    break;
                }
                n = n * 10 + (c - '0');
            }
            if (n < 1 || n > 65535) {
                hostOut.clear();
                port = 0;
                return false;
            }
            port = static_cast<int32_t>(n);
        }
    }

    // The fragment (never sent) starts at the first '#'; the query at the
    // first '?' before it.
    std::string fragment;
    size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    std::string query;
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    std::string path = rest.empty() ? "/" : rest;

    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    trimInPlace(host);
    // A host holds letters, digits, '-', '.', '_' (and bytes of a name not
    // yet in ASCII). Anything else ("127.0.0.1&.a.test", "h%2e", "a b") is
    // refused whole: cut at it, the URL would dial a host it does not name.
    for (char c : host) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u) && c != '-' && c != '.' && c != '_') {
            hostOut.clear();
            port = 0;
            return false;
        }
    }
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
