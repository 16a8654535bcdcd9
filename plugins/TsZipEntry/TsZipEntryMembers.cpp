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

// Serves the callbacks that receive the bare object. The static_cast checks nothing at run time,
// so o must really be a TsZipEntry.
TsZipEntry& we(TsObject& o) {
    return static_cast<TsZipEntry&>(o);
}
// The same for callbacks that receive the whole call, which they need for arguments and results.
TsZipEntry& we(MemberCall& c) {
    return c.self<TsZipEntry>();
}

// Shared by the FileName and Comment readers: the getter comes in as a member pointer and fills s,
// which becomes the result. Its bool is dropped, so the script receives whatever s holds
// afterwards.
MoaError textResult(MemberCall& c, bool (TsZipEntry::*get)(TsString&)) {
    TsString s;
    (we(c).*get)(s);
    return c.returnString(s);
}

// Each row ties a script name and its type to callbacks that unpack arguments, call the TsZipEntry
// method and convert the result. Script arguments count from 1, so stringArg(1) is path. The
// readOnly rows carry no writer.
const Member kMembers[] = {
    method("NextEntry", "()", "TsZipEntry",
           [](MemberCall& c) { return c.returnObject(we(c).NextEntry(), CLSID_TsZipEntry); }),
    method("Extract", "(path:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(we(c).Extract(c.stringArg(1))); }),
    method("ExtractInto", "(path:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(we(c).ExtractInto(c.stringArg(1))); }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return we(o).m_utf8 ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { we(o).m_utf8 = v != 0; }),
    readWrite("FileName", "STRING")
        .reads([](MemberCall& c) { return textResult(c, &TsZipEntry::get_FileName); })
        .writesText([](TsObject& o, const char*, const char* value) { we(o).put_FileName(value); }),
    readWrite("CompressionLevel", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return we(o).get_CompressionLevel(); })
        .writesInt(
            0, [](TsObject& o, MoaLong v) { we(o).put_CompressionLevel(static_cast<int32_t>(v)); }),
    readOnly("UncompressedLength", "INT").readsInt([](TsObject& o) -> MoaLong {
        return we(o).get_UncompressedLength();
    }),
    readOnly("CompressedLength", "INT").readsInt([](TsObject& o) -> MoaLong {
        return we(o).get_CompressedLength();
    }),
    readWrite("CompressionMethod", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return we(o).get_CompressionMethod(); })
        .writesInt(0, [](TsObject& o,
                         MoaLong v) { we(o).put_CompressionMethod(static_cast<int32_t>(v)); }),
    readOnly("EntryType", "INT").readsInt([](TsObject& o) -> MoaLong {
        return we(o).get_EntryType();
    }),
    readWrite("Comment", "STRING")
        .reads([](MemberCall& c) { return textResult(c, &TsZipEntry::get_Comment); })
        .writesText([](TsObject& o, const char*, const char* value) { we(o).put_Comment(value); }),
    readWrite("FileDateTime", "SYSTEMTIME")
        .reads([](MemberCall& c) {
            // The date object copies the eight fields during the hand-over.
            uint16_t fields[8] = {};
            // The getter's result is not tested, so the zeros set above matter: if it writes
            // nothing, the date object is built from zeros and not from leftover stack bytes.
            we(c).get_FileDateTime(fields);
            IMoaMmXValue* obj = createHostObject(c.fields(), CLSID_HostSystemTime, fields);
            if (obj == nullptr) return c.returnNothing();
            // Writes the object straight into the call's result, so this path ends in kMoaOk and
            // not in a return helper.
            c.utils().objectToValue(obj, &c.info().result);
            // Drops the reference obtained from createHostObject. Releasing before objectToValue
            // could destroy the object before the result refers to it.
            obj->Release();
            return kMoaOk;
        })
        .writes([](MemberCall& c) {
            // Only a SYSTEMTIME object's "Pointer" is the address of eight
            // fields; anything else sets nothing.
            auto* fields = static_cast<const uint16_t*>(c.objectPointerArg(1, "SYSTEMTIME"));
            if (fields != nullptr) we(c).put_FileDateTime(fields);
            return c.returnNothing();
        }),
    readOnly("IsDirectory", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return we(o).get_IsDirectory() ? 1 : 0;
    }),
    readOnly("EntryID", "INT").readsInt([](TsObject& o) -> MoaLong { return we(o).get_EntryID(); }),
    readOnly("Crc", "INT").readsInt([](TsObject& o) -> MoaLong { return we(o).get_Crc(); }),
};

// The initialisers are positional, so their order must follow PluginClass. The factory lambda
// builds a TsZipEntry with no entry behind it.
const PluginClass kPlugin = {
    "TsZipEntry",
    CLSID_TsZipEntry,
    CLSID_TsZipEntryRegister,
    CommonMembers::PointerMethods,
    []() -> TsObject* { return new TsZipEntry(); },
    kMembers,
};

} // namespace

// Returns a reference to the file's one static descriptor, so callers must not free it.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
