// A plug-in for the tests: it hands new TsEmail objects to the TsEmail
// plug-in, reads the ones it is given, returns string lists, and returns an
// object of a class no plug-in registers. Its Fail member and Failing
// property throw, the way a member does when memory runs out, so that the
// tests can see what the host gets back.
#include "core/ClsBase.h"
#include "core/containers/ClsStringArray.h"
#include "core/text/XString.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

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
                           "Letters():STRING\r"
                           "Fail(kind:LONG):LONG\r"
                           "-Failing:STRING\r"
                           "-LastErrorText:STRING\r";

class TsProbe : public TsObject {
public:
    ClsBase* logOwner() override { return &m_impl; }

    const char* lastErrorText() {
        XString out;
        m_impl.LastErrorText(out, false);
        m_text = out.getUtf8();
        return m_text.c_str();
    }

private:
    ClsBase m_impl;
    std::string m_text;
};

// Kind 0 is an allocation that failed; any other kind some other error.
[[noreturn]] void throwKind(int64_t kind) {
    if (kind == 0) throw std::bad_alloc();
    if (kind == 1) throw std::runtime_error("probe");
    throw 42;
}

const GetMember kGets[] = {
    {"Failing", nullptr, nullptr, [](TsObject&) -> const char* { throwKind(0); }},
    {"LastErrorText", nullptr, nullptr,
     [](TsObject& self) { return static_cast<TsProbe&>(self).lastErrorText(); }},
};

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
    {"Fail", [](MemberCall& c) -> MoaError { throwKind(c.intArg(1, 0)); }},
};

const PluginClass kPlugin = {
    "TsProbe",
    kProbeClass,
    kProbeRegister,
    kMemberList,
    []() -> TsObject* { return new TsProbe(); },
    kGets,
    {},
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
