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

const Member kMembers[] = {
    method("MakeEmail", "(subject:STRING)", "TsEmail",
           [](MemberCall& c) {
               auto* email = new TsEmail();
               email->put_Subject(c.stringArg(1));
               return c.returnObject(email, CLSID_TsEmail);
           }),
    method("MakeOrphan", "()", "TsEmail",
           [](MemberCall& c) { return c.returnObject(new TsEmail(), kNobodysClass); }),
    method("SubjectOf", "(email:TsEmail)", "STRING",
           [](MemberCall& c) {
               auto* email = static_cast<TsEmail*>(c.objectArg(1, "TsEmail"));
               if (email == nullptr) return c.returnText("<no e-mail>");
               TsString s;
               email->get_Subject(s);
               return c.returnString(s);
           }),
    method("Letters", "()", "STRING",
           [](MemberCall& c) {
               auto* list = new TsStringArray();
               for (const char* s : {"a", "b", "c"})
                   list->impl().appendString(s);
               return c.returnStringList(list);
           }),
    method("Fail", "(kind:LONG)", "LONG",
           [](MemberCall& c) -> MoaError { throwKind(c.intArg(1, 0)); }),
    readOnly("Failing", "STRING").readsText([](TsObject&, const char*) -> const char* {
        throwKind(0);
    }),
    readOnly("LastErrorText", "STRING").readsText([](TsObject& self, const char*) {
        return static_cast<TsProbe&>(self).lastErrorText();
    }),
};

const PluginClass kPlugin = {
    "TsProbe",
    kProbeClass,
    kProbeRegister,
    CommonMembers::PointerProperties,
    []() -> TsObject* { return new TsProbe(); },
    kMembers,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
