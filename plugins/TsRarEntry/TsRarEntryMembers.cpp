// The TsRarEntry plug-in: one entry of a RAR archive, as TsRar hands it out
// (or empty from "new"), with its header fields and its own extraction.
#include "glue/MemberCall.h"
#include "glue/MoaUtils.h"
#include "glue/PluginClass.h"
#include "glue/TsRarEntry.h"
#include "glue/TsString.h"

#include <cstdint>

namespace tessaro {

using namespace moa;

namespace {

TsRarEntry& ent(TsObject& o) {
    return static_cast<TsRarEntry&>(o);
}
TsRarEntry& ent(MemberCall& c) {
    return c.self<TsRarEntry>();
}

const Member kMembers[] = {
    method("Unrar", "(dirPath:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(ent(c).Unrar(c.stringArg(1))); }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return ent(o).m_utf8 ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { ent(o).m_utf8 = v != 0; }),
    readOnly("Filename", "STRING").reads([](MemberCall& c) {
        TsString s;
        ent(c).get_Filename(s);
        return c.returnString(s);
    }),
    readOnly("UncompressedSize", "INT").readsInt([](TsObject& o) -> MoaLong {
        return ent(o).get_UncompressedSize();
    }),
    readOnly("CompressedSize", "INT").readsInt([](TsObject& o) -> MoaLong {
        return ent(o).get_CompressedSize();
    }),
    readOnly("IsDirectory", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return ent(o).get_IsDirectory() ? 1 : 0;
    }),
    readOnly("IsReadOnly", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return ent(o).get_IsReadOnly() ? 1 : 0;
    }),
    // Host symbols ignore case, so "CRC" reads it too.
    readOnly("Crc", "INT").readsInt([](TsObject& o) -> MoaLong { return ent(o).get_Crc(); }),
    readOnly("LastModified", "SYSTEMTIME").reads([](MemberCall& c) {
        // The date object copies the eight fields during the hand-over, so
        // a local record is enough.
        uint16_t fields[8] = {};
        ent(c).get_LastModified(fields);
        IMoaMmXValue* obj = createHostObject(c.fields(), CLSID_HostSystemTime, fields);
        if (obj == nullptr) return c.returnNothing();
        c.utils().objectToValue(obj, &c.info().result);
        obj->Release();
        return kMoaOk;
    }),
};

const PluginClass kPlugin = {
    "TsRarEntry",
    CLSID_TsRarEntry,
    CLSID_TsRarEntryRegister,
    CommonMembers::PointerMethods,
    []() -> TsObject* { return new TsRarEntry(); },
    kMembers,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
