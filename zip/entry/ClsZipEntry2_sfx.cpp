// One entry into the self-extractor's payload.

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/SourceWatch.h"
#include "core/output/OutputFile.h"
#include "core/stream/FileDataSource.h"
#include "core/text/XString.h"
#include "platform/filestate.h"
#include "platform/listedsource.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/read/ZipWalkEntry.h"
#include "zip/sfx/SimpleArchive.h"

#include <memory>
#include <string>

namespace tessaro {

namespace {
// Larger entries of an opened archive go through a temporary file.
constexpr uint64_t kSfxInMemoryLimit = 50000000;
} // namespace

// Puts one zip entry into the self-extractor's payload, choosing the append call on the archive by
// where the entry's content lives. An entry of an opened zip is decoded first, through memory or a
// temporary file depending on its declared size, so the payload receives plain bytes. Files on
// disk go in under a watch, listed folders as directory records, and in-memory data straight from
// its buffer. A false return means the entry was refused or a step failed.
bool ClsZipEntry2::addToSfxArchive(SimpleArchive& a, ProgressMonitor* pm, LogBase& log) {
    if (!isValid()) return false;
    StringBuffer name;
    getFileName(name);
    name.replaceAllOccurrences("\\", "/");
    switch (m_type) {
    case kMapped: {
        if (!m_walk) return false;
        FileTime64 t;
        uint16_t dosDate = 0, dosTime = 0;
        (void)dosStamp(dosDate, dosTime);
        t.setFromDosDateTime(dosDate, dosTime);
        const uint32_t attrs = m_walk->m_central.m_externalAttributes & 0xFF;
        // 0x10 is the DOS directory bit, so attributes of 0x11 (read-only directory) also take
        // this path, and nothing is decoded.
        if (attrs & 0x10) return a.writeDirRecord(name.getString(), t.get64(), attrs, log);
        if (getCompressedSize() == 0)
            return a.appendMemory(name.getString(), nullptr, 0, t.get64(), attrs, pm, log);
        // The declared size decides: exactly 50000000 bytes still decodes in memory.
        // inflateToOutput caps its output at that same size, so the buffer cannot outgrow the
        // limit.
        if (m_walk->listedUncompressedSize() > kSfxInMemoryLimit) {
            OutputFile tmp;
            XString tmpPath;
            if (!tmp.createTempFile("tsz", m_zip->tempDir().getUtf8(), tmpPath, log)) {
                log.LogError("Failed to get temp filename for archive");
                return false;
            }
            // No monitor is passed here; progress is left to the append below, which receives pm.
            bool ok = inflateToOutput(&tmp, nullptr, log) && !tmp.writeFailed();
            tmp.close();
            if (ok) {
                // The reader lives only in this block, so it is closed before the temporary file
                // is deleted; Windows can refuse to delete an open file.
                std::unique_ptr<FileDataSource> src(openFileDataSource(tmpPath.getUtf8(), log));
                ok = src && a.appendSource(name.getString(), *src, t.get64(), attrs, pm, log);
            }
            // A temporary file left behind (logged) does not undo the entry.
            (void)deleteFileX(tmpPath, &log);
            return ok;
        }
        DataBuffer plain;
        if (!inflateToMemory(plain, nullptr, log)) return false;
        return a.appendMemory(name.getString(), plain.getData(), plain.getSize(), t.get64(), attrs,
                              pm, log);
    }
    case kFile: {
        if (m_sourceIsDirectory) {
            // The listed node itself, never what a link put there leads to;
            // its time converted as a file's is.
            platform::FileState st;
            if (lookListedSource(st) != platform::ListedOpen::Folder) {
                log.LogError("What was added as a folder is no longer one.");
                log.LogData("path", sourcePath());
                log.LogData("reason", "gone, or a link or file stands there or on its way");
                return false;
            }
            std::string leaf = sourcePath();
            // "/data/photos/" is cut to "/data/photos", then to "photos". A path without
            // separators stays whole, since npos + 1 wraps to 0.
            while (leaf.size() > 1 && (leaf.back() == '/' || leaf.back() == '\\'))
                leaf.pop_back();
            leaf.erase(0, leaf.find_last_of("/\\") + 1);
            return a.writeDirRecord(name.getString(), platform::fileTimeOfNs(st.modifiedNs),
                                    platform::attributesOfState(st, leaf.c_str()), log);
        }
        SourceWatch watch;
        return openListedSource(watch, log) &&
               a.appendFile(sourcePath(), name.getString(), pm, log, &watch);
    }
    case kData:
        return a.appendData(name.getString(), m_data ? m_data->getData() : nullptr,
                            m_data ? m_data->getSize() : 0, log);
    case kNewDir:
        return a.appendDir(name.getString(), log);
    // kSkipped entries end here.
    default:
        return false;
    }
}

} // namespace tessaro
