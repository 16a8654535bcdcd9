#pragma once

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "glue/Moa.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>

namespace tessaro {

class ClsBase;
class MemberCall;
class TsObject;

// What a member is: a method the member list shows ("Name(params):TYPE"), a
// method it does not show, or a property shown as "+Name:TYPE" (read and
// write), "-Name:TYPE" (read only), "#Name:TYPE" (write only) or not shown.
enum class MemberKind : uint8_t { Method, Call, ReadWrite, ReadOnly, WriteOnly, Hidden };

using MemberRun = moa::MoaError (*)(MemberCall& call);

// One row of a plug-in's member table: the member list, the property reads
// and writes and the method calls are all made from the rows, in table order.
//
// A property is read by the first of: readInt, readText, read (which scripts
// may also call as the method "Get_<name>"), or the method readVia. read and
// readVia get the indexes as their arguments. It is written through
// writeInt, writeText or write, which scripts may also call as the method
// "Put_<name>", or else through the method writeVia. writeInt and writeText
// take the call's first argument; a missing or mistyped one gives the empty
// text or writeDefault.
struct Member {
    MemberKind kind;
    const char* name;
    // The list's type ("STRING", "BOOL", "TsEmail") and what goes between the
    // name and it: a method's "(url:STRING)", an indexed property's
    // "[index:INT]".
    const char* type = "";
    const char* params = "";
    MemberRun run = nullptr;

    moa::MoaLong (*readInt)(TsObject& native) = nullptr;
    // A C string in the wrapper's charset (its Utf8 flag), valid until the
    // wrapper's next text result.
    const char* (*readText)(TsObject& native, const char* name) = nullptr;
    MemberRun read = nullptr;
    const char* readVia = nullptr;

    void (*writeInt)(TsObject& native, moa::MoaLong value) = nullptr;
    moa::MoaLong writeDefault = 0;
    void (*writeText)(TsObject& native, const char* name, const char* value) = nullptr;
    MemberRun write = nullptr;
    const char* writeVia = nullptr;

    bool isProperty() const { return kind != MemberKind::Method && kind != MemberKind::Call; }
    bool writable() const {
        return writeInt != nullptr || writeText != nullptr || write != nullptr;
    }

