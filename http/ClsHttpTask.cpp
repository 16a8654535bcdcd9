// The facade's background task: starting the worker, the worker itself
// and the table of operations it runs by task code.
#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/request/ClsHttpRequest.h"
#include "platform/threads.h"

#include <memory>

namespace tessaro {

namespace {

void threadEntry(void* facade) {
    ClsHttp::backgroundThreadProc(facade);
}

} // namespace

// Claims the facade for one operation. The code and flags are set before the thread exists, and
// the lock is held until this returns. The worker takes the same lock first, so it cannot begin
// the task until the start has been logged and the flags are settled.
bool ClsHttp::StartTask(int32_t taskCode) {
    CritSecExitor lock(*this);
    log().clear();
    log().EnterContext("StartTask", true);
    if (!checkNotRunning(log())) return false;
    log().LeaveContext();
    m_running = true;
    m_finished = false;
    m_taskCode = taskCode;
    return startBackgroundTask("StartTask");
}

// Joining with the lock held does not deadlock, because a worker clears m_running in its last
// steps under that lock and does not take it again.
bool ClsHttp::startBackgroundTask(const char* operationName) {
    // The previous worker has ended (no task runs): collect it.
    if (m_worker) m_worker->join();
    m_worker = std::make_unique<platform::Thread>();
    const bool started = m_worker->start(threadEntry, this);
    // Drops what StartTask logged, so the log holds just this start.
    log().clear();
    log().EnterContext(operationName, true);
    log().LogData("DllDate", kDllDate);
    logComponentInfo(m_componentKind);
    if (started)
        log().LogInfo("Task started in background thread.");
    else
        log().LogError("Failed to start thread");
    log().LeaveContext();
    // With no thread there is no worker to clear m_running, so it is undone here. The unstarted
    // thread object is dropped so that waitForTask does not join it.
    if (!started) {
        m_running = false;
        m_worker.reset();
    }
    return started;
}

// Takes no lock, because the worker needs that lock to run and a joiner holding it could wait
// forever.
void ClsHttp::waitForTask() {
    if (m_worker) m_worker->join();
}

// Holds the facade's lock for the whole run, so getTaskText and getTaskBytes called from another
// thread wait for the task to end. The flags change before the lock is released, so whoever takes
// it next sees results and flags that agree.
void ClsHttp::backgroundThreadProc(void* facade) {
    auto* h = static_cast<ClsHttp*>(facade);
    if (h == nullptr || h->validityWord() != kValidObject) return;
    CritSecExitor lock(*h);
    // An exception must not leave the thread's entry point. Caught here, it counts as a failed
    // task, and the flags below are still reset.
    try {
        h->m_result = false;
        h->m_textResult.clear();
        h->m_byteResult.clear();
        h->m_taskLog.clear();
        h->m_inTask = true;
        h->runTask();
    } catch (...) {
        h->m_result = false;
    }
    h->m_inTask = false;
    h->m_running = false;
    h->m_finished = true;
}

void ClsHttp::getTaskText(XString& out) {
    CritSecExitor lock(*this);
    out.copyFromX(m_textResult);
}

void ClsHttp::getTaskBytes(DataBuffer& out) {
    CritSecExitor lock(*this);
    // The append adds to what is already there, so the old content has to go first.
    out.clear();
    out.append(m_byteResult.getData(), m_byteResult.getSize());
}

// Runs the operation chosen by m_taskCode with arguments fetched by position. A missing argument
// returns early, which leaves m_result at the false set by backgroundThreadProc.
void ClsHttp::runTask() {
    XString* url = getArgText(0);
    XString* second = getArgText(1);
    // Each branch that yields a response passes through here, even with null, because
    // backgroundThreadProc does not clear m_lastResponse. A skipped call would leave an earlier
    // task's response in place.
    auto keep = [this](ClsHttpResponse* r) { m_lastResponse.reset(r); };
    switch (m_taskCode) {
    case 1:
    case 3:
    case 14:
        if (url == nullptr || second == nullptr) return;
        m_result = m_taskCode == 1   ? Download(*url, *second, nullptr)
                   : m_taskCode == 3 ? DownloadAppend(*url, *second, nullptr)
                                     : ResumeDownload(*url, *second, nullptr);
        return;
    case 2: {
        if (url == nullptr) return;
        StringBuffer text;
        m_result = quickGetStrSync(*url, text, nullptr);
        m_textResult.setFromUtf8(text.getString());
        return;
    }
    case 10:
    case 13:
        if (url == nullptr || second == nullptr) return;
        m_result = m_taskCode == 10 ? QuickDeleteStr(*url, *second, nullptr)
                                    : QuickPutStr(*url, *second, nullptr);
        return;
    case 11:
        if (url == nullptr) return;
        m_result = QuickGet(url->getUtf8(), m_byteResult, nullptr);
        return;
    case 12:
        if (url == nullptr) {
            keep(nullptr);
            return;
        }
        keep(QuickGetObj(*url, nullptr));
        m_result = m_lastResponse != nullptr;
        return;
    case 18:
        if (url == nullptr || second == nullptr) {
            keep(nullptr);
            return;
        }
        keep(PostMime(*url, *second, nullptr));
        m_result = m_lastResponse != nullptr;
        return;
    case 4:
        if (url == nullptr) {
            keep(nullptr);
            return;
        }
        keep(GetHead(*url, nullptr));
        m_result = m_lastResponse != nullptr;
        return;
    case 5:
    case 8: {
        DataBuffer* bytes = getArgBytes(1);
        XString* type = getArgText(2);
        if (url == nullptr || bytes == nullptr || type == nullptr) return;
        XString out;
        m_result = m_taskCode == 5
                       ? PostBinary(*url, *bytes, *type, getArgBool(3), getArgBool(4), out, nullptr)
                       : PutBinary(*url, *bytes, *type, getArgBool(3), getArgBool(4), out, nullptr);
        m_textResult.copyFromX(out);
        return;
    }
    case 6:
    case 15: {
        // The request comes as its XML form and is rebuilt for this run.
        ClsHttpRequest request;
        // Code 6 has the form at position 1. Code 15 has an integer at 1 and a flag at 2, so its
        // form is at 3. Only code 6 demands a form: code 15 without one goes on with the request
        // as constructed, while a form that fails to load stops either code.
        XString* form = getArgText(m_taskCode == 6 ? 1 : 3);
        // A request whose XML does not load is not sent as a default one.
        if (url == nullptr || (m_taskCode == 6 && form == nullptr) ||
            (form != nullptr && !request.loadFromXmlText(form->getUtf8()))) {
            keep(nullptr);
            return;
        }
        keep(m_taskCode == 6
                 ? PostUrlEncoded(*url, request, nullptr)
                 : SynchronousRequest(*url, getArgInt(1), getArgBool(2), request, nullptr));
        m_result = m_lastResponse != nullptr;
        return;
    }
    case 7: {
        XString* charset = getArgText(2);
        if (url == nullptr || second == nullptr || charset == nullptr) {
            keep(nullptr);
            return;
        }
        keep(PostXml(*url, *second, *charset, nullptr));
        m_result = m_lastResponse != nullptr;
        return;
    }
    case 9: {
        XString* charset = getArgText(2);
        XString* type = getArgText(3);
        if (url == nullptr || second == nullptr || charset == nullptr || type == nullptr) return;
        XString out;
        m_result =
            PutText(*url, *second, *charset, *type, getArgBool(4), getArgBool(5), out, nullptr);
        m_textResult.copyFromX(out);
        return;
    }
    case 16:
    case 17: {
        if (url == nullptr || second == nullptr) return;
        XString out;
        m_result = m_taskCode == 16 ? XmlRpc(*url, *second, out, nullptr)
                                    : XmlRpcPut(*url, *second, out, nullptr);
        m_textResult.copyFromX(out);
        return;
    }
    default:
        // An unknown code ends with m_result still false and its reason in m_taskLog.
        m_taskLog.LogError("Unknown background task code.");
        m_taskLog.LogDataLong("taskCode", m_taskCode);
        return;
    }
}

} // namespace tessaro
