// The TsRar plug-in: a RAR archive object that lists, hands out entries as
// TsRarEntry objects and extracts.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsRarEntry.h"
#include "plugins/TsRar/TsRar.h"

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
                           "TsRar\r"
                           "Close():BOOL\r"
                           "Open(filename:STRING):BOOL\r"
                           "FastOpen(filename:STRING):BOOL\r"
                           "Unrar(dirpath:STRING):BOOL\r"
                           "+Utf8:BOOL\r"
                           "-NumEntries:INT\r"
                           "-EntryByIndex[index:INT]:TsRarEntry\r"
                           "-EntryByName[name:STRING]:TsRarEntry\r";

TsRar& rar(TsObject& o) {
    return static_cast<TsRar&>(o);
}
TsRar& rar(MemberCall& c) {
    return c.self<TsRar>();
}

const GetMember kGets[] = {
    {"Utf8", [](TsObject& o) -> MoaLong { return rar(o).m_utf8 ? 1 : 0; }, nullptr},
    {"NumEntries", [](TsObject& o) -> MoaLong { return rar(o).get_NumEntries(); }, nullptr},
    {"EntryByIndex", nullptr, "GetEntryByIndex"},
    {"EntryByName", nullptr, "GetEntryByName"},
};

const SetMember kSets[] = {
    {"Utf8", "Put_Utf8"},
};

const CallMember kCalls[] = {
    {"Put_Utf8",
     [](MemberCall& c) {
         rar(c).m_utf8 = c.boolArg(1, true);
         return c.returnNothing();
     }},
    {"Close", [](MemberCall& c) { return c.returnBool(rar(c).Close()); }},
    {"Open", [](MemberCall& c) { return c.returnBool(rar(c).Open(c.stringArg(1))); }},
    {"FastOpen", [](MemberCall& c) { return c.returnBool(rar(c).FastOpen(c.stringArg(1))); }},
    {"Unrar", [](MemberCall& c) { return c.returnBool(rar(c).Unrar(c.stringArg(1))); }},
    {"GetEntryByName",
     [](MemberCall& c) {
         return c.returnObject(rar(c).GetEntryByName(c.stringArg(1)), CLSID_TsRarEntry);
     }},
    {"GetEntryByIndex",
     [](MemberCall& c) {
         auto index = static_cast<int32_t>(c.intArg(1, 0));
         return c.returnObject(rar(c).GetEntryByIndex(index), CLSID_TsRarEntry);
     }},
};

const PluginClass kPlugin = {
    "TsRar",
    CLSID_TsRar,
    CLSID_TsRarRegister,
    kMemberList,
    []() -> TsObject* { return new TsRar(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
