// The TsZip plug-in: its member list, its three chains and the members'
// conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsString.h"
#include "glue/TsZipEntry.h"
#include "glue/TsZipProgress.h"
#include "platform/codepage.h"
#include "plugins/TsZip/TsZip.h"
#include "zip/archive/ClsZip2.h"

namespace tessaro {

using namespace moa;

namespace {

const char kMemberList[] =
    "\xA1\xE1"
    "common\r"
    "-Interface:STRING\r"
    "+DirectorCode:STRING\r"
    "Pointer:LONG_PTR\r"
    "PPointer():LONG_PTR\r"
    "\xA1\xE1"
    "TsZip\r"
    "NewZip(filename:STRING):BOOL\r"
    "AppendFiles(filepath:STRING,recurse:BOOL,progress:TsZipProgress):BOOL\r"
    "AppendZip(zip:STRING):BOOL\r"
    "CloseZip():void\r"
    "Unzip(path:STRING,progress:TsZipProgress):INT\r"
    "UnzipNewer(path:STRING,progress:TsZipProgress):INT\r"
    "UnzipInto(path:STRING,progress:TsZipProgress):INT\r"
    "QuickAppend(zipfile:STRING):BOOL\r"
    "SetCompressionLevel(level:INT):void\r"
    "WriteZip(progress:TsZipProgress):BOOL\r"
    "WriteZipAndClose(progress:TsZipProgress):BOOL\r"
    "OpenZip(path:STRING,progress:TsZipProgress):INT\r"
    "WriteExe(path:STRING,progress:TsZipProgress):BOOL\r"
    "FirstEntry():TsZipEntry\r"
    "AppendNew(filename:STRING):TsZipEntry\r"
    "AppendNewDir(folder:STRING):TsZipEntry\r"
    "FirstMatchingEntry(pattern:STRING):TsZipEntry\r"
    "DeleteEntry(entry:TsZipEntry):BOOL\r"
    "InsertNew(filename:STRING,beforeIndex:INT):TsZipEntry\r"
    "Extract(dirPath:STRING,progress:TsZipProgress):BOOL\r"
    "ExtractNewer(dirPath:STRING,progress:TsZipProgress):BOOL\r"
    "OpenFromWeb(url:STRING,progress:TsZipProgress):BOOL\r"
    "ExtractMatching(dirPath:STRING,pattern:STRING,progress:TsZipProgress):BOOL\r"
    "AppendOneFileOrDir(fileOrDirName:STRING,saveExtraPath:BOOL):BOOL\r"
    "UnzipMatching(dirPath:STRING,pattern:STRING,verbose:BOOL,progress:TsZipProgress):INT\r"
    "UnzipMatchingInto(dirPath:STRING,pattern:STRING,verbose:BOOL,progress:TsZipProgress):INT\r"
    "+Utf8:BOOL\r"
    "+PasswordProtect:BOOL\r"
    "#Password:STRING\r"
    "+Encryption:INT\r"
    "+OemCodePage:INT\r"
    "+EncryptKeyLength:INT\r"
    "-NumEntries:INT\r"
    "-EntryByID[entryID:INT]:TsZipEntry\r"
    "-EntryByIndex[index:INT]:TsZipEntry\r"
    "-EntryByName[name:STRING]:TsZipEntry\r"
    "-FileCount:INT\r"
    "-HasZipFormatErrors:BOOL\r"
    "+CaseSensitive:BOOL\r"
    "+TextFlag:BOOL\r"
    "+OverwriteExisting:BOOL\r"
    "+VerboseLogging:BOOL\r"
    "+IgnoreAccessDenied:BOOL\r"
    "+ClearReadOnlyAttr:BOOL\r"
    "-VerifyPassword:BOOL\r"
    "+DecryptPassword:STRING\r"
    "+EncryptPassword:STRING\r"
    "+DiscardPaths:BOOL\r"
    "+ClearArchiveAttribute:BOOL\r"
    "+Comment:STRING\r"
    "+FileName:STRING\r"
    "+PathPrefix:STRING\r";

TsZip& wz(TsObject& o) {
    return static_cast<TsZip&>(o);
}
TsZip& wz(MemberCall& c) {
    return c.self<TsZip>();
}

// The archive's integer setting, or fallback without an archive.
template <class F> MoaLong readZip(TsObject& o, MoaLong fallback, F f) {
    ClsZip2* z = wz(o).zip();
    return z ? static_cast<MoaLong>(f(*z)) : fallback;
}

TsZipProgress* progressArg(MemberCall& c, int32_t i) {
    return static_cast<TsZipProgress*>(c.objectArg(i, "TsZipProgress"));
}

MoaError entryResult(MemberCall& c, TsZipEntry* e) {
    return c.returnObject(e, CLSID_TsZipEntry);
}

#define TS_READ(Name, expr)                                                                        \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return expr; }, nullptr                               \
    }
#define TS_READ_ZIP(Name, field) TS_READ(Name, readZip(o, 0, [](ClsZip2& z) { return z.field; }))
#define TS_FORWARD(Name, method)                                                                   \
    GetMember {                                                                                    \
#Name, nullptr, method                                                                     \
    }

// Property reads, tested in this order.
const GetMember kGets[] = {
    TS_READ(Utf8, wz(o).m_utf8 ? 1 : 0),
    TS_READ_ZIP(PasswordProtect, m_passwordProtect ? 1 : 0),
    TS_READ_ZIP(Encryption, m_encryption),
    TS_READ(OemCodePage,
            readZip(o, platform::oemCodePage(), [](ClsZip2& z) { return z.m_oemCodePage; })),
    TS_READ_ZIP(EncryptKeyLength, m_encryptKeyLength),
    TS_READ_ZIP(NumEntries, get_NumEntries()),
    TS_FORWARD(EntryByID, "GetEntryByID"),
    TS_FORWARD(EntryByIndex, "GetEntryByIndex"),
    TS_FORWARD(EntryByName, "GetEntryByName"),
    TS_READ_ZIP(FileCount, get_FileCount()),
    TS_READ_ZIP(HasZipFormatErrors, m_hasZipFormatErrors ? 1 : 0),
    TS_READ_ZIP(CaseSensitive, m_caseSensitive ? 1 : 0),
    TS_READ_ZIP(TextFlag, m_textFlag ? 1 : 0),
    TS_READ_ZIP(OverwriteExisting, m_overwriteExisting ? 1 : 0),
    TS_READ_ZIP(VerboseLogging, m_verboseLogging ? 1 : 0),
    TS_READ_ZIP(IgnoreAccessDenied, m_ignoreAccessDenied ? 1 : 0),
    TS_READ_ZIP(ClearReadOnlyAttr, m_clearReadOnlyAttr ? 1 : 0),
    TS_READ(VerifyPassword, wz(o).VerifyPassword() ? 1 : 0),
    TS_FORWARD(DecryptPassword, "Get_DecryptPassword"),
    TS_FORWARD(EncryptPassword, "Get_EncryptPassword"),
    TS_READ_ZIP(DiscardPaths, m_discardPaths ? 1 : 0),
    TS_READ_ZIP(ClearArchiveAttribute, m_clearArchiveAttribute ? 1 : 0),
    TS_FORWARD(Comment, "Get_Comment"),
    TS_FORWARD(FileName, "Get_FileName"),
    TS_FORWARD(PathPrefix, "Get_PathPrefix"),
};

#undef TS_READ
#undef TS_READ_ZIP
#undef TS_FORWARD

#define TS_PUT(Name)                                                                               \
    SetMember {                                                                                    \
#Name, "Put_" #Name                                                                        \
    }

// Property writes, tested in this order; each becomes a method call.
const SetMember kSets[] = {
    TS_PUT(Utf8),
    TS_PUT(PasswordProtect),
    SetMember{"Password", "SetPassword"},
    TS_PUT(Encryption),
    TS_PUT(OemCodePage),
    TS_PUT(EncryptKeyLength),
    TS_PUT(CaseSensitive),
    TS_PUT(TextFlag),
    TS_PUT(OverwriteExisting),
    TS_PUT(VerboseLogging),
    TS_PUT(IgnoreAccessDenied),
    TS_PUT(ClearReadOnlyAttr),
    TS_PUT(DecryptPassword),
    TS_PUT(EncryptPassword),
    TS_PUT(DiscardPaths),
    TS_PUT(ClearArchiveAttribute),
    TS_PUT(Comment),
    TS_PUT(FileName),
    TS_PUT(PathPrefix),
};

#undef TS_PUT

// "Put_" + name for a setting of the archive; a missing or mistyped value
// gives 0.
#define TS_PUT_FLAG(Name, field)                                                                   \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            if (ClsZip2* z = wz(c).zip()) z->field = c.boolArg(1, false);                          \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_PUT_INT(Name, field)                                                                    \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            if (ClsZip2* z = wz(c).zip()) z->field = static_cast<int32_t>(c.intArg(1, 0));         \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_TEXT(Name)                                                                              \
    CallMember{"Get_" #Name,                                                                       \
               [](MemberCall& c) {                                                                 \
                   TsString s;                                                                     \
                   wz(c).get_Text(#Name, s);                                                       \
                   return c.returnString(s);                                                       \
               }},                                                                                 \
        CallMember {                                                                               \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            wz(c).put_Text(#Name, c.stringArg(1));                                                 \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }

// Method calls, tested in this order.
const CallMember kCalls[] = {
    {"NewZip", [](MemberCall& c) { return c.returnBool(wz(c).NewZip(c.stringArg(1))); }},
    {"AppendFiles",
     [](MemberCall& c) {
         return c.returnBool(
             wz(c).AppendFiles(c.stringArg(1), c.boolArg(2, true), progressArg(c, 3)));
     }},
    {"AppendZip", [](MemberCall& c) { return c.returnBool(wz(c).AppendZip(c.stringArg(1))); }},
    {"CloseZip",
     [](MemberCall& c) {
         wz(c).CloseZip();
         return c.returnNothing();
     }},
    {"Unzip",
     [](MemberCall& c) { return c.returnInt(wz(c).Unzip(c.stringArg(1), progressArg(c, 2))); }},
    {"UnzipNewer",
     [](MemberCall& c) {
         return c.returnInt(wz(c).UnzipNewer(c.stringArg(1), progressArg(c, 2)));
     }},
    {"UnzipInto",
     [](MemberCall& c) { return c.returnInt(wz(c).UnzipInto(c.stringArg(1), progressArg(c, 2))); }},
    {"QuickAppend", [](MemberCall& c) { return c.returnBool(wz(c).QuickAppend(c.stringArg(1))); }},
    {"SetCompressionLevel",
     [](MemberCall& c) {
         wz(c).SetCompressionLevel(static_cast<int32_t>(c.intArg(1, 0)));
         return c.returnNothing();
     }},
    {"WriteZip", [](MemberCall& c) { return c.returnBool(wz(c).WriteZip(progressArg(c, 1))); }},
    {"WriteZipAndClose",
     [](MemberCall& c) { return c.returnBool(wz(c).WriteZipAndClose(progressArg(c, 1))); }},
    {"OpenZip",
     [](MemberCall& c) { return c.returnBool(wz(c).OpenZip(c.stringArg(1), progressArg(c, 2))); }},
    {"WriteExe",
     [](MemberCall& c) { return c.returnBool(wz(c).WriteExe(c.stringArg(1), progressArg(c, 2))); }},
    {"FirstEntry", [](MemberCall& c) { return entryResult(c, wz(c).FirstEntry()); }},
    {"AppendNew", [](MemberCall& c) { return entryResult(c, wz(c).AppendNew(c.stringArg(1))); }},
    {"AppendNewDir",
     [](MemberCall& c) { return entryResult(c, wz(c).AppendNewDir(c.stringArg(1))); }},
    {"FirstMatchingEntry",
     [](MemberCall& c) { return entryResult(c, wz(c).FirstMatchingEntry(c.stringArg(1))); }},
    {"DeleteEntry",
     [](MemberCall& c) {
         auto* e = static_cast<TsZipEntry*>(c.objectArg(1, "TsZipEntry"));
         return c.returnBool(wz(c).DeleteEntry(e));
     }},
    {"InsertNew",
     [](MemberCall& c) {
         return entryResult(c,
                            wz(c).InsertNew(c.stringArg(1), static_cast<int32_t>(c.intArg(2, 0))));
     }},
    {"Extract",
     [](MemberCall& c) { return c.returnBool(wz(c).Extract(c.stringArg(1), progressArg(c, 2))); }},
    {"ExtractNewer",
     [](MemberCall& c) {
         return c.returnBool(wz(c).ExtractNewer(c.stringArg(1), progressArg(c, 2)));
     }},
    {"OpenFromWeb",
     [](MemberCall& c) {
         return c.returnBool(wz(c).OpenFromWeb(c.stringArg(1), progressArg(c, 2)));
     }},
    {"ExtractMatching",
     [](MemberCall& c) {
         return c.returnBool(
             wz(c).ExtractMatching(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
     }},
    {"AppendOneFileOrDir",
     [](MemberCall& c) {
         return c.returnBool(wz(c).AppendOneFileOrDir(c.stringArg(1), c.boolArg(2, true)));
     }},
    {"UnzipMatching",
     [](MemberCall& c) {
         return c.returnInt(wz(c).UnzipMatching(c.stringArg(1), c.stringArg(2), c.boolArg(3, true),
                                                progressArg(c, 4)));
     }},
    {"UnzipMatchingInto",
     [](MemberCall& c) {
         return c.returnInt(wz(c).UnzipMatchingInto(c.stringArg(1), c.stringArg(2),
                                                    c.boolArg(3, true), progressArg(c, 4)));
     }},
    {"GetEntryByID",
     [](MemberCall& c) {
         return entryResult(c, wz(c).GetEntryByID(static_cast<int32_t>(c.intArg(1, 0))));
     }},
    {"GetEntryByIndex",
     [](MemberCall& c) {
         return entryResult(c, wz(c).GetEntryByIndex(static_cast<int32_t>(c.intArg(1, 0))));
     }},
    {"GetEntryByName",
     [](MemberCall& c) { return entryResult(c, wz(c).GetEntryByName(c.stringArg(1))); }},
    {"SetPassword",
     [](MemberCall& c) {
         wz(c).SetPassword(c.stringArg(1));
         return c.returnNothing();
     }},
    {"Put_Utf8",
     [](MemberCall& c) {
         wz(c).m_utf8 = c.boolArg(1, false);
         return c.returnNothing();
     }},
    TS_PUT_FLAG(PasswordProtect, m_passwordProtect),
    TS_PUT_INT(Encryption, m_encryption),
    TS_PUT_INT(OemCodePage, m_oemCodePage),
    TS_PUT_INT(EncryptKeyLength, m_encryptKeyLength),
    TS_PUT_FLAG(CaseSensitive, m_caseSensitive),
    TS_PUT_FLAG(TextFlag, m_textFlag),
    TS_PUT_FLAG(OverwriteExisting, m_overwriteExisting),
    TS_PUT_FLAG(VerboseLogging, m_verboseLogging),
    TS_PUT_FLAG(IgnoreAccessDenied, m_ignoreAccessDenied),
    TS_PUT_FLAG(ClearReadOnlyAttr, m_clearReadOnlyAttr),
    TS_PUT_FLAG(DiscardPaths, m_discardPaths),
    TS_PUT_FLAG(ClearArchiveAttribute, m_clearArchiveAttribute),
    TS_TEXT(DecryptPassword),
    TS_TEXT(EncryptPassword),
    TS_TEXT(Comment),
    TS_TEXT(FileName),
    TS_TEXT(PathPrefix),
};

#undef TS_PUT_FLAG
#undef TS_PUT_INT
#undef TS_TEXT

const PluginClass kPlugin = {
    "TsZip",
    CLSID_TsZip,
    CLSID_TsZipRegister,
    kMemberList,
    []() -> TsObject* { return new TsZip(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
