#include "plugins/TsHttp/TsHttp.h"

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"

#include <cstring>

namespace tessaro {

TsHttp::TsHttp() : m_impl(std::make_unique<ClsHttp>()) {}

TsHttp::~TsHttp() {
    m_impl.reset();
}

void TsHttp::input(const char* s, XString& out) const {
    out.setFromUtf8OrAnsi(s ? s : "", m_utf8);
}

TsString& TsHttp::nextRing() {
    if (++m_ringIndex > kRingSize - 1) m_ringIndex = 0;
    TsString& s = m_ring[m_ringIndex];
    s.xstr().clear();
    return s;
}

bool TsHttp::QuickGetStr(const char* url, TsString& result) {
    XString x;
    input(url, x);
    TsHttpCb cb(m_callback);
    StringBuffer body;
    bool wellFormed = false;
    bool ok = m_impl->QuickGetStr(x, body, &cb, &wellFormed);
    // The page may be large: its block becomes the result's, and what the
    // library checked is not checked again on the way to the script.
    if (wellFormed)
        result.takeWellFormedUtf8(body);
    else
        result.xstr().takeUtf8(body);
    return ok;
}

namespace {

using XGetter = void (ClsHttp::*)(XString&);
using SbGetter = void (ClsHttp::*)(StringBuffer&);
using XSetter = void (ClsHttp::*)(const XString&);
using RawSetter = void (ClsHttp::*)(const char*);

struct TextProp {
    const char* name;
    XGetter xget;
    SbGetter sbget;
    XSetter xset;
    RawSetter rawset;
};

// Every string property of the member list and where it goes in the facade.
const TextProp kTextProps[] = {
    {"Version", &ClsHttp::get_Version, nullptr, nullptr, nullptr},
    {"Login", &ClsHttp::get_Login, nullptr, &ClsHttp::put_Login, nullptr},
    {"Password", &ClsHttp::get_Password, nullptr, &ClsHttp::put_Password, nullptr},
    {"LastHeader", &ClsHttp::get_LastHeader, nullptr, nullptr, nullptr},
    {"CookieDir", nullptr, &ClsHttp::get_CookieDir, nullptr, nullptr},
    {"ProxyDomain", &ClsHttp::get_ProxyDomain, nullptr, &ClsHttp::put_ProxyDomain, nullptr},
    {"ProxyLogin", &ClsHttp::get_ProxyLogin, nullptr, &ClsHttp::put_ProxyLogin, nullptr},
    {"ProxyPassword", &ClsHttp::get_ProxyPassword, nullptr, &ClsHttp::put_ProxyPassword, nullptr},
    {"UserAgent", &ClsHttp::get_UserAgent, nullptr, &ClsHttp::put_UserAgent, nullptr},
    {"Referer", &ClsHttp::get_Referer, nullptr, nullptr, &ClsHttp::put_Referer},
    {"Accept", &ClsHttp::get_Accept, nullptr, &ClsHttp::put_Accept, nullptr},
    {"AcceptCharset", &ClsHttp::get_AcceptCharset, nullptr, nullptr, &ClsHttp::put_AcceptCharset},
    {"AcceptLanguage", &ClsHttp::get_AcceptLanguage, nullptr, nullptr,
     &ClsHttp::put_AcceptLanguage},
    {"Connection", &ClsHttp::get_Connection, nullptr, nullptr, &ClsHttp::put_Connection},
    {"LastContentType", nullptr, &ClsHttp::get_LastContentType, nullptr, nullptr},
    {"LastResponseHeader", nullptr, &ClsHttp::LastResponseHeader, nullptr, nullptr},
    {"LastModDate", nullptr, &ClsHttp::get_LastModDate, nullptr, nullptr},
    {"FinalRedirectUrl", nullptr, &ClsHttp::get_FinalRedirectUrl, nullptr, nullptr},
    {"SocksPassword", &ClsHttp::get_SocksPassword, nullptr, &ClsHttp::put_SocksPassword, nullptr},
    {"SocksUsername", &ClsHttp::get_SocksUsername, nullptr, &ClsHttp::put_SocksUsername, nullptr},
    {"SocksHostname", &ClsHttp::get_SocksHostname, nullptr, &ClsHttp::put_SocksHostname, nullptr},
    {"LoginDomain", &ClsHttp::get_LoginDomain, nullptr, &ClsHttp::put_LoginDomain, nullptr},
    {"SslProtocol", &ClsHttp::get_SslProtocol, nullptr, &ClsHttp::put_SslProtocol, nullptr},
    {"RequiredContentType", &ClsHttp::get_RequiredContentType, nullptr,
     &ClsHttp::put_RequiredContentType, nullptr},
};

const TextProp* findProp(const char* name) {
    for (const TextProp& p : kTextProps)
        if (std::strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

// The log renderings; CRLF line ends are not asked for.
void logAs(ClsHttp& h, const char* name, XString& out) {
    if (std::strcmp(name, "LastErrorText") == 0)
        h.LastErrorText(out, false);
    else if (std::strcmp(name, "LastErrorXml") == 0)
        h.LastErrorXml(out, false);
    else
        h.LastErrorHtml(out, false);
}

} // namespace

const char* TsHttp::getString(const char* name) {
    TsString& s = nextRing();
    if (std::strncmp(name, "LastError", 9) == 0) {
        logAs(*m_impl, name, s.xstr());
        return result(s);
    }
    const TextProp* p = findProp(name);
    if (p == nullptr) return result(s);
    if (p->xget != nullptr) {
        (m_impl.get()->*(p->xget))(s.xstr());
    } else if (p->sbget != nullptr) {
        StringBuffer sb;
        (m_impl.get()->*(p->sbget))(sb);
        s.xstr().setFromUtf8(sb.getString());
    }
    return result(s);
}

void TsHttp::putString(const char* name, const char* value) {
    const TextProp* p = findProp(name);
    if (p == nullptr) return;
    if (p->rawset != nullptr) {
        (m_impl.get()->*(p->rawset))(value ? value : "");
    } else if (p->xset != nullptr) {
        XString x;
        input(value, x);
        (m_impl.get()->*(p->xset))(x);
    }
}

ClsBase* TsHttp::logOwner() {
    return m_impl.get();
}

} // namespace tessaro
