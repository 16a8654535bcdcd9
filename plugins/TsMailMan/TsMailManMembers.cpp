// The TsMailMan plug-in: its member list, its three chains and the members'
// conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsEmailBundle.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"
#include "mail/ClsMailMan.h"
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

// Property reads answered at once, as integers.
#define TS_BOOL_FIELD(Name, field)                                                                 \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return impl(o).field ? 1 : 0; }, nullptr              \
    }
#define TS_INT_FIELD(Name, expr)                                                                   \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return expr; }, nullptr                               \
    }
#define TS_FORWARD(Name, method)                                                                   \
    GetMember {                                                                                    \
#Name, nullptr, method                                                                     \
    }

const GetMember kGets[] = {
    TS_INT_FIELD(Utf8, mm(o).m_utf8 ? 1 : 0),
    TS_INT_FIELD(ConnectTimeout, impl(o).get_ConnectTimeout()),
    TS_INT_FIELD(ReadTimeout, impl(o).get_ReadTimeout()),
    TS_BOOL_FIELD(Pop3SPA, m_pop3SPA),
    TS_BOOL_FIELD(StartTLS, m_startTLS),
    TS_BOOL_FIELD(PopSsl, m_popSsl),
    TS_BOOL_FIELD(SmtpSsl, m_smtpSsl),
    TS_INT_FIELD(MailPort, impl(o).m_mailPort),
    TS_INT_FIELD(SmtpPort, impl(o).m_smtpPort),
    TS_BOOL_FIELD(ImmediateDelete, m_immediateDelete),
    TS_INT_FIELD(MailboxCount, impl(o).GetMailboxCount(nullptr)),
    TS_INT_FIELD(MailboxSize, impl(o).GetMailboxSize(nullptr)),
    TS_INT_FIELD(MaxCount, impl(o).m_maxCount),
    TS_INT_FIELD(SizeLimit, impl(o).m_sizeLimit),
    TS_BOOL_FIELD(EmbedCertChain, m_embedCertChain),
    TS_BOOL_FIELD(AllOrNone, m_allOrNone),
    TS_BOOL_FIELD(OpaqueSigning, m_opaqueSigning),
    TS_BOOL_FIELD(ResetDateOnLoad, m_resetDateOnLoad),
    TS_FORWARD(SmtpPassword, "Get_SmtpPassword"),
    TS_FORWARD(SmtpUsername, "Get_SmtpUsername"),
    TS_FORWARD(PopPassword, "Get_PopPassword"),
    TS_FORWARD(PopUsername, "Get_PopUsername"),
    TS_FORWARD(SmtpHost, "Get_SmtpHost"),
    TS_FORWARD(MailHost, "Get_MailHost"),
    TS_FORWARD(MxLookup, "MxLookup"),
};

#undef TS_BOOL_FIELD
#undef TS_INT_FIELD
#undef TS_FORWARD

#define TS_PUT(Name)                                                                               \
    SetMember {                                                                                    \
#Name, "Put_" #Name                                                                        \
    }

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

// Boolean settings written with "Put_" + name: true when no argument.
#define TS_PUT_BOOL(Name, field)                                                                   \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            impl(c).field = c.boolArg(1, true);                                                    \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_PUT_INT(Name, field, def)                                                               \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            impl(c).field = static_cast<int32_t>(c.intArg(1, def));                                \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_STRING(Name)                                                                            \
    CallMember{"Get_" #Name,                                                                       \
               [](MemberCall& c) {                                                                 \
                   TsString s;                                                                     \
                   mm(c).get_##Name(s);                                                            \
                   return c.returnString(s);                                                       \
               }},                                                                                 \
        CallMember {                                                                               \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            mm(c).put_##Name(c.stringArg(1));                                                      \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_BOOL_OP(Name)                                                                           \
    CallMember {                                                                                   \
#Name, [](MemberCall & c) { return c.returnBool(impl(c).Name(nullptr)); }                  \
    }

const CallMember kCalls[] = {
    {"MxLookup", [](MemberCall& c) { return c.returnStringList(mm(c).MxLookup(c.stringArg(1))); }},
    TS_PUT_BOOL(AllOrNone, m_allOrNone),
    TS_PUT_BOOL(OpaqueSigning, m_opaqueSigning),
    TS_PUT_BOOL(ResetDateOnLoad, m_resetDateOnLoad),
    TS_PUT_BOOL(EmbedCertChain, m_embedCertChain),
    TS_PUT_INT(SizeLimit, m_sizeLimit, 1024),
    TS_PUT_INT(MaxCount, m_maxCount, 100),
    {"SendEmail",
     [](MemberCall& c) {
         auto* email = static_cast<TsEmail*>(c.objectArg(1, "TsEmail"));
         return c.returnBool(mm(c).SendEmail(email));
     }},
    {"SaveLastError",
     [](MemberCall& c) { return c.returnBool(mm(c).SaveLastError(c.stringArg(1))); }},
    TS_PUT_INT(SmtpPort, m_smtpPort, 465),
    TS_PUT_INT(MailPort, m_mailPort, 25),
    TS_PUT_BOOL(SmtpSsl, m_smtpSsl),
    TS_PUT_BOOL(PopSsl, m_popSsl),
    TS_PUT_BOOL(Pop3SPA, m_pop3SPA),
    TS_PUT_BOOL(StartTLS, m_startTLS),
    {"Put_Utf8",
     [](MemberCall& c) {
         mm(c).m_utf8 = c.boolArg(1, true);
         return c.returnNothing();
     }},
    {"Put_ConnectTimeout",
     [](MemberCall& c) {
         impl(c).put_ConnectTimeout(static_cast<int32_t>(c.intArg(1, 5)));
         return c.returnNothing();
     }},
    TS_PUT_BOOL(ImmediateDelete, m_immediateDelete),
    {"Put_ReadTimeout",
     [](MemberCall& c) {
         impl(c).put_ReadTimeout(static_cast<int32_t>(c.intArg(1, 0)));
         return c.returnNothing();
     }},
    TS_STRING(PopUsername),
    TS_STRING(PopPassword),
    {"Put_PopPasswordBase64",
     [](MemberCall& c) {
         mm(c).put_PopPasswordBase64(c.stringArg(1));
         return c.returnNothing();
     }},
    TS_STRING(MailHost),
    TS_STRING(SmtpHost),
    TS_STRING(SmtpPassword),
    TS_STRING(SmtpUsername),
    {"LoadEml",
     [](MemberCall& c) { return c.returnObject(mm(c).LoadEml(c.stringArg(1)), CLSID_TsEmail); }},
    {"LoadMime",
     [](MemberCall& c) { return c.returnObject(mm(c).LoadMime(c.stringArg(1)), CLSID_TsEmail); }},
    TS_BOOL_OP(OpenSmtpConnection),
    TS_BOOL_OP(CloseSmtpConnection),
    TS_BOOL_OP(SmtpReset),
    TS_BOOL_OP(SmtpNoop),
    {"CheckMail", [](MemberCall& c) { return c.returnInt(impl(c).CheckMail(nullptr)); }},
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
#undef TS_STRING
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
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
