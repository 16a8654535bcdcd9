#pragma once

#include "glue/Moa.h"

#include <cstddef>
#include <span>

namespace tessaro {

class MemberCall;
class TsObject;

// One entry of a plug-in's property-get chain. Integer and boolean properties
// are read at once through read, texts through readText when the plug-in has
// no method for them; the others are forwarded to the method forwardAs
// ("Get_SmtpHost", or an indexed property's own method).
struct GetMember {
    const char* name;
    moa::MoaLong (*read)(TsObject& native);
    const char* forwardAs;
    // A C string in the wrapper's charset (its Utf8 flag), valid until the
    // wrapper's next text result.
    const char* (*readText)(TsObject& native) = nullptr;
};

// One entry of a plug-in's property-set chain, forwarded to a method.
struct SetMember {
    const char* name;
    const char* forwardAs;
};

// One entry of a plug-in's method-call chain.
struct CallMember {
    const char* name;
    moa::MoaError (*run)(MemberCall& call);
};

// What makes one plug-in differ from another: its class names and ids, its
// member-list text, its wrapper and its three chains, tested in order (the
// first match wins) after the members every plug-in answers.
struct PluginClass {
    const char* className;
    moa::MoaId scriptClassId;
    moa::MoaId registerClassId;
    const char* memberList;
    TsObject* (*makeNative)();
    std::span<const GetMember> gets;
    std::span<const SetMember> sets;
    std::span<const CallMember> calls;
    // True while work the plug-in runs on threads of its own still needs the
    // plug-in's code; the plug-in is not unloaded meanwhile. Null for a
    // plug-in that starts no threads.
    bool (*busy)() = nullptr;
};

// Defined once by each plug-in.
const PluginClass& thisPlugin();

// The class table's fixed numbers.
constexpr uint32_t kClassVersion = 0x0B0000C0u;

// The plug-in's own fields that follow the host's header in a script-class
// instance.
struct ScriptFields {
    static constexpr size_t kDirectorCodeSize = 256;
    TsObject* native;
    class MoaUtils* utils;
    char directorCode[kDirectorCodeSize];
};

struct ScriptInstance {
    moa::MoaInstanceHeader header;
    ScriptFields fields;
};

constexpr uint32_t kRegisterInstanceSize = sizeof(moa::MoaInstanceHeader);
constexpr uint32_t kScriptInstanceSize = sizeof(ScriptInstance);

// Number of interface objects of this plug-in in existence.
int32_t liveInterfaceObjects();

} // namespace tessaro
