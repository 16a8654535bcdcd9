// libFuzzer target for the FTP listing parsers: every input is cut into
// lines and run through the format detection with all its tests and
// parsers, and through the MLSD parser; the same text parsed where it lies
// must give the same listing, with the same count of unreadable lines. The
// formats that take a name whole from its line (Unix, MM-DD-YY, rights
// listings, MLSD) must give names that stand in the input as they are. A
// line ends at its line end, so no name holds LF unless the input's lines
// end with CR LF (a bare LF is a name's byte there), and none holds CR LF;
// a Unix link's name ends at its " -> ", so none holds one. The input held against the listing as
// its name list never fails.
// Build and run with tools/fuzz.sh ftplisting <seconds>.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/os/FileInfo.h"
#include "core/os/SysTimeRec.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

using namespace tessaro;

namespace {

// Both parses must see one "now" (some formats date entries with it).
void fixedClock(SysTimeRec& out) {
    out.clear();
    out.m_year = 2026;
    out.m_month = 6;
    out.m_day = 15;
    out.m_hour = 12;
}

void sameListing(Ftp2& a, Ftp2& b, bool crlf) {
    if (a.getNumDirEntries() != b.getNumDirEntries() || a.m_listingType != b.m_listingType ||
        a.unreadListingLines() != b.unreadListingLines())
        __builtin_trap();
    for (int32_t i = 0; i < a.getNumDirEntries(); ++i) {
        const FileInfo* x = a.getDirEntry(i);
        const FileInfo* y = b.getDirEntry(i);
        if (x == nullptr || y == nullptr || (x->m_isDirectory != 0) == (x->m_isFile != 0))
            __builtin_trap();
        const std::string_view name(x->m_path.getString(),
                                    static_cast<size_t>(x->m_path.getSize()));
        if ((!crlf && name.find('\n') != std::string_view::npos) ||
            name.find("\r\n") != std::string_view::npos ||
            (a.m_listingType == 0 && x->m_isLink != 0 &&
             name.find(" -> ") != std::string_view::npos))
            __builtin_trap();
        if (x->m_path.getSize() != y->m_path.getSize() ||
            std::memcmp(x->m_path.getString(), y->m_path.getString(),
                        static_cast<size_t>(x->m_path.getSize())) != 0 ||
            x->m_isDirectory != y->m_isDirectory || x->m_isFile != y->m_isFile ||
            x->m_isLink != y->m_isLink || x->m_size64 != y->m_size64 ||
            x->m_lastWrite.get64() != y->m_lastWrite.get64() ||
            x->m_creation.get64() != y->m_creation.get64())
            __builtin_trap();
        if (a.dirEntryIndexByName(x->m_path.getString()) !=
            b.dirEntryIndexByName(x->m_path.getString()))
            __builtin_trap();
    }
}

// The first names of a listing whose format keeps names whole are bytes
// of the input.
void namesFromInput(const Ftp2& ftp, bool mlsd, std::string_view input) {
    if (!mlsd && ftp.m_listingType != 0 && ftp.m_listingType != 1 && ftp.m_listingType != 2) return;
    const int32_t n = ftp.getNumDirEntries() < 16 ? ftp.getNumDirEntries() : 16;
    for (int32_t i = 0; i < n; ++i) {
        const StringBuffer& name = ftp.getDirEntry(i)->m_path;
        const std::string_view want(name.getString(), static_cast<size_t>(name.getSize()));
        if (want.empty() || input.find(want) == std::string_view::npos) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const StringBuffer text(data, static_cast<int32_t>(size), 0);
    LogNull log;
    for (bool mlsd : {false, true}) {
        Ftp2 byLines, byText;
        byLines.setUtcClock(fixedClock);
        byText.setUtcClock(fixedClock);
        ExtPtrArray lines;
        lines.setOwnsItems(true);
        text.split('\n', false, false, lines);
        if (mlsd) {
            byLines.parseMlsdListing(lines, log, true);
            byText.parseMlsdListing(text, log, true);
        } else {
            byLines.parseDirListing(lines, log);
            byText.parseDirListing(text, log);
        }
        const std::string_view input(reinterpret_cast<const char*>(data), size);
        sameListing(byLines, byText, input.find("\r\n") != std::string_view::npos);
        namesFromInput(byText, mlsd, std::string_view(reinterpret_cast<const char*>(data), size));
        // The input as the folder's name list too: the check of the listing
        // against it names only what disagrees, and agrees when it does not.
        DataBuffer names;
        names.append(data, static_cast<uint32_t>(size));
        std::vector<std::string> disagree;
        if (byText.listingAgreesWith(names, disagree) != disagree.empty()) __builtin_trap();
    }
    return 0;
}
