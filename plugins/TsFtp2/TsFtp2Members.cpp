// The TsFtp2 plug-in: its member table and the members' conversions.
#include "ftp/ClsFtp2.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "net/conn/Socket2.h"
#include "plugins/TsFtp2/TsFtp2.h"

namespace tessaro {

using namespace moa;

namespace {

// The cast is unchecked. It holds because the factory in kPlugin makes a TsFtp2 for each instance,
// so an object that reaches this table's property handlers must come from that factory. Property
// handlers are given the TsObject and start here; method handlers are given a MemberCall and use
// the overload below.
TsFtp2& ftp(TsObject& o) {
    return static_cast<TsFtp2&>(o);
}
// Same name as the overload above, so method and property handlers read alike. The type named in
// self must stay the one kPlugin's factory creates.
TsFtp2& ftp(MemberCall& c) {
    return c.self<TsFtp2>();
}
// The library object behind the wrapper. Properties go through it when the library has a getter or
// setter of its own for the value, such as put_ReadTimeout or setSocksPort, or when the value is
// kept there and not in the engine.
ClsFtp2& cls(TsObject& o) {
    return ftp(o).impl();
}
// The engine inside the library object. A write through this reference sets the engine's field
// directly and runs no ClsFtp2 setter, so a setting that needs extra work on a change has to go
// through cls() instead, as the write of UseEpsv does.
Ftp2& eng(TsObject& o) {
    return ftp(o).impl().engine();
}
// BOOL properties leave as a MoaLong, and this fixes the two values a script can see to exactly 1
// and 0.
MoaLong flag(bool b) {
    return b ? 1 : 0;
}
// A number a script writes, as the 32 bits the settings keep.
int32_t asInt(MoaLong v) {
    // Where MoaLong is wider than 32 bits the upper bits are dropped without an error: 4294967297
    // arrives as 1 and 4294967295 as -1. There is no range check either, so a negative port or
    // timeout is passed on as it is.
    return static_cast<int32_t>(v);
}
// The test is made after the narrowing, so only the low 32 bits count. 1, 2 and -1 all mean true;
// 4294967296, where MoaLong can hold it, means false because its low 32 bits are zero.
bool asFlag(MoaLong v) {
    return asInt(v) != 0;
}
// The script sees the low 32 bits as a signed integer.
MoaLong low32(uint64_t n) {
    // Two steps: the unsigned cast cuts the count to 32 bits, then the signed cast reads its top
    // bit as the sign. Counts up to 2147483647 come out unchanged; 3000000000 comes out as
    // -1294967296, and 5000000000 wraps to 705032704.
    return static_cast<int32_t>(static_cast<uint32_t>(n));
}

// The script's progress object for argument i, or the stored one.
TsFtpProgress* progressArg(MemberCall& c, int32_t i) {
    // The pointer comes back untyped, so the class name in the string and the type in the cast
    // below have to name the same class. Nothing else ties the two together.
    void* p = c.objectPointerArg(i, "TsFtpProgress");
    // A null pointer argument is not an error: the transfer then reports to m_progress, the object
    // stored on the wrapper. An object passed in the call wins for that call alone, and m_progress
    // is left as it was.
    return p != nullptr ? static_cast<TsFtpProgress*>(p) : ftp(c).m_progress;
}

// The text properties read and written straight through the library's
// getters and setters.
template <auto Get> constexpr auto text = libraryText<TsFtp2, Get>;
// The accessor is a template argument, so it is fixed at compile time and carries no state. The
// table passes several kinds: member functions, data members such as m_proxyUsername, plain
// functions that return a reference, and for reading also captureless lambdas. A new property can
// use whichever fits without a handler of its own.
template <auto Put> constexpr auto setText = setLibraryText<TsFtp2, Put>;

// Settings the engine keeps as UTF-8.
StringBuffer& sslProtocol(ClsFtp2& c) {
    // Returning a reference lets this one function serve both text<> and setText<>: the read
    // copies out of the buffer and the write changes it in place. A return by value would leave
    // the write with nothing to change.
    return c.engine().m_sslProtocol;
}
// Works as sslProtocol does: one reference for both directions, with the write landing in the
// engine's own buffer and no setter called.
StringBuffer& dirListingCharset(ClsFtp2& c) {
    return c.engine().m_dirListingCharset;
}

// An operation read as a property: the stored progress target takes its
// events.
template <bool (ClsFtp2::*Op)(XString&, ProgressEvent*)> void opRead(TsFtp2& w, XString& out) {
    // This takes the wrapper and not the ClsFtp2 because m_progress lives on the wrapper. The
    // event object is on the stack and is built anew for each read, so a changed m_progress counts
    // from the next read on, and Op must not keep the pointer after it returns. Such a read runs
    // the whole operation in the reading thread, and two reads run it twice.
    TsFtpCb cb(w.m_progress);
    (void)(w.impl().*Op)(out, &cb); // a property has no status; LastErrorText has the failure
}

// The member answers the report text; how far the probe got is in it.
void determineSettings(ClsFtp2& c, XString& out) {
    (void)c.DetermineSettings(out);
}

// A "Put_" call (or a property write) without its value, or with one of
// the wrong kind, takes the member's default.
const Member kMembers[] = {
    method("Connect", "()", "BOOL", [](MemberCall& c) { return c.returnBool(ftp(c).Connect()); }),
    method("Disconnect", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).Disconnect()); }),
    method("Noop", "()", "BOOL", [](MemberCall& c) { return c.returnBool(ftp(c).Noop()); }),
    method("ConvertToTls", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).ConvertToTls()); }),
    method("PutFile", "(localFilename:STRING,remoteFilename:STRING,progress:TsFtpProgress)", "BOOL",
           [](MemberCall& c) {
               // Arguments count from 1 in the order of the signature string above, so the
               // signature, these indexes and the wrapper's parameter order have to change
               // together.
               return c.returnBool(
                   ftp(c).PutFile(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
           }),
    method("GetFile", "(remoteFilename:STRING,localFilename:STRING,progress:TsFtpProgress)", "BOOL",
           [](MemberCall& c) {
               // The remote name comes first here, the reverse of PutFile. Both are plain strings,
               // so the compiler would not notice a swap.
               return c.returnBool(
                   ftp(c).GetFile(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
           }),
    method("ChangeRemoteDir", "(relativeDirPath:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).ChangeRemoteDir(c.stringArg(1))); }),
    method("AppendFile", "(localFilename:STRING,remoteFilename:STRING,progress:TsFtpProgress)",
           "BOOL",
           [](MemberCall& c) {
               // Same order as PutFile: local name first, then remote name.
               return c.returnBool(
                   ftp(c).AppendFile(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
           }),
    method("AppendFileFromTextData",
           "(remoteFilename:STRING,textData:STRING,progress:TsFtpProgress)", "BOOL",
           [](MemberCall& c) {
               // The second string is the content itself and not a file name, and the remote name
               // comes first, unlike in AppendFile.
               return c.returnBool(ftp(c).AppendFileFromTextData(c.stringArg(1), c.stringArg(2),
                                                                 progressArg(c, 3)));
           }),
    method("PutFileFromTextData", "(remoteFilename:STRING,textData:STRING,progress:TsFtpProgress)",
           "BOOL",
           [](MemberCall& c) {
               // Takes its arguments as AppendFileFromTextData does: target name, then content.
               return c.returnBool(
                   ftp(c).PutFileFromTextData(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
           }),
    method("GetRemoteFileTextData", "(remoteFilename:STRING,progress:TsFtpProgress)", "STRING",
           [](MemberCall& c) {
               // This local hides the text<> template inside the lambda. It needs to live only
               // until returnString has taken the result from it.
               TsString text;
               // Progress is argument 2 here, since just one string comes before it.
               ftp(c).GetRemoteFileTextData(c.stringArg(1), text, progressArg(c, 2));
               // The text is the only thing the script gets back. An empty string therefore does
               // not tell an empty remote file from a download that brought nothing.
               return c.returnString(text);
           }),
    method("CreateRemoteDir", "(dir:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).CreateRemoteDir(c.stringArg(1))); }),
    method("RemoveRemoteDir", "(dir:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).RemoveRemoteDir(c.stringArg(1))); }),
    method("DeleteRemoteFile", "(remoteFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).DeleteRemoteFile(c.stringArg(1))); }),
    method("RenameRemoteFile", "(existingFilename:STRING,newFilename:STRING)", "BOOL",
           [](MemberCall& c) {
               // The existing name is argument 1 and the new name argument 2; swapped, the call
               // would still compile.
               return c.returnBool(ftp(c).RenameRemoteFile(c.stringArg(1), c.stringArg(2)));
           }),
    method("DeleteMatching", "(remotePattern:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnInt(ftp(c).DeleteMatching(c.stringArg(1))); }),
    method("ClearControlChannel", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).ClearControlChannel()); }),
    method("ClearDirCache", "()", "void",
           [](MemberCall& c) {
               // Goes straight to the library object, as there is nothing to convert and no status
               // to report.
               ftp(c).impl().ClearDirCache();
               // A void member still has to return through the call, because each method handler
               // hands back a result value to the glue.
               return c.returnNothing();
           }),
    method("ClearSessionLog", "()", "void",
           [](MemberCall& c) {
               ftp(c).impl().ClearSessionLog();
               return c.returnNothing();
           }),
    method("DeleteTree", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).DeleteTree()); }),
    method("DownloadTree", "(localRoot:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(ftp(c).DownloadTree(c.stringArg(1))); }),
    method("AsyncAbort", "()", "void",
           [](MemberCall& c) {
               // Called on the library object itself, without a progress object or a status. A
               // script that wants to know how the operation ended reads AsyncFinished and
               // AsyncSuccess.
               ftp(c).impl().AsyncAbort();
               return c.returnNothing();
           }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(ftp(o).m_utf8); })
        .writesInt(1, [](TsObject& o, MoaLong v) { ftp(o).m_utf8 = asFlag(v); }),
    readWrite("BandwidthThrottleDown", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return eng(o).m_bandwidthThrottleDown; })
        .writesInt(0, [](TsObject& o, MoaLong v) { eng(o).m_bandwidthThrottleDown = asInt(v); }),
    readWrite("BandwidthThrottleUp", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return eng(o).m_bandwidthThrottleUp; })
        .writesInt(0, [](TsObject& o, MoaLong v) { eng(o).m_bandwidthThrottleUp = asInt(v); }),
    readOnly("IsConnected", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // Asked of the library at each read, where the three properties below only report flags
        // already stored in the engine.
        return flag(cls(o).IsConnected());
    }),
    readOnly("PartialTransfer", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return flag(eng(o).m_partialTransfer);
    }),
    readOnly("LoginVerified", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return flag(eng(o).m_loginVerified);
    }),
    readOnly("ConnectVerified", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return flag(eng(o).m_connectVerified);
    }),
    readWrite("Ssl", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_ssl); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_ssl = asFlag(v); }),
    readWrite("AuthTls", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_authTls); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_authTls = asFlag(v); }),
    readWrite("Passive", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_passive); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_passive = asFlag(v); }),
    readWrite("KeepSessionLog", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_keepSessionLog); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_keepSessionLog = asFlag(v); }),
    readWrite("PassiveUseHostAddr", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_passiveUseHostAddr); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_passiveUseHostAddr = asFlag(v); }),
    readWrite("AutoXcrc", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_autoXcrc); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_autoXcrc = asFlag(v); }),
    readWrite("AutoFeat", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_autoFeat); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_autoFeat = asFlag(v); }),
    readWrite("AutoSyst", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_autoSyst); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_autoSyst = asFlag(v); }),
    readOnly("NumFilesAndDirs", "INT").readsInt([](TsObject& o) -> MoaLong {
        // The null means the stored progress object is not handed to this call, so m_progress
        // hears nothing from it, unlike the properties read through opRead.
        return cls(o).NumFilesAndDirs(nullptr);
    }),
    readWrite("ProxyHostname", "STRING")
        .readsText(text<&ClsFtp2::get_ProxyHostname>)
        .writesText(setText<&ClsFtp2::put_ProxyHostname>),
    readWrite("ProxyUsername", "STRING")
        .readsText(text<&ClsFtp2::m_proxyUsername>)
        .writesText(setText<&ClsFtp2::m_proxyUsername>),
    readWrite("ProxyPassword", "STRING")
        .readsText(text<&ClsFtp2::m_proxyPassword>)
        .writesText(setText<&ClsFtp2::m_proxyPassword>),
    readWrite("ProxyPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).m_proxyPort; })
        .writesInt(21, [](TsObject& o, MoaLong v) { cls(o).m_proxyPort = asInt(v); }),
    readWrite("ReadTimeout", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_ReadTimeout(); })
        .writesInt(60, [](TsObject& o, MoaLong v) { cls(o).put_ReadTimeout(asInt(v)); }),
    readWrite("ConnectTimeout", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return eng(o).m_connectTimeoutSecs; })
        .writesInt(60, [](TsObject& o, MoaLong v) { eng(o).m_connectTimeoutSecs = asInt(v); }),
    readWrite("HeartbeatMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return eng(o).m_heartbeatMs; })
        .writesInt(0, [](TsObject& o, MoaLong v) { eng(o).m_heartbeatMs = asInt(v); }),
    readWrite("IdleTimeoutMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return eng(o).m_idleTimeoutMs; })
        .writesInt(60000, [](TsObject& o, MoaLong v) { eng(o).m_idleTimeoutMs = asInt(v); }),
    readWrite("AuthSsl", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_authSsl); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_authSsl = asFlag(v); }),
    readWrite("UseEpsv", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).useEpsv()); })
        .writesInt(1, [](TsObject& o, MoaLong v) { cls(o).put_UseEpsv(asFlag(v)); }),
    readWrite("SocksPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).socksPort(); })
        .writesInt(1080, [](TsObject& o, MoaLong v) { cls(o).setSocksPort(asInt(v)); }),
    readWrite("SocksVersion", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).socksVersion(); })
        .writesInt(0, [](TsObject& o, MoaLong v) { cls(o).setSocksVersion(asInt(v)); }),
    readWrite("SocksUsername", "STRING")
        .readsText(text<&ClsFtp2::socksUsername>)
        .writesText(setText<&ClsFtp2::socksUsername>),
    readWrite("SocksPassword", "STRING")
        .readsText(text<&ClsFtp2::socksPassword>)
        .writesText(setText<&ClsFtp2::socksPassword>),
    readWrite("SocksHostname", "STRING")
        .readsText(text<&ClsFtp2::socksHostname>)
        .writesText(setText<&ClsFtp2::socksHostname>),
    readOnly("Greeting", "STRING").readsText(text<&ClsFtp2::get_Greeting>),
    readWrite("SslProtocol", "STRING")
        .readsText(text<sslProtocol>)
        .writesText(setText<sslProtocol>),
    readOnly("SyncPreview", "STRING").readsText(text<&ClsFtp2::m_syncPreview>),
    readWrite("ClientIpAddress", "STRING")
        .readsText(text<&ClsFtp2::m_clientIpAddress>)
        .writesText(setText<&ClsFtp2::m_clientIpAddress>),
    readOnly("SslServerCertVerified", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // Taken from the control connection at the time of the read and not from an engine flag.
        // It speaks for that connection alone, not for the data connections that carry files.
        return flag(eng(o).controlConnection().serverCertVerified());
    }),
    readOnly("UploadRate", "INT").readsInt([](TsObject& o) -> MoaLong {
        // Goes through low32, so a rate is exact up to 2147483647, and a larger one would show as
        // a negative or wrapped number.
        return low32(eng(o).m_uploadRate);
    }),
    readOnly("DownloadRate", "INT").readsInt([](TsObject& o) -> MoaLong {
        return low32(eng(o).m_downloadRate);
    }),
    readOnly("ConnectFailReason", "INT").readsInt([](TsObject& o) -> MoaLong {
        return cls(o).get_ConnectFailReason();
    }),
    readWrite("ProxyMethod", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_ProxyMethod(); })
        .writesInt(0, [](TsObject& o, MoaLong v) { cls(o).put_ProxyMethod(asInt(v)); }),
    readWrite("RestartNext", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return flag(eng(o).m_restartNext); })
        .writesInt(1, [](TsObject& o, MoaLong v) { eng(o).m_restartNext = asFlag(v); }),
    readOnly("HasModeZ", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return flag(eng(o).m_hasModeZ);
    }),
    readWrite("Port", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return eng(o).m_port; })
        .writesInt(21, [](TsObject& o, MoaLong v) { eng(o).m_port = asInt(v); }),
    readWrite("Hostname", "STRING")
        .readsText(text<&ClsFtp2::get_Hostname>)
        .writesText(setText<&ClsFtp2::put_Hostname>),
    // "-SessionLog:STRINg" is how the class has always described itself.
    readOnly("SessionLog", "STRINg").readsText(text<&ClsFtp2::get_SessionLog>),
    readWrite("Password", "STRING")
        .readsText(text<[](ClsFtp2& c, XString& o) { o.copyFromX(c.engine().password()); }>)
        .writesText(setText<&ClsFtp2::put_Password>),
    readWrite("Username", "STRING")
        .readsText(text<&ClsFtp2::get_Username>)
        .writesText(setText<&ClsFtp2::put_Username>),
    readWrite("Account", "STRING")
        .readsText(text<[](ClsFtp2& c, XString& o) { o.copyFromX(c.engine().account()); }>)
        .writesText(setText<&ClsFtp2::put_Account>),
    readWrite("ListPattern", "STRING")
        .readsText(text<&ClsFtp2::get_ListPattern>)
        .writesText(setText<&ClsFtp2::put_ListPattern>),
    readWrite("DirListingCharset", "STRING")
        .readsText(text<dirListingCharset>)
        .writesText(setText<dirListingCharset>),
    readWrite("CurrentRemoteDir", "STRING")
        .readsText(text<opRead<&ClsFtp2::GetCurrentRemoteDir>>)
        .writesVia("ChangeRemoteDir"),
    readOnly("Version", "STRING")
        .readsText(text<[](ClsFtp2&, XString& o) { o.setFromUtf8(ClsFtp2::kVersion); }>),
    readOnly("Syst", "STRING").readsText(text<opRead<&ClsFtp2::Syst>>),
    readOnly("Ts_stat", "STRING").readsText(text<opRead<&ClsFtp2::Stat>>),
    readOnly("AsyncLog", "STRING").readsText(text<&ClsFtp2::get_AsyncLog>),
    readWrite("DetermineSettings", "STRING")
        .readsText(text<determineSettings>)
        .writesVia("DetermineSettings"),
    readOnly("DetermineProxyMethod", "INT").readsInt([](TsObject& o) -> MoaLong {
        // Reading this property makes the library call each time and passes on its number. Nothing
        // is cached here, so a script that needs the value twice should keep it.
        return cls(o).DetermineProxyMethod();
    }),
    readOnly("Feat", "STRING").readsText(text<opRead<&ClsFtp2::Feat>>),
    readOnly("DirTreeXml", "STRING").readsText(text<opRead<&ClsFtp2::DirTreeXml>>),
    readOnly("AsyncFinished", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // AsyncFinished and AsyncSuccess are two separate library calls, so a script gets no joint
        // snapshot of the pair. Polling this one first and reading AsyncSuccess afterwards avoids
        // judging an operation that is still running.
        return flag(cls(o).get_AsyncFinished());
    }),
    readOnly("AsyncSuccess", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return flag(cls(o).get_AsyncSuccess());
    }),
    readOnly("AsyncBytesReceived", "INT").readsInt([](TsObject& o) -> MoaLong {
        // The count wraps for large transfers: after 2147483648 bytes it reads -2147483648, and
        // after 4294967296 it is back at 0. A script can't take it as a total beyond 2147483647.
        return low32(eng(o).m_bytesReceived);
    }),
    readOnly("AsyncBytesSent", "INT").readsInt([](TsObject& o) -> MoaLong {
        // Wraps in the same way as AsyncBytesReceived.
        return low32(eng(o).m_bytesSent);
    }),
    call("DetermineSettings",
         [](MemberCall& c) { return c.returnBool(ftp(c).DetermineSettings()); }),
};

// Ties the factory to the member table, and the two belong together: the handlers cast to TsFtp2,
// so the factory has to return that type or one derived from it. The object leaves as a raw
// pointer from new, and its lifetime is then the caller's business. Names given to writesVia refer
// to members of the same table, so a write to CurrentRemoteDir runs ChangeRemoteDir; renaming such
// a member means changing both places.
const PluginClass kPlugin = {
    "TsFtp2",
    CLSID_TsFtp2,
    CLSID_TsFtp2Register,
    CommonMembers::PointerProperties,
    []() -> TsObject* { return new TsFtp2(); },
    kMembers,
};

} // namespace

// The one function here that can be reached from outside, as the rest sits in the unnamed
// namespace. TsHttp defines a function with the same name and namespace, so the two plug-ins have
// to be linked into separate modules. The reference is to a static object and stays good as long
// as the module is loaded.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
