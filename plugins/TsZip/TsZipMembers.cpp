// The TsZip plug-in: its member table and the members' conversions.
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

// The cast is unchecked. It relies on the factory in kPlugin making TsZip objects and nothing
// else, so that an object given to a member of this table is one.
TsZip& wz(TsObject& o) {
    return static_cast<TsZip&>(o);
}
TsZip& wz(MemberCall& c) {
    return c.self<TsZip>();
}

// The archive's integer setting, or fallback without an archive.
template <class F> MoaLong readZip(TsObject& o, MoaLong fallback, F f) {
    // The archive is looked up at each read and f runs only when there is one, so f can take a
    // reference without a check. The caller works out fallback before the call, even when it ends
    // up unused.
    ClsZip2* z = wz(o).zip();
    return z ? static_cast<MoaLong>(f(*z)) : fallback;
}

// Gives argument i as a TsZipProgress. A null from objectArg stays null through the cast, and
// CallProgress in TsZip.cpp then sends the archive code no callback.
TsZipProgress* progressArg(MemberCall& c, int32_t i) {
    return static_cast<TsZipProgress*>(c.objectArg(i, "TsZipProgress"));
}

// Returns an entry wrapper to the script under the TsZipEntry class id. TsZip makes the wrapper
// for its caller to own, so it is handed on at once and not kept here.
MoaError entryResult(MemberCall& c, TsZipEntry* e) {
    return c.returnObject(e, CLSID_TsZipEntry);
}

// A text setting of the archive: read as empty and written to nothing while
// there is none. A written copy is wiped, as it may be a password.
template <auto Get> MoaError readZipText(MemberCall& c) {
    // Get is a template argument, so each getter makes a separate function with the plain
    // signature the table needs. The getter fills the XString inside s.
    TsString s;
    if (ClsZip2* z = wz(c).zip()) (z->*Get)(s.xstr());
    return c.returnString(s);
}
template <auto Put> void writeZipText(TsObject& o, const char*, const char* value) {
    // The archive is checked before the value is converted, so without one no copy of a possible
    // password is made.
    ClsZip2* z = wz(o).zip();
    if (z == nullptr) return;
    XString x;
    wz(o).fromC(value, x);
    (z->*Put)(x);
    // The wipe has to come after the setter has read x. It happens for file names and comments
    // too, since one template serves all the text settings.
    x.secureClear();
}

