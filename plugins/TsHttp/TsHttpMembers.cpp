// The TsHttp plug-in: its member table and the members' conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "http/ClsHttp.h"
#include "plugins/TsHttp/TsHttp.h"

namespace tessaro {

using namespace moa;

namespace {

TsHttp& http(TsObject& o) {
    return static_cast<TsHttp&>(o);
}
TsHttp& http(MemberCall& c) {
    return c.self<TsHttp>();
}
HttpControl& opts(TsObject& o) {
    return http(o).impl().options();
}

// A "Put_" call (or a property write) without its value, or with one of
// the wrong kind, takes the member's default.
const Member kMembers[] = {
    method("QuickGetStr", "(url:STRING)", "STRING",
           [](MemberCall& c) {
               TsString body;
               http(c).QuickGetStr(c.stringArg(1), body);
               // In the wrapper's own charset, like every text result.
               return c.returnString(body);
           }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return http(o).m_utf8 ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { http(o).m_utf8 = v != 0; }),
    readOnly("Version", "STRING").readsText(namedText<TsHttp>),
    readWrite("MaxConnections", "INT")
        .readsInt(
            [](TsObject& o) -> MoaLong { return http(o).impl().pool().MaxConnections.load(); })
        .writesInt(2,
                   [](TsObject& o, MoaLong v) {
                       http(o).impl().pool().MaxConnections = static_cast<int32_t>(v);
                   }),
    readWrite("Login", "STRING").readsText(namedText<TsHttp>).writesText(setNamedText<TsHttp>),
    readWrite("Password", "STRING").readsText(namedText<TsHttp>).writesText(setNamedText<TsHttp>),
    readOnly("LastHeader", "STRING").readsText(namedText<TsHttp>),
    readOnly("CookieDir", "STRING").readsText(namedText<TsHttp>),
    readOnly("LastErrorText", "STRING").readsText(namedText<TsHttp>),
    readOnly("LastErrorXml", "STRING").readsText(namedText<TsHttp>),
    readOnly("LastErrorHtml", "STRING").readsText(namedText<TsHttp>),
    readWrite("ProxyPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).ProxyPort.load(); })
        .writesInt(0, [](TsObject& o,
                         MoaLong v) { http(o).impl().put_ProxyPort(static_cast<int32_t>(v)); }),
    readWrite("NtlmAuth", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).NTLMAuth.load() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { http(o).impl().options().NTLMAuth = v != 0; }),
    readWrite("ProxyDomain", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("ProxyLogin", "STRING").readsText(namedText<TsHttp>).writesText(setNamedText<TsHttp>),
    readWrite("ProxyPassword", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("HeartbeatMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).HeartbeatMs.load(); })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       http(o).impl().options().HeartbeatMs = static_cast<int32_t>(v);
                   }),
    readWrite("UserAgent", "STRING").readsText(namedText<TsHttp>).writesText(setNamedText<TsHttp>),
    readWrite("Referer", "STRING").readsText(namedText<TsHttp>).writesText(setNamedText<TsHttp>),
    readWrite("Accept", "STRING").readsText(namedText<TsHttp>).writesText(setNamedText<TsHttp>),
    readWrite("AcceptCharset", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("AcceptLanguage", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("Connection", "STRING").readsText(namedText<TsHttp>).writesText(setNamedText<TsHttp>),
    readWrite("MaxUrlLen", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).MaxUrlLen.load(); })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       http(o).impl().options().MaxUrlLen = static_cast<int32_t>(v);
                   }),
    // The script sees the low 32 bits as a signed integer.
    // Stored as the low 32 bits, so -1 means 4294967295.
    readWrite("MaxResponseSize", "INT")
        .readsInt([](TsObject& o) -> MoaLong {
            return static_cast<int32_t>(static_cast<uint32_t>(opts(o).MaxResponseSize.load()));
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       http(o).impl().options().MaxResponseSize = static_cast<uint32_t>(v);
                   }),
    readOnly("LastContentType", "STRING").readsText(namedText<TsHttp>),
    readOnly("LastResponseHeader", "STRING").readsText(namedText<TsHttp>),
    readOnly("LastModDate", "STRING").readsText(namedText<TsHttp>),
    readOnly("LastStatus", "INT").readsInt([](TsObject& o) -> MoaLong {
        return http(o).impl().lastResult().header.statusCode();
    }),
    readOnly("FinalRedirectUrl", "STRING").readsText(namedText<TsHttp>),
    readOnly("WasRedirected", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return http(o).impl().lastResult().wasRedirected.load() ? 1 : 0;
    }),
    readWrite("SocksPassword", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("SocksUsername", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("SocksHostname", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("LoginDomain", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("SslProtocol", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
    readWrite("RequiredContentType", "STRING")
        .readsText(namedText<TsHttp>)
        .writesText(setNamedText<TsHttp>),
};

const PluginClass kPlugin = {
    "TsHttp",
    CLSID_TsHttp,
    CLSID_TsHttpRegister,
    CommonMembers::PointerProperties,
    []() -> TsObject* { return new TsHttp(); },
    kMembers,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
