// The TsZipEntry plug-in: one entry of an archive held by a TsZip. Its
// instances get their wrapper from the TsZip plug-in (or from NextEntry);
// one made by "new" describes no entry.
#include "glue/MemberCall.h"
#include "glue/MoaUtils.h"
#include "glue/PluginClass.h"
#include "glue/TsString.h"
#include "glue/TsZipEntry.h"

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
                           "TsZipEntry\r"
                           "NextEntry():TsZipEntry\r"
                           "Extract(path:STRING):BOOL\r"
                           "ExtractInto(path:STRING):BOOL\r"
                           "+Utf8:BOOL\r"
                           "+FileName:STRING\r"
                           "+CompressionLevel:INT\r"
                           "-UncompressedLength:INT\r"
                           "-CompressedLength:INT\r"
                           "+CompressionMethod:INT\r"
                           "-EntryType:INT\r"
                           "+Comment:STRING\r"
                           "+FileDateTime:SYSTEMTIME\r"
                           "-IsDirectory:BOOL\r"
                           "-EntryID:INT\r"
                           "-Crc:INT\r";

TsZipEntry& we(TsObject& o) {
    return static_cast<TsZipEntry&>(o);
}
TsZipEntry& we(MemberCall& c) {
    return c.self<TsZipEntry>();
}

#define TS_INT(name)                                                                               \
    {                                                                                              \
#name, [](TsObject & o) -> MoaLong { return we(o).get_##name(); }, nullptr                 \
    }

const GetMember kGets[] = {
    {"Utf8", [](TsObject& o) -> MoaLong { return we(o).m_utf8 ? 1 : 0; }, nullptr},
    {"FileName", nullptr, "Get_FileName"},
    TS_INT(CompressionLevel),
    TS_INT(UncompressedLength),
    TS_INT(CompressedLength),
    TS_INT(CompressionMethod),
    TS_INT(EntryType),
    {"Comment", nullptr, "Get_Comment"},
    {"FileDateTime", nullptr, "Get_FileDateTime"},
    {"IsDirectory", [](TsObject& o) -> MoaLong { return we(o).get_IsDirectory() ? 1 : 0; },
     nullptr},
    TS_INT(EntryID),
    TS_INT(Crc),
};

#undef TS_INT

const SetMember kSets[] = {
    {"Utf8", "Put_Utf8"},
    {"FileName", "Put_FileName"},
    {"CompressionLevel", "Put_CompressionLevel"},
    {"CompressionMethod", "Put_CompressionMethod"},
    {"Comment", "Put_Comment"},
    {"FileDateTime", "Put_FileDateTime"},
};

MoaError textResult(MemberCall& c, bool (TsZipEntry::*get)(TsString&)) {
    TsString s;
    (we(c).*get)(s);
    return c.returnString(s);
}

const CallMember kCalls[] = {
    {"Put_Utf8",
     [](MemberCall& c) {
         we(c).m_utf8 = c.boolArg(1, true);
         return c.returnNothing();
     }},
    {"Put_FileName",
     [](MemberCall& c) {
         we(c).put_FileName(c.stringArg(1));
         return c.returnNothing();
     }},
    {"Get_FileName", [](MemberCall& c) { return textResult(c, &TsZipEntry::get_FileName); }},
    {"Put_CompressionLevel",
     [](MemberCall& c) {
         we(c).put_CompressionLevel(static_cast<int32_t>(c.intArg(1, 0)));
         return c.returnNothing();
     }},
    {"Put_CompressionMethod",
     [](MemberCall& c) {
         we(c).put_CompressionMethod(static_cast<int32_t>(c.intArg(1, 0)));
         return c.returnNothing();
     }},
    {"Put_Comment",
     [](MemberCall& c) {
         we(c).put_Comment(c.stringArg(1));
         return c.returnNothing();
     }},
    {"Get_Comment", [](MemberCall& c) { return textResult(c, &TsZipEntry::get_Comment); }},
    {"Put_FileDateTime",
     [](MemberCall& c) {
         // Only a SYSTEMTIME object's "Pointer" is the address of eight
         // fields; anything else sets nothing.
         auto* fields = static_cast<const uint16_t*>(c.objectPointerArg(1, "SYSTEMTIME"));
         if (fields != nullptr) we(c).put_FileDateTime(fields);
         return c.returnNothing();
     }},
    {"Get_FileDateTime",
     [](MemberCall& c) {
         // The date object copies the eight fields during the hand-over.
         uint16_t fields[8] = {};
         we(c).get_FileDateTime(fields);
         IMoaMmXValue* obj = createHostObject(c.fields(), CLSID_HostSystemTime, fields);
         if (obj == nullptr) return c.returnNothing();
         c.utils().objectToValue(obj, &c.info().result);
         obj->Release();
         return kMoaOk;
     }},
    {"NextEntry",
     [](MemberCall& c) { return c.returnObject(we(c).NextEntry(), CLSID_TsZipEntry); }},
    {"Extract", [](MemberCall& c) { return c.returnBool(we(c).Extract(c.stringArg(1))); }},
    {"ExtractInto", [](MemberCall& c) { return c.returnBool(we(c).ExtractInto(c.stringArg(1))); }},
};

const PluginClass kPlugin = {
    "TsZipEntry",
    CLSID_TsZipEntry,
    CLSID_TsZipEntryRegister,
    kMemberList,
    []() -> TsObject* { return new TsZipEntry(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
