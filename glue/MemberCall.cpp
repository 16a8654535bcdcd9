#include "glue/MemberCall.h"

#include "core/ClsBase.h"
#include "glue/MoaUtils.h"
#include "glue/TsObject.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace tessaro {

using namespace moa;

namespace {

// Index counts come from the host; a negative one means none.
int32_t sane(int32_t count) {
    return count < 0 ? 0 : count;
}

// The charset of the C strings a wrapper takes and gives: UTF-8 once its
// Utf8 flag is set, the ANSI code page otherwise.
const char* cCharset(bool utf8) {
    return utf8 ? "UTF-8" : "char";
}
bool wrapperUtf8(const ScriptFields& f) {
    return f.native != nullptr && f.native->m_utf8;
}

// The script-charset form of a C string in the charset fromCode as a new
// string value in out. `checkedLength` is the length of text when it is
// known to be well-formed UTF-8 without NULs (a page of many megabytes is
// then neither measured nor checked again), else SIZE_MAX.
void convertedStringValue(ScriptFields& f, const char* text, const char* fromCode, MoaValue* out,
                          size_t checkedLength = SIZE_MAX) {
    if (text == nullptr) {
        text = "";
        checkedLength = SIZE_MAX;
    }
    const bool checked = checkedLength != SIZE_MAX;
    IconvState state;
    state.setFromCode(fromCode);
    state.setToCode(f.directorCode);
    state.reopen();
    // Text the conversion would leave as it is goes to the host uncopied.
    state.convertOrBorrow((checked ? checkedLength : std::strlen(text)) + 1, text, checked);
    f.utils->stringToValue(state.output(), out);
}

// The same for a C string in "char" unless utf8 is set.
void makeStringValue(ScriptFields& f, const char* text, MoaValue* out, bool utf8 = false,
                     size_t checkedLength = SIZE_MAX) {
    convertedStringValue(f, text, cCharset(utf8), out, checkedLength);
}

// The member-list text in the script's charset. Its section marks are the
// bytes A1 E1 of windows-1252, whatever the system's code page is (read as
// UTF-8 they would be no text at all).
void memberListValue(ScriptFields& f, MoaValue* out) {
    convertedStringValue(f, memberListText(thisPlugin()).c_str(), "CP1252", out);
}

// The method names a property's own reader and writer answer to.
std::string getName(const Member& m) {
    return std::string("Get_") + m.name;
}
std::string putName(const Member& m) {
    return std::string("Put_") + m.name;
}

// Runs a property's own writer on the call's first argument.
MoaError runWriter(const Member& m, MemberCall& call) {
    if (m.writeInt != nullptr)
        m.writeInt(*call.fields().native, call.intArg(1, m.writeDefault));
    else if (m.writeText != nullptr)
        m.writeText(*call.fields().native, m.name, call.stringArg(1));
    else
        return m.write(call);
    return call.returnNothing();
}

// A call record for a forwarded member with the given arguments.
MoaCallInfo forwardRecord(MoaSymbol selector, std::vector<MoaValue>& args) {
    MoaCallInfo info{};
    info.selector = selector;
    info.result.bits = 0;
    info.nargs = static_cast<int32_t>(args.size());
    info.args = args.data();
    return info;
}

} // namespace

void lastErrorText(ClsBase& owner, XString& out) {
    owner.LastErrorText(out, false);
}
void lastErrorXml(ClsBase& owner, XString& out) {
    owner.LastErrorXml(out, false);
}
void lastErrorHtml(ClsBase& owner, XString& out) {
    owner.LastErrorHtml(out, false);
}

const std::string& memberListText(const PluginClass& plugin) {
    static const std::string text = [&] {
        std::string t = "\xA1\xE1"
                        "common\r"
                        "-Interface:STRING\r"
                        "+DirectorCode:STRING\r";
        t += plugin.common == CommonMembers::PointerProperties
                 ? "-Pointer:LONG_PTR\r-PPointer:LONG_PTR\r"
                 : "Pointer:LONG_PTR\rPPointer():LONG_PTR\r";
        t += "\xA1\xE1";
        t += plugin.className;
        t += '\r';
        for (const Member& m : plugin.members) {
            switch (m.kind) {
            case MemberKind::Call:
            case MemberKind::Hidden:
                continue;
            case MemberKind::ReadWrite:
                t += '+';
                break;
            case MemberKind::ReadOnly:
                t += '-';
                break;
            case MemberKind::WriteOnly:
                t += '#';
                break;
            case MemberKind::Method:
                break;
            }
            t += m.name;
            t += m.params;
            // A method that gives nothing shows no type.
            if (*m.type != '\0') {
                t += ':';
                t += m.type;
            }
            t += '\r';
        }
        return t;
    }();
    return text;
}

