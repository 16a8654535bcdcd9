// A plug-in for the tests: it hands new TsEmail objects to the TsEmail
// plug-in, reads the ones it is given, returns string lists, and returns an
// object of a class no plug-in registers.
#include "core/containers/ClsStringArray.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"

namespace tessaro {

using namespace moa;

namespace {

constexpr MoaId kProbeClass = {
    0x5E1F7E57, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr MoaId kProbeRegister = {
    0x5E1F7E57, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
constexpr MoaId kNobodysClass = {
    0x5E1F7E57, 0x0003, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};

const char kMemberList[] = "\xA1\xE1"
                           "common\r"
                           "-Interface:STRING\r"
                           "+DirectorCode:STRING\r"
                           "-Pointer:LONG_PTR\r"
                           "-PPointer:LONG_PTR\r"
                           "\xA1\xE1"
                           "TsProbe\r"
                           "MakeEmail(subject:STRING):TsEmail\r"
                           "MakeOrphan():TsEmail\r"
                           "SubjectOf(email:TsEmail):STRING\r"
                           "Letters():STRING\r";

class TsProbe : public TsObject {};

const CallMember kCalls[] = {
    {"MakeEmail",
     [](MemberCall& c) {
         auto* email = new TsEmail();
         email->put_Subject(c.stringArg(1));
         return c.returnObject(email, CLSID_TsEmail);
     }},
    {"MakeOrphan", [](MemberCall& c) { return c.returnObject(new TsEmail(), kNobodysClass); }},
    {"SubjectOf",
     [](MemberCall& c) {
         auto* email = static_cast<TsEmail*>(c.objectArg(1, "TsEmail"));
         if (email == nullptr) return c.returnText("<no e-mail>");
         TsString s;
         email->get_Subject(s);
         return c.returnString(s);
     }},
    {"Letters",
     [](MemberCall& c) {
         auto* list = new TsStringArray();
         for (const char* s : {"a", "b", "c"})
             list->impl().appendString(s);
         return c.returnStringList(list);
     }},
};

const PluginClass kPlugin = {
    "TsProbe",
    kProbeClass,
    kProbeRegister,
    kMemberList,
    []() -> TsObject* { return new TsProbe(); },
    {},
    {},
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
