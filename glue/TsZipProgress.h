#pragma once

#include "glue/TsObject.h"

#include <cstdint>

namespace tessaro {

// The application's zip progress object: a native object made outside the
// TsZip plug-in and handed to it as a script argument. The order of the
// operations is part of the interface. Setting a skip or abort flag byte to
// anything but 0 requests that action.
class TsZipProgress : public TsObject {
public:
    ~TsZipProgress() override = default;

    virtual void WritePercentDone(int32_t percent, uint8_t* abort) {}
    virtual void UnzipPercentDone(int32_t percent, uint8_t* abort) {}
    virtual void ZipAbortCheck(uint8_t* abort) {}
    virtual void BeforeAddFile(const char* path, uint32_t size, uint8_t* skip) {}
    virtual void BeforeAddDir(const char* path, uint8_t* skip) {}
    virtual void AfterAddFile(const char* path, uint32_t size, uint8_t* abort) {}
    virtual void BeforeWriteEntry(const char* name, uint32_t size, uint8_t* skip) {}
    virtual void AfterWriteEntry(const char* name, uint32_t size, uint32_t compressedSize,
                                 uint8_t* abort) {}
    virtual void BeforeUnzipEntry(const char* name, uint32_t compressedSize, uint32_t size,
                                  uint8_t* skip) {}
    virtual void AfterUnzipEntry(const char* name, uint32_t compressedSize, uint32_t size,
                                 uint8_t* abort) {}
    virtual void AppendFilesStart() {}
    virtual void AppendFilesFinish() {}
    virtual void WriteStart() {}
    virtual void WriteFinish() {}
    virtual void UnzipStart() {}
    virtual void UnzipFinish() {}
};

} // namespace tessaro
