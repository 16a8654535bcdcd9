// The TsHttp plug-in: its member list, its three chains and the members'
// conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "http/ClsHttp.h"
#include "plugins/TsHttp/TsHttp.h"

namespace tessaro {

using namespace moa;

namespace {

const char kMemberList[] = "\xA1\xE1"
                           "common\r"
                           "-Interface:STRING\r"
                           "+DirectorCode:STRING\r"
                           "-Pointer:LONG_PTR\r"
                           "-PPointer:LONG_PTR\r"
                           "\xA1\xE1"
                           "TsHttp\r"
                           "QuickGetStr(url:STRING):STRING\r"
                           "+Utf8:BOOL\r"
                           "-Version:STRING\r"
                           "+MaxConnections:INT\r"
                           "+Login:STRING\r"
                           "+Password:STRING\r"
                           "-LastHeader:STRING\r"
                           "-CookieDir:STRING\r"
                           "-LastErrorText:STRING\r"
                           "-LastErrorXml:STRING\r"
                           "-LastErrorHtml:STRING\r"
                           "+ProxyPort:INT\r"
                           "+NtlmAuth:BOOL\r"
                           "+ProxyDomain:STRING\r"
                           "+ProxyLogin:STRING\r"
                           "+ProxyPassword:STRING\r"
                           "+HeartbeatMs:INT\r"
                           "+UserAgent:STRING\r"
                           "+Referer:STRING\r"
                           "+Accept:STRING\r"
                           "+AcceptCharset:STRING\r"
                           "+AcceptLanguage:STRING\r"
                           "+Connection:STRING\r"
                           "+MaxUrlLen:INT\r"
                           "+MaxResponseSize:INT\r"
                           "-LastContentType:STRING\r"
                           "-LastResponseHeader:STRING\r"
                           "-LastModDate:STRING\r"
                           "-LastStatus:INT\r"
                           "-FinalRedirectUrl:STRING\r"
                           "-WasRedirected:BOOL\r"
                           "+SocksPassword:STRING\r"
                           "+SocksUsername:STRING\r"
                           "+SocksHostname:STRING\r"
                           "+LoginDomain:STRING\r"
                           "+SslProtocol:STRING\r"
                           "+RequiredContentType:STRING\r";

TsHttp& http(TsObject& o) {
    return static_cast<TsHttp&>(o);
}
TsHttp& http(MemberCall& c) {
    return c.self<TsHttp>();
}
HttpControl& opts(TsObject& o) {
    return http(o).impl().options();
}

#define TS_TEXT(Name)                                                                              \
    GetMember {                                                                                    \
#Name, nullptr, nullptr, [](TsObject & o) { return http(o).getString(#Name); }             \
    }
#define TS_NUMBER(Name, expr)                                                                      \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return (expr); }, nullptr                             \
    }

const GetMember kGets[] = {
    TS_NUMBER(Utf8, http(o).m_utf8 ? 1 : 0),
    TS_TEXT(Version),
    TS_NUMBER(MaxConnections, http(o).impl().pool().MaxConnections.load()),
    TS_TEXT(Login),
    TS_TEXT(Password),
    TS_TEXT(LastHeader),
    TS_TEXT(CookieDir),
    TS_TEXT(LastErrorText),
    TS_TEXT(LastErrorXml),
    TS_TEXT(LastErrorHtml),
    TS_NUMBER(ProxyPort, opts(o).ProxyPort.load()),
    TS_NUMBER(NtlmAuth, opts(o).NTLMAuth.load() ? 1 : 0),
    TS_TEXT(ProxyDomain),
    TS_TEXT(ProxyLogin),
    TS_TEXT(ProxyPassword),
    TS_NUMBER(HeartbeatMs, opts(o).HeartbeatMs.load()),
    TS_TEXT(UserAgent),
    TS_TEXT(Referer),
    TS_TEXT(Accept),
    TS_TEXT(AcceptCharset),
    TS_TEXT(AcceptLanguage),
    TS_TEXT(Connection),
    TS_NUMBER(MaxUrlLen, opts(o).MaxUrlLen.load()),
    // The script sees the low 32 bits as a signed integer.
    TS_NUMBER(MaxResponseSize,
              static_cast<int32_t>(static_cast<uint32_t>(opts(o).MaxResponseSize.load()))),
    TS_TEXT(LastContentType),
    TS_TEXT(LastResponseHeader),
    TS_TEXT(LastModDate),
    TS_NUMBER(LastStatus, http(o).impl().lastResult().header.statusCode()),
    TS_TEXT(FinalRedirectUrl),
    TS_NUMBER(WasRedirected, http(o).impl().lastResult().wasRedirected.load() ? 1 : 0),
    TS_TEXT(SocksPassword),
    TS_TEXT(SocksUsername),
    TS_TEXT(SocksHostname),
    TS_TEXT(LoginDomain),
    TS_TEXT(SslProtocol),
    TS_TEXT(RequiredContentType),
};

#define TS_PUT(Name)                                                                               \
    SetMember {                                                                                    \
#Name, "Put_" #Name                                                                        \
    }

const SetMember kSets[] = {
    TS_PUT(Utf8),          TS_PUT(MaxConnections), TS_PUT(Login),
    TS_PUT(Password),      TS_PUT(ProxyPort),      TS_PUT(NtlmAuth),
    TS_PUT(ProxyDomain),   TS_PUT(ProxyLogin),     TS_PUT(ProxyPassword),
    TS_PUT(HeartbeatMs),   TS_PUT(UserAgent),      TS_PUT(Referer),
    TS_PUT(Accept),        TS_PUT(AcceptCharset),  TS_PUT(AcceptLanguage),
    TS_PUT(Connection),    TS_PUT(MaxUrlLen),      TS_PUT(MaxResponseSize),
    TS_PUT(SocksPassword), TS_PUT(SocksUsername),  TS_PUT(SocksHostname),
    TS_PUT(LoginDomain),   TS_PUT(SslProtocol),    TS_PUT(RequiredContentType),
};

// A "Put_" call without its argument, or with one of the wrong kind, takes
// the member's own default.
#define TS_PUT_TEXT(Name)                                                                          \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            http(c).putString(#Name, c.stringArg(1));                                              \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_PUT_NUMBER(Name, def, stmt)                                                             \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            MoaLong v = c.intArg(1, def);                                                          \
            TsHttp& h = http(c);                                                                   \
            stmt;                                                                                  \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }

