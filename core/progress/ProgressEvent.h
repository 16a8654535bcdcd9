#pragma once

#include <cstdint>

namespace tessaro {

// The application's progress callback. Each hook defaults to an empty body
// that lets the operation continue, so an application overrides just the
// hooks it cares about. An out abort (or skip) flag set to true asks the running
// operation to stop (or to pass over the item); the defaults leave it false.
//
// The operations keep a fixed order: the first five serve every long
// operation, the rest are events of one component each (transfers, HTTP,
// archives, mail). Slots that no component raises yet carry neutral names;
// the component that comes to raise one gives it its name and argument types.
class ProgressEvent {
public:
    ProgressEvent() = default;
    virtual ~ProgressEvent();

    ProgressEvent(const ProgressEvent&) = delete;
    ProgressEvent& operator=(const ProgressEvent&) = delete;

    // 1: the whole-number percentage (0-100) rose to `percent`.
    virtual void PercentDone(int32_t percent, bool& abort);
    // 2: a periodic question whether to stop.
    virtual void AbortCheck(bool& abort);
    // 3: a heartbeat at the monitor's heartbeat period (value is 0 from the
    // progress monitor).
    virtual void HeartBeat(int32_t value, bool& abort);
    // 4: whether the callback belongs to a component that wants component
    // events.
    [[nodiscard]] virtual bool ComponentQuery();
    // 5: name/value information about the running operation.
    virtual void ProgressInfo(const char* name, const char* value);

    // 6 to 15: component events not raised yet.
    virtual void ComponentEvent6(int64_t a, int64_t b);
    virtual void ComponentEvent7(int64_t a, int64_t b);
    virtual void ComponentEvent8(int64_t a, int64_t b, int64_t c);
    virtual void ComponentEvent9(int64_t a, int64_t b, int64_t c, int64_t d);
    virtual void ComponentEvent10(int64_t a, int64_t b, int64_t c, int64_t d);
    virtual void ComponentEvent11(int64_t a, int64_t b, int64_t c, int64_t d);
    virtual void ComponentEvent12(int64_t a, int64_t b, int64_t c, int64_t d);
    virtual void ComponentEvent13(int64_t a, int64_t b, int64_t c);
    virtual void ComponentEvent14(int64_t a, int64_t b, int64_t c);
    virtual void ComponentEvent15(int64_t a, int64_t b, int64_t c);
    // 16: a one-argument event of the file-transfer component.
    virtual void ComponentEvent16(int64_t a);

    // 17 to 24: file transfers and tree walks. A skip flag set to true passes
    // over the file or directory.
    virtual void BeginDownloadFile(const char* path, bool& skip);
    virtual void EndDownloadFile(const char* path, int64_t numBytes);
    virtual void VerifyDownloadDir(const char* path, bool& skip);
    virtual void ComponentEvent20(const char* path, bool& skip);
    virtual void ComponentEvent21(const char* a, int64_t b);
    virtual void ComponentEvent22(const char* path, bool& skip);
    virtual void VerifyDeleteDir(const char* path, bool& skip);
    virtual void VerifyDeleteFile(const char* path, bool& skip);

    // 25, 26: transfer rates: bytes so far and bytes per second.
    virtual void SendRate(uint32_t bytesSoFar, uint32_t bytesPerSec);
    virtual void ReceiveRate(uint32_t bytesSoFar, uint32_t bytesPerSec);

    // 27 to 32: the HTTP exchange.
    virtual void HttpChunked();
    virtual void HttpBeginReceive();
    virtual void HttpEndReceive(bool success);
    virtual void HttpBeginSend();
    virtual void HttpEndSend(bool success);
    virtual void HttpRedirect(const char* urlBefore, const char* newUrl, bool& abort);

    // 33: one entry of a TAR archive (path in UTF-8, size in two 32-bit
    // halves); the skip flag comes in with the caller's decision.
    virtual void TarEntry(const char* path, uint32_t sizeLow, uint32_t sizeHigh, bool isDirectory,
                          bool& skip);

    // 34: one e-mail downloaded from a mailbox.
    virtual void EmailReceived(const char* subject, const char* fromAddress, const char* fromName,
                               const char* returnPath, const char* date, const char* uidl,
                               int32_t sizeInBytes);
};

} // namespace tessaro
