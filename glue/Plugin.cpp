// The exports, class table and interface objects that every plug-in carries.
#include "glue/MemberCall.h"
#include "glue/Moa.h"
#include "glue/MoaUtils.h"
#include "glue/PluginClass.h"
#include "glue/TsObject.h"
#include "platform/threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

// C linkage keeps the names unmangled, so the host can look them up as written, and default
// visibility keeps them exported even in a build that hides symbols.
#define TS_EXPORT extern "C" __attribute__((visibility("default")))

namespace tessaro {

using namespace moa;

namespace {

// Interface objects in existence. Atomic: the mail manager's worker releases
// script values, and with them interface objects, on a thread of its own.
std::atomic<int32_t> g_liveObjects{0};

// The host's own object for the instance. Its count is the one the interface objects hold
// references on, which keeps the instance block in place while they exist.
IMoaUnknown* ownerObject(MoaInstanceHeader* owner) {
    return owner->self;
}

// Valid only for an instance of the script class, whose block starts with the header and continues
// with the fields. The register class has a block size of its own, so CRegister_IMoaRegister must
// not call this.
ScriptFields& fieldsOf(MoaInstanceHeader* owner) {
    return reinterpret_cast<ScriptInstance*>(owner)->fields;
}

// What the three interface classes share: the owning instance and a count.
// The owner holds two references for each object from its creation until
// it is freed, and one more for each added reference.
template <class Interface> class InterfaceObject : public Interface {
public:
    explicit InterfaceObject(MoaInstanceHeader* owner) : m_owner(owner) {}
    // Declared here and not in the interfaces: a virtual destructor there would take positions in
    // the tables the host calls through. Added in the derived class, it comes after the
    // interface's operations and leaves their numbers alone.
    virtual ~InterfaceObject() = default;

    MoaError QueryInterface(const MoaId* iid, void** out) override {
        // Queries go to the host's object, so an interface object needs no knowledge of the others
        // that belong to the same instance.
        return ownerObject(m_owner)->QueryInterface(iid, out);
    }

    uint32_t AddRef() override {
        // Pairs with the one owner reference that Release gives back at its end. With one extra
        // AddRef the owner holds 2 + 1 = 3 for this object; the first Release returns one, the
        // last returns two.
        ownerObject(m_owner)->AddRef();
        return static_cast<uint32_t>(m_refs.fetch_add(1) + 1);
    }

    uint32_t Release() override {
        // Kept in a local because the object's memory, m_owner included, is gone by the time the
        // owner is released below.
        MoaInstanceHeader* owner = m_owner;
        // The thread whose subtraction reaches 0 does the freeing. The count is taken from the
        // result of fetch_sub, since a second read of m_refs could see another thread's change.
        int32_t n = m_refs.fetch_sub(1) - 1;
        if (n == 0) {
            beforeFree();
            // The allocator is found through the owner's header, so both owner references must
            // still be held here; they are returned only after Free.
            IMoaCalloc* calloc = owner->calloc;
            // The memory came from the host allocator through placement new, so the destructor is
            // run by hand and delete is not used. The call is virtual and reaches the derived
            // class. Single inheritance keeps this equal to the address that Alloc returned.
            this->~InterfaceObject();
            calloc->Free(this);
            ownerObject(owner)->Release();
            g_liveObjects.fetch_sub(1);
        }
        ownerObject(owner)->Release();
        return static_cast<uint32_t>(n);
    }

protected:
    // Runs once, just before the object is freed.
    virtual void beforeFree() {}

    MoaInstanceHeader* m_owner;
    std::atomic<int32_t> m_refs{1};
};

class CRegister_IMoaRegister final : public InterfaceObject<IMoaRegister> {
public:
    using InterfaceObject::InterfaceObject;

    // Stores "xtra <class>\nnew object me\n" under "msgTable".
    MoaError Register(IMoaRegistrationCache* cache, void* hostArg) override {
        // No wrapper is passed for the failure report: the register class has no script fields to
        // take one from.
        return atBoundary(nullptr, "Register", [&] { return registerClass(cache, hostArg); });
    }

private:
    MoaError registerClass(IMoaRegistrationCache* cache, void* hostArg) {
        const PluginClass& plugin = thisPlugin();
        IMoaRegistryEntry* entry = nullptr;
        MoaError err =
            cache->AddRegistryEntry(hostArg, &plugin.scriptClassId, &IID_IMoaMmXScript, &entry);
        // The host's error is passed on as it is. Success without an entry is turned into an error
        // before the pointer is used.
        if (err != kMoaOk) return err;
        if (entry == nullptr) return kMoaErrNoInterface;
        char text[300];
        // For a class named Demo this gives "xtra Demo", a newline, "new object me" and a newline.
        // A long name is cut so that text and terminator fit the 300 bytes.
        std::snprintf(text, sizeof text, "xtra %s\nnew object me\n", plugin.className);
        return entry->SetValue(kMoaRegTypeText, text, 0, "msgTable");
    }
};

class CScript_IMoaMmXScript final : public InterfaceObject<IMoaMmXScript> {
public:
    using InterfaceObject::InterfaceObject;

