/*
 * Writes and reads whole files, and checks the folders that lead to them for links.
 * writeFileReplacing fills a temporary file beside the target and swaps it in once complete;
 * loadRegularFile reads a file of bounded size into a buffer; realFoldersBelow walks from a root
 * down to a file's folder. They share no state, so a caller that wants the folders checked runs
 * realFoldersBelow before it opens the path.
 */
#include "http/cache/ExclusiveFile.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "platform/beneath.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/random.h"

#include <cstring>
#include <string>

namespace tessaro {

namespace {

// Writes in pieces of at most 1 GiB, because writeFile counts in 32 bits: 2.5 GiB goes out as 1, 1
// and 0.5 GiB. A piece written short is a failure.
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
    // A name of this write's own: another writer's file beside the target
    // (another process, or one of this process through another cache
    // object) is never taken over or removed, so neither write can put the
    // other's half-written bytes in place.
    const uint32_t flags =
        platform::kFileAttributeNormal | (ownerOnly ? platform::kFileFlagOwnerOnly : 0);
    StringBuffer temp;
    platform::FileHandle h = platform::kInvalidFileHandle;
    // Another round, with a fresh tag, follows only when the name was already taken; after a
    // different error a new name would not help.
    for (int attempt = 0; attempt < 4 && h == platform::kInvalidFileHandle; ++attempt) {
        unsigned char tag[8];
        if (!platform::randomBytes(tag, sizeof tag)) break;
        temp.setString(path);
        temp.appendChar('.');
        temp.appendHexBytes(tag, sizeof tag);
        temp.append(".part");
        h = platform::createFile(temp.getString(), platform::kGenericWrite, 0, platform::kCreateNew,
                                 flags);
        if (h == platform::kInvalidFileHandle &&
            platform::getLastError() != platform::kErrorFileExists)
            break;
    }
    if (h == platform::kInvalidFileHandle) {
        log.LogError("Failed to create file");
        log.LogData("filename", temp.getString());
        return false;
    }
    bool ok = (headLength == 0 || writeAll(h, head, headLength)) &&
              (dataLength == 0 || writeAll(h, data, dataLength));
    // closeHandle stands first so that the handle is closed even after a failed write, and an
    // error it reports keeps the temporary file from replacing path.
    ok = platform::closeHandle(h) && ok;
    if (ok) ok = platform::replaceFile(temp.getString(), path);
    if (!ok) {
        log.LogError("Failed to write file");
        log.LogData("filename", path);
        platform::deleteFile(temp.getString());
    }
    return ok;
}

// missing separates an absent file or folder from the other failures. An empty file gives true
// with out empty; after a failure out is empty too, so the return value has to be looked at.
bool loadRegularFile(const char* path, uint32_t maxSize, DataBuffer& out, bool& missing) {
    out.clear();
    missing = false;
    const platform::FileHandle h = platform::openRegularFile(path, false);
    if (h == platform::kInvalidFileHandle) {
        const uint32_t err = platform::getLastError();
        missing = err == platform::kErrorFileNotFound || err == platform::kErrorPathNotFound;
        return false;
    }
    int64_t size = 0;
    // The size is compared with maxSize before the cast to 32 bits, so the cast loses nothing and
    // no memory is asked for an oversized file.
    bool ok = platform::getFileSizeEx(h, &size) && size >= 0 && size <= maxSize &&
              out.ensureBuffer(static_cast<uint32_t>(size) + 1);
    if (ok && size > 0) {
        uint32_t got = 0;
        ok = platform::readFile(h, out.getData(), static_cast<uint32_t>(size), &got) &&
             got == static_cast<uint32_t>(size);
        if (ok) out.setDataSize(got);
    }
    (void)platform::closeHandle(h); // read only: nothing to lose
    if (!ok) out.clear();
    return ok;
}

// With root "/c/" and path "/c/18/52/234.caf" the folders become "18/52": the root is cut off, the
// file name dropped and leading slashes removed, which leaves a path relative to base.
bool realFoldersBelow(const char* root, const char* path, bool create) {
    const size_t rootLength = std::strlen(root);
    if (std::strncmp(root, path, rootLength) != 0) return false;
    std::string folders(path + rootLength);
    for (char& c : folders)
        if (c == '\\') c = '/';
    const size_t last = folders.rfind('/');
    folders = last == std::string::npos ? std::string() : folders.substr(0, last);
    while (!folders.empty() && folders.front() == '/')
        folders.erase(0, 1);
    const platform::FileHandle base = platform::openBaseDirectory(root, create);
    if (base == platform::kInvalidFileHandle)
        return !create && platform::getLastError() == platform::kErrorPathNotFound;
    bool ok = true;
    if (!folders.empty()) {
        // Each level entered without following a link (made when asked).
        const platform::FileHandle dir =
            platform::openDirectoryBeneath(base, folders.c_str(), create);
        ok = dir != platform::kInvalidFileHandle;
        // The error is read before base is closed, since a later call may change it.
        if (!ok && !create) ok = platform::getLastError() == platform::kErrorPathNotFound;
        if (dir != platform::kInvalidFileHandle) (void)platform::closeHandle(dir);
    }
    (void)platform::closeHandle(base);
    return ok;
}

} // namespace tessaro
