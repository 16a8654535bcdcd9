/*
 * Loads plug-in shared objects, keeps the classes they report and makes counted instances of them.
 * loadDirectory only queues paths; the first failed lookup in findClass or findScriptClass has
 * loadPending run loadPlugin, which reads the class table, lets register classes store their texts
 * and takes the script names from these. createInstance and newObject then allocate a block with a
 * HostInstance, which asks the plug-in for interfaces and takes itself down by its reference
 * count. Lookups and the queue share m_loadLock, while each instance has a lock of its own.
 */
#include "host/Host.h"

#include "host/HostClasses.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>
#include <utility>

namespace tessaro::host {

using namespace moa;

// ---- Allocator, callback, thread gate -------------------------------------

void* HostCalloc::Alloc(size_t size) {
    // exchange reads and clears the flag in one step, so one setting fails one allocation, even
    // when several threads allocate.
    if (failNext.exchange(false)) return nullptr;
    // The block is zeroed, and a size of 0 is raised to 1 because calloc may answer null for 0,
    // which callers would take for lack of memory.
    void* p = std::calloc(1, size == 0 ? 1 : size);
    if (p) m_blocks.fetch_add(1);
    return p;
}

void HostCalloc::Free(void* block) {
    // A null block was never counted by Alloc, so it must not lower the count either.
    if (block == nullptr) return;
    std::free(block);
    m_blocks.fetch_sub(1);
}

// Hands out the host's existing service members, not new objects; each hit adds a reference the
// caller has to give back, and an unknown id leaves null in out.
MoaError HostCallback::QueryInterface(const MoaId* iid, void** out) {
    if (out == nullptr || iid == nullptr) return kMoaErrNoInterface;
    *out = nullptr;
    IMoaUnknown* service = nullptr;
    if (sameId(*iid, IID_IMoaValueService))
        service = &m_host.values();
    else if (sameId(*iid, IID_IMoaObjectBridge))
        service = &m_host.bridge();
    else if (sameId(*iid, IID_IMoaListService))
        service = &m_host.lists();
    else if (sameId(*iid, IID_IMoaThreadService))
        service = &m_host.threads();
    else if (sameId(*iid, IID_IMoaUnknown))
        service = this;
    if (service == nullptr) return kMoaErrNoInterface;
    service->AddRef();
    *out = service;
    return kMoaOk;
}

MoaError HostCallback::CreateInstance(const MoaId* classId, const MoaId* iid, void** out) {
    // Host::createInstance writes through out without a test, so null has to be stopped here.
    if (out == nullptr) return kMoaErrNoInterface;
    *out = nullptr;
    if (classId == nullptr || iid == nullptr) return kMoaErrBadClass;
    return m_host.createInstance(*classId, *iid, out);
}

MoaError ThreadGate::QueryInterface(const MoaId* iid, void** out) {
    if (out == nullptr) return kMoaErrNoInterface;
    if (iid && (sameId(*iid, IID_IMoaThreadGate) || sameId(*iid, IID_IMoaUnknown))) {
        AddRef();
        *out = static_cast<IMoaThreadGate*>(this);
        return kMoaOk;
    }
    *out = nullptr;
    return kMoaErrNoInterface;
}

MoaError ThreadGate::Enter(int32_t* word) {
    // The mutex is recursive: a thread may enter again while inside, but needs one Leave for each
    // Enter.
    m_lock.lock();
    if (word) *word = 1;
    return kMoaOk;
}

MoaError ThreadGate::Leave(int32_t* word) {
    // The word is cleared while the lock is still held; after unlocking, this write could wipe out
    // the 1 of the next thread that enters with the same word.
    if (word) *word = 0;
    m_lock.unlock();
    return kMoaOk;
}

MoaError ThreadService::CurrentHostObject(IMoaUnknown** out) {
    if (out == nullptr) return kMoaErrNotSupported;
    m_gate.AddRef();
    *out = &m_gate;
    return kMoaOk;
}

// ---- Registration cache ------------------------------------------------------

class RegistryEntry final : public HostService<IMoaRegistryEntry> {
public:
    RegistryEntry(Host& host, const MoaId& classId, const MoaId& iid)
        : m_host(host), m_classId(classId), m_iid(iid) {}
    MoaError Reserved3() override { return kMoaErrNotSupported; }
    MoaError Reserved4() override { return kMoaErrNotSupported; }
    MoaError Reserved5() override { return kMoaErrNotSupported; }
    // Appends a record on every call, also for a key set before. loadPlugin goes through the
    // records in order, so of several texts naming one class the last wins.
    MoaError SetValue(int32_t type, const void* data, int32_t size, const char* key) override {
        Registration r;
        r.classId = m_classId;
        r.interfaceId = m_iid;
        r.type = type;
        r.key = key ? key : "";
        // A positive size copies exactly that many bytes, NULs included; otherwise data must be a
        // NUL-terminated string. Null data leaves the text empty.
        if (data != nullptr)
            r.text = size > 0 ? std::string(static_cast<const char*>(data), size)
                              : std::string(static_cast<const char*>(data));
        m_host.m_registrations.push_back(r);
        return kMoaOk;
    }

private:
    Host& m_host;
    MoaId m_classId;
    MoaId m_iid;
};

class RegistrationCache final : public HostService<IMoaRegistrationCache> {
public:
    explicit RegistrationCache(Host& host) : m_host(host) {}
    MoaError Reserved3() override { return kMoaErrNotSupported; }
    MoaError Reserved4() override { return kMoaErrNotSupported; }
    MoaError Reserved5() override { return kMoaErrNotSupported; }
    MoaError Reserved6() override { return kMoaErrNotSupported; }
    MoaError AddRegistryEntry(void*, const MoaId* classId, const MoaId* iid,
                              IMoaRegistryEntry** out) override {
        if (classId == nullptr || iid == nullptr || out == nullptr) return kMoaErrNotSupported;
        // The cache owns the entry and adds no reference for the caller. The unique_ptr keeps its
        // address fixed as the vector grows, but the entry ends with the cache, so a plug-in must
        // not use it after Register returns.
        m_entries.push_back(std::make_unique<RegistryEntry>(m_host, *classId, *iid));
        *out = m_entries.back().get();
        return kMoaOk;
    }

private:
    Host& m_host;
    std::vector<std::unique_ptr<RegistryEntry>> m_entries;
};

// ---- Instances ---------------------------------------------------------------

HostInstance::HostInstance(Host& host, const LoadedClass& cls, MoaInstanceHeader* block)
    : m_host(host), m_class(cls), m_block(block) {}

// Asking for IID_IMoaUnknown gives this host object itself. Any other id is first sought among the
// kept interfaces, and only a miss calls the plug-in's getInterface, whose result is kept for the
// next request.
MoaError HostInstance::QueryInterface(const MoaId* iid, void** out) {
    if (out == nullptr || iid == nullptr) return kMoaErrNoInterface;
    *out = nullptr;
    if (sameId(*iid, IID_IMoaUnknown)) {
        AddRef();
        *out = this;
        return kMoaOk;
    }
    // Must be called with m_lock held, as it walks m_interfaces.
    auto kept = [&]() -> IMoaUnknown* {
        for (auto& [id, iface] : m_interfaces)
            if (sameId(id, *iid)) return iface;
        return nullptr;
    };
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (IMoaUnknown* iface = kept()) {
            iface->AddRef();
            *out = iface;
            return kMoaOk;
        }
        // Teardown has already swapped the kept list out, so an interface added now would never be
        // released by it.
        if (m_dying) return kMoaErrNoInterface;
    }
    // The plug-in is called without the lock (it takes references on this
    // object); a second thread may have made the same interface meanwhile.
    void* made = nullptr;
    MoaError err = m_class.plugin->getInterface(m_block, &m_class.classId, iid, &made);
    if (err != kMoaOk || made == nullptr) return err != kMoaOk ? err : kMoaErrNoInterface;
    auto* iface = static_cast<IMoaUnknown*>(made);
    IMoaUnknown* extra = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Another thread stored this interface first: its object is the one handed out, and the
        // one made here is dropped below.
        if (IMoaUnknown* other = kept()) {
            extra = iface;
            iface = other;
        } else {
            m_interfaces.emplace_back(*iid, iface);
        }
        iface->AddRef();
    }
    // Released only after the lock is gone, because an interface gives its references back through
    // Release, which takes the same non-recursive mutex.
    if (extra != nullptr) extra->Release();
    *out = iface;
    return kMoaOk;
}