MemberCall::MemberCall(ScriptFields& fields, MoaCallInfo& info) : m_fields(fields), m_info(info) {
    convertStringArgs();
}

MemberCall::~MemberCall() {
    if (m_forcedUtf8 && m_fields.native != nullptr) m_fields.native->m_utf8 = false;
}

void MemberCall::convertStringArgs() {
    const bool utf8 = wrapperUtf8(m_fields);
    if (convertStringArgs(cCharset(utf8)) || utf8 || m_fields.native == nullptr) return;
    // A text the ANSI code page cannot hold: the whole call goes in UTF-8.
    m_fields.native->m_utf8 = true;
    m_forcedUtf8 = true;
    convertStringArgs(cCharset(true));
}

bool MemberCall::convertStringArgs(const char* charset) {
    m_args.clear();
    if (m_info.nargs <= 1 || m_info.args == nullptr) return true;
    m_args.resize(static_cast<size_t>(m_info.nargs));
    bool exact = true;
    for (int32_t i = 1; i < m_info.nargs; ++i) {
        MoaValue* v = &m_info.args[i];
        int32_t type = 0;
        utils().valueType(v, &type);
        if (type != kMoaTypeString) continue;
        int32_t length = 0;
        const char* chars = nullptr;
        utils().stringLength(v, &length);
        utils().lockString(v, &chars);
        if (chars != nullptr && length >= 0) {
            auto state = std::make_unique<IconvState>();
            // Any argument may be a password: its copy is zeroed when the
            // call ends.
            state->setWipe(true);
            convertToChar(*state, m_fields.directorCode, chars, static_cast<size_t>(length) + 1,
                          charset);
            exact = exact && !state->substituted();
            m_args[static_cast<size_t>(i)] = std::move(state);
        }
        utils().unlockString(v);
    }
    return exact;
}

const char* MemberCall::stringArg(int32_t i) {
    if (i <= 0 || static_cast<size_t>(i) >= m_args.size() || !m_args[static_cast<size_t>(i)])
        return "";
    return m_args[static_cast<size_t>(i)]->output();
}

TextArg MemberCall::textArg(int32_t i) {
    return TextArg(stringArg(i), wrapperUtf8(m_fields));
}

MoaLong MemberCall::intArg(int32_t i, MoaLong def) {
    if (i <= 0 || m_info.nargs <= i || m_info.args == nullptr) return def;
    int32_t type = 0;
    utils().valueType(&m_info.args[i], &type);
    if (type != kMoaTypeInteger) return def;
    MoaLong n = def;
    utils().valueToInteger(&m_info.args[i], &n);
    return n;
}

TsObject* MemberCall::objectArg(int32_t i, const char* className) {
    return static_cast<TsObject*>(objectPointerArg(i, className));
}

void* MemberCall::objectPointerArg(int32_t i, const char* className) {
    if (i <= 0 || m_info.nargs <= i || m_info.args == nullptr) return nullptr;
    MoaValue* v = &m_info.args[i];
    if (utils().holdsObject(v) == 0) return nullptr;
    IMoaMmXValue* obj = nullptr;
    if (utils().valueToObject(v, &obj) != kMoaOk || obj == nullptr) return nullptr;
    // Only an instance of the expected class has the wrapper we are about to
    // use in its "Pointer"; anything else counts as no object at all.
    MoaSymbol actual = 0;
    obj->ClassName(&actual);
    void* native = nullptr;
    if (actual != 0 && actual == utils().symbol(className)) {
        MoaValue p{0};
        obj->GetProperty(nullptr, utils().symbol("Pointer"), 0, nullptr, &p);
        MoaLong address = 0;
        utils().valueToInteger(&p, &address);
        utils().release(&p);
        native = reinterpret_cast<void*>(static_cast<intptr_t>(address));
    }
    obj->Release();
    return native;
}

MoaError MemberCall::returnInt(MoaLong n) {
    utils().integerToValue(n, &m_info.result);
    return kMoaOk;
}

MoaError MemberCall::returnString(const TsString& s) {
    const bool utf8 = wrapperUtf8(m_fields);
    size_t checkedLength = SIZE_MAX;
    const char* text = s.text(utf8, checkedLength);
    makeStringValue(m_fields, text, &m_info.result, utf8, checkedLength);
    return kMoaOk;
}

