// The TsEmailBundle plug-in: an ordered collection of e-mails a script
// receives from the mail manager, searches, sorts, saves and loads, handing
// its messages out as TsEmail objects.
#include "core/os/SysTimeRec.h"
#include "core/text/XString.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsEmailBundle.h"
#include "glue/TsString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"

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
                           "TsEmailBundle\r"
                           "RemoveEmail(mail:TsEmail):BOOL\r"
                           "RemoveEmailByIndex(index:INT):BOOL\r"
                           "AddEmail(mail:TsEmail):BOOL\r"
                           "SaveXml(filename:STRING):BOOL\r"
                           "LoadXml(filename:STRING):BOOL\r"
                           "FindByHeader(name:STRING,value:STRING):TsEmail\r"
                           "SortBySubject(ascending:BOOL):void\r"
                           "SortBySender(ascending:BOOL):void\r"
                           "SortByRecipient(ascending:BOOL):void\r"
                           "SortByDate(ascending:BOOL):void\r"
                           "-MessageCount:INT\r"
                           "+Utf8:BOOL\r"
                           "-Email[index:INT]:TsEmail\r"
                           "+XMLString:STRING\r";

TsEmailBundle& wrap(TsObject& o) {
    return static_cast<TsEmailBundle&>(o);
}
TsEmailBundle& wrap(MemberCall& c) {
    return c.self<TsEmailBundle>();
}
ClsEmailBundle& impl(MemberCall& c) {
    return wrap(c).impl();
}

// Argument i as text, by the wrapper's Utf8 flag.
struct textArg : XString {
    textArg(MemberCall& c, int32_t i) { setFromUtf8OrAnsi(c.stringArg(i), wrap(c).m_utf8); }
};

// The e-mail behind a TsEmail argument, or null.
ClsEmail* emailArg(MemberCall& c, int32_t i) {
    auto* w = static_cast<TsEmail*>(c.objectArg(i, "TsEmail"));
    return w ? w->impl() : nullptr;
}

// A copy handed out as a new TsEmail instance (VOID when there is none).
MoaError returnEmail(MemberCall& c, ClsEmail* email) {
    return c.returnObject(email ? new TsEmail(email, true) : nullptr, CLSID_TsEmail);
}

const GetMember kGets[] = {
    {"MessageCount", [](TsObject& o) -> MoaLong { return wrap(o).impl().get_MessageCount(); },
     nullptr},
    {"Utf8", [](TsObject& o) -> MoaLong { return wrap(o).m_utf8 ? 1 : 0; }, nullptr},
    {"Email", nullptr, "GetEmail"},
    {"XMLString", nullptr, "GetXml"},
};

const SetMember kSets[] = {
    {"Utf8", "Put_Utf8"},
    {"XMLString", "LoadXmlString"},
};

#define TS_SORT(Name)                                                                              \
    CallMember {                                                                                   \
#Name, [](MemberCall & c) {                                                                \
            impl(c).Name(c.boolArg(1, false));                                                     \
            return c.returnNothing();                                                              \
        }       \
    }

const CallMember kCalls[] = {
    TS_SORT(SortByDate),
    TS_SORT(SortByRecipient),
    TS_SORT(SortBySender),
    TS_SORT(SortBySubject),
    {"Put_Utf8",
     [](MemberCall& c) {
         wrap(c).m_utf8 = c.boolArg(1, false);
         return c.returnNothing();
     }},
    {"GetEmail",
     [](MemberCall& c) {
         return returnEmail(c, impl(c).GetEmail(static_cast<int32_t>(c.intArg(1, 0))));
     }},
    {"FindByHeader",
     [](MemberCall& c) {
         return returnEmail(c, impl(c).FindByHeader(textArg(c, 1), textArg(c, 2)));
     }},
    {"RemoveEmail",
     [](MemberCall& c) { return c.returnBool(impl(c).RemoveEmail(emailArg(c, 1))); }},
    {"AddEmail", [](MemberCall& c) { return c.returnBool(impl(c).AddEmail(emailArg(c, 1))); }},
    {"SaveXml", [](MemberCall& c) { return c.returnBool(impl(c).SaveXml(textArg(c, 1))); }},
    {"LoadXml", [](MemberCall& c) { return c.returnBool(impl(c).LoadXml(textArg(c, 1))); }},
    {"GetXml",
     [](MemberCall& c) {
         TsString s;
         impl(c).GetXml(s.xstr());
         return c.returnString(s);
     }},
    {"LoadXmlString",
     [](MemberCall& c) { return c.returnBool(impl(c).LoadXmlString(textArg(c, 1))); }},
    {"RemoveEmailByIndex",
     [](MemberCall& c) {
         return c.returnBool(impl(c).RemoveEmailByIndex(static_cast<int32_t>(c.intArg(1, 0))));
     }},
};

#undef TS_SORT

const PluginClass kPlugin = {
    "TsEmailBundle",
    CLSID_TsEmailBundle,
    CLSID_TsEmailBundleRegister,
    kMemberList,
    []() -> TsObject* { return new TsEmailBundle(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