// Ties each script name to its handler. Handlers read arguments by position from 1, so a signature
// string and its lambda must change together: in AppendFiles, filepath is 1, recurse 2 and
// progress 3. The lambdas capture nothing; the object reaches them through c or o. Properties
// either carry their own read and write functions or name, with readsVia and writesVia, an entry
// made with call() at the end of the table.
const Member kMembers[] = {
    method("NewZip", "(filename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(wz(c).NewZip(c.stringArg(1))); }),
    method("AppendFiles", "(filepath:STRING,recurse:BOOL,progress:TsZipProgress)", "BOOL",
           [](MemberCall& c) {
               return c.returnBool(
                   wz(c).AppendFiles(c.stringArg(1), c.boolArg(2, true), progressArg(c, 3)));
           }),
    method("AppendZip", "(zip:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(wz(c).AppendZip(c.stringArg(1))); }),
    method("CloseZip", "()", "void",
           [](MemberCall& c) {
               wz(c).CloseZip();
               return c.returnNothing();
           }),
    method(
        "Unzip", "(path:STRING,progress:TsZipProgress)", "INT",
        [](MemberCall& c) { return c.returnInt(wz(c).Unzip(c.stringArg(1), progressArg(c, 2))); }),
    method("UnzipNewer", "(path:STRING,progress:TsZipProgress)", "INT",
           [](MemberCall& c) {
               return c.returnInt(wz(c).UnzipNewer(c.stringArg(1), progressArg(c, 2)));
           }),
    method("UnzipInto", "(path:STRING,progress:TsZipProgress)", "INT",
           [](MemberCall& c) {
               return c.returnInt(wz(c).UnzipInto(c.stringArg(1), progressArg(c, 2)));
           }),
    method("QuickAppend", "(zipfile:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(wz(c).QuickAppend(c.stringArg(1))); }),
    method("SetCompressionLevel", "(level:INT)", "void",
           [](MemberCall& c) {
               wz(c).SetCompressionLevel(static_cast<int32_t>(c.intArg(1, 0)));
               return c.returnNothing();
           }),
    method("WriteZip", "(progress:TsZipProgress)", "BOOL",
           [](MemberCall& c) { return c.returnBool(wz(c).WriteZip(progressArg(c, 1))); }),
    method("WriteZipAndClose", "(progress:TsZipProgress)", "BOOL",
           [](MemberCall& c) { return c.returnBool(wz(c).WriteZipAndClose(progressArg(c, 1))); }),
    method("OpenZip", "(path:STRING,progress:TsZipProgress)", "INT",
           [](MemberCall& c) {
               return c.returnBool(wz(c).OpenZip(c.stringArg(1), progressArg(c, 2)));
           }),
    method("WriteExe", "(path:STRING,progress:TsZipProgress)", "BOOL",
           [](MemberCall& c) {
               return c.returnBool(wz(c).WriteExe(c.stringArg(1), progressArg(c, 2)));
           }),
    method("FirstEntry", "()", "TsZipEntry",
           [](MemberCall& c) { return entryResult(c, wz(c).FirstEntry()); }),
    method("AppendNew", "(filename:STRING)", "TsZipEntry",
           [](MemberCall& c) { return entryResult(c, wz(c).AppendNew(c.stringArg(1))); }),
    method("AppendNewDir", "(folder:STRING)", "TsZipEntry",
           [](MemberCall& c) { return entryResult(c, wz(c).AppendNewDir(c.stringArg(1))); }),
    method("FirstMatchingEntry", "(pattern:STRING)", "TsZipEntry",
           [](MemberCall& c) { return entryResult(c, wz(c).FirstMatchingEntry(c.stringArg(1))); }),
    method("DeleteEntry", "(entry:TsZipEntry)", "BOOL",
           [](MemberCall& c) {
               // The cast keeps a null null, and TsZip::DeleteEntry answers false for a null entry
               // or one without a handle, so no check is needed here.
               auto* e = static_cast<TsZipEntry*>(c.objectArg(1, "TsZipEntry"));
               return c.returnBool(wz(c).DeleteEntry(e));
           }),
    method("InsertNew", "(filename:STRING,beforeIndex:INT)", "TsZipEntry",
           [](MemberCall& c) {
               return entryResult(
                   c, wz(c).InsertNew(c.stringArg(1), static_cast<int32_t>(c.intArg(2, 0))));
           }),
    method("Extract", "(dirPath:STRING,progress:TsZipProgress)", "BOOL",
           [](MemberCall& c) {
               return c.returnBool(wz(c).Extract(c.stringArg(1), progressArg(c, 2)));
           }),
    method("ExtractNewer", "(dirPath:STRING,progress:TsZipProgress)", "BOOL",
           [](MemberCall& c) {
               return c.returnBool(wz(c).ExtractNewer(c.stringArg(1), progressArg(c, 2)));
           }),
    method("OpenFromWeb", "(url:STRING,progress:TsZipProgress)", "BOOL",
           [](MemberCall& c) {
               return c.returnBool(wz(c).OpenFromWeb(c.stringArg(1), progressArg(c, 2)));
           }),
    method("ExtractMatching", "(dirPath:STRING,pattern:STRING,progress:TsZipProgress)", "BOOL",
           [](MemberCall& c) {
               // The folder is argument 1 and the pattern argument 2; both are plain C strings, so
               // the compiler wouldn't notice a swap.
               return c.returnBool(
                   wz(c).ExtractMatching(c.stringArg(1), c.stringArg(2), progressArg(c, 3)));
           }),
    method("AppendOneFileOrDir", "(fileOrDirName:STRING,saveExtraPath:BOOL)", "BOOL",
           [](MemberCall& c) {
               return c.returnBool(wz(c).AppendOneFileOrDir(c.stringArg(1), c.boolArg(2, true)));
           }),
    method("UnzipMatching", "(dirPath:STRING,pattern:STRING,verbose:BOOL,progress:TsZipProgress)",
           "INT",
           [](MemberCall& c) {
               // verbose sits between the pattern and the progress object, so progress is argument
               // 4 here and not 3 as in ExtractMatching.
               return c.returnInt(wz(c).UnzipMatching(c.stringArg(1), c.stringArg(2),
                                                      c.boolArg(3, true), progressArg(c, 4)));
           }),
    method("UnzipMatchingInto",
           "(dirPath:STRING,pattern:STRING,verbose:BOOL,progress:TsZipProgress)", "INT",
           [](MemberCall& c) {
               return c.returnInt(wz(c).UnzipMatchingInto(c.stringArg(1), c.stringArg(2),
                                                          c.boolArg(3, true), progressArg(c, 4)));
           }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return wz(o).m_utf8 ? 1 : 0; })
        .writesInt(0, [](TsObject& o, MoaLong v) { wz(o).m_utf8 = v != 0; }),
    readWrite("PasswordProtect", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            // Switches read as 1 or 0, and as 0 while there is no archive, so a script can't tell
            // from this value whether the switch is off or the archive is absent.
            return readZip(o, 0, [](ClsZip2& z) { return z.m_passwordProtect ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       // Any nonzero value turns the switch on: writing 5 stores true, and a read
                       // then gives 1. Without an archive the write is dropped and isn't kept for
                       // one opened later. The other switches held by the archive work the same
                       // way.
                       if (ClsZip2* z = wz(o).zip()) z->m_passwordProtect = v != 0;
                   }),
    writeOnly("Password", "STRING").writesVia("SetPassword"),
    readWrite("Encryption", "INT")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_encryption; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       if (ClsZip2* z = wz(o).zip()) z->m_encryption = static_cast<int32_t>(v);
                   }),
    readWrite("OemCodePage", "INT")
        .readsInt([](TsObject& o) -> MoaLong {
            // The fallback is the platform's OEM code page and not 0. It is fetched on each read,
            // but the archive's own setting wins when there is an archive.
            return readZip(o, platform::oemCodePage(), [](ClsZip2& z) { return z.m_oemCodePage; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       // Changes the archive's setting and never the platform's code page, so a
                       // write without an archive has no effect on later reads.
                       if (ClsZip2* z = wz(o).zip()) z->m_oemCodePage = static_cast<int32_t>(v);
                   }),
    readWrite("EncryptKeyLength", "INT")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_encryptKeyLength; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       // Sets the length alone; Encryption is a separate field and isn't adjusted
                       // to match.
                       if (ClsZip2* z = wz(o).zip())
                           z->m_encryptKeyLength = static_cast<int32_t>(v);
                   }),
    readOnly("NumEntries", "INT").readsInt([](TsObject& o) -> MoaLong {
        // Asked of the archive at each read, through a getter and not a field. A 0 can mean no
        // entries or no archive.
        return readZip(o, 0, [](ClsZip2& z) { return z.get_NumEntries(); });
    }),
    readOnly("EntryByID", "TsZipEntry").indexed("[entryID:INT]").readsVia("GetEntryByID"),
    readOnly("EntryByIndex", "TsZipEntry").indexed("[index:INT]").readsVia("GetEntryByIndex"),
    readOnly("EntryByName", "TsZipEntry").indexed("[name:STRING]").readsVia("GetEntryByName"),
    readOnly("FileCount", "INT").readsInt([](TsObject& o) -> MoaLong {
        return readZip(o, 0, [](ClsZip2& z) { return z.get_FileCount(); });
    }),
    readOnly("HasZipFormatErrors", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // This is also 0 without an archive, so a 0 alone doesn't show that an archive was opened
        // and found well formed.
        return readZip(o, 0, [](ClsZip2& z) { return z.m_hasZipFormatErrors ? 1 : 0; });
    }),
    readWrite("CaseSensitive", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_caseSensitive ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       if (ClsZip2* z = wz(o).zip()) z->m_caseSensitive = v != 0;
                   }),
    readWrite("TextFlag", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_textFlag ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       if (ClsZip2* z = wz(o).zip()) z->m_textFlag = v != 0;
                   }),
    readWrite("OverwriteExisting", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_overwriteExisting ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       // Sets the field and does nothing else, so the change matters only to work
                       // the archive does afterwards.
                       if (ClsZip2* z = wz(o).zip()) z->m_overwriteExisting = v != 0;
                   }),
    readWrite("VerboseLogging", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_verboseLogging ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       if (ClsZip2* z = wz(o).zip()) z->m_verboseLogging = v != 0;
                   }),
    readWrite("IgnoreAccessDenied", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_ignoreAccessDenied ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       if (ClsZip2* z = wz(o).zip()) z->m_ignoreAccessDenied = v != 0;
                   }),
    readWrite("ClearReadOnlyAttr", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_clearReadOnlyAttr ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       if (ClsZip2* z = wz(o).zip()) z->m_clearReadOnlyAttr = v != 0;
                   }),
    readOnly("VerifyPassword", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // Unlike the neighbouring properties, this one runs an operation on each read:
        // TsZip::VerifyPassword asks the handle. It bypasses readZip, so the answer without an
        // archive is the handle's to give.
        return wz(o).VerifyPassword() ? 1 : 0;
    }),
    readWrite("DecryptPassword", "STRING")
        .reads(readZipText<&ClsZip2::get_DecryptPassword>)
        .writesText(writeZipText<&ClsZip2::put_DecryptPassword>),
    readWrite("EncryptPassword", "STRING")
        .reads(readZipText<&ClsZip2::get_EncryptPassword>)
        .writesText(writeZipText<&ClsZip2::put_EncryptPassword>),
    readWrite("DiscardPaths", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_discardPaths ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       if (ClsZip2* z = wz(o).zip()) z->m_discardPaths = v != 0;
                   }),
    readWrite("ClearArchiveAttribute", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong {
            return readZip(o, 0, [](ClsZip2& z) { return z.m_clearArchiveAttribute ? 1 : 0; });
        })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       if (ClsZip2* z = wz(o).zip()) z->m_clearArchiveAttribute = v != 0;
                   }),
    readWrite("Comment", "STRING")
        .reads(readZipText<&ClsZip2::get_Comment>)
        .writesText(writeZipText<&ClsZip2::put_Comment>),
    readWrite("FileName", "STRING")
        .reads(readZipText<&ClsZip2::get_FileName>)
        .writesText(writeZipText<&ClsZip2::put_FileName>),
    readWrite("PathPrefix", "STRING")
        .reads(readZipText<&ClsZip2::get_PathPrefix>)
        .writesText(writeZipText<&ClsZip2::put_PathPrefix>),
    call("GetEntryByID",
         [](MemberCall& c) {
             // The EntryByID property reads through this entry by name, so the string given to
             // readsVia and the name here must stay the same. The value in the property's brackets
             // arrives as argument 1.
             return entryResult(c, wz(c).GetEntryByID(static_cast<int32_t>(c.intArg(1, 0))));
         }),
    call("GetEntryByIndex",
         [](MemberCall& c) {
             // The index goes to the handle without a check here; if the handle answers null,
             // wrap() makes no entry object.
             return entryResult(c, wz(c).GetEntryByIndex(static_cast<int32_t>(c.intArg(1, 0))));
         }),
    call("GetEntryByName",
         [](MemberCall& c) { return entryResult(c, wz(c).GetEntryByName(c.stringArg(1))); }),
    call("SetPassword",
         [](MemberCall& c) {
             // Also serves writes to the Password property, which names this entry in writesVia.
             // TsZip::SetPassword wipes the converted copy itself, so the wipe isn't repeated
             // here.
             wz(c).SetPassword(c.stringArg(1));
             return c.returnNothing();
         }),
};

// Joins the class name, ids, member table and factory. kMembers has to be declared above it, and
// the factory has to return a TsZip, since wz() casts to that type without a check.
const PluginClass kPlugin = {
    "TsZip",
    CLSID_TsZip,
    CLSID_TsZipRegister,
    CommonMembers::PointerMethods,
    []() -> TsObject* { return new TsZip(); },
    kMembers,
};

} // namespace

// Stands outside the unnamed namespace, so other code reaches the plug-in's description through
// it. The reference is to a namespace-scope constant and isn't tied to the life of a TsZip object.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