MoaError MemberCall::returnXString(const XString& text) {
    TsString s;
    s.xstr().setFromUtf8(text.getUtf8());
    return returnString(s);
}

MoaError MemberCall::returnText(const char* text) {
    makeStringValue(m_fields, text, &m_info.result, wrapperUtf8(m_fields));
    return kMoaOk;
}

MoaError MemberCall::returnStringList(TsStringArray* list) {
    utils().newList(&m_info.result);
    if (list == nullptr) return kMoaOk;
    for (int32_t n = list->count(); n > 0; --n) {
        TsString item;
        if (!list->pop(item)) break;
        MoaValue v{0};
        bool utf8 = wrapperUtf8(m_fields);
        makeStringValue(m_fields, item.text(utf8), &v, utf8);
        utils().append(&m_info.result, &v);
        utils().release(&v);
    }
    delete list;
    return kMoaOk;
}

MoaError MemberCall::returnObject(TsObject* native, const MoaId& classId) {
    if (native == nullptr) return kMoaOk;
    // The object handed out speaks the charset its maker was set to (not
    // the one a single call was run in).
    native->m_utf8 = wrapperUtf8(m_fields) && !m_forcedUtf8;
    IMoaMmXValue* obj = createHostObject(m_fields, classId, native);
    if (obj == nullptr) {
        // Nobody took the wrapper: it must not be lost.
        delete native;
        return kMoaOk;
    }
    utils().objectToValue(obj, &m_info.result);
    obj->Release();
    return kMoaOk;
}

MoaError MemberCall::returnNothing() {
    utils().release(&m_info.result);
    return kMoaOk;
}

MoaError failedAtBoundary(TsObject* native, const char* member) noexcept {
    MoaError code = kMoaErrFailed;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        code = kMoaErrOutOfMemory;
    } catch (...) {
    }
    // The report itself needs memory: when even that fails the result code
    // is all the host learns.
    try {
        ClsBase* owner = native != nullptr ? native->logOwner() : nullptr;
        if (owner != nullptr) {
            if (auto* cs = dynamic_cast<TessaroCritSec*>(owner)) {
                CritSecExitor lock(*cs);
                owner->logInternalException(member);
            } else {
                owner->logInternalException(member);
            }
        }
    } catch (...) {
    }
    return code;
}

IMoaMmXValue* createHostObject(ScriptFields& f, const MoaId& classId, void* native) {
    void* raw = nullptr;
    if (f.utils->createInstance(classId, IID_IMoaMmXValue, &raw) != kMoaOk || raw == nullptr)
        return nullptr;
    auto* obj = static_cast<IMoaMmXValue*>(raw);
    MoaValue code{0};
    f.utils->stringToValue(f.directorCode, &code);
    obj->SetProperty(f.utils->symbol("DirectorCode"), 0, nullptr, &code);
    f.utils->release(&code);
    obj->SetNativeObject(native);
    return obj;
}

MoaError dispatchGetProperty(ScriptFields& f, MoaSymbol name, int32_t indexCount, MoaValue* indexes,
                             MoaValue* out) {
    MoaUtils& u = *f.utils;
    const PluginClass& plugin = thisPlugin();
    indexCount = indexes == nullptr ? 0 : sane(indexCount);
    if (name == u.symbol("IID")) {
        IMoaMmXValue* obj =
            createHostObject(f, CLSID_HostIid, const_cast<MoaId*>(&plugin.scriptClassId));
        if (obj != nullptr) {
            u.objectToValue(obj, out);
            obj->Release();
        }
        return kMoaOk;
    }
    if (name == u.symbol("IID_ptr")) {
        u.integerToValue(reinterpret_cast<intptr_t>(&plugin.scriptClassId), out);
        return kMoaOk;
    }
    if (name == u.symbol("interface")) {
        memberListValue(f, out);
        return kMoaOk;
    }
    if (name == u.symbol("pointer")) {
        u.integerToValue(reinterpret_cast<intptr_t>(f.native), out);
        return kMoaOk;
    }
    if (name == u.symbol("ppointer")) {
        u.integerToValue(reinterpret_cast<intptr_t>(&f.native), out);
        return kMoaOk;
    }
    if (name == u.symbol("DirectorCode")) {
        makeStringValue(f, f.directorCode, out);
        return kMoaOk;
    }
    for (const Member& m : plugin.members) {
        if (!m.isProperty() || name != u.symbol(m.name)) continue;
        if (m.readInt != nullptr) {
            // A wrapper taken away through set-native-object leaves nothing
            // to read.
            if (f.native == nullptr) return kMoaErrNoProperty;
            return atBoundary(f.native, m.name, [&] {
                u.integerToValue(m.readInt(*f.native), out);
                return kMoaOk;
            });
        }
        if (m.readText != nullptr) {
            if (f.native == nullptr) return kMoaErrNoProperty;
            return atBoundary(f.native, m.name, [&] {
                makeStringValue(f, m.readText(*f.native, m.name), out, wrapperUtf8(f));
                return kMoaOk;
            });
        }
        if (m.read == nullptr && m.readVia == nullptr) continue;
        // Room for exactly the indexes given, after argument 0.
        std::vector<MoaValue> args(static_cast<size_t>(indexCount) + 1, MoaValue{0});
        for (int32_t i = 0; i < indexCount; ++i)
            args[i + 1] = indexes[i];
        const std::string method = m.read != nullptr ? getName(m) : m.readVia;
        MoaCallInfo fwd = forwardRecord(u.symbol(method.c_str()), args);
        MoaError err = dispatchCall(f, fwd);
        *out = fwd.result;
        return err;
    }
    return kMoaErrNoProperty;
}

