#include "http/ClsHttp.h"

#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// One blank-separated word of at most max bytes starting at p (blanks
// before it skipped); false when there is none or it is longer.
bool nextWord(const char*& p, char* word, size_t max) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n') ++n;
    if (n == 0 || n > max) return false;
    std::memcpy(word, p, n);
    word[n] = '\0';
    p += n;
    return true;
}

// A decimal number at the start of p, as a scanf "%d" would read it.
bool nextInt(const char*& p, int& out) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p || v < -2147483647L || v > 2147483647L) return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

} // namespace

void lastModifiedToDate(const char* value, StringBuffer& out) {
    out.clear();
    if (value == nullptr || *value == '\0') return;
    // Words longer than any weekday or month name cannot match anyway.
    char weekday[32];
    char month[32];
    int day = 0;
    int year = 0;
    const char* p = value;
    if (!nextWord(p, weekday, sizeof weekday - 1) || !nextInt(p, day) ||
        !nextWord(p, month, sizeof month - 1) || !nextInt(p, year))
        return;
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m) {
        if (strcasecmp(month, kMonths[m]) == 0) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "%d-%02d-%02d", year, m + 1, day);
            out.append(buf);
            return;
        }
    }
}

ClsHttp::ClsHttp() {
    // The facade neither answers from nor writes to the response cache.
    m_options.cacheControl.serveFromCache = false;
    m_options.cacheControl.storeResponses = false;
}

ClsHttp::~ClsHttp() {
    CritSecExitor lock(*this);
}

void ClsHttp::get_Version(XString& out) {
    out.setFromUtf8(kVersion);
}

#define TS_HTTP_XSTRING(Name, field)                                                               \
    void ClsHttp::get_##Name(XString& out) {                                                       \
        CritSecExitor lock(*this);                                                                 \
        out.copyFromX(m_options.field);                                                            \
    }                                                                                              \
    void ClsHttp::put_##Name(const XString& v) {                                                   \
        CritSecExitor lock(*this);                                                                 \
        m_options.field.copyFromX(v);                                                              \
    }
TS_HTTP_XSTRING(Login, Login)
TS_HTTP_XSTRING(Password, Password)
TS_HTTP_XSTRING(LoginDomain, LoginDomain)
TS_HTTP_XSTRING(ProxyLogin, ProxyLogin)
TS_HTTP_XSTRING(ProxyPassword, ProxyPassword)
TS_HTTP_XSTRING(SocksHostname, socksHostname())
TS_HTTP_XSTRING(SocksUsername, socksUsername())
TS_HTTP_XSTRING(SocksPassword, socksPassword())
#undef TS_HTTP_XSTRING

#define TS_HTTP_UTF8(Name, field)                                                                  \
    void ClsHttp::get_##Name(XString& out) {                                                       \
        CritSecExitor lock(*this);                                                                 \
        out.setFromUtf8(m_options.field.getString());                                              \
    }                                                                                              \
    void ClsHttp::put_##Name(const XString& v) {                                                   \
        CritSecExitor lock(*this);                                                                 \
        m_options.field.setString(v.getUtf8());                                                    \
    }
TS_HTTP_UTF8(UserAgent, UserAgent)
TS_HTTP_UTF8(Accept, Accept)
TS_HTTP_UTF8(SslProtocol, SslProtocol)
TS_HTTP_UTF8(RequiredContentType, RequiredContentType)
#undef TS_HTTP_UTF8

#define TS_HTTP_RAW(Name, field)                                                                   \
    void ClsHttp::get_##Name(XString& out) {                                                       \
        CritSecExitor lock(*this);                                                                 \
        out.setFromAnsi(m_options.field.getString());                                              \
    }                                                                                              \
    void ClsHttp::put_##Name(const char* raw) {                                                    \
        CritSecExitor lock(*this);                                                                 \
        m_options.field.setString(raw ? raw : "");                                                 \
    }
TS_HTTP_RAW(Referer, Referer)
TS_HTTP_RAW(AcceptCharset, AcceptCharset)
TS_HTTP_RAW(AcceptLanguage, AcceptLanguage)
TS_HTTP_RAW(Connection, ConnectionHeader)
#undef TS_HTTP_RAW

void ClsHttp::get_ProxyDomain(XString& out) {
    CritSecExitor lock(*this);
    out.setFromUtf8(m_options.ProxyDomain.getString());
}

void ClsHttp::put_ProxyDomain(const XString& v) {
    CritSecExitor lock(*this);
    StringBuffer host(v.getUtf8());
    // ASCII letters only: lower-casing single bytes of a UTF-8 name would
    // turn its lead bytes into other characters.
    for (int32_t i = 0; i < host.getSize(); ++i) {
        char* c = host.pCharAt(i);
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
    }
    host.replaceAllOccurrences("http://", "");
    host.replaceAllOccurrences("https://", "");
    host.removeChar('/');
    m_options.setProxyDomain(host.getString());
}

void ClsHttp::get_CookieDir(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.setSb(m_options.CookieDir);
}

void ClsHttp::get_LastHeader(XString& out) {
    CritSecExitor lock(*this);
    out.setFromUtf8(m_lastResult.lastRequestHeader.getString());
}

void ClsHttp::get_FinalRedirectUrl(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.setSb(m_lastResult.finalRedirectUrl);
}

void ClsHttp::get_LastContentType(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.clear();
    m_lastResult.header.getField("content-type", out);
}

void ClsHttp::get_LastModDate(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.clear();
    StringBuffer value;
    if (!m_lastResult.header.getField("Last-Modified", value)) return;
    lastModifiedToDate(value.getString(), out);
}

bool ClsHttp::QuickGetStr(const XString& url, StringBuffer& out, ProgressEvent* event) {
    (void)event;
    CritSecExitor lock(*this);
    ClsOperation op(*this, "QuickGetStr");
    m_lastResult.clear();
    log().LogData("url", url.getUtf8());
    // The request flow is not part of this build yet.
    log().LogError("This operation is not available in this build.");
    return op.finish(false);
}

void ClsHttp::LastResponseHeader(StringBuffer& out) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "LastResponseHeader");
    out.clear();
    _tsCharset utf8;
    utf8.setByCodePage(65001);
    m_lastResult.header.getFieldsText(out, utf8, log());
}

} // namespace tessaro