// Takes no lock, so QueryInterface can call an interface's AddRef, which counts here too, while it
// holds m_lock.
uint32_t HostInstance::AddRef() {
    return static_cast<uint32_t>(++m_refs);
}

// Counts down and finds the moment when only the kept interfaces hold the instance. For one
// interface made by createInstance the count goes 1 for the creator, 3 with the interface object's
// two, 4 with the caller's; the creator's release leaves 3, and the caller's leaves 2, which
// equals 2 * 1 and starts the teardown. With no interface kept, the limit is 0.
uint32_t HostInstance::Release() {
    std::vector<std::pair<MoaId, IMoaUnknown*>> kept;
    bool tearingDown = false;
    int32_t n;
    {
        // Threads may release at once: the decision to take the instance
        // down is made once, under the lock.
        std::lock_guard<std::mutex> hold(m_lock);
        n = --m_refs;
        if (m_dying) {
            // The last reference of an instance being taken down frees it,
            // unless the teardown itself is still releasing the interfaces.
            if (n != 0 || m_releasingKept) return static_cast<uint32_t>(n);
        } else if (n == 2 * static_cast<int32_t>(m_interfaces.size())) {
            // Each kept interface object holds two references while only
            // the instance holds it; anything beyond that is someone else's.
            m_dying = true;
            m_releasingKept = true;
            tearingDown = true;
            // Moving the list to a local lets the interfaces be released without the lock; their
            // nested Release calls find m_dying set and return early.
            kept.swap(m_interfaces);
        } else {
            return static_cast<uint32_t>(n);
        }
    }
    if (tearingDown) {
        for (auto& entry : kept)
            entry.second->Release();
        std::lock_guard<std::mutex> hold(m_lock);
        // Flag and count are looked at under one lock, so either this thread sees zero and frees
        // the instance, or the thread giving back the last reference does, not both. The guard
        // also ends before destroy deletes the mutex.
        m_releasingKept = false;
        // A plug-in kept a reference: the block stays until it is given back.
        if (m_refs.load() != 0) return static_cast<uint32_t>(n);
    }
    destroy();
    // n is a local copy, as the object no longer exists here.
    return static_cast<uint32_t>(n);
}

