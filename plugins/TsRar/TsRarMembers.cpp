// The TsRar plug-in: a RAR archive object that lists, hands out entries as
// TsRarEntry objects and extracts.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsRarEntry.h"
#include "plugins/TsRar/TsRar.h"

namespace tessaro {

using namespace moa;

namespace {

// Unchecked cast, valid because the factory in kPlugin creates only TsRar objects.
TsRar& rar(TsObject& o) {
    return static_cast<TsRar&>(o);
}
TsRar& rar(MemberCall& c) {
    return c.self<TsRar>();
}

// EntryByIndex and EntryByName hold no code of their own: readsVia names the call entries at the
// end of the table, so those names must stay in step.
const Member kMembers[] = {
    method("Close", "()", "BOOL", [](MemberCall& c) { return c.returnBool(rar(c).Close()); }),
    method("Open", "(filename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(rar(c).Open(c.stringArg(1))); }),
    method("FastOpen", "(filename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(rar(c).FastOpen(c.stringArg(1))); }),
    method("Unrar", "(dirpath:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(rar(c).Unrar(c.stringArg(1))); }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return rar(o).m_utf8 ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { rar(o).m_utf8 = v != 0; }),
    readOnly("NumEntries", "INT").readsInt([](TsObject& o) -> MoaLong {
        // Read from the archive object at each access; nothing is cached in the wrapper.
        return rar(o).get_NumEntries();
    }),
    readOnly("EntryByIndex", "TsRarEntry").indexed("[index:INT]").readsVia("GetEntryByIndex"),
    readOnly("EntryByName", "TsRarEntry").indexed("[name:STRING]").readsVia("GetEntryByName"),
    call("GetEntryByName",
         [](MemberCall& c) {
             // The new wrapper, or null when no entry matches, goes straight to returnObject.
             return c.returnObject(rar(c).GetEntryByName(c.stringArg(1)), CLSID_TsRarEntry);
         }),
    call("GetEntryByIndex",
         [](MemberCall& c) {
             // Without an argument the index is 0.
             auto index = static_cast<int32_t>(c.intArg(1, 0));
             return c.returnObject(rar(c).GetEntryByIndex(index), CLSID_TsRarEntry);
         }),
};

// Unlike TsMailMan, this plug-in starts no background work and gives no busy check.
const PluginClass kPlugin = {
    "TsRar",
    CLSID_TsRar,
    CLSID_TsRarRegister,
    CommonMembers::PointerMethods,
    []() -> TsObject* { return new TsRar(); },
    kMembers,
};

} // namespace

// The reference stays good as long as the module is loaded.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
