#pragma once

#include "core/progress/ProgressEvent.h"

#include <cstdint>

namespace tessaro {

// The progress event of the archive code: the general percent, abort and
// heartbeat events become their zip forms (writing or unzipping by the
// write-phase flag), and sixteen zip events follow. Every zip event does
// nothing here; the plug-in's bridge forwards them to the application.
class ZipCallback : public ProgressEvent {
public:
    ZipCallback() = default;
    ~ZipCallback() override = default;

    void PercentDone(int32_t percent, bool& abort) override {
        if (m_writePhase)
            WritePercentDone(percent, abort);
        else
            UnzipPercentDone(percent, abort);
    }
    void AbortCheck(bool& abort) override { ZipAbortCheck(&abort); }
    void HeartBeat(int32_t, bool& abort) override { ZipAbortCheck(&abort); }

    virtual void ZipAbortCheck(bool* abort) {}
    virtual void WritePercentDone(int32_t percent, bool& abort) {}
    virtual void UnzipPercentDone(int32_t percent, bool& abort) {}
    virtual void BeforeAddFile(const char* path, uint32_t size, bool& skip) {}
    virtual void BeforeAddDir(const char* path, bool& skip) {}
    virtual void AfterAddFile(const char* path, uint32_t size, bool& abort) {}
    virtual void BeforeWriteEntry(const char* name, uint32_t size, bool& skip) {}
    virtual void AfterWriteEntry(const char* name, uint32_t size, uint32_t compressedSize,
                                 bool& abort) {}
    virtual void BeforeUnzipEntry(const char* name, uint32_t compressedSize, uint32_t size,
                                  bool isDirectory, bool& skip) {}
    virtual void AfterUnzipEntry(const char* name, uint32_t compressedSize, uint32_t size,
                                 bool isDirectory, bool& abort) {}
    virtual void AppendFilesStart() {}
    virtual void AppendFilesFinish() {}
    virtual void WriteStart() {}
    virtual void WriteFinish() {}
    virtual void UnzipStart() {}
    virtual void UnzipFinish() {}

    // Set by the writers before they report, cleared by the extraction.
    bool m_writePhase = false;
};

} // namespace tessaro
