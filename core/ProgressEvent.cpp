/*
 * Default answers of the progress callback: the ones given an abort flag overwrite it with false,
 * and the rest have no effect.
 */
#include "core/ProgressEvent.h"

namespace tessaro {

ProgressEvent::~ProgressEvent() = default;

void ProgressEvent::PercentDone(int32_t, bool& abort) {
    abort = false;
}

void ProgressEvent::AbortCheck(bool& abort) {
    abort = false;
}

void ProgressEvent::HeartBeat(int32_t, bool& abort) {
    abort = false;
}

bool ProgressEvent::ComponentQuery() {
    return false;
}

void ProgressEvent::ProgressInfo(const char*, const char*) {}

} // namespace tessaro
