// The TsEmail plug-in: one e-mail message a script builds or is handed, with
// its recipients, header texts, bodies, charset and attachments.
#include "core/text/XString.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsString.h"
#include "mail/ClsEmail.h"

namespace tessaro {

using namespace moa;

namespace {

const char kMemberList[] = "\xA1\xE1"
                           "common\r"
                           "-Interface:STRING\r"
                           "+DirectorCode:STRING\r"
                           "Pointer:LONG_PTR\r"
                           "PPointer():LONG_PTR\r"
                           "\xA1\xE1"
                           "TsEmail\r"
                           "AddBcc(friendlyName:STRING,emailAddress:STRING):BOOL\r"
                           "AddCC(friendlyName:STRING,emailAddress:STRING):BOOL\r"
                           "AddTo(friendlyName:STRING,emailAddress:STRING):BOOL\r"
                           "ClearBcc():void\r"
                           "ClearCC():void\r"
                           "ClearTo():void\r"
                           "AddFileAttachment(filename:STRING):STRING\r"
                           "AddFileAttachment2(filename:STRING,contentType:STRING):BOOL\r"
                           "DropAttachments():void\r"
                           "DropSingleAttachment(index:INT):BOOL\r"
                           "SaveAllAttachments(folder:STRING):BOOL\r"
                           "SaveAttachedFile(index:INT,folder:STRING):BOOL\r"
                           "+Body:STRING\r"
                           "+Subject:STRING\r"
                           "+HtmlBody:STRING\r"
                           "+ReplyTo:STRING\r"
                           "+From:STRING\r"
                           "+Mailer:STRING\r"
                           "+Charset:STRING\r"
                           "+BounceAddress:STRING\r"
                           "+Utf8:BOOL\r"
                           "-IsMultipartReport:BOOL\r"
                           "-HasHtmlBody:BOOL\r"
                           "-HasPlainTextBody:BOOL\r"
                           "-NumBcc:INT\r"
                           "-NumCC:INT\r"
                           "-NumTo:INT\r"
                           "-NumAttachments:INT\r"
                           "-Decrypted:BOOL\r"
                           "-SignaturesValid:BOOL\r"
                           "-ReceivedSigned:BOOL\r"
                           "-ReceivedEncrypted:BOOL\r"
                           "+AttachmentFilename[index:INT]:STRING\r"
                           "-AttachmentSize[index:INT]:INT\r"
                           "-PlainTextBody:STRING\r"
                           "+SendSigned:BOOL\r"
                           "+SendEncrypted:BOOL\r"
                           "SetSigningCert(certFile:STRING,keyFile:STRING):BOOL\r"
                           "AddEncryptCert(certFile:STRING):BOOL\r";

TsEmail& em(TsObject& o) {
    return static_cast<TsEmail&>(o);
}
TsEmail& em(MemberCall& c) {
    return c.self<TsEmail>();
}
ClsEmail& impl(TsObject& o) {
    return *em(o).impl();
}
ClsEmail& impl(MemberCall& c) {
    return *em(c).impl();
}

// Argument i as text, by the wrapper's Utf8 flag.
struct textArg : XString {
    textArg(MemberCall& c, int32_t i) { em(c).toXString(c.stringArg(i), *this); }
};

int32_t intArg(MemberCall& c, int32_t i) {
    return static_cast<int32_t>(c.intArg(i, 0));
}

MoaError returnX(MemberCall& c, const XString& x) {
    TsString s;
    s.xstr().setFromUtf8(x.getUtf8());
    return c.returnString(s);
}

#define TS_INT(Name, expr)                                                                         \
    GetMember {                                                                                    \
        Name, [](TsObject& o) -> MoaLong { return expr; }, nullptr                                 \
    }

const GetMember kGets[] = {
    TS_INT("Utf8", em(o).m_utf8 ? 1 : 0),
    TS_INT("HasHtmlBody", impl(o).HasHtmlBody() ? 1 : 0),
    TS_INT("HasPlainTextBody", impl(o).HasPlainTextBody() ? 1 : 0),
    TS_INT("IsMultipartReport", impl(o).IsMultipartReport() ? 1 : 0),
    TS_INT("NumBcc", impl(o).get_NumBcc()),
    TS_INT("NumCC", impl(o).get_NumCC()),
    TS_INT("NumTo", impl(o).get_NumTo()),
    TS_INT("NumAttachments", impl(o).get_NumAttachments()),
    TS_INT("ReceivedSigned", impl(o).get_ReceivedSigned() ? 1 : 0),
    TS_INT("Decrypted", impl(o).get_Decrypted() ? 1 : 0),
    TS_INT("SignaturesValid", impl(o).get_SignaturesValid() ? 1 : 0),
    TS_INT("ReceivedEncrypted", impl(o).get_ReceivedEncrypted() ? 1 : 0),
    {"Body", nullptr, "Get_Body"},
    {"Subject", nullptr, "Get_Subject"},
    {"HtmlBody", nullptr, "GetHtmlBody"},
    {"ReplyTo", nullptr, "Get_ReplyTo"},
    {"From", nullptr, "Get_From"},
    {"Mailer", nullptr, "Get_Mailer"},
    {"Charset", nullptr, "Get_Charset"},
    {"BounceAddress", nullptr, "Get_BounceAddress"},
    {"AttachmentFilename", nullptr, "GetAttachmentFilename"},
    {"AttachmentSize", nullptr, "GetAttachmentSize"},
    {"PlainTextBody", nullptr, "GetPlainTextBody"},
    TS_INT("SendSigned", impl(o).get_SendSigned() ? 1 : 0),
    TS_INT("SendEncrypted", impl(o).get_SendEncrypted() ? 1 : 0),
};

#undef TS_INT

const SetMember kSets[] = {
    {"Body", "Put_Body"},
    {"Subject", "Put_Subject"},
    {"HtmlBody", "SetHtmlBody"},
    {"ReplyTo", "Put_ReplyTo"},
    {"From", "Put_From"},
    {"Mailer", "Put_Mailer"},
    {"Charset", "Put_Charset"},
    {"BounceAddress", "Put_BounceAddress"},
    {"Utf8", "put_Utf8"},
    {"AttachmentFilename", "SetAttachmentFilename"},
    {"SendSigned", "Put_SendSigned"},
    {"SendEncrypted", "Put_SendEncrypted"},
};

// A text property as a "Put_" and a "Get_" method.
#define TS_TEXT(Name)                                                                              \
    CallMember{"Put_" #Name,                                                                       \
               [](MemberCall& c) {                                                                 \
                   impl(c).put_##Name(textArg(c, 1));                                              \
                   return c.returnNothing();                                                       \
               }},                                                                                 \
        CallMember {                                                                               \
        "Get_" #Name, [](MemberCall& c) {                                                          \
            XString x;                                                                             \
            impl(c).get_##Name(x);                                                                 \
            return returnX(c, x);                                                                  \
        }                                                                                          \
    }

#define TS_RECIPIENT(Name)                                                                         \
    CallMember {                                                                                   \
#Name, [](MemberCall &                                                                     \
                  c) { return c.returnBool(impl(c).Name(textArg(c, 1), textArg(c, 2))); }          \
    }

