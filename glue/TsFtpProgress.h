#pragma once

#include <cstdint>

namespace tessaro {

// The native object behind a script's TsFtpProgress value: the host makes
// it, the FTP plug-in borrows it for one call. The order of the fourteen
// operations is the interface between the two modules, so nothing may be
// added before them; the destructor is not virtual for the same reason (the
// plug-in never deletes one). Texts are UTF-8. A flag set to a non-zero
// byte asks for an abort or a skip.
class TsFtpProgress {
public:
    // 1
    virtual void PercentDone(int32_t percent, uint8_t* abort) {}
    // 2
    virtual void AbortCheck(uint8_t* abort) {}
    // 3: the one-argument event nothing of the FTP client raises.
    virtual void Event3(int64_t value) {}
    // 4 to 6
    virtual void BeginDownloadFile(const char* path, uint8_t* skip) {}
    virtual void EndDownloadFile(const char* path, int64_t numBytes) {}
    virtual void VerifyDownloadDir(const char* path, uint8_t* skip) {}
    // 7 to 9: two-argument events nothing of the FTP client raises.
    virtual void Event7(const char* path, uint8_t* skip) {}
    virtual void Event8(const char* text, int64_t value) {}
    virtual void Event9(const char* path, uint8_t* skip) {}
    // 10, 11
    virtual void VerifyDeleteDir(const char* path, uint8_t* skip) {}
    virtual void VerifyDeleteFile(const char* path, uint8_t* skip) {}
    // 12, 13: bytes so far and bytes per second.
    virtual void UploadRate(uint32_t bytesSoFar, uint32_t bytesPerSec) {}
    virtual void DownloadRate(uint32_t bytesSoFar, uint32_t bytesPerSec) {}
    // 14
    virtual void ProgressInfo(const char* name, const char* value) {}

protected:
    TsFtpProgress() = default;
    ~TsFtpProgress() = default;
    TsFtpProgress(const TsFtpProgress&) = default;
    TsFtpProgress& operator=(const TsFtpProgress&) = default;
};

} // namespace tessaro
