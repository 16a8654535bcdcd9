/*
 * Answers each of its callbacks with the stored abort flag, so a request is seen at the next one.
 */
#include "core/progress/AsyncProgressEvent.h"

namespace tessaro {

AsyncProgressEvent::~AsyncProgressEvent() = default;

void AsyncProgressEvent::PercentDone(int32_t percent, bool& abort) {
    m_lastPercent = percent;
    abort = m_abortRequested;
}

void AsyncProgressEvent::AbortCheck(bool& abort) {
    abort = m_abortRequested;
}

void AsyncProgressEvent::HeartBeat(int32_t, bool& abort) {
    abort = m_abortRequested;
}

} // namespace tessaro