    // Handler 0 is "new": the result holds the instance's value interface.
    MoaError Call(MoaCallInfo* call) override {
        return atBoundary(nullptr, "new", [&] { return callHandler(call); });
    }

private:
    MoaError callHandler(MoaCallInfo* call) {
        // Any other handler index, like a null record, is accepted and does nothing; the result is
        // left as the host set it.
        if (call == nullptr || call->selector != 0) return kMoaOk;
        void* raw = nullptr;
        ownerObject(m_owner)->QueryInterface(&IID_IMoaMmXValue, &raw);
        auto* value = static_cast<IMoaMmXValue*>(raw);
        // Read after the query above, because the MoaUtils object is made by construct when the
        // value interface comes into being.
        MoaUtils& u = *fieldsOf(m_owner).utils;
        if (value != nullptr) u.objectToValue(value, &call->result);
        if (call->nargs >= 1 && call->args != nullptr) u.release(&call->args[0]);
        // Done last. If this were the final reference, beforeFree would delete the MoaUtils that u
        // refers to, so u must not be used afterwards.
        if (value != nullptr) value->Release();
        return kMoaOk;
    }
};

class CScript_IMoaMmXValue final : public InterfaceObject<IMoaMmXValue> {
public:
    using InterfaceObject::InterfaceObject;

    // Makes the instance's service object and wrapper.
    MoaError construct() {
        // Both pointers get a defined value before anything can fail, because beforeFree deletes
        // them even when construction stops halfway.
        ScriptFields& f = fields();
        f.native = nullptr;
        f.utils = new (std::nothrow) MoaUtils(m_owner->callback, m_owner->calloc);
        if (f.utils == nullptr) return kMoaErrOutOfMemory;
        std::snprintf(f.directorCode, sizeof f.directorCode, "%s", "UTF-8");
        // The caller releases the half-made object when this fails.
        return atBoundary(nullptr, "new", [&] {
            f.native = thisPlugin().makeNative();
            return kMoaOk;
        });
    }

    // Takes ownership: the wrapper made by construct is deleted and the new one is deleted in
    // beforeFree. The void* must have started as a TsObject*, since the cast back adjusts nothing.
    MoaError SetNativeObject(void* native) override {
        ScriptFields& f = fields();
        delete f.native;
        f.native = static_cast<TsObject*>(native);
        return kMoaOk;
    }

    MoaError Reserved4(int32_t* outWord) override {
        if (outWord) *outWord = 0;
        return kMoaErrNotSupported;
    }
    MoaError Reserved5(void*, void*) override { return kMoaErrNotSupported; }

    MoaError CountProperties(void*, int32_t* count) override {
        if (count) *count = 0;
        return kMoaOk;
    }

    MoaError GetProperty(void*, MoaSymbol name, int32_t indexCount, MoaValue* indexes,
                         MoaValue* out) override {
        // Tested before dispatch, since there would be nowhere to make the property's value.
        if (out == nullptr) return kMoaErrNoProperty;
        return atBoundary(fields().native, "GetProperty", [&] {
            return dispatchGetProperty(fields(), name, indexCount, indexes, out);
        });
    }

    MoaError SetProperty(MoaSymbol name, int32_t indexCount, MoaValue* indexes,
                         MoaValue* value) override {
        return atBoundary(fields().native, "SetProperty", [&] {
            return dispatchSetProperty(fields(), name, indexCount, indexes, value);
        });
    }

    MoaError GetPropertyAlt(void* host, MoaSymbol name, int32_t indexCount, MoaValue* indexes,
                            MoaValue* out) override {
        // Same lookup as GetProperty, including its null test and its boundary, so both positions
        // give the same answer.
        return GetProperty(host, name, indexCount, indexes, out);
    }

    MoaError Reserved10(void*, void*) override { return kMoaErrNotSupported; }

    MoaError Delete(MoaValue* args) override {
        return atBoundary(fields().native, "delete", [&] {
            // Turns the host's dedicated operation into an ordinary call of the member "delete",
            // so that dispatchCall is the one way to members. A count of 1 means argument 0 alone,
            // with no arguments from the script.
            MoaCallInfo call{};
            call.selector = fields().utils->symbol("delete");
            call.nargs = 1;
            call.args = args;
            return dispatchCall(fields(), call);
        });
    }