// The order matters: the hook still needs the block, and the host is reached through a member, so
// the object itself goes last. The caller must not hold m_lock.
void HostInstance::destroy() {
    if (m_class.destroyHook) m_class.destroyHook(m_block);
    m_host.calloc().Free(m_block);
    m_host.instanceGone();
    delete this;
}

HostInstance* Host::allocInstance(const LoadedClass& cls) {
    // A class may report less than the header needs, even 0; the block is still made large enough
    // for the three header fields written below.
    size_t size = std::max<size_t>(cls.instanceSize, sizeof(MoaInstanceHeader));
    auto* block = static_cast<MoaInstanceHeader*>(m_calloc.Alloc(size));
    if (block == nullptr) return nullptr;
    auto* inst = new HostInstance(*this, cls, block);
    // The header is filled before the create hook runs, so the hook can already reach the host
    // object, the callback and the allocator.
    block->self = inst;
    block->callback = &m_callback;
    block->calloc = &m_calloc;
    m_liveInstances.fetch_add(1);
    if (cls.createHook) cls.createHook(block);
    return inst;
}

MoaError Host::createInstance(const MoaId& classId, const MoaId& iid, void** out) {
    *out = nullptr;
    // The host's own classes are matched first and so never cause queued plug-ins to be loaded.
    if (sameId(classId, CLSID_HostIid) || sameId(classId, CLSID_HostSystemTime) ||
        sameId(classId, CLSID_HostFtpProgress)) {
        IMoaMmXValue* obj = sameId(classId, CLSID_HostIid)          ? newIidObject(*this)
                            : sameId(classId, CLSID_HostSystemTime) ? newSystemTimeObject(*this)
                                                                    : newFtpProgressObject(*this);
        MoaError err = obj->QueryInterface(&iid, out);
        obj->Release();
        return err;
    }
    const LoadedClass* cls = findClass(classId);
    if (cls == nullptr) return kMoaErrBadClass;
    HostInstance* inst = allocInstance(*cls);
    if (inst == nullptr) return kMoaErrOutOfMemory;
    // If the query fails with nothing kept, the release below takes the count from 1 to 0 and
    // frees the instance at once.
    MoaError err = inst->QueryInterface(&iid, out);
    inst->Release(); // the creator's reference
    return err;
}

