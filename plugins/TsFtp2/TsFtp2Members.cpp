// The TsFtp2 plug-in: its member list, its three chains and the members'
// conversions.
#include "ftp/ClsFtp2.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "net/conn/Socket2.h"
#include "plugins/TsFtp2/TsFtp2.h"

namespace tessaro {

using namespace moa;

namespace {

// "-SessionLog:STRINg" is how the class has always described itself.
const char kMemberList[] =
    "\xA1\xE1"
    "common\r"
    "-Interface:STRING\r"
    "+DirectorCode:STRING\r"
    "-Pointer:LONG_PTR\r"
    "-PPointer:LONG_PTR\r"
    "\xA1\xE1"
    "TsFtp2\r"
    "Connect():BOOL\r"
    "Disconnect():BOOL\r"
    "Noop():BOOL\r"
    "ConvertToTls():BOOL\r"
    "PutFile(localFilename:STRING,remoteFilename:STRING,progress:TsFtpProgress):BOOL\r"
    "GetFile(remoteFilename:STRING,localFilename:STRING,progress:TsFtpProgress):BOOL\r"
    "ChangeRemoteDir(relativeDirPath:STRING):BOOL\r"
    "AppendFile(localFilename:STRING,remoteFilename:STRING,progress:TsFtpProgress):BOOL\r"
    "AppendFileFromTextData(remoteFilename:STRING,textData:STRING,progress:TsFtpProgress):BOOL\r"
    "PutFileFromTextData(remoteFilename:STRING,textData:STRING,progress:TsFtpProgress):BOOL\r"
    "GetRemoteFileTextData(remoteFilename:STRING,progress:TsFtpProgress):STRING\r"
    "CreateRemoteDir(dir:STRING):BOOL\r"
    "RemoveRemoteDir(dir:STRING):BOOL\r"
    "DeleteRemoteFile(remoteFilename:STRING):BOOL\r"
    "RenameRemoteFile(existingFilename:STRING,newFilename:STRING):BOOL\r"
    "DeleteMatching(remotePattern:STRING):BOOL\r"
    "ClearControlChannel():BOOL\r"
    "ClearDirCache():void\r"
    "ClearSessionLog():void\r"
    "DeleteTree():BOOL\r"
    "DownloadTree(localRoot:STRING):BOOL\r"
    "AsyncAbort():void\r"
    "+Utf8:BOOL\r"
    "+BandwidthThrottleDown:INT\r"
    "+BandwidthThrottleUp:INT\r"
    "-IsConnected:BOOL\r"
    "-PartialTransfer:BOOL\r"
    "-LoginVerified:BOOL\r"
    "-ConnectVerified:BOOL\r"
    "+Ssl:BOOL\r"
    "+AuthTls:BOOL\r"
    "+Passive:BOOL\r"
    "+KeepSessionLog:BOOL\r"
    "+PassiveUseHostAddr:BOOL\r"
    "+AutoXcrc:BOOL\r"
    "+AutoFeat:BOOL\r"
    "+AutoSyst:BOOL\r"
    "-NumFilesAndDirs:INT\r"
    "+ProxyHostname:STRING\r"
    "+ProxyUsername:STRING\r"
    "+ProxyPassword:STRING\r"
    "+ProxyPort:INT\r"
    "+ReadTimeout:INT\r"
    "+ConnectTimeout:INT\r"
    "+HeartbeatMs:INT\r"
    "+IdleTimeoutMs:INT\r"
    "+AuthSsl:BOOL\r"
    "+UseEpsv:BOOL\r"
    "+SocksPort:INT\r"
    "+SocksVersion:INT\r"
    "+SocksUsername:STRING\r"
    "+SocksPassword:STRING\r"
    "+SocksHostname:STRING\r"
    "-Greeting:STRING\r"
    "+SslProtocol:STRING\r"
    "-SyncPreview:STRING\r"
    "+ClientIpAddress:STRING\r"
    "-SslServerCertVerified:BOOL\r"
    "-UploadRate:INT\r"
    "-DownloadRate:INT\r"
    "-ConnectFailReason:INT\r"
    "+ProxyMethod:INT\r"
    "+RestartNext:BOOL\r"
    "-HasModeZ:BOOL\r"
    "+Port:INT\r"
    "+Hostname:STRING\r"
    "-SessionLog:STRINg\r"
    "+Password:STRING\r"
    "+Username:STRING\r"
    "+Account:STRING\r"
    "+ListPattern:STRING\r"
    "+DirListingCharset:STRING\r"
    "+CurrentRemoteDir:STRING\r"
    "-Version:STRING\r"
    "-Syst:STRING\r"
    "-Ts_stat:STRING\r"
    "-AsyncLog:STRING\r"
    "+DetermineSettings:STRING\r"
    "-DetermineProxyMethod:INT\r"
    "-Feat:STRING\r"
    "-DirTreeXml:STRING\r"
    "-AsyncFinished:BOOL\r"
    "-AsyncSuccess:BOOL\r"
    "-AsyncBytesReceived:INT\r"
    "-AsyncBytesSent:INT\r";

TsFtp2& ftp(TsObject& o) {
    return static_cast<TsFtp2&>(o);
}
TsFtp2& ftp(MemberCall& c) {
    return c.self<TsFtp2>();
}
ClsFtp2& cls(TsObject& o) {
    return ftp(o).impl();
}
Ftp2& eng(TsObject& o) {
    return ftp(o).impl().engine();
}
MoaLong flag(bool b) {
    return b ? 1 : 0;
}
// The script sees the low 32 bits as a signed integer.
MoaLong low32(uint64_t n) {
    return static_cast<int32_t>(static_cast<uint32_t>(n));
}

#define TS_TEXT(Name)                                                                              \
    GetMember {                                                                                    \
#Name, nullptr, nullptr, [](TsObject & o) { return ftp(o).getText(#Name); }                \
    }
#define TS_NUMBER(Name, expr)                                                                      \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return (expr); }, nullptr                             \
    }

const GetMember kGets[] = {
    TS_NUMBER(Utf8, flag(ftp(o).m_utf8)),
    TS_NUMBER(BandwidthThrottleUp, eng(o).m_bandwidthThrottleUp),
    TS_NUMBER(BandwidthThrottleDown, eng(o).m_bandwidthThrottleDown),
    TS_NUMBER(IsConnected, flag(cls(o).IsConnected())),
    TS_NUMBER(PartialTransfer, flag(eng(o).m_partialTransfer)),
    TS_NUMBER(LoginVerified, flag(eng(o).m_loginVerified)),
    TS_NUMBER(ConnectVerified, flag(eng(o).m_connectVerified)),
    TS_NUMBER(Ssl, flag(eng(o).m_ssl)),
    TS_NUMBER(AuthTls, flag(eng(o).m_authTls)),
    TS_NUMBER(Passive, flag(eng(o).m_passive)),
    TS_NUMBER(KeepSessionLog, flag(eng(o).m_keepSessionLog)),
    TS_NUMBER(PassiveUseHostAddr, flag(eng(o).m_passiveUseHostAddr)),
    TS_NUMBER(AutoXcrc, flag(eng(o).m_autoXcrc)),
    TS_NUMBER(AutoFeat, flag(eng(o).m_autoFeat)),
    TS_NUMBER(AutoSyst, flag(eng(o).m_autoSyst)),
    TS_NUMBER(NumFilesAndDirs, cls(o).NumFilesAndDirs(nullptr)),
    TS_NUMBER(ReadTimeout, cls(o).get_ReadTimeout()),
    TS_NUMBER(ConnectTimeout, eng(o).m_connectTimeoutSecs),
    TS_NUMBER(HeartbeatMs, eng(o).m_heartbeatMs),
    TS_NUMBER(IdleTimeoutMs, eng(o).m_idleTimeoutMs),
    TS_NUMBER(AuthSsl, flag(eng(o).m_authSsl)),
    TS_NUMBER(UseEpsv, flag(eng(o).useEpsv())),
    TS_NUMBER(SocksPort, cls(o).socksPort()),
    TS_NUMBER(SocksVersion, cls(o).socksVersion()),
    TS_TEXT(SocksHostname),
    TS_TEXT(SocksPassword),
    TS_TEXT(SocksUsername),
    TS_TEXT(Greeting),
    TS_TEXT(SslProtocol),
    TS_TEXT(SyncPreview),
    TS_TEXT(ClientIpAddress),
    TS_NUMBER(SslServerCertVerified, flag(eng(o).controlConnection().serverCertVerified())),
    TS_NUMBER(UploadRate, low32(eng(o).m_uploadRate)),
    TS_NUMBER(DownloadRate, low32(eng(o).m_downloadRate)),
    TS_NUMBER(ConnectFailReason, cls(o).get_ConnectFailReason()),
    TS_NUMBER(ProxyMethod, cls(o).get_ProxyMethod()),
    TS_NUMBER(RestartNext, flag(eng(o).m_restartNext)),
    TS_NUMBER(HasModeZ, flag(eng(o).m_hasModeZ)),
    TS_NUMBER(Port, eng(o).m_port),
    TS_NUMBER(ProxyPort, cls(o).m_proxyPort),
    TS_TEXT(Account),
    TS_TEXT(Version),
    TS_TEXT(CurrentRemoteDir),
    TS_TEXT(Hostname),
    TS_TEXT(Username),
    TS_TEXT(Password),
    TS_TEXT(SessionLog),
    TS_TEXT(ProxyHostname),
    TS_TEXT(ProxyUsername),
    TS_TEXT(ProxyPassword),
    TS_TEXT(ListPattern),
    TS_TEXT(DirListingCharset),
    TS_TEXT(Syst),
    TS_TEXT(Ts_stat),
    TS_TEXT(AsyncLog),
    TS_TEXT(DetermineSettings),
    TS_TEXT(Feat),
    TS_TEXT(DirTreeXml),
    TS_NUMBER(DetermineProxyMethod, cls(o).DetermineProxyMethod()),
    TS_NUMBER(AsyncFinished, flag(cls(o).get_AsyncFinished())),
    TS_NUMBER(AsyncSuccess, flag(cls(o).get_AsyncSuccess())),
    TS_NUMBER(AsyncBytesReceived, low32(eng(o).m_bytesReceived)),
    TS_NUMBER(AsyncBytesSent, low32(eng(o).m_bytesSent)),
};

#define TS_PUT(Name)                                                                               \
    SetMember {                                                                                    \
#Name, "Put_" #Name                                                                        \
    }

const SetMember kSets[] = {
    TS_PUT(Utf8),
    TS_PUT(Ssl),
    TS_PUT(AuthTls),
    TS_PUT(Passive),
    TS_PUT(KeepSessionLog),
    TS_PUT(PassiveUseHostAddr),
    TS_PUT(AutoXcrc),
    TS_PUT(AutoFeat),
    TS_PUT(AutoSyst),
    TS_PUT(BandwidthThrottleUp),
    TS_PUT(BandwidthThrottleDown),
    TS_PUT(ProxyHostname),
    TS_PUT(ProxyUsername),
    TS_PUT(ProxyPassword),
    TS_PUT(ReadTimeout),
    TS_PUT(ConnectTimeout),
    TS_PUT(HeartbeatMs),
    TS_PUT(IdleTimeoutMs),
    TS_PUT(AuthSsl),
    TS_PUT(UseEpsv),
    TS_PUT(SocksPort),
    TS_PUT(SocksVersion),
    TS_PUT(SocksUsername),
    TS_PUT(SocksPassword),
    TS_PUT(SocksHostname),
    TS_PUT(SslProtocol),
    TS_PUT(ClientIpAddress),
    TS_PUT(ProxyMethod),
    TS_PUT(RestartNext),
    TS_PUT(Port),
    TS_PUT(ProxyPort),
    TS_PUT(Hostname),
    TS_PUT(Password),
    TS_PUT(Username),
    TS_PUT(Account),
    TS_PUT(ListPattern),
    TS_PUT(DirListingCharset),
    {"CurrentRemoteDir", "ChangeRemoteDir"},
    {"DetermineSettings", "DetermineSettings"},
};

// The script's progress object for argument i, or the stored one.
TsFtpProgress* progressArg(MemberCall& c, int32_t i) {
    void* p = c.objectPointerArg(i, "TsFtpProgress");
    return p != nullptr ? static_cast<TsFtpProgress*>(p) : ftp(c).m_progress;
}

// A "Put_" call without its argument, or with one of the wrong kind, takes
// the member's default: the construction value for the numbers.
#define TS_PUT_TEXT(Name)                                                                          \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            ftp(c).putText(#Name, c.stringArg(1));                                                 \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_PUT_NUMBER(Name, def, stmt)                                                             \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            const int32_t v = static_cast<int32_t>(c.intArg(1, def));                              \
            TsFtp2& w = ftp(c);                                                                    \
            Ftp2& e = w.impl().engine();                                                           \
            (void)e;                                                                               \
            stmt;                                                                                  \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_PUT_FLAG(Name, stmt) TS_PUT_NUMBER(Name, 1, const bool b = v != 0; stmt)

#define TS_BOOL_CALL(Name)                                                                         \
    CallMember {                                                                                   \
#Name, [](MemberCall & c) { return c.returnBool(ftp(c).Name()); }                          \
    }
#define TS_TEXT_CALL(Name)                                                                         \
    CallMember {                                                                                   \
#Name, [](MemberCall & c) { return c.returnBool(ftp(c).Name(c.stringArg(1))); }            \
    }

const CallMember kCalls[] = {
    {"GetFile",
     [](MemberCall& c) {
         return c.returnBool(ftp(c).GetFile(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
     }},
    {"AppendFile",
     [](MemberCall& c) {
         return c.returnBool(ftp(c).AppendFile(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
     }},
    {"DetermineSettings", [](MemberCall& c) { return c.returnBool(ftp(c).DetermineSettings()); }},
    TS_TEXT_CALL(CreateRemoteDir),
    TS_TEXT_CALL(RemoveRemoteDir),
    TS_TEXT_CALL(DeleteRemoteFile),
    TS_TEXT_CALL(DownloadTree),
    {"DeleteMatching",
     [](MemberCall& c) { return c.returnInt(ftp(c).DeleteMatching(c.stringArg(1))); }},
    {"AppendFileFromTextData",
     [](MemberCall& c) {
         return c.returnBool(
             ftp(c).AppendFileFromTextData(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
     }},
    {"PutFileFromTextData",
     [](MemberCall& c) {
         return c.returnBool(
             ftp(c).PutFileFromTextData(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
     }},
    {"RenameRemoteFile",
     [](MemberCall& c) {
         return c.returnBool(ftp(c).RenameRemoteFile(c.stringArg(1), c.stringArg(2)));
     }},
    {"GetRemoteFileTextData",
     [](MemberCall& c) {
         TsString text;
         ftp(c).GetRemoteFileTextData(c.stringArg(1), text, progressArg(c, 2));
         return c.returnString(text);
     }},
    {"PutFile",
     [](MemberCall& c) {
         return c.returnBool(ftp(c).PutFile(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
     }},
    TS_TEXT_CALL(ChangeRemoteDir),
    TS_PUT_TEXT(DirListingCharset),
    TS_PUT_TEXT(ListPattern),
    TS_PUT_TEXT(Account),
    TS_PUT_TEXT(Username),
    TS_PUT_TEXT(Password),
    TS_PUT_TEXT(Hostname),
    TS_PUT_NUMBER(ProxyPort, 21, w.impl().m_proxyPort = v),
    TS_PUT_NUMBER(Port, 21, e.m_port = v),
    TS_PUT_FLAG(RestartNext, e.m_restartNext = b),
    TS_PUT_NUMBER(ProxyMethod, 0, w.impl().put_ProxyMethod(v)),
    TS_PUT_TEXT(ClientIpAddress),
    TS_PUT_TEXT(SslProtocol),
    TS_PUT_TEXT(SocksHostname),
    TS_PUT_TEXT(SocksPassword),
    TS_PUT_TEXT(SocksUsername),
    TS_PUT_NUMBER(SocksVersion, 0, w.impl().setSocksVersion(v)),
    TS_PUT_NUMBER(SocksPort, 1080, w.impl().setSocksPort(v)),
    TS_PUT_FLAG(UseEpsv, w.impl().put_UseEpsv(b)),
    TS_PUT_FLAG(AuthSsl, e.m_authSsl = b),
    TS_PUT_NUMBER(IdleTimeoutMs, 60000, e.m_idleTimeoutMs = v),
    TS_PUT_NUMBER(HeartbeatMs, 0, e.m_heartbeatMs = v),
    TS_PUT_NUMBER(ConnectTimeout, 60, e.m_connectTimeoutSecs = v),
    TS_PUT_NUMBER(ReadTimeout, 60, w.impl().put_ReadTimeout(v)),
    TS_PUT_TEXT(ProxyPassword),
    TS_PUT_TEXT(ProxyUsername),
    TS_PUT_TEXT(ProxyHostname),
    TS_PUT_FLAG(AutoSyst, e.m_autoSyst = b),
    TS_PUT_FLAG(AutoFeat, e.m_autoFeat = b),
    TS_PUT_FLAG(AutoXcrc, e.m_autoXcrc = b),
    TS_PUT_FLAG(PassiveUseHostAddr, e.m_passiveUseHostAddr = b),
    TS_PUT_FLAG(KeepSessionLog, e.m_keepSessionLog = b),
    TS_PUT_FLAG(Passive, e.m_passive = b),
    TS_PUT_FLAG(AuthTls, e.m_authTls = b),
    TS_PUT_FLAG(Ssl, e.m_ssl = b),
    TS_PUT_FLAG(Utf8, w.m_utf8 = b),
    TS_PUT_NUMBER(BandwidthThrottleUp, 0, e.m_bandwidthThrottleUp = v),
    TS_PUT_NUMBER(BandwidthThrottleDown, 0, e.m_bandwidthThrottleDown = v),
    TS_BOOL_CALL(Disconnect),
    TS_BOOL_CALL(Connect),
    TS_BOOL_CALL(Noop),
    TS_BOOL_CALL(ConvertToTls),
    TS_BOOL_CALL(ClearControlChannel),
    {"ClearDirCache",
     [](MemberCall& c) {
         ftp(c).impl().ClearDirCache();
         return c.returnNothing();
     }},
    {"ClearSessionLog",
     [](MemberCall& c) {
         ftp(c).impl().ClearSessionLog();
         return c.returnNothing();
     }},
    TS_BOOL_CALL(DeleteTree),
    {"AsyncAbort",
     [](MemberCall& c) {
         ftp(c).impl().AsyncAbort();
         return c.returnNothing();
     }},
};

const PluginClass kPlugin = {
    "TsFtp2",
    CLSID_TsFtp2,
    CLSID_TsFtp2Register,
    kMemberList,
    []() -> TsObject* { return new TsFtp2(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
