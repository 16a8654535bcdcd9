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

// Two overloads are needed because integer properties get the object and the other handlers get
// the call. This cast is unchecked and relies on the object being a TsEmailBundle.
TsEmailBundle& wrap(TsObject& o) {
    return static_cast<TsEmailBundle&>(o);
}
TsEmailBundle& wrap(MemberCall& c) {
    return c.self<TsEmailBundle>();
}
// The bundle wrapper gives its implementation by reference, so there is no pointer to dereference
// here as there is for a TsEmail.
ClsEmailBundle& impl(MemberCall& c) {
    return wrap(c).impl();
}

// The e-mail behind a TsEmail argument, or null.
ClsEmail* emailArg(MemberCall& c, int32_t i) {
    // The cast relies on objectArg answering this class name with a TsEmail or null. A null goes
    // on as a null ClsEmail, so RemoveEmail and AddEmail can be called with one.
    auto* w = static_cast<TsEmail*>(c.objectArg(i, "TsEmail"));
    return w ? w->impl() : nullptr;
}

// A copy handed out as a new TsEmail instance (VOID when there is none).
MoaError returnEmail(MemberCall& c, ClsEmail* email) {
    // Both FindByHeader and GetEmail end here, so a search without a match and an index without a
    // message give the script the same answer. The new wrapper is not kept here; returnObject gets
    // the only pointer to it.
    return c.returnObject(email ? new TsEmail(email, true) : nullptr, CLSID_TsEmail);
}

// Email and XMLString have no handlers of their own: they name the call entries GetEmail, GetXml
// and LoadXmlString below, and the names must match exactly.
const Member kMembers[] = {
    method("RemoveEmail", "(mail:TsEmail)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).RemoveEmail(emailArg(c, 1))); }),
    method("RemoveEmailByIndex", "(index:INT)", "BOOL",
           [](MemberCall& c) {
               return c.returnBool(
                   impl(c).RemoveEmailByIndex(static_cast<int32_t>(c.intArg(1, 0))));
           }),
    method("AddEmail", "(mail:TsEmail)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).AddEmail(emailArg(c, 1))); }),
    method("SaveXml", "(filename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).SaveXml(c.textArg(1))); }),
    method("LoadXml", "(filename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).LoadXml(c.textArg(1))); }),
    method("FindByHeader", "(name:STRING,value:STRING)", "TsEmail",
           [](MemberCall& c) {
               // The header name is argument 1 and the value argument 2. The result may be null,
               // which returnEmail handles.
               return returnEmail(c, impl(c).FindByHeader(c.textArg(1), c.textArg(2)));
           }),
    method("SortBySubject", "(ascending:BOOL)", "void",
           [](MemberCall& c) {
               // One flag picks the direction, true for ascending. The sort works on the bundle
               // itself and returns nothing, so indexes a script noted earlier may point to other
               // messages afterwards.
               impl(c).SortBySubject(c.boolArg(1, false));
               return c.returnNothing();
           }),
    method("SortBySender", "(ascending:BOOL)", "void",
           [](MemberCall& c) {
               impl(c).SortBySender(c.boolArg(1, false));
               return c.returnNothing();
           }),
    method("SortByRecipient", "(ascending:BOOL)", "void",
           [](MemberCall& c) {
               impl(c).SortByRecipient(c.boolArg(1, false));
               return c.returnNothing();
           }),
    method("SortByDate", "(ascending:BOOL)", "void",
           [](MemberCall& c) {
               impl(c).SortByDate(c.boolArg(1, false));
               return c.returnNothing();
           }),
    readOnly("MessageCount", "INT").readsInt([](TsObject& o) -> MoaLong {
        return wrap(o).impl().get_MessageCount();
    }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return wrap(o).m_utf8 ? 1 : 0; })
        .writesInt(0, [](TsObject& o, MoaLong v) { wrap(o).m_utf8 = v != 0; }),
    readOnly("Email", "TsEmail").indexed("[index:INT]").readsVia("GetEmail"),
    readWrite("XMLString", "STRING").readsVia("GetXml").writesVia("LoadXmlString"),
    call("GetEmail",
         [](MemberCall& c) {
             // The number is cut to 32 bits and passed on unchecked; a null from the bundle
             // becomes VOID in returnEmail.
             return returnEmail(c, impl(c).GetEmail(static_cast<int32_t>(c.intArg(1, 0))));
         }),
    call("GetXml",
         [](MemberCall& c) {
             // The XML is written straight into the TsString through xstr(), and no status is
             // looked at, so the script gets the text as GetXml left it.
             TsString s;
             impl(c).GetXml(s.xstr());
             return c.returnString(s);
         }),
    call("LoadXmlString",
         [](MemberCall& c) { return c.returnBool(impl(c).LoadXmlString(c.textArg(1))); }),
};

// Filled by position like any aggregate, so the order of these fields must follow PluginClass.
const PluginClass kPlugin = {
    "TsEmailBundle",
    CLSID_TsEmailBundle,
    CLSID_TsEmailBundleRegister,
    CommonMembers::PointerMethods,
    []() -> TsObject* { return new TsEmailBundle(); },
    kMembers,
};

} // namespace

// The name is the same in each plug-in's member file, so only one such file may go into a binary.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