MoaValue Host::newObject(const std::string& className) {
    // The host's own classes a script makes with "new": a date to hand to a
    // plug-in, and the FTP progress recorder.
    IMoaMmXValue* obj = nullptr;
    if (strcasecmp(className.c_str(), "SYSTEMTIME") == 0)
        obj = newSystemTimeObject(*this);
    else if (symbol(className) == symbol("TsFtpProgress"))
        obj = newFtpProgressObject(*this);
    if (obj != nullptr) {
        MoaValue v = m_values.makeObject(obj);
        obj->Release();
        return v;
    }
    const LoadedClass* cls = findScriptClass(className);
    if (cls == nullptr) return MoaValue{0};
    HostInstance* inst = allocInstance(*cls);
    if (inst == nullptr) return MoaValue{0};
    // Zeroed so that the result is the same empty value as for an unknown class when the script
    // interface is missing or the call sets nothing.
    MoaCallInfo call{};
    void* raw = nullptr;
    if (inst->QueryInterface(&IID_IMoaMmXScript, &raw) == kMoaOk && raw != nullptr) {
        auto* script = static_cast<IMoaMmXScript*>(raw);
        // Argument 0 is the handler's "me"; the plug-in releases it.
        MoaValue me = m_values.makeInteger(0);
        call.selector = 0;
        call.nargs = 1;
        call.args = &me;
        script->Call(&call);
        m_values.release(me);
        script->Release();
    }
    // From here the instance lives only by references taken during the call, such as one behind
    // the result; if there are none, it is taken down now.
    inst->Release();
    return call.result;
}

// ---- Loading -----------------------------------------------------------------

Host::Host() = default;

Host::~Host() {
    // Plug-ins are closed in reverse order of loading. One that still reports live objects or work
    // is left open.
    for (auto it = m_plugins.rbegin(); it != m_plugins.rend(); ++it) {
        Plugin& p = **it;
        if (p.handle && p.canUnloadNow && p.canUnloadNow() == kMoaOk) dlclose(p.handle);
    }
}

bool Host::waitUntilUnloadable(int timeoutMs) const {
    // The plug-ins are asked before the time is tested, so a timeout of 0 still makes one check.
    // Sleep comes in steps of 10 ms and only sleep is counted: 25 gives checks at 0, 10, 20 and 30
    // ms.
    for (int waited = 0;; waited += 10) {
        bool all = true;
        for (const auto& p : m_plugins)
            if (p->handle && p->canUnloadNow && p->canUnloadNow() != kMoaOk) all = false;
        if (all) return true;
        if (waited >= timeoutMs) return false;
        usleep(10 * 1000);
    }
}

// Searches only what is loaded. The pointer stays valid through later loads because m_classes is a
// deque that grows only at its end; HostInstance relies on this for the class reference it holds.
const LoadedClass* Host::loadedClass(const MoaId& classId) const {
    for (const LoadedClass& c : m_classes)
        if (sameId(c.classId, classId)) return &c;
    return nullptr;
}

const LoadedClass* Host::loadedScriptClass(const std::string& name) const {
    // Register classes have an empty script name, which must not match an empty search name.
    for (const LoadedClass& c : m_classes)
        if (!c.scriptName.empty() && strcasecmp(c.scriptName.c_str(), name.c_str()) == 0) return &c;
    return nullptr;
}

const LoadedClass* Host::findClass(const MoaId& classId) {
    std::lock_guard<std::recursive_mutex> hold(m_loadLock);
    if (const LoadedClass* c = loadedClass(classId)) return c;
    if (m_pending.empty()) return nullptr;
    // A class id says nothing about the file it is in, so a miss has to load everything still
    // queued.
    loadPending("");
    return loadedClass(classId);
}