    MoaError Reserved12(void*) override { return kMoaErrNotSupported; }

    MoaError Append(MoaValue* value) override {
        return atBoundary(fields().native, "append", [&] {
            // Position 0 stands for the script object and stays zero here; the appended value goes
            // to position 1, where a member looks for its first argument. The count is 2 even when
            // value is null, in which case the argument is a zero value.
            MoaValue args[2] = {{0}, {0}};
            if (value != nullptr) args[1] = *value;
            MoaCallInfo call{};
            call.selector = fields().utils->symbol("append");
            call.nargs = 2;
            call.args = args;
            return dispatchCall(fields(), call);
        });
    }

    MoaError CallMethod(MoaCallInfo* call) override {
        // Checked outside the lambda, which dereferences the record.
        if (call == nullptr) return kMoaErrNoMethod;
        return atBoundary(fields().native, "CallMethod",
                          [&] { return dispatchCall(fields(), *call); });
    }

    MoaError Reserved15(void*, void*) override { return kMoaErrNotSupported; }

    MoaError DisplayText(MoaValue* out) override {
        return atBoundary(fields().native, "DisplayText", [&] {
            char text[64];
            // The number is this interface object's address in decimal, which tells two living
            // instances of one class apart. The text is cut to fit the buffer if the class name is
            // long.
            std::snprintf(text, sizeof text, "< %s %lld>", thisPlugin().className,
                          static_cast<long long>(reinterpret_cast<intptr_t>(this)));
            fields().utils->stringToValue(text, out);
            return kMoaOk;
        });
    }

    MoaError ClassName(MoaSymbol* out) override {
        return atBoundary(fields().native, "ClassName", [&] {
            if (out) *out = fields().utils->symbol(thisPlugin().className);
            return kMoaOk;
        });
    }

