// The TsTar plug-in: its member table and the members' conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "plugins/TsTar/TsTar.h"
#include "tar/ClsTar.h"

#include <type_traits>

namespace tessaro {

using namespace moa;

namespace {

// kPlugin takes this identity and then the one below. Both have the same type, so swapping them in
// its initialiser would compile unnoticed.
constexpr MoaId CLSID_TsTar = {
    0xE9E2A4BE, 0xA604, 0x4889, {0x8A, 0x0A, 0x66, 0xBC, 0xCD, 0xE8, 0xCE, 0x85}};
constexpr MoaId CLSID_TsTarRegister = {
    0xDF57163A, 0x2175, 0x4C33, {0x9E, 0xD8, 0x1D, 0x87, 0x90, 0x78, 0x00, 0xA5}};

// The cast is unchecked and holds only while the factory in kPlugin makes TsTar objects and
// nothing else.
TsTar& tar(TsObject& o) {
    return static_cast<TsTar&>(o);
}
TsTar& tar(MemberCall& c) {
    return c.self<TsTar>();
}

// A text setting of the tar object, read and written under its lock: a field
// of it, or its getter and setter.
template <auto Get> MoaError readTarText(MemberCall& c) {
    // Copies the setting into a local text under the lock and turns it into a ring string
    // afterwards. The ring belongs to the wrapper, not to the ClsTar, so the lock is held no
    // longer than the copy takes.
    TsTar& t = tar(c);
    ClsTar& impl = t.impl();
    XString out;
    {
        CritSecExitor lock(impl);
        // The kind of member is settled at compile time, and the branch not chosen is never
        // instantiated: m_charset takes the copy, get_WriteFormat the call. With a plain if, both
        // branches would have to compile for each kind, and one of them would not.
        if constexpr (std::is_member_object_pointer_v<decltype(Get)>)
            out.copyFromX(impl.*Get);
        else
            (impl.*Get)(out);
    }
    return c.returnText(t.result(out));
}
// Mirror of readTarText: the C string is first converted by the Utf8 flag, then stored. The
// unnamed middle parameter is not used, but it is part of the signature under which writesText
// takes this function.
template <auto Put> void writeTarText(TsObject& o, const char*, const char* value) {
    TsTar& t = tar(o);
    ClsTar& impl = t.impl();
    XString x;
    t.input(value, x);
    // Taken after the conversion, so the library object is locked just for the store; the lock
    // goes when the function returns.
    CritSecExitor lock(impl);
    if constexpr (std::is_member_object_pointer_v<decltype(Put)>)
        (impl.*Put).copyFromX(x);
    else
        (impl.*Put)(x);
}

// Methods go through the wrapper's own functions, which convert the path; the settings of the
// archive go straight to ClsTar fields or accessors. The lambdas capture nothing and reach the
// object through what they are handed. Among the methods Untar alone answers through returnInt, so
// its number is not reduced to 0 or 1 here.
const Member kMembers[] = {
    method("AddDirRoot", "(dirPath:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(tar(c).AddDirRoot(c.stringArg(1))); }),
    method("Untar", "(tarFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnInt(tar(c).Untar(c.stringArg(1))); }),
    method("UntarZ", "(tarFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(tar(c).UntarZ(c.stringArg(1))); }),
    method("UntarGz", "(tarFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(tar(c).UntarGz(c.stringArg(1))); }),
    method("UntarBz2", "(tarFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(tar(c).UntarBz2(c.stringArg(1))); }),
    method("WriteTar", "(tarFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(tar(c).WriteTar(c.stringArg(1))); }),
    method("WriteTarGz", "(outFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(tar(c).WriteTarGz(c.stringArg(1))); }),
    method("WriteTarBz2", "(outFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(tar(c).WriteTarBz2(c.stringArg(1))); }),
    method("WriteTarZ", "(outFilename:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(tar(c).WriteTarZ(c.stringArg(1))); }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).m_utf8 ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { tar(o).m_utf8 = v != 0; }),
    readOnly("Version", "STRING").reads([](MemberCall& c) {
        // The literal takes the same way as the other texts, through an XString and the ring, so
        // it follows the Utf8 flag too.
        XString version;
        version.setFromUtf8("2.0.2");
        return c.returnText(tar(c).result(version));
    }),
    readWrite("UntarFromDir", "STRING")
        .reads(readTarText<&ClsTar::m_untarFromDir>)
        .writesText(writeTarText<&ClsTar::m_untarFromDir>),
    readWrite("UntarMatchPattern", "STRING")
        .reads(readTarText<&ClsTar::m_untarMatchPattern>)
        .writesText(writeTarText<&ClsTar::m_untarMatchPattern>),
    readWrite("Charset", "STRING")
        .reads(readTarText<&ClsTar::m_charset>)
        .writesText(writeTarText<&ClsTar::m_charset>),
    readWrite("UserName", "STRING")
        .reads(readTarText<&ClsTar::m_userName>)
        .writesText(writeTarText<&ClsTar::m_userName>),
    readWrite("GroupName", "STRING")
        .reads(readTarText<&ClsTar::m_groupName>)
        .writesText(writeTarText<&ClsTar::m_groupName>),
    readWrite("WriteFormat", "STRING")
        .reads(readTarText<&ClsTar::get_WriteFormat>)
        .writesText(writeTarText<&ClsTar::put_WriteFormat>),
    readWrite("DirPrefix", "STRING")
        .reads(readTarText<&ClsTar::get_DirPrefix>)
        .writesText(writeTarText<&ClsTar::put_DirPrefix>),
    readOnly("LastErrorText", "STRING").reads([](MemberCall& c) {
        // The wrapper has already put this text into its ring; passing it through result again
        // would use up a second of the ten slots.
        return c.returnText(tar(c).LastErrorText());
    }),
    readOnly("LastErrorXml", "STRING").reads([](MemberCall& c) {
        return c.returnText(tar(c).LastErrorXml());
    }),
    readOnly("LastErrorHtml", "STRING").reads([](MemberCall& c) {
        return c.returnText(tar(c).LastErrorHtml());
    }),
    readWrite("NoAbsolutePaths", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_noAbsolutePaths ? 1 : 0; })
        .writesInt(1,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       // Flags are written under the object's lock, as writeTarText does for
                       // texts. The default handed to writesInt is 1, so a write without a usable
                       // value turns the flag on, and any value but 0 counts as true: 7 reads back
                       // as 1.
                       CritSecExitor lock(t);
                       t.m_noAbsolutePaths = v != 0;
                   }),
    readWrite("UntarCaseSensitive", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_untarCaseSensitive ? 1 : 0; })
        .writesInt(1,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_untarCaseSensitive = v != 0;
                   }),
    readWrite("UntarDebugLog", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_untarDebugLog ? 1 : 0; })
        .writesInt(1,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_untarDebugLog = v != 0;
                   }),
    readWrite("UntarDiscardPaths", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_untarDiscardPaths ? 1 : 0; })
        .writesInt(1,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_untarDiscardPaths = v != 0;
                   }),
    readWrite("VerboseLogging", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_verboseLogging ? 1 : 0; })
        .writesInt(1,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_verboseLogging = v != 0;
                   }),
    readWrite("ScriptFileMode", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_scriptFileMode; })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       // Numeric settings default to 0, where the flags default to 1. The value is
                       // cast to 32 bits with no range check, so a negative number is stored as it
                       // comes.
                       t.m_scriptFileMode = static_cast<int32_t>(v);
                   }),
    readWrite("HeartbeatMs", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_heartbeatMs; })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_heartbeatMs = static_cast<int32_t>(v);
                   }),
    readWrite("FileMode", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_fileMode; })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_fileMode = static_cast<int32_t>(v);
                   }),
    readWrite("DirMode", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_dirMode; })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_dirMode = static_cast<int32_t>(v);
                   }),
    readWrite("GroupId", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_groupId; })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       // GroupId and GroupName are separate fields: writing the number leaves the
                       // name as it was, and the other way round. The same goes for UserId and
                       // UserName.
                       t.m_groupId = static_cast<int32_t>(v);
                   }),
    readWrite("UserId", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_userId; })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_userId = static_cast<int32_t>(v);
                   }),
    readOnly("NumDirRoots", "INT").readsInt([](TsObject& o) -> MoaLong {
        // A script can use this count to bound the index it gives to DirRoot, which answers an
        // index out of range with an empty text, not an error.
        return tar(o).impl().NumDirRoots();
    }),
    readWrite("UntarMaxCount", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return tar(o).impl().m_untarMaxCount; })
        .writesInt(0,
                   [](TsObject& o, MoaLong v) {
                       ClsTar& t = tar(o).impl();
                       CritSecExitor lock(t);
                       t.m_untarMaxCount = static_cast<int32_t>(v);
                   }),
    readOnly("DirRoot", "STRING").indexed("[index:INT]").readsVia("GetDirRoot"),
    readOnly("ListXml", "STRING").indexed("[tarFilename:STRING]").readsVia("ListXml"),
    call("ListXml", [](MemberCall& c) { return c.returnText(tar(c).ListXml(c.stringArg(1))); }),
    call("GetDirRoot",
         [](MemberCall& c) {
             // The DirRoot property reads through this entry, so the name in its readsVia must
             // match the one here; ListXml is tied to its call in the same way. A missing index
             // becomes 0.
             return c.returnText(tar(c).GetDirRoot(static_cast<int32_t>(c.intArg(1, 0))));
         }),
};

// The factory hands out a raw pointer of the base type and keeps no copy, so its caller must
// delete the object. Deleting through TsObject reaches ~TsTar because the base destructor is
// virtual.
const PluginClass kPlugin = {
    "TsTar",
    CLSID_TsTar,
    CLSID_TsTarRegister,
    CommonMembers::PointerProperties,
    []() -> TsObject* { return new TsTar(); },
    kMembers,
};

} // namespace

// Callers get a reference to an object of static lifetime, so there is nothing for them to free;
// kPlugin itself can't be named outside this unit.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
