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

const char* textOf(TsObject& o, const char* name) {
    return http(o).getString(name);
}

void setText(TsObject& o, const char* name, const char* value) {
    http(o).putString(name, value);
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
    readOnly("Version", "STRING").readsText(textOf),
    readWrite("MaxConnections", "INT")
        .readsInt(
            [](TsObject& o) -> MoaLong { return http(o).impl().pool().MaxConnections.load(); })
        .writesInt(2,
                   [](TsObject& o, MoaLong v) {
                       http(o).impl().pool().MaxConnections = static_cast<int32_t>(v);
                   }),
    readWrite("Login", "STRING").readsText(textOf).writesText(setText),
    readWrite("Password", "STRING").readsText(textOf).writesText(setText),
    readOnly("LastHeader", "STRING").readsText(textOf),
    readOnly("CookieDir", "STRING").readsText(textOf),
    readOnly("LastErrorText", "STRING").readsText(textOf),
    readOnly("LastErrorXml", "STRING").readsText(textOf),
    readOnly("LastErrorHtml", "STRING").readsText(textOf),
    readWrite("ProxyPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).ProxyPort.load(); })
        .writesInt(0, [](TsObject& o,
                         MoaLong v) { http(o).impl().put_ProxyPort(static_cast<int32_t>(v)); }),
    readWrite("NtlmAuth", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).NTLMAuth.load() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { http(o).impl().options().NTLMAuth = v != 0; }),
    readWrite("ProxyDomain", "STRING").readsText(textOf).writesText(setText),
    readWrite("ProxyLogin", "STRING").readsText(textOf).writesText(setText),
    readWrite("ProxyPassword", "STRING").readsText(textOf).writesText(setText),
    readWrite("HeartbeatMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).HeartbeatMs.load(); })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       http(o).impl().options().HeartbeatMs = static_cast<int32_t>(v);
                   }),
    readWrite("UserAgent", "STRING").readsText(textOf).writesText(setText),
    readWrite("Referer", "STRING").readsText(textOf).writesText(setText),
    readWrite("Accept", "STRING").readsText(textOf).writesText(setText),
    readWrite("AcceptCharset", "STRING").readsText(textOf).writesText(setText),
    readWrite("AcceptLanguage", "STRING").readsText(textOf).writesText(setText),
    readWrite("Connection", "STRING").readsText(textOf).writesText(setText),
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
    readOnly("LastContentType", "STRING").readsText(textOf),
    readOnly("LastResponseHeader", "STRING").readsText(textOf),
    readOnly("LastModDate", "STRING").readsText(textOf),
    readOnly("LastStatus", "INT").readsInt([](TsObject& o) -> MoaLong {
        return http(o).impl().lastResult().header.statusCode();
    }),
    readOnly("FinalRedirectUrl", "STRING").readsText(textOf),
    readOnly("WasRedirected", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return http(o).impl().lastResult().wasRedirected.load() ? 1 : 0;
    }),
    readWrite("SocksPassword", "STRING").readsText(textOf).writesText(setText),
    readWrite("SocksUsername", "STRING").readsText(textOf).writesText(setText),
    readWrite("SocksHostname", "STRING").readsText(textOf).writesText(setText),
    readWrite("LoginDomain", "STRING").readsText(textOf).writesText(setText),
    readWrite("SslProtocol", "STRING").readsText(textOf).writesText(setText),
    readWrite("RequiredContentType", "STRING").readsText(textOf).writesText(setText),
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
