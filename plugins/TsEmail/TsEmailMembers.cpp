// The TsEmail plug-in: the members built so far (the header texts, Utf8 and
// the recipient count); the rest of its table arrives with the e-mail
// operations.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsString.h"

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
                           "+Body:STRING\r"
                           "+Subject:STRING\r"
                           "+From:STRING\r"
                           "+Utf8:BOOL\r"
                           "-NumTo:INT\r";

TsEmail& em(TsObject& o) {
    return static_cast<TsEmail&>(o);
}
TsEmail& em(MemberCall& c) {
    return c.self<TsEmail>();
}

const GetMember kGets[] = {
    {"Utf8", [](TsObject& o) -> MoaLong { return em(o).m_utf8 ? 1 : 0; }, nullptr},
    {"NumTo", [](TsObject& o) -> MoaLong { return em(o).get_NumTo(); }, nullptr},
    {"Body", nullptr, "Get_Body"},
    {"Subject", nullptr, "Get_Subject"},
    {"From", nullptr, "Get_From"},
};

const SetMember kSets[] = {
    {"Body", "Put_Body"},
    {"Subject", "Put_Subject"},
    {"From", "Put_From"},
    {"Utf8", "put_Utf8"},
};

#define TS_STRING(Name)                                                                            \
    CallMember{"Put_" #Name,                                                                       \
               [](MemberCall& c) {                                                                 \
                   em(c).put_##Name(c.stringArg(1));                                               \
                   return c.returnNothing();                                                       \
               }},                                                                                 \
        CallMember {                                                                               \
        "Get_" #Name, [](MemberCall& c) {                                                          \
            TsString s;                                                                            \
            em(c).get_##Name(s);                                                                   \
            return c.returnString(s);                                                              \
        }                                                                                          \
    }

const CallMember kCalls[] = {
    {"put_Utf8",
     [](MemberCall& c) {
         em(c).m_utf8 = c.boolArg(1, true);
         return c.returnNothing();
     }},
    TS_STRING(Body),
    TS_STRING(Subject),
    TS_STRING(From),
};

#undef TS_STRING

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
