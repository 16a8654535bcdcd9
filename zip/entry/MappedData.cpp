/*
 * Finds the archive image that holds an entry's stored bytes, then either copies a span of it into
 * memory or sets up a range source over it. openImage must succeed first, since readBlock and take
 * both work through the image pointer it sets. Spans up to the caller's limit end up in block,
 * larger ones in range.
 */
#include "zip/entry/MappedData.h"

#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/read/MemoryDataPool.h"

namespace tessaro {

bool MappedData::openImage(const ClsZip2& zip, const MappedOrigin* origin, LogBase& log) {
    image = nullptr;
    ownImage = std::make_unique<MemoryData>();
    if (origin == nullptr) {
        if (const unsigned char* bytes = zip.archiveBytes()) {
            ownImage->setMemory(bytes, zip.archiveLength());
            image = ownImage.get();
            return true;
        }
    }
    const XString& path = origin ? origin->path : zip.openedPath();
    if (path.getSizeUtf8() == 0) return false;
    if (MemoryDataPool* pool = MemoryDataPool::current()) {
        // A pooled image is only borrowed, so the object made above is dropped and image alone
        // refers to the pool's one.
        ownImage.reset();
        image = pool->getOrOpen(path.getUtf8(), log);
        return image != nullptr;
    }
    if (!ownImage->openFile(path.getUtf8(), log)) return false;
    image = ownImage.get();
    return true;
}

bool MappedData::readBlock(uint64_t offset, uint64_t size) {
    block.clear();
    // A sum that wraps past 64 bits comes out below offset.
    if (!image || offset + size < offset) return false;
    uint64_t at = offset;
    // getBytesAt may give fewer bytes than asked, so each pass goes on where the last one ended:
    // if 10 bytes are wanted and 6 come first, the next request is for 4 at offset + 6.
    while (block.getSize() < size) {
        const uint64_t left = size - block.getSize();
        uint32_t avail = 0;
        const unsigned char* p = image->getBytesAt(
            at,
            static_cast<uint32_t>(left > MemoryData::kMaxFileRead ? MemoryData::kMaxFileRead
                                                                  : left),
            avail);
        if (!p || avail == 0) return false;
        if (!block.append(p, avail)) return false;
        at += avail;
    }
    return true;
}

bool MappedData::take(uint64_t offset, uint64_t size, uint64_t blockLimit) {
    if (offset + size < offset) return false;
    if (size <= blockLimit) return readBlock(offset, size);
    // The range source must not run past the image: check the last byte.
    uint32_t avail = 0;
    if (size > 0 && (!image || !image->getBytesAt(offset + size - 1, 1, avail) || avail == 0))
        return false;
    range = std::make_unique<MemDataObjSource>();
    range->init(image, offset, size);
    return true;
}

} // namespace tessaro