// Tries the cheap way first: the file named after the class. Only if that does not bring the class
// are all the other queued files loaded, since a file may hold classes with other names.
const LoadedClass* Host::findScriptClass(const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(m_loadLock);
    if (const LoadedClass* c = loadedScriptClass(name)) return c;
    if (m_pending.empty()) return nullptr;
    loadPending(name);
    if (const LoadedClass* c = loadedScriptClass(name)) return c;
    loadPending("");
    return loadedScriptClass(name);
}

void Host::loadPending(const std::string& className) {
    // Paths leave the queue before any is loaded. Registration runs plug-in code that may look up
    // a class and come back here on the same thread, which would upset a walk over m_pending; it
    // also means a file that failed is not tried again.
    std::vector<std::string> now;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        size_t slash = it->rfind('/');
        // Cuts off the folder and the four characters of ".x32": in "/p/TsZip.x32" the slash is at
        // 2 and the size is 12, so 12 - 2 - 1 - 4 = 5 characters remain, "TsZip". Queued paths
        // contain a slash, as loadDirectory puts one in.
        std::string base = it->substr(slash + 1, it->size() - slash - 1 - 4);
        if (className.empty() || strcasecmp(base.c_str(), className.c_str()) == 0) {
            now.push_back(*it);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::string& f : now) {
        std::string why;
        // A file that fails does not stop the rest; its reason is kept for takeLoadErrors.
        if (!loadPlugin(f, why)) m_loadErrors += (m_loadErrors.empty() ? "" : "\n") + why;
    }
}

std::string Host::takeLoadErrors() {
    std::lock_guard<std::recursive_mutex> hold(m_loadLock);
    // The exchange empties the store, so each problem is reported once.
    return std::exchange(m_loadErrors, std::string());
}

// Makes a temporary instance just to call its Register. What the plug-in stores is copied into
// m_registrations and so outlasts both the cache and the instance.
bool Host::registerClass(const LoadedClass& cls, std::string& error) {
    HostInstance* inst = allocInstance(cls);
    if (inst == nullptr) {
        error = "out of memory";
        return false;
    }
    void* raw = nullptr;
    MoaError err = inst->QueryInterface(&IID_IMoaRegister, &raw);
    if (err == kMoaOk && raw != nullptr) {
        RegistrationCache cache(*this);
        auto* reg = static_cast<IMoaRegister*>(raw);
        err = reg->Register(&cache, nullptr);
        reg->Release();
    }
    inst->Release();
    // This covers a failed query for the register interface as well as a failed Register.
    if (err != kMoaOk) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "registration failed (0x%08X)", static_cast<unsigned>(err));
        error = buf;
        return false;
    }
    return true;
}

