#pragma once

namespace tessaro {

// What ended an SSH wait that did not get its message.
struct SshReadStatus {
    bool connectionClosed = false;
    bool timedOut = false;
    bool aborted = false;
    bool socketError = false;

    void clear() { *this = SshReadStatus(); }
};

} // namespace tessaro
