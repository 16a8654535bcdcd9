#pragma once

#include "glue/Moa.h"
#include "host/HostValues.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro::host {

class Host;
class HostInstance;

// One loaded .x32 file.
struct Plugin {
    std::string path;
    void* handle = nullptr;
    moa::DllGetClassInfoFn getClassInfo = nullptr;
    moa::DllGetClassFormFn getClassForm = nullptr;
    moa::DllGetInterfaceFn getInterface = nullptr;
    moa::DllGetClassObjectFn getClassObject = nullptr;
    moa::DllCanUnloadNowFn canUnloadNow = nullptr;
};

// One class a plug-in's class table reported.
struct LoadedClass {
    moa::MoaId classId;
    uint32_t classVersion = 0;
    uint32_t instanceSize = 0;
    moa::ClassCreateHook createHook = nullptr;
    moa::ClassDestroyHook destroyHook = nullptr;
    Plugin* plugin = nullptr;
    // The interfaces the class table lists for the class.
    std::vector<moa::MoaId> interfaces;
    // Script class name from the registration text ("xtra <name>"); empty for
    // a register class.
    std::string scriptName;
};

// What a plug-in stored through the registration cache.
struct Registration {
    moa::MoaId classId;
    moa::MoaId interfaceId;
    int32_t type = 0;
    std::string key;
    std::string text;
};

// The host allocator: counts blocks so that tests can see them all returned.
class HostCalloc final : public HostService<moa::IMoaCalloc> {
public:
    void* Alloc(size_t size) override;
    void Free(void* block) override;
    int64_t liveBlocks() const { return m_blocks.load(); }
    // Tests make allocation fail to see the plug-in's answer.
    std::atomic<bool> failNext{false};

private:
    std::atomic<int64_t> m_blocks{0};
};

class HostCallback final : public moa::IMoaCallback {
public:
    explicit HostCallback(Host& host) : m_host(host) {}
    moa::MoaError QueryInterface(const moa::MoaId* iid, void** out) override;
    uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
    uint32_t Release() override { return static_cast<uint32_t>(--m_refs); }
    moa::MoaError CreateInstance(const moa::MoaId* classId, const moa::MoaId* iid,
                                 void** out) override;
    int32_t outstanding() const { return m_refs.load(); }

private:
    Host& m_host;
    std::atomic<int32_t> m_refs{0};
};

// The enter/leave pair around another thread's work on host values.
class ThreadGate final : public moa::IMoaThreadGate {
public:
    explicit ThreadGate(std::recursive_mutex& lock) : m_lock(lock) {}
    moa::MoaError QueryInterface(const moa::MoaId* iid, void** out) override;
    uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
    uint32_t Release() override { return static_cast<uint32_t>(--m_refs); }
    moa::MoaError Enter(int32_t* word) override;
    moa::MoaError Leave(int32_t* word) override;

private:
    std::recursive_mutex& m_lock;
    std::atomic<int32_t> m_refs{0};
};

class ThreadService final : public HostService<moa::IMoaThreadService> {
public:
    explicit ThreadService(ThreadGate& gate) : m_gate(gate) {}
    moa::MoaError Reserved3() override { return moa::kMoaErrNotSupported; }
    moa::MoaError Reserved4() override { return moa::kMoaErrNotSupported; }
    moa::MoaError Reserved5() override { return moa::kMoaErrNotSupported; }
    moa::MoaError CurrentHostObject(moa::IMoaUnknown** out) override;

private:
    ThreadGate& m_gate;
};

// The stand-in scripting host: loads plug-ins, keeps their class tables and
// registrations, makes instances and serves the host services.
class Host {
public:
    Host();
    // Releases what the host still holds and unloads the plug-ins that allow
    // it.
    ~Host();

