// The TsHttp plug-in: its member table and the members' conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "http/ClsHttp.h"
#include "plugins/TsHttp/TsHttp.h"

namespace tessaro {

using namespace moa;

namespace {

// Unchecked downcast for the property handlers. It relies on kPlugin's factory, which makes a
// TsHttp for each instance.
TsHttp& http(TsObject& o) {
    return static_cast<TsHttp&>(o);
}
// The same for method handlers, which get the call and not the object.
TsHttp& http(MemberCall& c) {
    return c.self<TsHttp>();
}
// Shortcut to the option block, used by the read handlers. The values read through it are fetched
// with load(), so a single value is read whole even if another thread is writing it; two options
// read in a row are still two separate moments.
HttpControl& opts(TsObject& o) {
    return http(o).impl().options();
}

// The text properties read and written straight through the library's
// getters and setters.
template <auto Get> constexpr auto text = libraryText<TsHttp, Get>;
// With the getter or setter as a template argument, each property gets its own stateless handler.
// A new text property needs just a get_ and put_ pair in ClsHttp and one table entry.
template <auto Put> constexpr auto setText = setLibraryText<TsHttp, Put>;

// A "Put_" call (or a property write) without its value, or with one of
// the wrong kind, takes the member's default.
const Member kMembers[] = {
    method("QuickGetStr", "(url:STRING)", "STRING",
           [](MemberCall& c) {
               // The string belongs to this call and does not use up a slot of the wrapper's ring,
               // so texts handed out from there stay valid.
               TsString body;
               // The success flag is dropped: the script gets whatever body text arrived, also
               // after a failure, and has to look at LastStatus or LastErrorText to tell. There is
               // no progress argument; events go to the wrapper's m_callback if one is set.
               http(c).QuickGetStr(c.stringArg(1), body);
               // In the wrapper's own charset, like every text result.
               return c.returnString(body);
           }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return http(o).m_utf8 ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { http(o).m_utf8 = v != 0; }),
    readOnly("Version", "STRING").readsText(text<&ClsHttp::get_Version>),
    readWrite("MaxConnections", "INT")
        .readsInt(
            [](TsObject& o) -> MoaLong { return http(o).impl().pool().MaxConnections.load(); })
        .writesInt(2,
                   [](TsObject& o, MoaLong v) {
                       // Narrowed to 32 bits and stored as it is, with no lower or upper limit
                       // applied here: 0 or a negative number reaches the pool unchanged.
                       http(o).impl().pool().MaxConnections = static_cast<int32_t>(v);
                   }),
    readWrite("Login", "STRING")
        .readsText(text<&ClsHttp::get_Login>)
        .writesText(setText<&ClsHttp::put_Login>),
    readWrite("Password", "STRING")
        .readsText(text<&ClsHttp::get_Password>)
        .writesText(setText<&ClsHttp::put_Password>),
    readOnly("LastHeader", "STRING").readsText(text<&ClsHttp::get_LastHeader>),
    readOnly("CookieDir", "STRING").readsText(text<&ClsHttp::get_CookieDir>),
    readOnly("LastErrorText", "STRING").readsText(text<lastErrorText>),
    readOnly("LastErrorXml", "STRING").readsText(text<lastErrorXml>),
    readOnly("LastErrorHtml", "STRING").readsText(text<lastErrorHtml>),
    readWrite("ProxyPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).ProxyPort.load(); })
        .writesInt(0, [](TsObject& o,
                         MoaLong v) { http(o).impl().put_ProxyPort(static_cast<int32_t>(v)); }),
    readWrite("NtlmAuth", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).NTLMAuth.load() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { http(o).impl().options().NTLMAuth = v != 0; }),
    readWrite("ProxyDomain", "STRING")
        .readsText(text<&ClsHttp::get_ProxyDomain>)
        .writesText(setText<&ClsHttp::put_ProxyDomain>),
    readWrite("ProxyLogin", "STRING")
        .readsText(text<&ClsHttp::get_ProxyLogin>)
        .writesText(setText<&ClsHttp::put_ProxyLogin>),
    readWrite("ProxyPassword", "STRING")
        .readsText(text<&ClsHttp::get_ProxyPassword>)
        .writesText(setText<&ClsHttp::put_ProxyPassword>),
    readWrite("HeartbeatMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).HeartbeatMs.load(); })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       // A heartbeat reaches TsHttpCb, which passes it on as an abort check.
                       // Without a progress target that does nothing, so the interval alone does
                       // not make a request abortable.
                       http(o).impl().options().HeartbeatMs = static_cast<int32_t>(v);
                   }),
    readWrite("UserAgent", "STRING")
        .readsText(text<&ClsHttp::get_UserAgent>)
        .writesText(setText<&ClsHttp::put_UserAgent>),
    readWrite("Referer", "STRING")
        .readsText(text<&ClsHttp::get_Referer>)
        .writesText(setText<&ClsHttp::put_Referer>),
    readWrite("Accept", "STRING")
        .readsText(text<&ClsHttp::get_Accept>)
        .writesText(setText<&ClsHttp::put_Accept>),
    readWrite("AcceptCharset", "STRING")
        .readsText(text<&ClsHttp::get_AcceptCharset>)
        .writesText(setText<&ClsHttp::put_AcceptCharset>),
    readWrite("AcceptLanguage", "STRING")
        .readsText(text<&ClsHttp::get_AcceptLanguage>)
        .writesText(setText<&ClsHttp::put_AcceptLanguage>),
    readWrite("Connection", "STRING")
        .readsText(text<&ClsHttp::get_Connection>)
        .writesText(setText<&ClsHttp::put_Connection>),
    readWrite("MaxUrlLen", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return opts(o).MaxUrlLen.load(); })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       // No check on the value here either; a negative number is stored as a
                       // negative number.
                       http(o).impl().options().MaxUrlLen = static_cast<int32_t>(v);
                   }),
    // The script sees the low 32 bits as a signed integer.
    // Stored as the low 32 bits, so -1 means 4294967295.
    readWrite("MaxResponseSize", "INT")
        .readsInt([](TsObject& o) -> MoaLong {
            // The inverse of the write below. A limit of 3000000000 reads as -1294967296, and
            // writing that number back stores 3000000000 again, so a script can save and restore
            // the setting although it sees a negative value.
            return static_cast<int32_t>(static_cast<uint32_t>(opts(o).MaxResponseSize.load()));
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       // The cast is to uint32_t, unlike the int32_t of the other numbers. It
                       // turns -2 into 4294967294; through int32_t a field wider than 32 bits
                       // would get the sign extended into its upper half, and the limit would no
                       // longer be a 32-bit one.
                       http(o).impl().options().MaxResponseSize = static_cast<uint32_t>(v);
                   }),
    readOnly("LastContentType", "STRING").readsText(text<&ClsHttp::get_LastContentType>),
    readOnly("LastResponseHeader", "STRING").readsText(text<&ClsHttp::LastResponseHeader>),
    readOnly("LastModDate", "STRING").readsText(text<&ClsHttp::get_LastModDate>),
    readOnly("LastStatus", "INT").readsInt([](TsObject& o) -> MoaLong {
        // Read from the header of the last result the library holds, so reading it sends no
        // request.
        return http(o).impl().lastResult().header.statusCode();
    }),
    readOnly("FinalRedirectUrl", "STRING").readsText(text<&ClsHttp::get_FinalRedirectUrl>),
    readOnly("WasRedirected", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // Comes from the same stored result as LastStatus; the atomic flag is turned into exactly
        // 1 or 0 for the script.
        return http(o).impl().lastResult().wasRedirected.load() ? 1 : 0;
    }),
    readWrite("SocksPassword", "STRING")
        .readsText(text<&ClsHttp::get_SocksPassword>)
        .writesText(setText<&ClsHttp::put_SocksPassword>),
    readWrite("SocksUsername", "STRING")
        .readsText(text<&ClsHttp::get_SocksUsername>)
        .writesText(setText<&ClsHttp::put_SocksUsername>),
    readWrite("SocksHostname", "STRING")
        .readsText(text<&ClsHttp::get_SocksHostname>)
        .writesText(setText<&ClsHttp::put_SocksHostname>),
    readWrite("LoginDomain", "STRING")
        .readsText(text<&ClsHttp::get_LoginDomain>)
        .writesText(setText<&ClsHttp::put_LoginDomain>),
    readWrite("SslProtocol", "STRING")
        .readsText(text<&ClsHttp::get_SslProtocol>)
        .writesText(setText<&ClsHttp::put_SslProtocol>),
    readWrite("RequiredContentType", "STRING")
        .readsText(text<&ClsHttp::get_RequiredContentType>)
        .writesText(setText<&ClsHttp::put_RequiredContentType>),
};

// The table's handlers cast to TsHttp, so the factory and kMembers have to name the same wrapper
// class. The new object is handed over as a raw pointer, which leaves deleting it to the caller.
const PluginClass kPlugin = {
    "TsHttp",
    CLSID_TsHttp,
    CLSID_TsHttpRegister,
    CommonMembers::PointerProperties,
    []() -> TsObject* { return new TsHttp(); },
    kMembers,
};

} // namespace

// Has the same name and namespace as the function in the FTP plug-in, so each plug-in needs a
// module of its own; linked together, the two definitions would clash.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
