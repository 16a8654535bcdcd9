#pragma once

// Writes entries into an archive the way the archive writer does, reduced to
// the entry calls (local records, central records, end record), for tests
// that need archives of our own making.

#include "core/log/LogBase.h"
#include "core/output/Output.h"
#include "core/text/DataBuffer.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/format/ZipEndOfDir.h"

#include <cstdint>
#include <vector>

namespace tessaro::archtest {

// Local records of every entry, then their central records, then the end
// record: what the archive writer will do, reduced to the entry calls.
inline bool writeArchive(Output& out, const std::vector<ClsZipEntry2*>& entries, int32_t codePage,
                         LogBase& log, uint64_t start = 0) {
    uint64_t offset = start;
    for (ClsZipEntry2* e : entries) {
        uint64_t csize = 0;
        uint32_t crc = 0;
        bool notFound = false, denied = false;
        if (!e->zipEntry(&out, offset, nullptr, log, csize, crc, codePage, notFound, denied, false))
            return false;
    }
    const uint64_t dirStart = offset;
    uint32_t count = 0;
    for (ClsZipEntry2* e : entries) {
        if (!e->isWritten() || !e->cache()) continue;
        if (!e->zipDirEntry(&out, offset, log, codePage, 0, false)) return false;
        ++count;
    }
    ZipEndOfDir end;
    end.m_signature = ZipEndOfDir::kSignature;
    end.m_entriesOnDisk = end.m_totalEntries = count;
    end.m_dirSize = static_cast<uint32_t>(offset - dirStart);
    end.m_dirOffset = dirStart;
    DataBuffer rec;
    end.write(rec);
    return out.write(rec.getData(), rec.getSize(), 1, nullptr, log) == 1;
}

} // namespace tessaro::archtest
