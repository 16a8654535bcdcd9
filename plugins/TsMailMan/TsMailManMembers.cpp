// The TsMailMan plug-in: its member list, its three chains and the members'
// conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsEmailBundle.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"
#include "mail/ClsMailMan.h"
#include "plugins/TsMailMan/SendEmailEx.h"
#include "plugins/TsMailMan/TsMailMan.h"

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
                           "TsMailMan\r"
                           "SendEmail(email:TsEmail):BOOL\r"
                           "SendEmailEx(email:TsEmail):BOOL\r"
                           "LoadEml(filename:STRING):TsEmail\r"
                           "LoadMime(filename:STRING):TsEmail\r"
                           "OpenSmtpConnection():BOOL\r"
                           "CloseSmtpConnection():BOOL\r"
                           "SmtpReset():BOOL\r"
                           "SmtpNoop():BOOL\r"
                           "CheckMail():INT\r"
                           "Pop3BeginSession():BOOL\r"
                           "Pop3EndSession():BOOL\r"
                           "Pop3Noop():BOOL\r"
                           "Pop3Reset():BOOL\r"
                           "CopyMail():TsEmailBundle\r"
                           "GetAllHeaders(numBodyLines:INT=1):TsEmailBundle\r"
                           "+SmtpHost:STRING\r"
                           "+MailHost:STRING\r"
                           "+Utf8:BOOL\r"
                           "+SmtpPassword:STRING\r"
                           "+SmtpUsername:STRING\r"
                           "+ConnectTimeout:INT\r"
                           "+ReadTimeout:INT\r"
                           "+Pop3SPA:BOOL\r"
                           "+StartTLS:BOOL\r"
                           "+PopSsl:BOOL\r"
                           "+SmtpSsl:BOOL\r"
                           "+ImmediateDelete:BOOL\r"
                           "+EmbedCertChain:BOOL\r"
                           "+AllOrNone:BOOL\r"
                           "+OpaqueSigning:BOOL\r"
                           "+ResetDateOnLoad:BOOL\r"
                           "+MailPort:INT\r"
                           "+SmtpPort:INT\r"
                           "+PopPassword:STRING\r"
                           "+PopUsername:STRING\r"
                           "#PopPasswordBase64:STRING\r"
                           "#SaveLastError:STRING\r"
                           "-MailboxCount:INT\r"
                           "-MailboxSize:INT\r"
                           "+SizeLimit:INT\r"
                           "+MaxCount:INT\r"
                           "-MxLookup[email:STRING]:STRING\r";

TsMailMan& mm(TsObject& o) {
    return static_cast<TsMailMan&>(o);
}
TsMailMan& mm(MemberCall& c) {
    return c.self<TsMailMan>();
}
ClsMailMan& impl(TsObject& o) {
    return mm(o).impl();
}
ClsMailMan& impl(MemberCall& c) {
    return mm(c).impl();
}

// Property reads answered at once, as integers (booleans as 0 or 1).
#define TS_READ(Name, expr)                                                                        \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return expr; }, nullptr                               \
    }
#define TS_READ_SETTING(Name) TS_READ(Name, impl(o).get_##Name())
#define TS_READ_FLAG(Name) TS_READ(Name, impl(o).get_##Name() ? 1 : 0)
#define TS_FORWARD(Name, method)                                                                   \
    GetMember {                                                                                    \
#Name, nullptr, method                                                                     \
    }

// Property reads, tested in this order.
const GetMember kGets[] = {
    TS_READ(Utf8, mm(o).m_utf8 ? 1 : 0),
    TS_READ_SETTING(ConnectTimeout),
    TS_READ_SETTING(ReadTimeout),
    TS_READ_FLAG(Pop3SPA),
    TS_READ_FLAG(StartTLS),
    TS_READ_FLAG(PopSsl),
    TS_READ_FLAG(SmtpSsl),
    TS_READ_SETTING(MailPort),
    TS_READ_SETTING(SmtpPort),
    TS_READ_FLAG(ImmediateDelete),
    TS_READ(MailboxCount, mm(o).GetMailboxCount()),
    TS_READ(MailboxSize, mm(o).GetMailboxSize()),
    TS_READ_SETTING(MaxCount),
    TS_READ_SETTING(SizeLimit),
    TS_READ_FLAG(EmbedCertChain),
    TS_READ_FLAG(AllOrNone),
    TS_READ_FLAG(OpaqueSigning),
    TS_READ_FLAG(ResetDateOnLoad),
    TS_FORWARD(SmtpPassword, "Get_SmtpPassword"),
    TS_FORWARD(SmtpUsername, "Get_SmtpUsername"),
    TS_FORWARD(PopPassword, "Get_PopPassword"),
    TS_FORWARD(PopUsername, "Get_PopUsername"),
    TS_FORWARD(SmtpHost, "Get_SmtpHost"),
    TS_FORWARD(MailHost, "Get_MailHost"),
    TS_FORWARD(MxLookup, "MxLookup"),
};

#undef TS_READ
#undef TS_READ_SETTING
#undef TS_READ_FLAG
#undef TS_FORWARD

#define TS_PUT(Name)                                                                               \
    SetMember {                                                                                    \
#Name, "Put_" #Name                                                                        \
    }

