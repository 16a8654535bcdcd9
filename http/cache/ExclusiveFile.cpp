#include "http/cache/ExclusiveFile.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tessaro {

namespace {

bool writeAll(platform::FileHandle h, const void* data, uint64_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const uint32_t piece = n > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(n);
        uint32_t written = 0;
        if (!platform::writeFile(h, p, piece, &written) || written != piece) return false;
        p += piece;
        n -= piece;
    }
    return true;
}

} // namespace

bool writeFileReplacing(const char* path, const void* head, uint32_t headLength, const void* data,
                        uint64_t dataLength, bool ownerOnly, LogBase& log) {
    StringBuffer temp(path);
    temp.append(".part");
    const uint32_t flags =
        platform::kFileAttributeNormal | (ownerOnly ? platform::kFileFlagOwnerOnly : 0);
    platform::FileHandle h = platform::kInvalidFileHandle;
    for (int attempt = 0; attempt < 2 && h == platform::kInvalidFileHandle; ++attempt) {
        h = platform::createFile(temp.getString(), platform::kGenericWrite, 0, platform::kCreateNew,
                                 flags);
        // A leftover of a write that died: removed (a link, not its target)
        // and created anew once.
        if (h == platform::kInvalidFileHandle && attempt == 0 &&
            platform::getLastError() == platform::kErrorFileExists)
            platform::deleteFile(temp.getString());
        else if (h == platform::kInvalidFileHandle)
            break;
    }
    if (h == platform::kInvalidFileHandle) {
        log.LogError("Failed to create file");
        log.LogData("filename", temp.getString());
        return false;
    }
    bool ok = (headLength == 0 || writeAll(h, head, headLength)) &&
              (dataLength == 0 || writeAll(h, data, dataLength));
    ok = platform::closeHandle(h) && ok;
    if (ok) ok = platform::replaceFile(temp.getString(), path);
    if (!ok) {
        log.LogError("Failed to write file");
        log.LogData("filename", path);
        platform::deleteFile(temp.getString());
    }
    return ok;
}

} // namespace tessaro