    // Waits, at most timeoutMs, until every loaded plug-in says it can be
    // unloaded (no live objects, no background work such as a mail sent on a
    // worker thread). Returns true when all of them do.
    [[nodiscard]] bool waitUntilUnloadable(int timeoutMs) const;

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads one .x32 file: class table, class forms, registration.
    [[nodiscard]] bool loadPlugin(const std::string& path, std::string& error);
    // Finds every .x32 file of the folder and returns how many there are.
    // Each is loaded when a script first needs one of its classes: loading
    // all of them costs more than many scripts take to run.
    int loadDirectory(const std::string& dir, std::string& error);
    // The problems met loading the folder's plug-ins since the last call.
    std::string takeLoadErrors();

    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return m_plugins; }
    const std::deque<LoadedClass>& classes() const { return m_classes; }
    const std::vector<Registration>& registrations() const { return m_registrations; }
    // Either loads what it takes to find the class, or returns null.
    const LoadedClass* findClass(const moa::MoaId& classId);
    // A script class by its name, any letter case.
    const LoadedClass* findScriptClass(const std::string& name);

    // A new instance of a class and its interface iid (host classes too).
    moa::MoaError createInstance(const moa::MoaId& classId, const moa::MoaId& iid, void** out);
    // A script's "new": an object value, or void when the class is unknown.
    moa::MoaValue newObject(const std::string& className);

    // Host services.
    SymbolTable& symbols() { return m_symbols; }
    ValueService& values() { return m_values; }
    ObjectBridge& bridge() { return m_bridge; }
    ListService& lists() { return m_lists; }
    HostCalloc& calloc() { return m_calloc; }
    HostCallback& callback() { return m_callback; }
    ThreadService& threads() { return m_threads; }
    std::recursive_mutex& lock() { return m_lock; }
    moa::MoaSymbol symbol(const std::string& name) { return m_symbols.intern(name); }

    // Instances whose blocks are not yet freed.
    int64_t liveInstances() const { return m_liveInstances.load(); }
    void instanceGone() { m_liveInstances.fetch_sub(1); }
    // Objects of the host's own classes (IID, SYSTEMTIME) not yet freed.
    int64_t liveHostObjects() const { return m_liveHostObjects.load(); }
    void liveHostObjectsAdd(int64_t d) { m_liveHostObjects.fetch_add(d); }

private:
    friend class HostInstance;
    friend class RegistryEntry;
    // An instance block of a plug-in class with its host object; null when the
    // class is unknown or memory runs out. The caller holds one reference.
    [[nodiscard]] HostInstance* allocInstance(const LoadedClass& cls);
    [[nodiscard]] bool registerClass(const LoadedClass& cls, std::string& error);
    const LoadedClass* loadedClass(const moa::MoaId& classId) const;
    const LoadedClass* loadedScriptClass(const std::string& name) const;
    // Loads the folder's plug-ins not loaded yet: the one whose file is
    // named after the class first, or all of them when the name is empty.
    void loadPending(const std::string& className);

    std::recursive_mutex m_lock;
    SymbolTable m_symbols;
    ValueService m_values{m_symbols};
    ObjectBridge m_bridge{m_values};
    ListService m_lists{m_values};
    HostCalloc m_calloc;
    HostCallback m_callback{*this};
    ThreadGate m_gate{m_lock};
    ThreadService m_threads{m_gate};
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    std::deque<LoadedClass> m_classes;
    std::vector<Registration> m_registrations;
    // Plug-in threads may look classes up while the script's thread loads.
    std::recursive_mutex m_loadLock;
    std::vector<std::string> m_pending;
    std::string m_loadErrors;
    std::atomic<int64_t> m_liveInstances{0};
    std::atomic<int64_t> m_liveHostObjects{0};
};

// The host object of one instance block: it hands out the plug-in's
// interfaces, each made once per instance and kept until the instance goes.
// References come from the creator, from each interface object (two while it
// exists, one per added reference) and from anyone holding the host object;
// when only the kept interfaces' own references are left the instance is
// taken down.
class HostInstance final : public moa::IMoaUnknown {
public:
    HostInstance(Host& host, const LoadedClass& cls, moa::MoaInstanceHeader* block);

    moa::MoaError QueryInterface(const moa::MoaId* iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    moa::MoaInstanceHeader* block() const { return m_block; }

private:
    // Frees the block and this object.
    void destroy();

    Host& m_host;
    const LoadedClass& m_class;
    moa::MoaInstanceHeader* m_block;
    std::atomic<int32_t> m_refs{1};
    // Guards the fields below.
    std::mutex m_lock;
    bool m_dying = false;
    bool m_releasingKept = false;
    std::vector<std::pair<moa::MoaId, moa::IMoaUnknown*>> m_interfaces;
};

} // namespace tessaro::host