    constexpr Member indexed(const char* indexParams) const {
        Member m = *this;
        m.params = indexParams;
        return m;
    }
    constexpr Member readsInt(moa::MoaLong (*fn)(TsObject&)) const {
        Member m = *this;
        m.readInt = fn;
        return m;
    }
    constexpr Member readsText(const char* (*fn)(TsObject&, const char*)) const {
        Member m = *this;
        m.readText = fn;
        return m;
    }
    constexpr Member reads(MemberRun fn) const {
        Member m = *this;
        m.read = fn;
        return m;
    }
    constexpr Member readsVia(const char* method) const {
        Member m = *this;
        m.readVia = method;
        return m;
    }
    constexpr Member writesInt(moa::MoaLong def, void (*fn)(TsObject&, moa::MoaLong)) const {
        Member m = *this;
        m.writeDefault = def;
        m.writeInt = fn;
        return m;
    }
    constexpr Member writesText(void (*fn)(TsObject&, const char*, const char*)) const {
        Member m = *this;
        m.writeText = fn;
        return m;
    }
    constexpr Member writes(MemberRun fn) const {
        Member m = *this;
        m.write = fn;
        return m;
    }
    constexpr Member writesVia(const char* method) const {
        Member m = *this;
        m.writeVia = method;
        return m;
    }
};

// The rows' makers, one for each kind.
constexpr Member method(const char* name, const char* params, const char* type, MemberRun run) {
    return Member{MemberKind::Method, name, type, params, run};
}
constexpr Member call(const char* name, MemberRun run) {
    return Member{MemberKind::Call, name, "", "", run};
}
constexpr Member readWrite(const char* name, const char* type) {
    return Member{MemberKind::ReadWrite, name, type};
}
constexpr Member readOnly(const char* name, const char* type) {
    return Member{MemberKind::ReadOnly, name, type};
}
constexpr Member writeOnly(const char* name, const char* type) {
    return Member{MemberKind::WriteOnly, name, type};
}
constexpr Member hidden(const char* name) {
    return Member{MemberKind::Hidden, name};
}

// Reader and writer of a text property kept by the wrapper's library object
// (its impl()), for wrappers that hand texts out through a ring (nextResult
// and ringText). Get and Put may name where the setting is kept: an XString,
// or a StringBuffer holding UTF-8 (a data member, or a function giving it by
// reference). Otherwise Get writes the text into an XString, or as UTF-8
// into a StringBuffer, and takes the library object, or the wrapper when it
// needs more; Put takes the value as an XString read by the wrapper's Utf8
// flag or, when it takes a C string, the bytes as given.
template <class Wrapper, auto Get> const char* libraryText(TsObject& native, const char*) {
    using G = decltype(Get);
    Wrapper& w = static_cast<Wrapper&>(native);
    using Lib = decltype(w.impl());
    XString& out = w.nextResult();
    if constexpr (std::is_invocable_r_v<const XString&, G, Lib>) {
        out.copyFromX(std::invoke(Get, w.impl()));
    } else if constexpr (std::is_invocable_r_v<const StringBuffer&, G, Lib>) {
        out.setFromUtf8(std::invoke(Get, w.impl()).getString());
    } else if constexpr (std::is_invocable_v<G, Wrapper&, XString&>) {
        std::invoke(Get, w, out);
    } else if constexpr (std::is_invocable_v<G, Lib, XString&>) {
        std::invoke(Get, w.impl(), out);
    } else {
        StringBuffer sb;
        std::invoke(Get, w.impl(), sb);
        out.setFromUtf8(sb.getString());
    }
    return w.ringText();
}
template <class Wrapper, auto Put>
void setLibraryText(TsObject& native, const char*, const char* value) {
    using P = decltype(Put);
    Wrapper& w = static_cast<Wrapper&>(native);
    using Lib = decltype(w.impl());
    if constexpr (std::is_invocable_v<P, Lib, const char*>) {
        std::invoke(Put, w.impl(), value ? value : "");
    } else {
        XString x;
        w.input(value, x);
        if constexpr (std::is_invocable_r_v<XString&, P, Lib>)
            std::invoke(Put, w.impl()).copyFromX(x);
        else if constexpr (std::is_invocable_r_v<StringBuffer&, P, Lib>)
            std::invoke(Put, w.impl()).setString(x.getUtf8());
        else
            std::invoke(Put, w.impl(), x);
    }
}

// The library object's log as the LastError* properties show it (without
// CRLF line ends).
void lastErrorText(ClsBase& owner, XString& out);
void lastErrorXml(ClsBase& owner, XString& out);
void lastErrorHtml(ClsBase& owner, XString& out);

// How the list's "common" section shows the two pointer members: as
// read-only properties, or as a property and a method (older plug-ins).
enum class CommonMembers : uint8_t { PointerProperties, PointerMethods };

// What makes one plug-in differ from another: its class names and ids and
// its member table, tested in order (the first match wins) after the members
// every plug-in answers.
struct PluginClass {
    const char* className;
    moa::MoaId scriptClassId;
    moa::MoaId registerClassId;
    CommonMembers common;
    TsObject* (*makeNative)();
    std::span<const Member> members;
    // True while work the plug-in runs on threads of its own still needs the
    // plug-in's code; the plug-in is not unloaded meanwhile. Null for a
    // plug-in that starts no threads.
    bool (*busy)() = nullptr;
};

// The member-list text made from the plug-in's table, in windows-1252 (its
// section marks are the bytes A1 E1).
const std::string& memberListText(const PluginClass& plugin);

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