// Loads in stages: open the file, find the exports, read the class table, register, name the
// script classes. Failures up to the class table add nothing to the host's lists; if registration
// fails, the result is false but the plug-in and its classes stay listed.
bool Host::loadPlugin(const std::string& path, std::string& error) {
    auto p = std::make_unique<Plugin>();
    p->path = path;
    // The code stays mapped after the host lets go of it: a wrapper one
    // plug-in made may still live in another's instance, and the tables a
    // plug-in builds on first use stay reachable.
    p->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (p->handle == nullptr) {
        const char* why = dlerror();
        error = path + ": " + (why ? why : "cannot load");
        return false;
    }
    p->getClassInfo = reinterpret_cast<DllGetClassInfoFn>(dlsym(p->handle, "DllGetClassInfo"));
    p->getClassForm = reinterpret_cast<DllGetClassFormFn>(dlsym(p->handle, "DllGetClassForm"));
    p->getInterface = reinterpret_cast<DllGetInterfaceFn>(dlsym(p->handle, "DllGetInterface"));
    p->getClassObject =
        reinterpret_cast<DllGetClassObjectFn>(dlsym(p->handle, "DllGetClassObject"));
    p->canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(p->handle, "DllCanUnloadNow"));
    // All five exports are required here, so later calls through these pointers need no null test.
    if (!p->getClassInfo || !p->getClassForm || !p->getInterface || !p->getClassObject ||
        !p->canUnloadNow) {
        error = path + ": not a plug-in (missing exports)";
        dlclose(p->handle);
        return false;
    }
    MoaClassInfo* records = nullptr;
    if (p->getClassInfo(&m_calloc, &records) != kMoaOk || records == nullptr) {
        error = path + ": no class table";
        dlclose(p->handle);
        return false;
    }
    // Marks where this file's classes begin; the loops below start there and leave classes of
    // earlier plug-ins alone.
    size_t first = m_classes.size();
    static const MoaId kZero{};
    // The table ends at a record with both ids zero; one zero id alone does not end it.
    for (MoaClassInfo* r = records; !(sameId(r->classId, kZero) && sameId(r->interfaceId, kZero));
         ++r) {
        // An IID_IMoaUnknown record opens a class and the other records add interfaces to it, so
        // it must come before them. Records of a class not opened, or refused by getClassForm, are
        // dropped.
        if (sameId(r->interfaceId, IID_IMoaUnknown)) {
            LoadedClass c;
            c.classId = r->classId;
            c.classVersion = r->classVersion;
            c.plugin = p.get();
            if (p->getClassForm(&c.classId, &c.instanceSize, &c.createHook, &c.destroyHook) !=
                kMoaOk) {
                continue;
            }
            m_classes.push_back(c);
        } else {
            for (size_t i = first; i < m_classes.size(); ++i)
                if (sameId(m_classes[i].classId, r->classId))
                    m_classes[i].interfaces.push_back(r->interfaceId);
        }
    }
    // The plug-in got the table from this allocator, so it goes back the same way and the block
    // count stays even.
    m_calloc.Free(records);
    Plugin* plugin = p.get();
    // Stored before registration, so that the plugin pointers in m_classes stay valid even if that
    // fails. Moving the unique_ptr does not move the Plugin.
    m_plugins.push_back(std::move(p));
    for (size_t i = first; i < m_classes.size(); ++i) {
        const LoadedClass& c = m_classes[i];
        bool isRegister = std::any_of(c.interfaces.begin(), c.interfaces.end(),
                                      [](const MoaId& id) { return sameId(id, IID_IMoaRegister); });
        if (isRegister && !registerClass(c, error)) {
            error = plugin->path + ": " + error;
            return false;
        }
    }
    // The registration text names the script class: "xtra <name>\n...".
    for (const Registration& r : m_registrations) {
        if (r.key != "msgTable" || r.text.compare(0, 5, "xtra ") != 0) continue;
        // Takes the text between the five characters of "xtra " and the line end: in "xtra
        // TsZip\nnew" the newline is at 10, and 10 - 5 = 5 characters give "TsZip". Without a
        // newline the length is huge and substr stops at the end of the text.
        std::string name = r.text.substr(5, r.text.find('\n') - 5);
        // The id is the one passed to AddRegistryEntry, so a register class can name another class
        // of its file.
        for (size_t i = first; i < m_classes.size(); ++i)
            if (sameId(m_classes[i].classId, r.classId)) m_classes[i].scriptName = name;
    }
    return true;
}

namespace {

// An ELF shared object by its header: a file that is not one fails at once,
// not when a script first needs it.
bool isSharedObject(const std::string& path) {
    static constexpr unsigned char kMagic[4] = {0x7f, 'E', 'L', 'F'};
    unsigned char head[18] = {};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // Bytes 16-17: the object type, 3 for a shared object (little-endian).
    return n == sizeof head && std::memcmp(head, kMagic, 4) == 0 && head[16] == 3 && head[17] == 0;
}

} // namespace

// Queues the folder's plug-ins without running any of their code. Files that are no shared objects
// are added to error and left out of the count, so error may hold text although the result is
// above 0.
int Host::loadDirectory(const std::string& dir, std::string& error) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        error = dir + ": cannot open the plug-in folder";
        return 0;
    }
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The size test keeps the subtraction from wrapping on short names and skips a file called
        // just ".x32".
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".x32") == 0)
            files.push_back(dir + "/" + name);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the load order, and with it which of two classes
    // of the same name is found first, repeatable.
    std::sort(files.begin(), files.end());
    std::lock_guard<std::recursive_mutex> hold(m_loadLock);
    int found = 0;
    for (const std::string& f : files) {
        if (!isSharedObject(f)) {
            error += (error.empty() ? "" : "\n") + f + ": not a plug-in (not a shared object)";
            continue;
        }
        m_pending.push_back(f);
        ++found;
    }
    return found;
}

} // namespace tessaro::host
