// libFuzzer target for ".caf" bucket files of the response entry store:
// the slot directory, key lookups (CRC then the stored key) and entries
// with their bzip2-packed head and body. Build and run with
//   tools/fuzz.sh cafbucket 60
// Checked: no crash, leak or huge allocation; a found key equals the key
// asked for; an entry that reads has its key, head and body within limits.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/cache/CacheEntry.h"
#include "http/cache/CacheFileDir.h"
#include "http/cache/HttpCache.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    DataBuffer file;
    file.append(data, static_cast<uint32_t>(size));
    LogNull log;
    CacheFileDir dir;
    if (!dir.loadFromData(file, log)) return 0;
    for (uint32_t i = 0; i < dir.count(); ++i) {
        StringBuffer key;
        if (!CacheEntry::readKey(file, dir.offsetAt(i), key)) continue;
        uint32_t offset = 0;
        if (CacheFile::findRecord(file, std::string_view(key.getString(), key.getSize()), offset,
                                  log)) {
            StringBuffer again;
            if (!CacheEntry::readKey(file, offset, again) || !again.equalsSb(key)) std::abort();
        }
        CacheEntry e;
        if (e.read(file, dir.offsetAt(i), log)) {
            if (e.body().getSize() > CacheEntry::kMaxBody ||
                static_cast<uint32_t>(e.headerText().getSize()) >= CacheEntry::kMaxHead)
                std::abort();
        }
    }
    uint32_t offset = 0;
    CacheFile::findRecord(file, "http://example.com/", offset, log);
    return 0;
}
