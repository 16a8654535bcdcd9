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

const char kMemberList[] = "\xA1\xE1"
                           "common\r"
                           "-Interface:STRING\r"
                           "+DirectorCode:STRING\r"
                           "Pointer:LONG_PTR\r"
                           "PPointer():LONG_PTR\r"
                           "\xA1\xE1"
                           "TsRarEntry\r"
                           "Unrar(dirPath:STRING):BOOL\r"
                           "+Utf8:BOOL\r"
                           "-Filename:STRING\r"
                           "-UncompressedSize:INT\r"
                           "-CompressedSize:INT\r"
                           "-IsDirectory:BOOL\r"
                           "-IsReadOnly:BOOL\r"
                           "-Crc:INT\r"
                           "-LastModified:SYSTEMTIME\r";

TsRarEntry& ent(TsObject& o) {
    return static_cast<TsRarEntry&>(o);
}
TsRarEntry& ent(MemberCall& c) {
    return c.self<TsRarEntry>();
}

// Host symbols ignore case, so "CRC" also answers the listed "Crc".
const GetMember kGets[] = {
    {"Utf8", [](TsObject& o) -> MoaLong { return ent(o).m_utf8 ? 1 : 0; }, nullptr},
    {"UncompressedSize", [](TsObject& o) -> MoaLong { return ent(o).get_UncompressedSize(); },
     nullptr},
    {"CompressedSize", [](TsObject& o) -> MoaLong { return ent(o).get_CompressedSize(); }, nullptr},
    {"IsDirectory", [](TsObject& o) -> MoaLong { return ent(o).get_IsDirectory() ? 1 : 0; },
     nullptr},
    {"IsReadOnly", [](TsObject& o) -> MoaLong { return ent(o).get_IsReadOnly() ? 1 : 0; }, nullptr},
    {"CRC", [](TsObject& o) -> MoaLong { return ent(o).get_Crc(); }, nullptr},
    {"Filename", nullptr, "Get_Filename"},
    {"LastModified", nullptr, "Get_LastModified"},
};

const SetMember kSets[] = {
    {"Utf8", "Put_Utf8"},
};

const CallMember kCalls[] = {
    {"Put_Utf8",
     [](MemberCall& c) {
         ent(c).m_utf8 = c.boolArg(1, true);
         return c.returnNothing();
     }},
    {"Get_Filename",
     [](MemberCall& c) {
         TsString s;
         ent(c).get_Filename(s);
         return c.returnString(s);
     }},
    {"Unrar", [](MemberCall& c) { return c.returnBool(ent(c).Unrar(c.stringArg(1))); }},
    {"Get_LastModified",
     [](MemberCall& c) {
         // The date object copies the eight fields during the hand-over, so
         // a local record is enough.
         uint16_t fields[8] = {};
         ent(c).get_LastModified(fields);
         IMoaMmXValue* obj = createHostObject(c.fields(), CLSID_HostSystemTime, fields);
         if (obj == nullptr) return c.returnNothing();
         c.utils().objectToValue(obj, &c.info().result);
         obj->Release();
         return kMoaOk;
     }},
};

const PluginClass kPlugin = {
    "TsRarEntry",
    CLSID_TsRarEntry,
    CLSID_TsRarEntryRegister,
    kMemberList,
    []() -> TsObject* { return new TsRarEntry(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