#define TS_CLEAR(Name)                                                                             \
    CallMember {                                                                                   \
#Name, [](MemberCall & c) {                                                                \
            impl(c).Name();                                                                        \
            return c.returnNothing();                                                              \
        }       \
    }

// A text result that is empty whenever the operation fails.
#define TS_TEXT_OR_EMPTY(Name, call)                                                               \
    CallMember {                                                                                   \
#Name, [](MemberCall & c) {                                                                \
            XString x;                                                                             \
            if (!(call)) x.clear();                                                                \
            return returnX(c, x);                                                                  \
        }       \
    }

const CallMember kCalls[] = {
    {"put_Utf8",
     [](MemberCall& c) {
         em(c).m_utf8 = c.boolArg(1, true);
         return c.returnNothing();
     }},
    TS_TEXT(BounceAddress),
    TS_TEXT(Body),
    TS_TEXT(Subject),
    TS_TEXT(ReplyTo),
    TS_TEXT(From),
    TS_TEXT(Mailer),
    TS_TEXT(Charset),
    {"SetHtmlBody",
     [](MemberCall& c) {
         impl(c).SetHtmlBody(textArg(c, 1));
         return c.returnNothing();
     }},
    TS_TEXT_OR_EMPTY(GetHtmlBody, impl(c).GetHtmlBody(x)),
    TS_TEXT_OR_EMPTY(GetPlainTextBody, impl(c).GetPlainTextBody(x)),
    TS_TEXT_OR_EMPTY(GetAttachmentFilename, impl(c).GetAttachmentFilename(intArg(c, 1), x)),
    {"SetAttachmentFilename",
     [](MemberCall& c) {
         return c.returnBool(impl(c).SetAttachmentFilename(intArg(c, 1), textArg(c, 2)));
     }},
    {"GetAttachmentSize",
     [](MemberCall& c) { return c.returnInt(impl(c).GetAttachmentSize(intArg(c, 1))); }},
    TS_RECIPIENT(AddTo),
    TS_RECIPIENT(AddCC),
    TS_RECIPIENT(AddBcc),
    TS_CLEAR(ClearTo),
    TS_CLEAR(ClearCC),
    TS_CLEAR(ClearBcc),
    TS_CLEAR(DropAttachments),
    TS_TEXT_OR_EMPTY(AddFileAttachment, impl(c).AddFileAttachment(textArg(c, 1), x)),
    {"AddFileAttachment2",
     [](MemberCall& c) {
         return c.returnBool(impl(c).AddFileAttachment2(textArg(c, 1), textArg(c, 2)));
     }},
    {"DropSingleAttachment",
     [](MemberCall& c) { return c.returnBool(impl(c).DropSingleAttachment(intArg(c, 1))); }},
    {"SaveAllAttachments",
     [](MemberCall& c) { return c.returnBool(impl(c).SaveAllAttachments(textArg(c, 1))); }},
    {"SaveAttachedFile",
     [](MemberCall& c) {
         return c.returnBool(impl(c).SaveAttachedFile(intArg(c, 1), textArg(c, 2)));
     }},
    // Signing and encryption when the message is sent.
    {"Put_SendSigned",
     [](MemberCall& c) {
         impl(c).put_SendSigned(c.boolArg(1, true));
         return c.returnNothing();
     }},
    {"Put_SendEncrypted",
     [](MemberCall& c) {
         impl(c).put_SendEncrypted(c.boolArg(1, true));
         return c.returnNothing();
     }},
    {"SetSigningCert",
     [](MemberCall& c) {
         return c.returnBool(impl(c).SetSigningCert(textArg(c, 1), textArg(c, 2)));
     }},
    {"AddEncryptCert",
     [](MemberCall& c) { return c.returnBool(impl(c).AddEncryptCert(textArg(c, 1))); }},
};

#undef TS_TEXT
#undef TS_RECIPIENT
#undef TS_CLEAR
#undef TS_TEXT_OR_EMPTY

const PluginClass kPlugin = {
    "TsEmail",
    CLSID_TsEmail,
    CLSID_TsEmailRegister,
    kMemberList,
    []() -> TsObject* { return new TsEmail(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
