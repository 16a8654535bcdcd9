#pragma once

#include "core/progress/ProgressEvent.h"

#include <cstdint>

namespace tessaro {

// The event a progress monitor reports to when the application gave none:
// it remembers the last percentage and answers every question with an abort
// request that can be set from outside (for example by the thread that
// started an asynchronous operation).
class AsyncProgressEvent : public ProgressEvent {
public:
    AsyncProgressEvent() = default;
    ~AsyncProgressEvent() override;

    void PercentDone(int32_t percent, bool& abort) override;
    void AbortCheck(bool& abort) override;
    void HeartBeat(int32_t value, bool& abort) override;

    void requestAbort(bool on) { m_abortRequested = on; }
    bool abortRequested() const { return m_abortRequested; }
    int32_t lastPercent() const { return m_lastPercent; }

private:
    bool m_abortRequested = false;
    int32_t m_lastPercent = 0;
};

} // namespace tessaro
