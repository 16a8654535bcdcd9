// The TsZipEntry plug-in: one entry of an archive held by a TsZip. Its
// instances get their wrapper from the TsZip plug-in (or from NextEntry);
// one made by "new" describes no entry.
#include "glue/MemberCall.h"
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

// Members whose work arrives with the entry operations answer their empty
// value until then.
MoaLong zero(TsObject&) {
    return 0;
}

const GetMember kGets[] = {
    {"Utf8", [](TsObject& o) -> MoaLong { return we(o).m_utf8 ? 1 : 0; }, nullptr},
    {"FileName", nullptr, "Get_FileName"},
    {"CompressionLevel", zero, nullptr},
    {"UncompressedLength", zero, nullptr},
    {"CompressedLength", zero, nullptr},
    {"CompressionMethod", zero, nullptr},
    {"EntryType", zero, nullptr},
    {"Comment", nullptr, "Get_Comment"},
    {"FileDateTime", nullptr, "Get_FileDateTime"},
    {"IsDirectory", [](TsObject& o) -> MoaLong { return we(o).get_IsDirectory() ? 1 : 0; },
     nullptr},
    {"EntryID", [](TsObject& o) -> MoaLong { return we(o).get_EntryID(); }, nullptr},
    {"Crc", zero, nullptr},
};

const SetMember kSets[] = {
    {"Utf8", "Put_Utf8"},
    {"FileName", "Put_FileName"},
    {"CompressionLevel", "Put_CompressionLevel"},
    {"CompressionMethod", "Put_CompressionMethod"},
    {"Comment", "Put_Comment"},
    {"FileDateTime", "Put_FileDateTime"},
};

MoaError nothing(MemberCall& c) {
    return c.returnNothing();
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
    {"Get_FileName",
     [](MemberCall& c) {
         TsString s;
         we(c).get_FileName(s);
         return c.returnString(s);
     }},
    {"Put_CompressionLevel", nothing},
    {"Put_CompressionMethod", nothing},
    {"Put_Comment", nothing},
    {"Get_Comment", [](MemberCall& c) { return c.returnText(""); }},
    {"Put_FileDateTime", nothing},
    {"Get_FileDateTime", nothing},
    {"NextEntry",
     [](MemberCall& c) { return c.returnObject(we(c).NextEntry(), CLSID_TsZipEntry); }},
    {"Extract", [](MemberCall& c) { return c.returnBool(false); }},
    {"ExtractInto", [](MemberCall& c) { return c.returnBool(false); }},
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