    MoaError Reserved18(int32_t* outWord) override {
        if (outWord) *outWord = 0;
        return kMoaErrNotSupported;
    }
    MoaError Reserved19(void*) override { return kMoaErrNotSupported; }
    MoaError Reserved20(void*) override { return kMoaErrNotSupported; }

protected:
    void beforeFree() override {
        // The wrapper goes before the MoaUtils object, so the host services still exist while it
        // is being destroyed. The fields live in the owner's block, which Release still holds at
        // this point.
        ScriptFields& f = fields();
        delete f.native;
        f.native = nullptr;
        delete f.utils;
        f.utils = nullptr;
    }

private:
    ScriptFields& fields() { return fieldsOf(m_owner); }
};

// Allocates an interface object through the owner's allocator, calling the
// installed new-handler while memory is short.
template <class T> T* allocInterfaceObject(MoaInstanceHeader* owner) {
    if (owner == nullptr || owner->calloc == nullptr) return nullptr;
    void* mem = owner->calloc->Alloc(sizeof(T));
    // Follows the protocol of operator new: each round the handler may free memory, install
    // another handler, or throw, and the loop ends when none is installed. A throw is caught at
    // the boundary in DllGetInterface.
    while (mem == nullptr) {
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        handler();
        mem = owner->calloc->Alloc(sizeof(T));
    }
    T* obj = new (mem) T(owner);
    // The two owner references of a new object, matched by the two that the last Release returns.
    // The object's own count already starts at 1, for the caller.
    ownerObject(owner)->AddRef();
    ownerObject(owner)->AddRef();
    g_liveObjects.fetch_add(1);
    return obj;
}

MoaError createRegisterInterface(MoaInstanceHeader* owner, void** out) {
    auto* obj = allocInterfaceObject<CRegister_IMoaRegister>(owner);
    *out = static_cast<IMoaRegister*>(obj);
    return obj ? kMoaOk : kMoaErrOutOfMemory;
}

MoaError createScriptInterface(MoaInstanceHeader* owner, void** out) {
    auto* obj = allocInterfaceObject<CScript_IMoaMmXScript>(owner);
    *out = static_cast<IMoaMmXScript*>(obj);
    return obj ? kMoaOk : kMoaErrOutOfMemory;
}

MoaError createValueInterface(MoaInstanceHeader* owner, void** out) {
    auto* obj = allocInterfaceObject<CScript_IMoaMmXValue>(owner);
    if (obj == nullptr) {
        *out = nullptr;
        return kMoaErrOutOfMemory;
    }
    MoaError err = obj->construct();
    if (err != kMoaOk) {
        // Drops the only reference, which runs beforeFree on the half-filled fields, frees the
        // memory, returns both owner references and lowers the live count.
        obj->Release();
        *out = nullptr;
        return err;
    }
    *out = static_cast<IMoaMmXValue*>(obj);
    return kMoaOk;
}

// Leaves the block untouched; the script fields are filled later by construct, when the value
// interface is created.
MoaError classCreateHook(void*) {
    return kMoaOk;
}
void classDestroyHook(void*) {}

using InterfaceFactory = MoaError (*)(MoaInstanceHeader* owner, void** out);

using ClassFormVisitor = MoaError (*)(const MoaId& classId, uint32_t version, uint32_t size,
                                      ClassCreateHook create, ClassDestroyHook destroy,
                                      void* context);
using InterfaceVisitor = MoaError (*)(const MoaId& classId, uint32_t classVersion, const MoaId& iid,
                                      uint32_t version, InterfaceFactory factory, void* context);

// Visits the class table in order: the register class with IMoaRegister,
// then the script class with IMoaMmXScript and IMoaMmXValue. A non-zero
// result of a visitor ends the walk and is returned.
MoaError enumerateClasses(const MoaId* filter, ClassFormVisitor onForm,
                          InterfaceVisitor onInterface, void* context) {
    const PluginClass& plugin = thisPlugin();
    MoaError err;
    // A null filter visits both classes. Either visitor may be null, and its step is then skipped.
    if (filter == nullptr || sameId(*filter, plugin.registerClassId)) {
        if (onForm && (err = onForm(plugin.registerClassId, kClassVersion, kRegisterInstanceSize,
                                    classCreateHook, classDestroyHook, context)) != kMoaOk)
            return err;
        if (onInterface &&
            (err = onInterface(plugin.registerClassId, kClassVersion, IID_IMoaRegister,
                               kClassVersion, createRegisterInterface, context)) != kMoaOk)
            return err;
    }
    // An unknown id is not an error here: nothing is visited and the result is kMoaOk. A caller
    // has to notice from its own context that no visitor ran.
    if (filter != nullptr && !sameId(*filter, plugin.registerClassId) &&
        !sameId(*filter, plugin.scriptClassId))
        return kMoaOk;
    if (filter == nullptr || sameId(*filter, plugin.scriptClassId)) {
        if (onForm && (err = onForm(plugin.scriptClassId, kClassVersion, kScriptInstanceSize,
                                    classCreateHook, classDestroyHook, context)) != kMoaOk)
            return err;
        if (onInterface &&
            (err = onInterface(plugin.scriptClassId, kClassVersion, IID_IMoaMmXScript,
                               kClassVersion, createScriptInterface, context)) != kMoaOk)
            return err;
        if (onInterface &&
            (err = onInterface(plugin.scriptClassId, kClassVersion, IID_IMoaMmXValue, kClassVersion,
                               createValueInterface, context)) != kMoaOk)
            return err;
    }
    return kMoaOk;
}

// The context of the two walks in classInfo: the first raises count, the second writes through
// next and moves it on.
struct InfoFill {
    MoaClassInfo* next;
    int32_t count;
};

} // namespace

int32_t liveInterfaceObjects() {
    return g_liveObjects.load();
}

} // namespace tessaro

using namespace tessaro;
using namespace tessaro::moa;

