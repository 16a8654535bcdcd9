/*
 * Supplies do-nothing defaults for the callbacks, so a subclass that overrides a few leaves the
 * rest harmless. Hooks with an out flag write false into it instead of leaving it alone, so the
 * caller reads a defined answer even from a variable it never set. TarEntry is the exception: its
 * flag carries a decision in and is left untouched.
 */
#include "core/progress/ProgressEvent.h"

namespace tessaro {

// Virtual, so deleting a subclass through a ProgressEvent pointer runs the subclass destructor
// too.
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

// A subclass has to override this to declare that it wants component events.
bool ProgressEvent::ComponentQuery() {
    return false;
}

void ProgressEvent::ProgressInfo(const char*, const char*) {}

void ProgressEvent::ComponentEvent6(int64_t, int64_t) {}
void ProgressEvent::ComponentEvent7(int64_t, int64_t) {}
void ProgressEvent::ComponentEvent8(int64_t, int64_t, int64_t) {}
void ProgressEvent::ComponentEvent9(int64_t, int64_t, int64_t, int64_t) {}
void ProgressEvent::ComponentEvent10(int64_t, int64_t, int64_t, int64_t) {}
void ProgressEvent::ComponentEvent11(int64_t, int64_t, int64_t, int64_t) {}
void ProgressEvent::ComponentEvent12(int64_t, int64_t, int64_t, int64_t) {}
void ProgressEvent::ComponentEvent13(int64_t, int64_t, int64_t) {}
void ProgressEvent::ComponentEvent14(int64_t, int64_t, int64_t) {}
void ProgressEvent::ComponentEvent15(int64_t, int64_t, int64_t) {}
void ProgressEvent::ComponentEvent16(int64_t) {}

void ProgressEvent::BeginDownloadFile(const char*, bool& skip) {
    skip = false;
}

void ProgressEvent::EndDownloadFile(const char*, int64_t) {}

void ProgressEvent::VerifyDownloadDir(const char*, bool& skip) {
    skip = false;
}

void ProgressEvent::ComponentEvent20(const char*, bool& skip) {
    skip = false;
}

void ProgressEvent::ComponentEvent21(const char*, int64_t) {}

void ProgressEvent::ComponentEvent22(const char*, bool& skip) {
    skip = false;
}

// False lets the directory be deleted, so an application that wants to keep one must override this
// and set the flag.
void ProgressEvent::VerifyDeleteDir(const char*, bool& skip) {
    skip = false;
}

void ProgressEvent::VerifyDeleteFile(const char*, bool& skip) {
    skip = false;
}

void ProgressEvent::SendRate(uint32_t, uint32_t) {}
void ProgressEvent::ReceiveRate(uint32_t, uint32_t) {}

void ProgressEvent::HttpChunked() {}
void ProgressEvent::HttpBeginReceive() {}
void ProgressEvent::HttpEndReceive(bool) {}
void ProgressEvent::HttpBeginSend() {}
void ProgressEvent::HttpEndSend(bool) {}

void ProgressEvent::HttpRedirect(const char*, const char*, bool& abort) {
    abort = false;
}

// The skip decision the caller passed in stands unless an application
// changes it.
void ProgressEvent::TarEntry(const char*, uint32_t, uint32_t, bool, bool&) {}

void ProgressEvent::EmailReceived(const char*, const char*, const char*, const char*, const char*,
                                  const char*, int32_t) {}

} // namespace tessaro