const CallMember kCalls[] = {
    {"QuickGetStr",
     [](MemberCall& c) {
         TsString body;
         http(c).QuickGetStr(c.stringArg(1), body);
         // In the wrapper's own charset, like every text result.
         return c.returnString(body);
     }},
    TS_PUT_NUMBER(Utf8, 1, h.m_utf8 = v != 0),
    TS_PUT_NUMBER(MaxConnections, 2, h.impl().pool().MaxConnections = static_cast<int32_t>(v)),
    TS_PUT_TEXT(Login),
    TS_PUT_TEXT(Password),
    TS_PUT_NUMBER(ProxyPort, 0, h.impl().put_ProxyPort(static_cast<int32_t>(v))),
    TS_PUT_NUMBER(NtlmAuth, 1, h.impl().options().NTLMAuth = v != 0),
    TS_PUT_TEXT(ProxyDomain),
    TS_PUT_TEXT(ProxyLogin),
    TS_PUT_TEXT(ProxyPassword),
    TS_PUT_NUMBER(HeartbeatMs, 0, h.impl().options().HeartbeatMs = static_cast<int32_t>(v)),
    TS_PUT_TEXT(UserAgent),
    TS_PUT_TEXT(Referer),
    TS_PUT_TEXT(Accept),
    TS_PUT_TEXT(AcceptCharset),
    TS_PUT_TEXT(AcceptLanguage),
    TS_PUT_TEXT(Connection),
    TS_PUT_NUMBER(MaxUrlLen, 0, h.impl().options().MaxUrlLen = static_cast<int32_t>(v)),
    // Stored as the low 32 bits, so -1 means 4294967295.
    TS_PUT_NUMBER(MaxResponseSize, 0,
                  h.impl().options().MaxResponseSize = static_cast<uint32_t>(v)),
    TS_PUT_TEXT(SocksPassword),
    TS_PUT_TEXT(SocksUsername),
    TS_PUT_TEXT(SocksHostname),
    TS_PUT_TEXT(LoginDomain),
    TS_PUT_TEXT(SslProtocol),
    TS_PUT_TEXT(RequiredContentType),
};

const PluginClass kPlugin = {
    "TsHttp",
    CLSID_TsHttp,
    CLSID_TsHttpRegister,
    kMemberList,
    []() -> TsObject* { return new TsHttp(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
