#pragma once

#include "core/stream/MemDataObjSource.h"
#include "core/stream/MemoryData.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsZip2;
class LogBase;

// Where an entry taken over from another archive (AppendZip) finds its
// stored bytes: that archive's file, read with the password and the code
// page it was opened with.
struct MappedOrigin {
    XString path;
    XString decryptPassword;
    int32_t codePage = 0;
    ~MappedOrigin() { decryptPassword.secureClear(); }
};

// The stored bytes of one entry of an opened archive: the archive image
// (the archive's own block, the operation's pooled view of its file, or the
// file opened anew) and either a copy of the bytes in memory or a range
// source over the image.
struct MappedData {
    // Borrowed from the operation's pool, or ownImage.
    MemoryData* image = nullptr;
    std::unique_ptr<MemoryData> ownImage;
    std::unique_ptr<MemDataObjSource> range;
    DataBuffer block;

    // Opens the image of the archive (of the origin's file when there is
    // one); false when neither the block nor the file is there.
    [[nodiscard]] bool openImage(const ClsZip2& zip, const MappedOrigin* origin, LogBase& log);
    // Copies size bytes at offset into block; false when the image ends
    // first.
    [[nodiscard]] bool readBlock(uint64_t offset, uint64_t size);
    // A block when size is at most blockLimit, else a range source.
    [[nodiscard]] bool take(uint64_t offset, uint64_t size, uint64_t blockLimit);
};

} // namespace tessaro
