#pragma once

#include "core/progress/ProgressMonitor.h"
#include "ssh/SshTransport.h"
#include "ssh/client/ClsSsh.h"

namespace tessaro {

// The frame of one public operation: the object's lock, the log context
// named after the member, and the progress monitor around the caller's
// event for the operations that talk to the server.
struct ClsSsh::Op {
    Op(ClsSsh& s, const char* name, ProgressEvent* event = nullptr)
        : self(s), lock(s), frame(s, name), log(s.log()) {
        if (s.m_transport) log.LogData("SshVersion", s.m_transport->serverVersion().getString());
        if (event != nullptr) pm.create(event, 0);
    }
    // A connection lost during the operation is dropped before it ends,
    // whatever the path: the next operation finds none.
    ~Op() { self.checkDisconnect(IoOutcome(), false); }
    // Logs the error and gives false when there is no connection.
    [[nodiscard]] bool needConnection(ClsSsh& s) {
        if (s.m_transport) return true;
        log.LogError("Must first connect to the SSH server.");
        return false;
    }
    ProgressMonitor* monitor() { return pm.get(); }
    bool finish(bool ok) {
        self.checkDisconnect(IoOutcome(), false);
        return frame.finish(ok);
    }

    ClsSsh& self;
    CritSecExitor lock;
    ClsOperation frame;
    LogBase& log;
    ProgressMonitorPtr pm;
};

} // namespace tessaro
