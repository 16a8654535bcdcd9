#pragma once

#include <cstdint>

namespace tessaro {

// The application's progress callback. Every operation has a default body
// that does nothing and lets the operation go on, so an application overrides
// only what it wants. An out abort flag set to true asks the running
// operation to stop; the defaults leave it false.
//
// Subsystems that report events of their own (mail, zip, sockets ...) add
// their component events here when they are built.
class ProgressEvent {
public:
    ProgressEvent() = default;
    virtual ~ProgressEvent();

    ProgressEvent(const ProgressEvent&) = delete;
    ProgressEvent& operator=(const ProgressEvent&) = delete;

    // The whole-number percentage (0-100) rose to `percent`.
    virtual void PercentDone(int32_t percent, bool& abort);
    // A periodic question whether to stop.
    virtual void AbortCheck(bool& abort);
    // A heartbeat at the monitor's heartbeat period (value is 0 from the
    // progress monitor).
    virtual void HeartBeat(int32_t value, bool& abort);
    // Whether the callback belongs to a component that wants component events.
    virtual bool ComponentQuery();
    // Name/value information about the running operation.
    virtual void ProgressInfo(const char* name, const char* value);
};

} // namespace tessaro
