// The TsSsh plug-in: its member table and the members' conversions.
#include "core/text/XString.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "plugins/TsSsh/TsSsh.h"
#include "ssh/client/ClsSsh.h"

namespace tessaro {

using namespace moa;

namespace {

// Identity of the scripting class, passed to kPlugin together with the one below. It must stay
// different from that one and from both identities of the TsTar plug-in.
constexpr MoaId CLSID_TsSsh = {
    0x1E16363E, 0xBB62, 0x408D, {0x84, 0x72, 0xD5, 0x07, 0xF7, 0x4C, 0x3B, 0xBD}};
constexpr MoaId CLSID_TsSshRegister = {
    0xF79B60FE, 0x4A21, 0x4345, {0x89, 0xA3, 0xEF, 0x08, 0xEE, 0x15, 0x9E, 0x48}};

// The cast isn't checked at run time. It holds because the factory in kPlugin creates nothing but
// TsSsh objects, so an object that reaches a member of this table is one; a factory returning
// another type would make the cast undefined behaviour.
TsSsh& ssh(TsObject& o) {
    return static_cast<TsSsh&>(o);
}
TsSsh& ssh(MemberCall& c) {
    return c.self<TsSsh>();
}
// Short way from a property read to the library object. The reference is borrowed: the wrapper
// owns the ClsSsh, so it must not be kept beyond the read.
ClsSsh& cls(TsObject& o) {
    return ssh(o).impl();
}
// Arguments count from 1, so i = 1 is the first one in a member's signature. The result is forced
// to the library's 32-bit type, and def stands in for a number that is absent: SendReqShell called
// without a channel number asks for channel 0, as no default is given there.
int32_t intOf(MemberCall& c, int32_t i, int32_t def = 0) {
    return static_cast<int32_t>(c.intArg(i, def));
}

// The text properties read and written straight through the library's
// getters and setters.
template <auto Get> constexpr auto text = libraryText<TsSsh, Get>;
// Put is a plain setter, such as put_ClientIdentifier, or one member that serves both directions:
// proxyHostname is named here and in text alike. An auto parameter has no target type to choose
// by, so a member named here can't be an overloaded function.
template <auto Put> constexpr auto setText = setLibraryText<TsSsh, Put>;

// The text of a received-data member, or null when it failed.
template <class Run> MoaError receivedText(MemberCall& c, Run run) {
    // run gets the library object and an emptied ring string, and reports whether it succeeded. It
    // is called once, before this function returns, so the callers' lambdas may hold their
    // arguments by reference.
    TsSsh& w = ssh(c);
    // Written straight into the ring: a received text may be large.
    const bool ok = run(w.impl(), w.nextResult());
    // ringText answers for the slot that nextResult has just taken, so no other ring string may be
    // produced between the two calls. With ok false it gives null, whatever run wrote before
    // failing.
    const char* received = w.ringText(ok);
    // Null becomes an empty text here, so the returned value alone doesn't tell a script whether
    // the call failed or succeeded with nothing to give.
    return c.returnText(received ? received : "");
}

// A "Put_" call (or a property write) without its value, or with one of
// the wrong kind, takes the member's default.
const Member kMembers[] = {
    method("Connect", "(hostname:STRING,port:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               // The event lives on this stack frame and the library gets its address, so ClsSsh
               // may use it only until Connect returns. While m_callback is null the event
               // forwards nothing and leaves abort as it found it. The same holds for each cb
               // below that is passed on.
               TsSshCb cb(w.m_callback);
               (void)cb;
               // A missing port arrives as 0, not as the usual SSH port 22; no default is filled
               // in at this level.
               return c.returnBool(w.impl().Connect(c.textArg(1), intOf(c, 2), &cb));
           }),
    method("Disconnect", "()", "void",
           [](MemberCall& c) {
               ssh(c).impl().Disconnect();
               return c.returnNothing();
           }),
    method("OpenSessionChannel", "()", "INT",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // returnInt keeps the library's number as it is; folding it into a flag, as the
               // BOOL members do, would lose which value came back.
               return c.returnInt(w.impl().OpenSessionChannel(&cb));
           }),
    method("AuthenticatePw", "(login:STRING,password:STRING)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               // Both texts are named locals rather than temporaries inside the call below,
               // because the password must still be reachable afterwards to be wiped.
               TextArg login = c.textArg(1), password = c.textArg(2);
               const bool ok = w.impl().AuthenticatePw(login, password, &cb);
               // The wipe has to come after AuthenticatePw, which takes the password as an
               // argument, and before the return; that is why the result waits in ok. The login is
               // not wiped.
               password.secureClear();
               return c.returnBool(ok);
           }),
    method("SaveLastError", "(fileName:STRING)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // The file name goes in as stringArg gives it, where the other text arguments of
               // this table go through textArg. SaveLastError takes no event.
               return c.returnBool(w.impl().SaveLastError(c.stringArg(1)));
           }),
    method("OpenCustomChannel", "(channelType:STRING)", "INT",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnInt(w.impl().OpenCustomChannel(c.textArg(1), &cb));
           }),
    method("SendIgnore", "()", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnBool(w.impl().SendIgnore(&cb));
           }),
    method("ReKey", "()", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnBool(w.impl().ReKey(&cb));
           }),
    method("ClearTtyModes", "()", "void",
           [](MemberCall& c) {
               ssh(c).impl().ClearTtyModes();
               return c.returnNothing();
           }),
    method("OpenDirectTcpIpChannel", "(hostname:STRING,port:INT)", "INT",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // In an SSH direct-tcpip channel, host and port name the far end that the server is
               // to connect to, not the server that Connect was given.
               return c.returnInt(w.impl().OpenDirectTcpIpChannel(c.textArg(1), intOf(c, 2), &cb));
           }),
    method("SendReqShell", "(channelNum:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnBool(w.impl().SendReqShell(intOf(c, 1), &cb));
           }),
    method("ChannelRead", "(channelNum:INT)", "INT",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnInt(w.impl().ChannelRead(intOf(c, 1), &cb));
           }),
    method("ChannelReceivedEof", "(channelNum:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // The query takes no event, so no abort check or heartbeat reaches the target
               // through cb while it runs.
               return c.returnBool(w.impl().ChannelReceivedEof(intOf(c, 1)));
           }),
    method("ChannelReceivedClose", "(channelNum:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnBool(w.impl().ChannelReceivedClose(intOf(c, 1)));
           }),
    method("ChannelSendClose", "(channelNum:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // In the SSH protocol a channel is closed for one side only when that side has both
               // sent and received a close. This call is the sending half; ChannelReceivedClose
               // asks about the other.
               return c.returnBool(w.impl().ChannelSendClose(intOf(c, 1), &cb));
           }),
    method("ChannelSendEof", "(channelNum:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // An SSH end-of-file says only that this side sends no more data; the channel stays
               // open and the server may go on sending.
               return c.returnBool(w.impl().ChannelSendEof(intOf(c, 1), &cb));
           }),
    method("ChannelReceiveToClose", "(channelNum:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnBool(w.impl().ChannelReceiveToClose(intOf(c, 1), &cb));
           }),
    method("SetTtyMode", "(name:STRING,value:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // Terminal modes travel inside the pty request of the SSH protocol, so a mode has
               // to be set before SendReqPty to count for that terminal.
               return c.returnBool(w.impl().SetTtyMode(c.textArg(1), intOf(c, 2)));
           }),
    method("SendReqExec", "(channelNum:INT,command:STRING)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // The SSH protocol lets one channel start a single shell, command or subsystem, so
               // a second command needs a newly opened channel.
               return c.returnBool(w.impl().SendReqExec(intOf(c, 1), c.textArg(2), &cb));
           }),
    method("SendReqSubsystem", "(channelNum:INT,subsystemName:STRING)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnBool(w.impl().SendReqSubsystem(intOf(c, 1), c.textArg(2), &cb));
           }),
    method("SendReqSignal", "(channelNum:INT,signalName:STRING)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // SSH names its signals without the SIG prefix, so TERM rather than SIGTERM; the
               // text is passed on here with no check.
               return c.returnBool(w.impl().SendReqSignal(intOf(c, 1), c.textArg(2), &cb));
           }),
    method("ChannelSendString", "(channelNum:INT,strData:STRING,charset:STRING)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // Each argument is fetched by its own position, so the order in which C++ evaluates
               // the arguments of the call, which the language leaves open, makes no difference.
               return c.returnBool(
                   w.impl().ChannelSendString(intOf(c, 1), c.textArg(2), c.textArg(3), &cb));
           }),
    method("SendReqSetEnv", "(channelNum:INT,name:STRING,value:STRING)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // SSH environment variables are meant for a shell or command started later on the
               // channel, so this belongs before SendReqShell or SendReqExec. A server may refuse
               // a variable.
               return c.returnBool(
                   w.impl().SendReqSetEnv(intOf(c, 1), c.textArg(2), c.textArg(3), &cb));
           }),
    method("SendReqXonXoff", "(channelNum:INT,clientCanDo:BOOL)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // clientCanDo is true when the script leaves it out, the opposite of caseSensitive
               // in ChannelReceiveUntilMatch; each member picks its own default in the second
               // argument of boolArg.
               return c.returnBool(w.impl().SendReqXonXoff(intOf(c, 1), c.boolArg(2, true), &cb));
           }),
    method("ChannelPoll", "(channelNum:INT,pollTimeoutMs:INT)", "INT",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // Both arguments are plain integers, so swapping them would compile: 5 and 2000
               // mean channel 5 and a timeout of 2000. A missing timeout is 0.
               return c.returnInt(w.impl().ChannelPoll(intOf(c, 1), intOf(c, 2), &cb));
           }),
    method("ChannelReadAndPoll", "(channelNum:INT,pollTimeoutMs:INT)", "INT",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               return c.returnInt(w.impl().ChannelReadAndPoll(intOf(c, 1), intOf(c, 2), &cb));
           }),
    method("ChannelReadAndPoll2", "(channelNum:INT,pollTimeoutMs:INT,maxNumBytes:INT)", "INT",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // A call that leaves out maxNumBytes hands 0 to the library; what 0 means is
               // decided there, not here.
               return c.returnInt(
                   w.impl().ChannelReadAndPoll2(intOf(c, 1), intOf(c, 2), intOf(c, 3), &cb));
           }),
    method("GetReceivedTextS", "(channelNum:INT,substr:STRING,charset:STRING)", "STRING",
           [](MemberCall& c) {
               // The lambda below captures these two by reference, so they must outlive it; as
               // locals of the member they do.
               TextArg sub = c.textArg(2), cs = c.textArg(3);
               return receivedText(c, [&](ClsSsh& s, XString& out) {
                   return s.GetReceivedTextS(intOf(c, 1), sub, cs, out);
               });
           }),
    method("ChannelReceiveUntilMatch",
           "(channelNum:INT,matchPattern:STRING,charset:STRING,caseSensitive:BOOL)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // caseSensitive left out is false. The BOOL is all that comes back from the wait;
               // the received text has to be fetched by another member, such as GetReceivedText.
               return c.returnBool(w.impl().ChannelReceiveUntilMatch(
                   intOf(c, 1), c.textArg(2), c.textArg(3), c.boolArg(4, false), &cb));
           }),
    method("SendReqWindowChange",
           "(channelNum:INT,widthInChars:INT,heightInRows:INT,pixWidth:INT,pixHeight:INT)", "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // Sizes in characters come before sizes in pixels, width before height in each
               // pair: 80, 24, 640, 480 is 80 columns by 24 rows in 640 by 480 pixels. All are
               // integers, so a swapped pair would compile.
               return c.returnBool(w.impl().SendReqWindowChange(
                   intOf(c, 1), intOf(c, 2), intOf(c, 3), intOf(c, 4), intOf(c, 5), &cb));
           }),
    method("SendReqX11Forwarding",
           "(channelNum:INT,singleConnection:INT,authProt:STRING,authCookie:STRING,screenNum:INT)",
           "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // singleConnection is shown as INT in the signature but read as a flag, because the
               // library gets a bool; left out, it is false. The screen number comes last, after
               // the two texts, and is 0 when missing.
               return c.returnBool(w.impl().SendReqX11Forwarding(
                   intOf(c, 1), c.boolArg(2, false), c.textArg(3), c.textArg(4), intOf(c, 5), &cb));
           }),
    method("SendReqPty",
           "(channelNum:INT,xTermEnvVar:STRING,widthInChars:INT,heightInRows:INT,pixWidth:INT,"
           "pixHeight:INT)",
           "BOOL",
           [](MemberCall& c) {
               TsSsh& w = ssh(c);
               TsSshCb cb(w.m_callback);
               (void)cb;
               // The sizes keep the order of SendReqWindowChange but sit one place later, because
               // the terminal name is argument 2: the width in characters is argument 3 here and 2
               // there. In the SSH protocol the terminal is requested before the shell or command
               // that is to use it.
               return c.returnBool(w.impl().SendReqPty(intOf(c, 1), c.textArg(2), intOf(c, 3),
                                                       intOf(c, 4), intOf(c, 5), intOf(c, 6), &cb));
           }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return ssh(o).m_utf8 ? 1 : 0; })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            // The default is 1, so a write without a usable value switches the flag on, not off.
            // The other BOOL properties of this table do the same.
            const int32_t v = intOf(c, 1, 1);
            (void)s;
            // The flag belongs to the wrapper, so this write changes nothing in ClsSsh. Anything
            // but 0 counts as true: writing 5 makes the next read give 1.
            ssh(c).m_utf8 = v != 0;
            return c.returnNothing();
        }),
    readOnly("LastErrorText", "STRING").readsText(text<lastErrorText>),
    readOnly("LastErrorXml", "STRING").readsText(text<lastErrorXml>),
    readOnly("LastErrorHtml", "STRING").readsText(text<lastErrorHtml>),
    readWrite("HeartbeatMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_HeartbeatMs(); })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            // Numbers default to 0 where the flags default to 1, so a write without a usable value
            // sets the interval to 0.
            const int32_t v = intOf(c, 1, 0);
            (void)s;
            s.put_HeartbeatMs(v);
            return c.returnNothing();
        }),
    readWrite("VerboseLogging", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_VerboseLogging() ? 1 : 0; })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 1);
            (void)s;
            s.put_VerboseLogging(v != 0);
            return c.returnNothing();
        }),
    readOnly("Version", "STRING").readsText(text<&ClsSsh::get_Version>),
    readOnly("SessionLog", "STRING").readsText(text<&ClsSsh::get_SessionLog>),
    readWrite("KeepSessionLog", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_KeepSessionLog() ? 1 : 0; })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 1);
            (void)s;
            s.put_KeepSessionLog(v != 0);
            return c.returnNothing();
        }),
    readWrite("IdleTimeoutMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_IdleTimeoutMs(); })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 0);
            (void)s;
            // No range is checked at this level: a negative timeout reaches the library as it
            // came.
            s.put_IdleTimeoutMs(v);
            return c.returnNothing();
        }),
    readWrite("ConnectTimeoutMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_ConnectTimeoutMs(); })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 0);
            (void)s;
            s.put_ConnectTimeoutMs(v);
            return c.returnNothing();
        }),
    readOnly("DisconnectReason", "STRING").readsText(text<&ClsSsh::get_DisconnectReason>),
    readOnly("DisconnectCode", "INT").readsInt([](TsObject& o) -> MoaLong {
        return cls(o).get_DisconnectCode();
    }),
    readOnly("ChannelOpenFailCode", "INT").readsInt([](TsObject& o) -> MoaLong {
        return cls(o).get_ChannelOpenFailCode();
    }),
    readOnly("ChannelOpenFailReason", "STRING").readsText(text<&ClsSsh::get_ChannelOpenFailReason>),
    readWrite("MaxPacketSize", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_MaxPacketSize(); })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 0);
            (void)s;
            s.put_MaxPacketSize(v);
            return c.returnNothing();
        }),
    readOnly("NumOpenChannels", "INT").readsInt([](TsObject& o) -> MoaLong {
        // The count is asked for anew on each read, so a script that steps through ChannelNumber
        // or ChannelType by index should read it again after opening or closing a channel.
        return cls(o).NumOpenChannels();
    }),
    readOnly("ChannelNumber", "INT").indexed("[index:INT]").readsVia("GetChannelNumber"),
    readOnly("ChannelType", "STRING").indexed("[index:INT]").readsVia("GetChannelType"),
    readOnly("PasswordChangeRequested", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return cls(o).get_PasswordChangeRequested() ? 1 : 0;
    }),
    readWrite("HttpProxyPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).getHttpProxyPort(); })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 0);
            (void)s;
            s.setHttpProxyPort(v);
            return c.returnNothing();
        }),
    readWrite("HttpProxyHostname", "STRING")
        .readsText(text<&ClsSsh::proxyHostname>)
        .writesText(setText<&ClsSsh::proxyHostname>),
    readWrite("HttpProxyPassword", "STRING")
        .readsText(text<&ClsSsh::proxyPassword>)
        .writesText(setText<&ClsSsh::proxyPassword>),
    readWrite("HttpProxyUsername", "STRING")
        .readsText(text<&ClsSsh::proxyUsername>)
        .writesText(setText<&ClsSsh::proxyUsername>),
    readWrite("HttpProxyAuthMethod", "STRING")
        .readsText(text<&ClsSsh::proxyAuthMethod>)
        .writesText(setText<&ClsSsh::proxyAuthMethod>),
    readWrite("SocksPassword", "STRING")
        .readsText(text<&ClsSsh::socksPassword>)
        .writesText(setText<&ClsSsh::socksPassword>),
    readWrite("SocksUsername", "STRING")
        .readsText(text<&ClsSsh::socksUsername>)
        .writesText(setText<&ClsSsh::socksUsername>),
    readWrite("SocksHostname", "STRING")
        .readsText(text<&ClsSsh::socksHostname>)
        .writesText(setText<&ClsSsh::socksHostname>),
    readWrite("SocksPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).socksPort(); })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 0);
            (void)s;
            s.setSocksPort(v);
            return c.returnNothing();
        }),
    readWrite("SocksVersion", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).socksVersion(); })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            // The SOCKS protocol has versions 4 and 5; a write without a usable value passes 0,
            // which is neither.
            const int32_t v = intOf(c, 1, 0);
            (void)s;
            s.setSocksVersion(v);
            return c.returnNothing();
        }),
    readOnly("HostKeyFingerprint", "STRING").readsText(text<&ClsSsh::get_HostKeyFingerprint>),
    readWrite("TcpNoDelay", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_TcpNoDelay() ? 1 : 0; })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 1);
            (void)s;
            s.put_TcpNoDelay(v != 0);
            return c.returnNothing();
        }),
    readWrite("ReadTimeoutMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return cls(o).get_ReadTimeoutMs(); })
        .writes([](MemberCall& c) {
            ClsSsh& s = ssh(c).impl();
            const int32_t v = intOf(c, 1, 0);
            (void)s;
            s.put_ReadTimeoutMs(v);
            return c.returnNothing();
        }),
    readWrite("ClientIdentifier", "STRING")
        .readsText(text<&ClsSsh::get_ClientIdentifier>)
        .writesText(setText<&ClsSsh::put_ClientIdentifier>),
    readOnly("ChannelExitStatus", "INT")
        .indexed("[channelNum:INT]")
        .readsVia("GetChannelExitStatus"),
    readOnly("ChannelReceivedExitStatus", "BOOL")
        .indexed("[channelNum:INT]")
        .readsVia("ChannelReceivedExitStatus"),
    readOnly("ReceivedNumBytes", "INT").indexed("[channelNum:INT]").readsVia("GetReceivedNumBytes"),
    readOnly("IsConnected", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // Tells how the library sees the connection at the moment of the read. It is no promise
        // for the next operation, whose own result still has to be checked.
        return cls(o).get_IsConnected() ? 1 : 0;
    }),
    readOnly("ChannelIsOpen", "BOOL").indexed("[channelNum:INT]").readsVia("ChannelIsOpen"),
    readOnly("ReceivedText", "STRING")
        .indexed("[channelNum:INT..charset:STRING]")
        .readsVia("GetReceivedText"),
    readOnly("PeekReceivedText", "STRING")
        .indexed("[channelNum:INT..charset:STRING]")
        .readsVia("PeekReceivedText"),
    call("PeekReceivedText",
         [](MemberCall& c) {
             // This entry serves the PeekReceivedText property as well, which names it in
             // readsVia: the channel is argument 1 and the charset argument 2 either way. Renaming
             // the call without the readsVia text would cut the property off.
             TextArg cs = c.textArg(2);
             return receivedText(c, [&](ClsSsh& s, XString& out) {
                 return s.PeekReceivedText(intOf(c, 1), cs, out);
             });
         }),
    call("GetReceivedText",
         [](MemberCall& c) {
             // The property that reads through here is called ReceivedText; what has to match this
             // entry is the name in its readsVia, not its own.
             TextArg cs = c.textArg(2);
             return receivedText(c, [&](ClsSsh& s, XString& out) {
                 return s.GetReceivedText(intOf(c, 1), cs, out);
             });
         }),
    call("ChannelIsOpen",
         [](MemberCall& c) {
             TsSsh& w = ssh(c);
             TsSshCb cb(w.m_callback);
             (void)cb;
             return c.returnBool(w.impl().ChannelIsOpen(intOf(c, 1)));
         }),
    call("ChannelReceivedExitStatus",
         [](MemberCall& c) {
             TsSsh& w = ssh(c);
             TsSshCb cb(w.m_callback);
             (void)cb;
             return c.returnBool(w.impl().ChannelReceivedExitStatus(intOf(c, 1)));
         }),
    call("GetReceivedNumBytes",
         [](MemberCall& c) {
             TsSsh& w = ssh(c);
             TsSshCb cb(w.m_callback);
             (void)cb;
             return c.returnInt(w.impl().GetReceivedNumBytes(intOf(c, 1)));
         }),
    call("GetChannelExitStatus",
         [](MemberCall& c) {
             TsSsh& w = ssh(c);
             TsSshCb cb(w.m_callback);
             (void)cb;
             // An exit status of 0 is a valid result in the SSH protocol, so the number alone
             // doesn't say that one has arrived. ChannelReceivedExitStatus answers that and
             // belongs first.
             return c.returnInt(w.impl().GetChannelExitStatus(intOf(c, 1)));
         }),
    call("GetChannelType",
         [](MemberCall& c) {
             // An index for which the library reports failure gives an empty text through
             // receivedText, not an error.
             return receivedText(
                 c, [&](ClsSsh& s, XString& out) { return s.GetChannelType(intOf(c, 1), out); });
         }),
    call("GetChannelNumber",
         [](MemberCall& c) {
             TsSsh& w = ssh(c);
             TsSshCb cb(w.m_callback);
             (void)cb;
             // Turns an index into a channel number. ChannelNumber and ChannelType are declared
             // with an index, while the members declared with channelNum want the number itself,
             // so the two must not be mixed up.
             return c.returnInt(w.impl().GetChannelNumber(intOf(c, 1)));
         }),
};

// Objects at namespace scope in one source file are initialised in order of definition, so
// kMembers has to stay above this one. The factory keeps no copy of the pointer it returns, so the
// new object belongs to its caller.
const PluginClass kPlugin = {
    "TsSsh",
    CLSID_TsSsh,
    CLSID_TsSshRegister,
    CommonMembers::PointerProperties,
    []() -> TsObject* { return new TsSsh(); },
    kMembers,
};

} // namespace

// kPlugin is local to this unit, and this function is the way out. The TsTar plug-in defines a
// function of the same name and signature in the same namespace, so the two can't be linked into
// one binary.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
