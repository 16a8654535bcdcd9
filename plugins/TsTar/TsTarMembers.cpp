// The TsTar plug-in: its member list, its three chains and the members'
// conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "plugins/TsTar/TsTar.h"
#include "tar/ClsTar.h"

namespace tessaro {

using namespace moa;

namespace {

constexpr MoaId CLSID_TsTar = {
    0xE9E2A4BE, 0xA604, 0x4889, {0x8A, 0x0A, 0x66, 0xBC, 0xCD, 0xE8, 0xCE, 0x85}};
constexpr MoaId CLSID_TsTarRegister = {
    0xDF57163A, 0x2175, 0x4C33, {0x9E, 0xD8, 0x1D, 0x87, 0x90, 0x78, 0x00, 0xA5}};

const char kMemberList[] = "\xA1\xE1"
                           "common\r"
                           "-Interface:STRING\r"
                           "+DirectorCode:STRING\r"
                           "-Pointer:LONG_PTR\r"
                           "-PPointer:LONG_PTR\r"
                           "\xA1\xE1"
                           "TsTar\r"
                           "AddDirRoot(dirPath:STRING):BOOL\r"
                           "Untar(tarFilename:STRING):BOOL\r"
                           "UntarZ(tarFilename:STRING):BOOL\r"
                           "UntarGz(tarFilename:STRING):BOOL\r"
                           "UntarBz2(tarFilename:STRING):BOOL\r"
                           "WriteTar(tarFilename:STRING):BOOL\r"
                           "WriteTarGz(outFilename:STRING):BOOL\r"
                           "WriteTarBz2(outFilename:STRING):BOOL\r"
                           "WriteTarZ(outFilename:STRING):BOOL\r"
                           "+Utf8:BOOL\r"
                           "-Version:STRING\r"
                           "+UntarFromDir:STRING\r"
                           "+UntarMatchPattern:STRING\r"
                           "+Charset:STRING\r"
                           "+UserName:STRING\r"
                           "+GroupName:STRING\r"
                           "+WriteFormat:STRING\r"
                           "+DirPrefix:STRING\r"
                           "-LastErrorText:STRING\r"
                           "-LastErrorXml:STRING\r"
                           "-LastErrorHtml:STRING\r"
                           "+NoAbsolutePaths:BOOL\r"
                           "+UntarCaseSensitive:BOOL\r"
                           "+UntarDebugLog:BOOL\r"
                           "+UntarDiscardPaths:BOOL\r"
                           "+VerboseLogging:BOOL\r"
                           "+ScriptFileMode:INT\r"
                           "+HeartbeatMs:INT\r"
                           "+FileMode:INT\r"
                           "+DirMode:INT\r"
                           "+GroupId:INT\r"
                           "+UserId:INT\r"
                           "-NumDirRoots:INT\r"
                           "+UntarMaxCount:INT\r"
                           "-DirRoot[index:INT]:STRING\r"
                           "-ListXml[tarFilename:STRING]:STRING\r";

TsTar& tar(TsObject& o) {
    return static_cast<TsTar&>(o);
}
TsTar& tar(MemberCall& c) {
    return c.self<TsTar>();
}

// Integer and boolean settings, read and written directly.
#define TS_BOOL_FIELD(Name, field)                                                                 \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return tar(o).impl().field ? 1 : 0; }, nullptr        \
    }
#define TS_INT_FIELD(Name, field)                                                                  \
    GetMember {                                                                                    \
#Name, [](TsObject & o) -> MoaLong { return tar(o).impl().field; }, nullptr                \
    }
#define TS_STRING_GET(Name)                                                                        \
    GetMember {                                                                                    \
#Name, nullptr, "Get_" #Name                                                               \
    }

const GetMember kGets[] = {
    {"Utf8", [](TsObject& o) -> MoaLong { return tar(o).m_utf8 ? 1 : 0; }, nullptr},
    TS_STRING_GET(Version),
    TS_STRING_GET(UntarFromDir),
    TS_STRING_GET(UntarMatchPattern),
    TS_STRING_GET(Charset),
    TS_STRING_GET(UserName),
    TS_STRING_GET(GroupName),
    TS_STRING_GET(WriteFormat),
    TS_STRING_GET(DirPrefix),
    TS_STRING_GET(LastErrorText),
    TS_STRING_GET(LastErrorXml),
    TS_STRING_GET(LastErrorHtml),
    TS_BOOL_FIELD(NoAbsolutePaths, m_noAbsolutePaths),
    TS_BOOL_FIELD(UntarCaseSensitive, m_untarCaseSensitive),
    TS_BOOL_FIELD(UntarDebugLog, m_untarDebugLog),
    TS_BOOL_FIELD(UntarDiscardPaths, m_untarDiscardPaths),
    TS_BOOL_FIELD(VerboseLogging, m_verboseLogging),
    TS_INT_FIELD(ScriptFileMode, m_scriptFileMode),
    TS_INT_FIELD(HeartbeatMs, m_heartbeatMs),
    TS_INT_FIELD(FileMode, m_fileMode),
    TS_INT_FIELD(DirMode, m_dirMode),
    TS_INT_FIELD(GroupId, m_groupId),
    TS_INT_FIELD(UserId, m_userId),
    {"NumDirRoots", [](TsObject& o) -> MoaLong { return tar(o).impl().NumDirRoots(); }, nullptr},
    TS_INT_FIELD(UntarMaxCount, m_untarMaxCount),
    {"DirRoot", nullptr, "GetDirRoot"},
    {"ListXml", nullptr, "ListXml"},
};

#define TS_PUT(Name)                                                                               \
    SetMember {                                                                                    \
#Name, "Put_" #Name                                                                        \
    }

const SetMember kSets[] = {
    TS_PUT(Utf8),
    TS_PUT(UntarFromDir),
    TS_PUT(UntarMatchPattern),
    TS_PUT(Charset),
    TS_PUT(UserName),
    TS_PUT(GroupName),
    TS_PUT(WriteFormat),
    TS_PUT(DirPrefix),
    TS_PUT(NoAbsolutePaths),
    TS_PUT(UntarCaseSensitive),
    TS_PUT(UntarDebugLog),
    TS_PUT(UntarDiscardPaths),
    TS_PUT(VerboseLogging),
    TS_PUT(ScriptFileMode),
    TS_PUT(HeartbeatMs),
    TS_PUT(FileMode),
    TS_PUT(DirMode),
    TS_PUT(GroupId),
    TS_PUT(UserId),
    TS_PUT(UntarMaxCount),
};

// A "Put_" call without its argument takes true for a BOOL member, 0 for an
// INT member and the empty text for a STRING member.
#define TS_PUT_BOOL(Name, field)                                                                   \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            ClsTar& t = tar(c).impl();                                                             \
            CritSecExitor lock(t);                                                                 \
            t.field = c.boolArg(1, true);                                                          \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_PUT_INT(Name, field)                                                                    \
    CallMember {                                                                                   \
        "Put_" #Name, [](MemberCall& c) {                                                          \
            ClsTar& t = tar(c).impl();                                                             \
            CritSecExitor lock(t);                                                                 \
            t.field = static_cast<int32_t>(c.intArg(1, 0));                                        \
            return c.returnNothing();                                                              \
        }                                                                                          \
    }