MoaError dispatchSetProperty(ScriptFields& f, MoaSymbol name, int32_t indexCount, MoaValue* indexes,
                             MoaValue* value) {
    MoaUtils& u = *f.utils;
    indexCount = indexes == nullptr ? 0 : sane(indexCount);
    std::string method;
    if (name == u.symbol("DirectorCode")) {
        method = "SetDirectorCode";
    } else {
        for (const Member& m : thisPlugin().members) {
            if (!m.isProperty() || name != u.symbol(m.name)) continue;
            if (m.writeVia != nullptr) {
                method = m.writeVia;
                break;
            }
            if (m.writable()) {
                method = putName(m);
                break;
            }
        }
    }
    if (method.empty()) return kMoaErrNoProperty;
    // Argument 0, the indexes, then the new value: sized for the count.
    std::vector<MoaValue> args(static_cast<size_t>(indexCount) + 2, MoaValue{0});
    for (int32_t i = 0; i < indexCount; ++i)
        args[i + 1] = indexes[i];
    if (value != nullptr) args[indexCount + 1] = *value;
    MoaCallInfo fwd = forwardRecord(u.symbol(method.c_str()), args);
    MoaError err = dispatchCall(f, fwd);
    u.release(&fwd.result);
    return err;
}

MoaError dispatchCall(ScriptFields& f, MoaCallInfo& info) {
    MoaUtils& u = *f.utils;
    MoaSymbol name = info.selector;
    if (name == u.symbol("Interface")) {
        memberListValue(f, &info.result);
        return kMoaOk;
    }
    if (name == u.symbol("GetDirectorCode")) {
        makeStringValue(f, f.directorCode, &info.result);
        return kMoaOk;
    }
    if (name == u.symbol("SetDirectorCode")) {
        MemberCall call(f, info);
        std::snprintf(f.directorCode, sizeof f.directorCode, "%s", call.stringArg(1));
        return call.returnInt(1);
    }
    // GetAt and SetAt need a first argument that names the property; without
    // one they fall through to the plug-in's own members.
    bool hasName = false;
    if (info.nargs >= 2 && info.args != nullptr) {
        int32_t type = 0;
        u.valueType(&info.args[1], &type);
        hasName = type == kMoaTypeString;
    }
    if (name == u.symbol("GetAt") && hasName) {
        MoaSymbol prop = 0;
        u.stringValueToSymbol(&info.args[1], &prop);
        return dispatchGetProperty(f, prop, info.nargs - 2, info.args + 2, &info.result);
    }
    if (name == u.symbol("SetAt") && hasName) {
        MoaSymbol prop = 0;
        u.stringValueToSymbol(&info.args[1], &prop);
        return dispatchSetProperty(f, prop, info.nargs - 2, info.args + 2, &info.result);
    }
    for (const Member& m : thisPlugin().members) {
        MemberRun run = nullptr;
        bool writer = false;
        if (!m.isProperty()) {
            if (m.run != nullptr && name == u.symbol(m.name)) run = m.run;
        } else if (m.read != nullptr && name == u.symbol(getName(m).c_str())) {
            run = m.read;
        } else if (m.writable() && name == u.symbol(putName(m).c_str())) {
            writer = true;
        }
        if (run == nullptr && !writer) continue;
        if (f.native == nullptr) return kMoaErrNoMethod;
        return atBoundary(f.native, m.name, [&] {
            MemberCall call(f, info);
            return writer ? runWriter(m, call) : run(call);
        });
    }
    return kMoaErrNoMethod;
}

} // namespace tessaro
