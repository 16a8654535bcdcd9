#pragma once

#include "http/ClsHttp.h"

namespace tessaro {

// The frame of one facade operation in the log of the thread that runs it:
// the object's own log (cleared first), or the task log on the worker.
class HttpOperation {
public:
    HttpOperation(ClsHttp& h, const char* name) : m_h(h), m_log(h.opLog()) { h.beginOp(name); }
    ~HttpOperation() {
        // The caller's event is only borrowed for the operation.
        m_h.eventHistorian().setTarget(nullptr);
        (void)m_log.LeaveContext(); // closing a log context cannot fail
    }
    HttpOperation(const HttpOperation&) = delete;
    HttpOperation& operator=(const HttpOperation&) = delete;
    bool finish(bool ok) {
        m_h.opResult(ok);
        return ok;
    }

private:
    ClsHttp& m_h;
    LogBase& m_log;
};

} // namespace tessaro