// Property writes, tested in this order; each becomes a method call.
const SetMember kSets[] = {
    TS_PUT(Utf8),
    TS_PUT(Pop3SPA),
    TS_PUT(StartTLS),
    TS_PUT(PopSsl),
    TS_PUT(SmtpSsl),
    TS_PUT(MailPort),
    TS_PUT(SmtpPort),
    TS_PUT(ConnectTimeout),
    TS_PUT(ReadTimeout),
    TS_PUT(SmtpPassword),
    TS_PUT(SmtpUsername),
    TS_PUT(ImmediateDelete),
    TS_PUT(PopPassword),
    TS_PUT(PopUsername),
    TS_PUT(PopPasswordBase64),
    SetMember{"SaveLastError", "SaveLastError"},
    TS_PUT(SizeLimit),
    TS_PUT(MaxCount),
    TS_PUT(ResetDateOnLoad),
    TS_PUT(OpaqueSigning),
    TS_PUT(AllOrNone),
    TS_PUT(EmbedCertChain),
    TS_PUT(SmtpHost),
    TS_PUT(MailHost),
};

#undef TS_PUT

// "Put_" + name for a setting; a missing or mistyped argument gives the
// member's default, which is not the setting's initial value (every boolean
// defaults to true).
#define TS_PUT_BOOL(Name)                                                                          \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            impl(c).put_##Name(c.boolArg(1, true));                                                \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_PUT_INT(Name, def)                                                                      \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            impl(c).put_##Name(static_cast<int32_t>(c.intArg(1, def)));                            \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_GET_STRING(Name)                                                                        \
    CallMember {                                                                                   \
        "Get_" #Name, [](MemberCall& c) {                                                          \
            TsString s;                                                                            \
            mm(c).get_##Name(s);                                                                   \
            return c.returnString(s);                                                              \
        }                                                                                          \
    }
#define TS_PUT_STRING(Name)                                                                        \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            mm(c).put_##Name(c.stringArg(1));                                                      \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_BOOL_OP(Name)                                                                           \
    CallMember {                                                                                   \
#Name, [](MemberCall & c) { return c.returnBool(mm(c).Name()); }                           \
    }

// Method calls, tested in this order.
const CallMember kCalls[] = {
    {"MxLookup", [](MemberCall& c) { return c.returnStringList(mm(c).MxLookup(c.stringArg(1))); }},
    TS_PUT_BOOL(AllOrNone),
    TS_PUT_BOOL(OpaqueSigning),
    TS_PUT_BOOL(ResetDateOnLoad),
    TS_PUT_BOOL(EmbedCertChain),
    TS_PUT_INT(SizeLimit, 1024),
    TS_PUT_INT(MaxCount, 100),
    {"SendEmail",
     [](MemberCall& c) {
         auto* email = static_cast<TsEmail*>(c.objectArg(1, "TsEmail"));
         return c.returnBool(mm(c).SendEmail(email));
     }},
    {"SendEmailEx", startSendEmailEx},
    {"SaveLastError",
     [](MemberCall& c) { return c.returnBool(mm(c).SaveLastError(c.stringArg(1))); }},
    TS_PUT_INT(SmtpPort, 465),
    TS_PUT_INT(MailPort, 25),
    TS_PUT_BOOL(SmtpSsl),
    TS_PUT_BOOL(PopSsl),
    TS_PUT_BOOL(Pop3SPA),
    TS_PUT_BOOL(StartTLS),
    {"Put_Utf8",
     [](MemberCall& c) {
         mm(c).m_utf8 = c.boolArg(1, true);
         return c.returnNothing();
     }},
    TS_PUT_INT(ConnectTimeout, 5),
    TS_PUT_BOOL(ImmediateDelete),
    TS_PUT_INT(ReadTimeout, 0),
    TS_GET_STRING(PopUsername),
    TS_GET_STRING(PopPassword),
    TS_PUT_STRING(PopPasswordBase64),
    TS_PUT_STRING(PopUsername),
    TS_PUT_STRING(PopPassword),
    TS_GET_STRING(MailHost),
    TS_PUT_STRING(MailHost),
    TS_GET_STRING(SmtpHost),
    TS_PUT_STRING(SmtpHost),
    TS_GET_STRING(SmtpPassword),
    TS_PUT_STRING(SmtpPassword),
    TS_GET_STRING(SmtpUsername),
    TS_PUT_STRING(SmtpUsername),
    {"LoadEml",
     [](MemberCall& c) { return c.returnObject(mm(c).LoadEml(c.stringArg(1)), CLSID_TsEmail); }},
    {"LoadMime",
     [](MemberCall& c) { return c.returnObject(mm(c).LoadMime(c.stringArg(1)), CLSID_TsEmail); }},
    TS_BOOL_OP(OpenSmtpConnection),
    TS_BOOL_OP(CloseSmtpConnection),
    TS_BOOL_OP(SmtpReset),
    TS_BOOL_OP(SmtpNoop),
    {"CheckMail", [](MemberCall& c) { return c.returnInt(mm(c).CheckMail()); }},
    TS_BOOL_OP(Pop3BeginSession),
    TS_BOOL_OP(Pop3EndSession),
    TS_BOOL_OP(Pop3Noop),
    TS_BOOL_OP(Pop3Reset),
    {"CopyMail",
     [](MemberCall& c) { return c.returnObject(mm(c).CopyMail(), CLSID_TsEmailBundle); }},
    {"GetAllHeaders",
     [](MemberCall& c) {
         auto lines = static_cast<int32_t>(c.intArg(1, 1));
         return c.returnObject(mm(c).GetAllHeaders(lines), CLSID_TsEmailBundle);
     }},
};

#undef TS_PUT_BOOL
#undef TS_PUT_INT
#undef TS_GET_STRING
#undef TS_PUT_STRING
#undef TS_BOOL_OP

const PluginClass kPlugin = {
    "TsMailMan",
    CLSID_TsMailMan,
    CLSID_TsMailManRegister,
    kMemberList,
    []() -> TsObject* { return new TsMailMan(); },
    kGets,
    kSets,
    kCalls,
    sendEmailExBusy,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
