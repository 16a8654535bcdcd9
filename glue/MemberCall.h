#pragma once

#include "core/text/XString.h"
#include "glue/IconvState.h"
#include "glue/Moa.h"
#include "glue/PluginClass.h"

#include <memory>
#include <vector>

namespace tessaro {

class MoaUtils;
class TsObject;
class TsString;
class TsStringArray;

// A text argument as the library takes it.
struct TextArg : XString {
    TextArg(const char* text, bool utf8) { setFromUtf8OrAnsi(text, utf8); }
};

// One method call as a plug-in's member sees it: the script's arguments
// converted to the library's C strings, integers, booleans and wrapper
// objects, and the result made in the call record. A missing or wrongly
// typed argument is not an error: it reads as an empty string, the member's
// default integer or boolean, or a null object.
//
// A wrapper without its Utf8 flag takes C strings in the ANSI code page.
// When a string argument has a character that code page lacks, the call is
// made in UTF-8 instead: the flag is set for the length of the call (the
// wrapper reads its arguments and writes its results in UTF-8, and the glue
// converts both to match), so that a name, path, command or password
// arrives as the script wrote it.
class MemberCall {
public:
    MemberCall(ScriptFields& fields, moa::MoaCallInfo& info);
    ~MemberCall();

    MemberCall(const MemberCall&) = delete;
    MemberCall& operator=(const MemberCall&) = delete;

    // The instance's wrapper, of the plug-in's own class.
    template <class T> T& self() { return *static_cast<T*>(m_fields.native); }

    int32_t argCount() const { return m_info.nargs; }
    // Argument i (1 is the member's first) as a C string in "char"; the text
    // lives until the call ends.
    const char* stringArg(int32_t i);
    // The same argument as text, read by the wrapper's charset.
    TextArg textArg(int32_t i);
    moa::MoaLong intArg(int32_t i, moa::MoaLong def);
    bool boolArg(int32_t i, bool def) { return intArg(i, def ? 1 : 0) != 0; }
    // The native wrapper of another script object, when argument i holds an
    // instance of the named class; otherwise null.
    TsObject* objectArg(int32_t i, const char* className);
    // The address another script object gives as its "Pointer" (a wrapper,
    // or the data of a host object such as a SYSTEMTIME), when argument i
    // holds an object of the named class; otherwise null.
    void* objectPointerArg(int32_t i, const char* className);

    moa::MoaError returnInt(moa::MoaLong n);
    moa::MoaError returnBool(bool b) { return returnInt(b ? 1 : 0); }
    // A string result, read through the TsString by its own Utf8 flag.
    moa::MoaError returnString(const TsString& s);
    moa::MoaError returnText(const char* text);
    moa::MoaError returnXString(const XString& text);
    // The array's strings as a script list, last string first; takes the
    // array (null gives the empty list).
    moa::MoaError returnStringList(TsStringArray* list);
    // Hands a new wrapper to a new instance of the class; takes the wrapper
    // (null gives a void result). The wrapper takes this one's Utf8 flag.
    moa::MoaError returnObject(TsObject* native, const moa::MoaId& classId);
    moa::MoaError returnNothing();

    MoaUtils& utils() { return *m_fields.utils; }
    ScriptFields& fields() { return m_fields; }
    moa::MoaCallInfo& info() { return m_info; }

private:
    // Converts every string argument into m_args by the charset of the call.
    void convertStringArgs();
    bool convertStringArgs(const char* cCharset);

    ScriptFields& m_fields;
    moa::MoaCallInfo& m_info;
    // Converted string arguments by position (null where there is none),
    // freed when the call ends.
    std::vector<std::unique_ptr<IconvState>> m_args;
    // The call set the wrapper's Utf8 flag and clears it again at its end.
    bool m_forcedUtf8 = false;
};

// The dispatchers every plug-in's value interface runs.
moa::MoaError dispatchGetProperty(ScriptFields& fields, moa::MoaSymbol name, int32_t indexCount,
                                  moa::MoaValue* indexes, moa::MoaValue* out);
moa::MoaError dispatchSetProperty(ScriptFields& fields, moa::MoaSymbol name, int32_t indexCount,
                                  moa::MoaValue* indexes, moa::MoaValue* value);
moa::MoaError dispatchCall(ScriptFields& fields, moa::MoaCallInfo& info);

// What a plug-in entry answers when the work behind it threw: called from
// inside a catch handler, it writes an internal-exception report naming the
// member to the wrapper's log (when there is one, and when that still works)
// and gives kMoaErrOutOfMemory for a failed allocation, kMoaErrFailed for
// anything else. Never throws.
moa::MoaError failedAtBoundary(TsObject* native, const char* member) noexcept;

// Runs one entry into the plug-in so that nothing it throws reaches the host:
// the host calls through a C interface, and an exception unwinding into it
// is undefined behaviour.
template <class Fn>
moa::MoaError atBoundary(TsObject* native, const char* member, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return failedAtBoundary(native, member);
    }
}

// Creates an instance of the class through the host, gives it this
// instance's DirectorCode and the native pointer. Null when the host cannot.
moa::IMoaMmXValue* createHostObject(ScriptFields& fields, const moa::MoaId& classId, void* native);

} // namespace tessaro
