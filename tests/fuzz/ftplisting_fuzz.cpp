// libFuzzer target for the FTP listing parsers: every input is cut into
// lines and run through the format detection with all its tests and
// parsers, and through the MLSD parser. Build and run with
// tools/fuzz.sh ftplisting <seconds>.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/os/FileInfo.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"

#include <cstddef>
#include <cstdint>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    StringBuffer text(data, static_cast<int32_t>(size), 0);
    LogNull log;
    {
        Ftp2 ftp;
        ExtPtrArray lines;
        lines.setOwnsItems(true);
        text.split('\n', false, false, lines);
        ftp.parseDirListing(lines, log);
        for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i) {
            FileInfo* e = ftp.getDirEntry(i);
            if (e == nullptr || (e->m_isDirectory != 0) == (e->m_isFile != 0)) __builtin_trap();
        }
    }
    {
        Ftp2 ftp;
        ExtPtrArray lines;
        lines.setOwnsItems(true);
        text.split('\n', false, false, lines);
        ftp.parseMlsdListing(lines, log, true);
    }
    return 0;
}
