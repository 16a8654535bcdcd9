// The TsSsh plug-in: its member list, its three chains and the members'
// conversions.
#include "core/text/XString.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "plugins/TsSsh/TsSsh.h"
#include "ssh/client/ClsSsh.h"

namespace tessaro {

using namespace moa;

namespace {

constexpr MoaId CLSID_TsSsh = {
    0x1E16363E, 0xBB62, 0x408D, {0x84, 0x72, 0xD5, 0x07, 0xF7, 0x4C, 0x3B, 0xBD}};
constexpr MoaId CLSID_TsSshRegister = {
    0xF79B60FE, 0x4A21, 0x4345, {0x89, 0xA3, 0xEF, 0x08, 0xEE, 0x15, 0x9E, 0x48}};

const char kMemberList[] =
    "\xA1\xE1"
    "common\r"
    "-Interface:STRING\r"
    "+DirectorCode:STRING\r"
    "-Pointer:LONG_PTR\r"
    "-PPointer:LONG_PTR\r"
    "\xA1\xE1"
    "TsSsh\r"
    "Connect(hostname:STRING,port:INT):BOOL\r"
    "Disconnect():void\r"
    "OpenSessionChannel():INT\r"
    "AuthenticatePw(login:STRING,password:STRING):BOOL\r"
    "SaveLastError(fileName:STRING):BOOL\r"
    "OpenCustomChannel(channelType:STRING):INT\r"
    "SendIgnore():BOOL\r"
    "ReKey():BOOL\r"
    "ClearTtyModes():void\r"
    "OpenDirectTcpIpChannel(hostname:STRING,port:INT):INT\r"
    "SendReqShell(channelNum:INT):BOOL\r"
    "ChannelRead(channelNum:INT):INT\r"
    "ChannelReceivedEof(channelNum:INT):BOOL\r"
    "ChannelReceivedClose(channelNum:INT):BOOL\r"
    "ChannelSendClose(channelNum:INT):BOOL\r"
    "ChannelSendEof(channelNum:INT):BOOL\r"
    "ChannelReceiveToClose(channelNum:INT):BOOL\r"
    "SetTtyMode(name:STRING,value:INT):BOOL\r"
    "SendReqExec(channelNum:INT,command:STRING):BOOL\r"
    "SendReqSubsystem(channelNum:INT,subsystemName:STRING):BOOL\r"
    "SendReqSignal(channelNum:INT,signalName:STRING):BOOL\r"
    "ChannelSendString(channelNum:INT,strData:STRING,charset:STRING):BOOL\r"
    "SendReqSetEnv(channelNum:INT,name:STRING,value:STRING):BOOL\r"
    "SendReqXonXoff(channelNum:INT,clientCanDo:BOOL):BOOL\r"
    "ChannelPoll(channelNum:INT,pollTimeoutMs:INT):INT\r"
    "ChannelReadAndPoll(channelNum:INT,pollTimeoutMs:INT):INT\r"
    "ChannelReadAndPoll2(channelNum:INT,pollTimeoutMs:INT,maxNumBytes:INT):INT\r"
    "GetReceivedTextS(channelNum:INT,substr:STRING,charset:STRING):STRING\r"
    "ChannelReceiveUntilMatch(channelNum:INT,matchPattern:STRING,charset:STRING,"
    "caseSensitive:BOOL):BOOL\r"
    "SendReqWindowChange(channelNum:INT,widthInChars:INT,heightInRows:INT,pixWidth:INT,"
    "pixHeight:INT):BOOL\r"
    "SendReqX11Forwarding(channelNum:INT,singleConnection:INT,authProt:STRING,"
    "authCookie:STRING,screenNum:INT):BOOL\r"
    "SendReqPty(channelNum:INT,xTermEnvVar:STRING,widthInChars:INT,heightInRows:INT,"
    "pixWidth:INT,pixHeight:INT):BOOL\r"
    "+Utf8:BOOL\r"
    "-LastErrorText:STRING\r"
    "-LastErrorXml:STRING\r"
    "-LastErrorHtml:STRING\r"
    "+HeartbeatMs:INT\r"
    "+VerboseLogging:BOOL\r"
    "-Version:STRING\r"
    "-SessionLog:STRING\r"
    "+KeepSessionLog:BOOL\r"
    "+IdleTimeoutMs:INT\r"
    "+ConnectTimeoutMs:INT\r"
    "-DisconnectReason:STRING\r"
    "-DisconnectCode:INT\r"
    "-ChannelOpenFailCode:INT\r"
    "-ChannelOpenFailReason:STRING\r"
    "+MaxPacketSize:INT\r"
    "-NumOpenChannels:INT\r"
    "-ChannelNumber[index:INT]:INT\r"
    "-ChannelType[index:INT]:STRING\r"
    "-PasswordChangeRequested:BOOL\r"
    "+HttpProxyPort:INT\r"
    "+HttpProxyHostname:STRING\r"
    "+HttpProxyPassword:STRING\r"
    "+HttpProxyUsername:STRING\r"
    "+HttpProxyAuthMethod:STRING\r"
    "+SocksPassword:STRING\r"
    "+SocksUsername:STRING\r"
    "+SocksHostname:STRING\r"
    "+SocksPort:INT\r"
    "+SocksVersion:INT\r"
    "-HostKeyFingerprint:STRING\r"
    "+TcpNoDelay:BOOL\r"
    "+ReadTimeoutMs:INT\r"
    "+ClientIdentifier:STRING\r"
    "-ChannelExitStatus[channelNum:INT]:INT\r"
    "-ChannelReceivedExitStatus[channelNum:INT]:BOOL\r"
    "-ReceivedNumBytes[channelNum:INT]:INT\r"
    "-IsConnected:BOOL\r"
    "-ChannelIsOpen[channelNum:INT]:BOOL\r"
    "-ReceivedText[channelNum:INT..charset:STRING]:STRING\r"
    "-PeekReceivedText[channelNum:INT..charset:STRING]:STRING\r";

TsSsh& ssh(TsObject& o) {
    return static_cast<TsSsh&>(o);
}
TsSsh& ssh(MemberCall& c) {
    return c.self<TsSsh>();
}
ClsSsh& cls(TsObject& o) {
    return ssh(o).impl();
}
int32_t intOf(MemberCall& c, int32_t i, int32_t def = 0) {
    return static_cast<int32_t>(c.intArg(i, def));
}

// An XString of argument i, read by the wrapper's Utf8 flag.
struct Arg {
    Arg(MemberCall& c, int32_t i) { ssh(c).input(c.stringArg(i), x); }
    operator const XString&() const { return x; }
    XString x;
};

#define TS_INT_GET(Name, expr)                                                                     \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return (expr); }, nullptr                             \
    }
#define TS_TEXT_GET(Name)                                                                          \
    GetMember {                                                                                    \
#Name, nullptr, nullptr, [](TsObject & o) { return ssh(o).getString(#Name); }              \
    }

const GetMember kGets[] = {
    TS_INT_GET(Utf8, ssh(o).m_utf8 ? 1 : 0),
    TS_TEXT_GET(Version),
    TS_TEXT_GET(LastErrorText),
    TS_TEXT_GET(LastErrorXml),
    TS_TEXT_GET(LastErrorHtml),
    TS_INT_GET(HeartbeatMs, cls(o).get_HeartbeatMs()),
    TS_INT_GET(VerboseLogging, cls(o).get_VerboseLogging() ? 1 : 0),
    TS_TEXT_GET(SessionLog),
    TS_INT_GET(KeepSessionLog, cls(o).get_KeepSessionLog() ? 1 : 0),
    TS_INT_GET(IdleTimeoutMs, cls(o).get_IdleTimeoutMs()),
    TS_INT_GET(ConnectTimeoutMs, cls(o).get_ConnectTimeoutMs()),
    TS_INT_GET(ChannelOpenFailCode, cls(o).get_ChannelOpenFailCode()),
    TS_INT_GET(DisconnectCode, cls(o).get_DisconnectCode()),
    TS_TEXT_GET(DisconnectReason),
    TS_TEXT_GET(ChannelOpenFailReason),
    TS_INT_GET(MaxPacketSize, cls(o).get_MaxPacketSize()),
    TS_INT_GET(NumOpenChannels, cls(o).NumOpenChannels()),
    TS_INT_GET(PasswordChangeRequested, cls(o).get_PasswordChangeRequested() ? 1 : 0),
    TS_INT_GET(HttpProxyPort, cls(o).getHttpProxyPort()),
    TS_INT_GET(SocksPort, cls(o).socksPort()),
    TS_INT_GET(SocksVersion, cls(o).socksVersion()),
    TS_INT_GET(TcpNoDelay, cls(o).get_TcpNoDelay() ? 1 : 0),
    TS_INT_GET(ReadTimeoutMs, cls(o).get_ReadTimeoutMs()),
    TS_INT_GET(IsConnected, cls(o).get_IsConnected() ? 1 : 0),
    TS_TEXT_GET(HttpProxyHostname),
    TS_TEXT_GET(HttpProxyPassword),
    TS_TEXT_GET(HttpProxyUsername),
    TS_TEXT_GET(HttpProxyAuthMethod),
    TS_TEXT_GET(SocksPassword),
    TS_TEXT_GET(SocksUsername),
    TS_TEXT_GET(SocksHostname),
    TS_TEXT_GET(HostKeyFingerprint),
    TS_TEXT_GET(ClientIdentifier),
    {"ChannelNumber", nullptr, "GetChannelNumber"},
    {"ChannelType", nullptr, "GetChannelType"},
    {"ChannelExitStatus", nullptr, "GetChannelExitStatus"},
    {"ChannelReceivedExitStatus", nullptr, "ChannelReceivedExitStatus"},
    {"ChannelIsOpen", nullptr, "ChannelIsOpen"},
    {"ReceivedNumBytes", nullptr, "GetReceivedNumBytes"},
    {"ReceivedText", nullptr, "GetReceivedText"},
    {"PeekReceivedText", nullptr, "PeekReceivedText"},
};

#define TS_PUT(Name)                                                                               \
    SetMember {                                                                                    \
#Name, "Put_" #Name                                                                        \
    }

const SetMember kSets[] = {
    TS_PUT(Utf8),
    TS_PUT(HeartbeatMs),
    TS_PUT(KeepSessionLog),
    TS_PUT(VerboseLogging),
    TS_PUT(IdleTimeoutMs),
    TS_PUT(ConnectTimeoutMs),
    TS_PUT(MaxPacketSize),
    TS_PUT(HttpProxyPort),
    TS_PUT(HttpProxyHostname),
    TS_PUT(HttpProxyPassword),
    TS_PUT(HttpProxyUsername),
    TS_PUT(HttpProxyAuthMethod),
    TS_PUT(SocksPassword),
    TS_PUT(SocksUsername),
    TS_PUT(SocksHostname),
    TS_PUT(SocksPort),
    TS_PUT(SocksVersion),
    TS_PUT(TcpNoDelay),
    TS_PUT(ReadTimeoutMs),
    TS_PUT(ClientIdentifier),
};

// "Put_" members: the value (argument 1) with the member's default when it is
// missing.
#define TS_PUT_CALL(Name, def, stmt)                                                               \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            ClsSsh& s = ssh(c).impl();                                                             \
            const int32_t v = intOf(c, 1, def);                                                    \
            (void)s;                                                                               \
            stmt;                                                                                  \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_PUT_TEXT(Name)                                                                          \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            ssh(c).putString(#Name, c.stringArg(1));                                               \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
// A member that hands the server operation its event: w is the wrapper, cb
// the event, expr the operation's result turned into the script's by Ret.
#define TS_CALL(Name, Ret, expr)                                                                   \
    CallMember {                                                                                   \
#Name, [](MemberCall& c) {                                                                 \
            TsSsh& w = ssh(c);                                                                     \
            TsSshCb cb(w.m_callback);                                                              \
            (void)cb;                                                                              \
            return c.Ret(expr);                                                                    \
        }       \
    }

// The text of a received-data member, or null when it failed.
template <class Run> MoaError receivedText(MemberCall& c, Run run) {
    TsSsh& w = ssh(c);
    // Written straight into the ring: a received text may be large.
    const bool ok = run(w.impl(), w.nextResult());
    const char* text = w.ringText(ok);
    return c.returnText(text ? text : "");
}

const CallMember kCalls[] = {
    TS_CALL(SendReqPty, returnBool,
            w.impl().SendReqPty(intOf(c, 1), Arg(c, 2), intOf(c, 3), intOf(c, 4), intOf(c, 5),
                                intOf(c, 6), &cb)),
    TS_CALL(SendReqX11Forwarding, returnBool,
            w.impl().SendReqX11Forwarding(intOf(c, 1), c.boolArg(2, false), Arg(c, 3), Arg(c, 4),
                                          intOf(c, 5), &cb)),
    TS_CALL(SendReqWindowChange, returnBool,
            w.impl().SendReqWindowChange(intOf(c, 1), intOf(c, 2), intOf(c, 3), intOf(c, 4),
                                         intOf(c, 5), &cb)),
    TS_CALL(ChannelReceiveUntilMatch, returnBool,
            w.impl().ChannelReceiveUntilMatch(intOf(c, 1), Arg(c, 2), Arg(c, 3),
                                              c.boolArg(4, false), &cb)),
    {"GetReceivedTextS",
     [](MemberCall& c) {
         Arg sub(c, 2), cs(c, 3);
         return receivedText(c, [&](ClsSsh& s, XString& out) {
             return s.GetReceivedTextS(intOf(c, 1), sub, cs, out);
         });
     }},
    TS_CALL(ChannelReadAndPoll2, returnInt,
            w.impl().ChannelReadAndPoll2(intOf(c, 1), intOf(c, 2), intOf(c, 3), &cb)),
    {"PeekReceivedText",
     [](MemberCall& c) {
         Arg cs(c, 2);
         return receivedText(c, [&](ClsSsh& s, XString& out) {
             return s.PeekReceivedText(intOf(c, 1), cs, out);
         });
     }},
    {"GetReceivedText",
     [](MemberCall& c) {
         Arg cs(c, 2);
         return receivedText(c, [&](ClsSsh& s, XString& out) {
             return s.GetReceivedText(intOf(c, 1), cs, out);
         });
     }},
    TS_CALL(ChannelReadAndPoll, returnInt, w.impl().ChannelReadAndPoll(intOf(c, 1), intOf(c, 2), &cb)),
    TS_CALL(ChannelPoll, returnInt, w.impl().ChannelPoll(intOf(c, 1), intOf(c, 2), &cb)),
    TS_CALL(SendReqXonXoff, returnBool,
            w.impl().SendReqXonXoff(intOf(c, 1), c.boolArg(2, true), &cb)),
    TS_CALL(SendReqSetEnv, returnBool,
            w.impl().SendReqSetEnv(intOf(c, 1), Arg(c, 2), Arg(c, 3), &cb)),
    TS_CALL(ChannelSendString, returnBool,
            w.impl().ChannelSendString(intOf(c, 1), Arg(c, 2), Arg(c, 3), &cb)),
    TS_CALL(SendReqSignal, returnBool, w.impl().SendReqSignal(intOf(c, 1), Arg(c, 2), &cb)),
    TS_CALL(SendReqSubsystem, returnBool, w.impl().SendReqSubsystem(intOf(c, 1), Arg(c, 2), &cb)),
    TS_CALL(SendReqExec, returnBool, w.impl().SendReqExec(intOf(c, 1), Arg(c, 2), &cb)),
    TS_CALL(SetTtyMode, returnBool, w.impl().SetTtyMode(Arg(c, 1), intOf(c, 2))),
    TS_CALL(ChannelReceiveToClose, returnBool, w.impl().ChannelReceiveToClose(intOf(c, 1), &cb)),
    TS_CALL(ChannelSendEof, returnBool, w.impl().ChannelSendEof(intOf(c, 1), &cb)),
    TS_CALL(ChannelSendClose, returnBool, w.impl().ChannelSendClose(intOf(c, 1), &cb)),
    TS_CALL(ChannelReceivedClose, returnBool, w.impl().ChannelReceivedClose(intOf(c, 1))),
    TS_CALL(ChannelReceivedEof, returnBool, w.impl().ChannelReceivedEof(intOf(c, 1))),
    TS_CALL(SendReqShell, returnBool, w.impl().SendReqShell(intOf(c, 1), &cb)),
    TS_CALL(ChannelIsOpen, returnBool, w.impl().ChannelIsOpen(intOf(c, 1))),
    TS_CALL(ChannelReceivedExitStatus, returnBool,
            w.impl().ChannelReceivedExitStatus(intOf(c, 1))),
    TS_CALL(ChannelRead, returnInt, w.impl().ChannelRead(intOf(c, 1), &cb)),
    TS_CALL(GetReceivedNumBytes, returnInt, w.impl().GetReceivedNumBytes(intOf(c, 1))),
    TS_CALL(GetChannelExitStatus, returnInt, w.impl().GetChannelExitStatus(intOf(c, 1))),
    TS_PUT_TEXT(ClientIdentifier),
    TS_PUT_CALL(ReadTimeoutMs, 0, s.put_ReadTimeoutMs(v)),
    TS_PUT_CALL(TcpNoDelay, 1, s.put_TcpNoDelay(v != 0)),
    TS_PUT_CALL(SocksVersion, 0, s.setSocksVersion(v)),
    TS_PUT_CALL(SocksPort, 0, s.setSocksPort(v)),
    TS_PUT_CALL(HttpProxyPort, 0, s.setHttpProxyPort(v)),
    TS_PUT_CALL(MaxPacketSize, 0, s.put_MaxPacketSize(v)),
    TS_PUT_CALL(ConnectTimeoutMs, 0, s.put_ConnectTimeoutMs(v)),
    {"GetChannelType",
     [](MemberCall& c) {
         return receivedText(
             c, [&](ClsSsh& s, XString& out) { return s.GetChannelType(intOf(c, 1), out); });
     }},
    TS_CALL(GetChannelNumber, returnInt, w.impl().GetChannelNumber(intOf(c, 1))),
    TS_PUT_CALL(IdleTimeoutMs, 0, s.put_IdleTimeoutMs(v)),
    TS_PUT_CALL(HeartbeatMs, 0, s.put_HeartbeatMs(v)),
    TS_PUT_CALL(KeepSessionLog, 1, s.put_KeepSessionLog(v != 0)),
    TS_PUT_CALL(VerboseLogging, 1, s.put_VerboseLogging(v != 0)),
    TS_PUT_CALL(Utf8, 1, ssh(c).m_utf8 = v != 0),
    TS_PUT_TEXT(SocksHostname),
    TS_PUT_TEXT(SocksUsername),
    TS_PUT_TEXT(SocksPassword),
    TS_PUT_TEXT(HttpProxyAuthMethod),
    TS_PUT_TEXT(HttpProxyUsername),
    TS_PUT_TEXT(HttpProxyPassword),
    TS_PUT_TEXT(HttpProxyHostname),
    TS_CALL(OpenCustomChannel, returnInt, w.impl().OpenCustomChannel(Arg(c, 1), &cb)),
    TS_CALL(SaveLastError, returnBool, w.impl().SaveLastError(c.stringArg(1))),
    TS_CALL(OpenDirectTcpIpChannel, returnInt,
            w.impl().OpenDirectTcpIpChannel(Arg(c, 1), intOf(c, 2), &cb)),
    TS_CALL(Connect, returnBool, w.impl().Connect(Arg(c, 1), intOf(c, 2), &cb)),
    {"AuthenticatePw",
     [](MemberCall& c) {
         TsSsh& w = ssh(c);
         TsSshCb cb(w.m_callback);
         Arg login(c, 1), password(c, 2);
         const bool ok = w.impl().AuthenticatePw(login, password, &cb);
         password.x.secureClear();
         return c.returnBool(ok);
     }},
    {"Disconnect",
     [](MemberCall& c) {
         ssh(c).impl().Disconnect();
         return c.returnNothing();
     }},
    TS_CALL(OpenSessionChannel, returnInt, w.impl().OpenSessionChannel(&cb)),
    TS_CALL(SendIgnore, returnBool, w.impl().SendIgnore(&cb)),
    TS_CALL(ReKey, returnBool, w.impl().ReKey(&cb)),
    {"ClearTtyModes",
     [](MemberCall& c) {
         ssh(c).impl().ClearTtyModes();
         return c.returnNothing();
     }},
};

const PluginClass kPlugin = {
    "TsSsh",
    CLSID_TsSsh,
    CLSID_TsSshRegister,
    kMemberList,
    []() -> TsObject* { return new TsSsh(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
