#include "plugins/TsMailMan/SendEmailEx.h"

#include "core/log/LogNull.h"
#include "glue/MemberCall.h"
#include "glue/MoaUtils.h"
#include "glue/TsEmail.h"
#include "mail/ClsEmail.h"
#include "mail/ClsMailMan.h"
#include "platform/threads.h"
#include "plugins/TsMailMan/TsMailMan.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

namespace tessaro {

using namespace moa;

namespace {

struct Worker;

// What one background send works with.
struct SendWork {
    // The host callback of the instance, with a reference of our own: the
    // instance may be gone by the time the values are given back.
    IMoaCallback* callback = nullptr;
    // Copies of argument 0 (the script object) and argument 1 (the e-mail
    // value, void when the script gave none), each with a host reference.
    MoaValue self{0};
    MoaValue email{0};
    // The mail manager's wrapper, alive while the two values are held.
    TsMailMan* mailman = nullptr;
    // The e-mail as it was at the call: the script may refill its object
    // while the thread sends, and the thread sends this copy alone.
    std::unique_ptr<ClsEmail> email2Send;
    Worker* worker = nullptr;
};

struct Worker {
    platform::Thread thread;
    // Set once the thread is done with the host and the plug-in's objects;
    // joining it then waits at most for its last host call.
    std::atomic<bool> done{false};
};

// The plug-in's background sends. A thread is joined once it has ended (the
// next start or unload check does it), and at the latest when the plug-in's
// statics go, so no thread runs the plug-in's code after it is unloaded.
class Workers {
public:
    ~Workers() {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& w : m_workers)
            w->thread.join();
    }

    bool start(SendWork* work, platform::Thread::Entry entry) {
        std::lock_guard<std::mutex> lock(m_lock);
        reapLocked();
        auto w = std::make_unique<Worker>();
        work->worker = w.get();
        if (!w->thread.start(entry, work)) return false;
        m_workers.push_back(std::move(w));
        return true;
    }

    bool busy() {
        std::lock_guard<std::mutex> lock(m_lock);
        reapLocked();
        return !m_workers.empty();
    }

private:
    void reapLocked() {
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex m_lock;
    std::list<std::unique_ptr<Worker>> m_workers;
};

Workers& workers() {
    static Workers w;
    return w;
}

// Gives back what a send that never started held on to: argument 1, then
// argument 0, then the callback.
void releaseHeld(SendWork& work) {
    void* raw = nullptr;
    if (work.callback->QueryInterface(&IID_IMoaValueService, &raw) == kMoaOk && raw != nullptr) {
        auto* values = static_cast<IMoaValueService*>(raw);
        values->ValueRelease(&work.email);
        values->ValueRelease(&work.self);
        values->Release();
    }
    work.callback->Release();
    work.callback = nullptr;
}

// The host object through which this thread enters and leaves the host.
IMoaThreadGate* hostGate(IMoaCallback* callback, IMoaUnknown** hostObject) {
    *hostObject = nullptr;
    void* raw = nullptr;
    if (callback->QueryInterface(&IID_IMoaThreadService, &raw) != kMoaOk || raw == nullptr)
        return nullptr;
    auto* service = static_cast<IMoaThreadService*>(raw);
    service->CurrentHostObject(hostObject);
    service->Release();
    if (*hostObject == nullptr) return nullptr;
    raw = nullptr;
    if ((*hostObject)->QueryInterface(&IID_IMoaThreadGate, &raw) != kMoaOk) return nullptr;
    return static_cast<IMoaThreadGate*>(raw);
}

void sendWorker(void* arg) {
    std::unique_ptr<SendWork> work(static_cast<SendWork*>(arg));
    Worker* self = work->worker;
    IMoaCallback* callback = work->callback;

    IMoaUnknown* hostObject = nullptr;
    IMoaThreadGate* gate = hostGate(callback, &hostObject);

    work->mailman->sendInBackground(work->email2Send.get());

    // Releasing the script object may take the instance down: the releases
    // go straight to the host's value service.
    IMoaValueService* values = nullptr;
    void* raw = nullptr;
    if (callback->QueryInterface(&IID_IMoaValueService, &raw) == kMoaOk)
        values = static_cast<IMoaValueService*>(raw);
    int32_t word = 0;
    if (gate != nullptr) gate->Enter(&word);
    if (values != nullptr) {
        values->ValueRelease(&work->email);
        values->ValueRelease(&work->self);
    }
    if (gate != nullptr) gate->Leave(&word);

    work.reset();
    if (gate != nullptr) gate->Release();
    if (hostObject != nullptr) hostObject->Release();
    callback->Release();
    // The plug-in may be unloaded once this is set; whoever then joins the
    // thread waits for the one call below.
    self->done.store(true);
    // Last, so that a host waiting for its services to be given back knows
    // the thread is done with it.
    if (values != nullptr) values->Release();
}

} // namespace

MoaError startSendEmailEx(MemberCall& call) {
    MoaCallInfo& info = call.info();
    MoaUtils& u = call.utils();
    auto work = std::make_unique<SendWork>();
    work->mailman = &call.self<TsMailMan>();
    if (info.args != nullptr && info.nargs >= 1) work->self = info.args[0];
    if (info.args != nullptr && info.nargs >= 2) work->email = info.args[1];
    u.addRef(&work->self);
    u.addRef(&work->email);
    // The copy is taken here, on the script's thread, before the call returns.
    const char* notStarted = "Failed to start a thread to send the email.";
    bool copyFailed = false;
    if (auto* native = static_cast<TsEmail*>(call.objectArg(1, "TsEmail"))) {
        LogNull quiet;
        work->email2Send.reset(native->impl()->cloneQuietly(quiet));
        copyFailed = !work->email2Send;
        if (copyFailed) notStarted = "Failed to copy the email; nothing was sent.";
    }
    work->callback = u.callback();
    if (work->callback != nullptr) work->callback->AddRef();

    if (work->callback == nullptr || copyFailed || !workers().start(work.get(), sendWorker)) {
        // No thread: nothing is sent; what was taken goes back at once, from
        // the script's own thread.
        if (work->callback != nullptr) {
            releaseHeld(*work);
        } else {
            u.release(&work->email);
            u.release(&work->self);
        }
        work->mailman->impl().logBackgroundSendNotStarted(notStarted);
    } else {
        work.release(); // the thread owns it now
    }
    return call.returnNothing();
}

bool sendEmailExBusy() {
    return workers().busy();
}

} // namespace tessaro