#define TS_STRING(Name)                                                                            \
    CallMember{"Put_" #Name,                                                                       \
               [](MemberCall& c) {                                                                 \
                   tar(c).putString(#Name, c.stringArg(1));                                        \
                   return c.returnNothing();                                                       \
               }},                                                                                 \
        CallMember {                                                                               \
        "Get_" #Name, [](MemberCall& c) { return c.returnText(tar(c).getString(#Name)); }          \
    }
#define TS_METHOD_BOOL(Name)                                                                       \
    CallMember {                                                                                   \
#Name, [](MemberCall & c) { return c.returnBool(tar(c).Name(c.stringArg(1))); }            \
    }

const CallMember kCalls[] = {
    {"Put_Utf8",
     [](MemberCall& c) {
         tar(c).m_utf8 = c.boolArg(1, true);
         return c.returnNothing();
     }},
    {"Get_Version", [](MemberCall& c) { return c.returnText(tar(c).getString("Version")); }},
    {"Get_LastErrorText", [](MemberCall& c) { return c.returnText(tar(c).LastErrorText()); }},
    {"Get_LastErrorXml", [](MemberCall& c) { return c.returnText(tar(c).LastErrorXml()); }},
    {"Get_LastErrorHtml", [](MemberCall& c) { return c.returnText(tar(c).LastErrorHtml()); }},
    {"ListXml", [](MemberCall& c) { return c.returnText(tar(c).ListXml(c.stringArg(1))); }},
    {"GetDirRoot",
     [](MemberCall& c) {
         return c.returnText(tar(c).GetDirRoot(static_cast<int32_t>(c.intArg(1, 0))));
     }},
    TS_STRING(UntarFromDir),
    TS_STRING(UntarMatchPattern),
    TS_STRING(Charset),
    TS_STRING(UserName),
    TS_STRING(GroupName),
    TS_STRING(WriteFormat),
    TS_STRING(DirPrefix),
    TS_PUT_BOOL(NoAbsolutePaths, m_noAbsolutePaths),
    TS_PUT_BOOL(UntarCaseSensitive, m_untarCaseSensitive),
    TS_PUT_BOOL(UntarDebugLog, m_untarDebugLog),
    TS_PUT_BOOL(UntarDiscardPaths, m_untarDiscardPaths),
    TS_PUT_BOOL(VerboseLogging, m_verboseLogging),
    TS_PUT_INT(ScriptFileMode, m_scriptFileMode),
    TS_PUT_INT(HeartbeatMs, m_heartbeatMs),
    TS_PUT_INT(FileMode, m_fileMode),
    TS_PUT_INT(DirMode, m_dirMode),
    TS_PUT_INT(GroupId, m_groupId),
    TS_PUT_INT(UserId, m_userId),
    TS_PUT_INT(UntarMaxCount, m_untarMaxCount),
    TS_METHOD_BOOL(AddDirRoot),
    {"Untar", [](MemberCall& c) { return c.returnInt(tar(c).Untar(c.stringArg(1))); }},
    TS_METHOD_BOOL(UntarZ),
    TS_METHOD_BOOL(UntarGz),
    TS_METHOD_BOOL(UntarBz2),
    TS_METHOD_BOOL(WriteTar),
    TS_METHOD_BOOL(WriteTarGz),
    TS_METHOD_BOOL(WriteTarBz2),
    TS_METHOD_BOOL(WriteTarZ),
};

const PluginClass kPlugin = {
    "TsTar",
    CLSID_TsTar,
    CLSID_TsTarRegister,
    kMemberList,
    []() -> TsObject* { return new TsTar(); },
    kGets,
    kSets,
    kCalls,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