namespace {

MoaError classInfo(IMoaCalloc* calloc, MoaClassInfo** out) {
    // Walks the table twice, first to count and then to fill, so the array size follows the table
    // without a constant to maintain. Both walks must visit the same entries, or the second would
    // write past the allocation.
    InfoFill fill{nullptr, 0};
    enumerateClasses(
        nullptr,
        [](const MoaId&, uint32_t, uint32_t, ClassCreateHook, ClassDestroyHook, void* ctx) {
            ++static_cast<InfoFill*>(ctx)->count;
            return kMoaOk;
        },
        [](const MoaId&, uint32_t, const MoaId&, uint32_t, InterfaceFactory, void* ctx) {
            ++static_cast<InfoFill*>(ctx)->count;
            return kMoaOk;
        },
        &fill);
    // Two class forms and three interfaces make 5 records; with the terminator that is 6 * 40 =
    // 240 bytes.
    size_t bytes = (static_cast<size_t>(fill.count) + 1) * sizeof(MoaClassInfo);
    auto* records = calloc ? static_cast<MoaClassInfo*>(calloc->Alloc(bytes)) : nullptr;
    if (records == nullptr) {
        if (out) *out = nullptr;
        return kMoaErrOutOfMemory;
    }
    fill.next = records;
    enumerateClasses(
        nullptr,
        [](const MoaId& classId, uint32_t version, uint32_t, ClassCreateHook, ClassDestroyHook,
           void* ctx) {
            MoaClassInfo& r = *static_cast<InfoFill*>(ctx)->next++;
            r.classId = classId;
            r.classVersion = version;
            // The class itself is listed as a record with the IMoaUnknown id, ahead of the records
            // for its interfaces.
            r.interfaceId = IID_IMoaUnknown;
            r.interfaceVersion = 1;
            return kMoaOk;
        },
        [](const MoaId& classId, uint32_t classVersion, const MoaId& iid, uint32_t version,
           InterfaceFactory, void* ctx) {
            MoaClassInfo& r = *static_cast<InfoFill*>(ctx)->next++;
            r.classId = classId;
            r.classVersion = classVersion;
            r.interfaceId = iid;
            r.interfaceVersion = version;
            return kMoaOk;
        },
        &fill);
    // The terminator: both ids zero (the versions too, so nothing in the
    // array is left unwritten).
    std::memset(fill.next, 0, sizeof(MoaClassInfo));
    if (out) *out = records;
    return kMoaOk;
}

MoaError interfaceOf(MoaInstanceHeader* instance, const MoaId* classId, const MoaId* iid,
                     void** out) {
    struct Search {
        const MoaId* iid;
        InterfaceFactory factory;
    } search{iid, nullptr};
    if (iid != nullptr && classId != nullptr) {
        // Without a form visitor only the real interfaces are candidates, so a request for
        // IMoaUnknown finds no factory. The walk's result is ignored, because 1 means "found" here
        // and the factory pointer carries the outcome.
        enumerateClasses(
            classId, nullptr,
            [](const MoaId&, uint32_t, const MoaId& candidate, uint32_t, InterfaceFactory factory,
               void* ctx) {
                auto* s = static_cast<Search*>(ctx);
                if (!sameId(candidate, *s->iid)) return kMoaOk;
                s->factory = factory;
                return static_cast<MoaError>(1); // found: stop the walk
            },
            &search);
    }
    // Covers a null id, an unknown class and an interface the class lacks. In these cases out is
    // not written; once a factory runs, it sets out even on failure.
    if (search.factory == nullptr) return kMoaErrNoInterface;
    return search.factory(instance, out);
}

} // namespace

// The exported functions: each one is a boundary the host calls from C, so
// nothing may be thrown out of it (see atBoundary).
TS_EXPORT MoaError DllGetClassInfo(IMoaCalloc* calloc, MoaClassInfo** out) {
    return atBoundary(nullptr, "DllGetClassInfo", [&] { return classInfo(calloc, out); });
}

TS_EXPORT MoaError DllGetClassForm(const MoaId* classId, uint32_t* size, ClassCreateHook* create,
                                   ClassDestroyHook* destroy) {
    const PluginClass& plugin = thisPlugin();
    uint32_t n;
    // A null class id is answered with the register class's form. An unknown id returns before any
    // output is written.
    if (classId == nullptr || sameId(*classId, plugin.registerClassId))
        n = kRegisterInstanceSize;
    else if (sameId(*classId, plugin.scriptClassId))
        n = kScriptInstanceSize;
    else
        return kMoaErrBadClass;
    if (size) *size = n;
    if (create) *create = classCreateHook;
    if (destroy) *destroy = classDestroyHook;
    return kMoaOk;
}

TS_EXPORT MoaError DllGetInterface(MoaInstanceHeader* instance, const MoaId* classId,
                                   const MoaId* iid, void** out) {
    return atBoundary(nullptr, "DllGetInterface",
                      [&] { return interfaceOf(instance, classId, iid, out); });
}

TS_EXPORT MoaError DllGetClassObject(const void*, const void*, void**) {
    // Refuses every request and leaves the output alone; instances are served through
    // DllGetInterface.
    return kMoaErrBadClass;
}

TS_EXPORT MoaError DllCanUnloadNow() {
    return atBoundary(nullptr, "DllCanUnloadNow", [] {
        // A living interface object holds pointers into this library's code, so unloading has to
        // wait until the last one is freed.
        if (tessaro::liveInterfaceObjects() != 0) return kMoaErrStillInUse;
        // A name lookup the caller gave up on may still run in the plug-in.
        if (tessaro::platform::detachedThreadsRunning()) return kMoaErrStillInUse;
        const PluginClass& plugin = thisPlugin();
        // The busy hook is optional; a plug-in without one counts as idle.
        return plugin.busy != nullptr && plugin.busy() ? kMoaErrStillInUse : kMoaOk;
    });
}
