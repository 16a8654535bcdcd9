// The entries of the current listing a call may act on: the folder-level
// verdict (Ftp2::listingMayBeActedOn), and per entry its name's safety, a
// name listed twice, the pattern a call acts on, and files against folders.
// The tree walks, the entry count and deleting by pattern all go through
// here.

#include "core/log/LogBase.h"
#include "core/os/FileInfo.h"
#include "ftp/ClsFtp2.h"

#include <cstring>
#include <vector>

namespace tessaro {

namespace {

bool isDotName(const RemoteName& name) {
    return name.text().equals(".") || name.text().equals("..");
}

} // namespace

bool ClsFtp2::isSafeListedName(const StringBuffer& name, bool backslashSeparates) {
    const int32_t n = name.getSize();
    if (n == 0 || name.equals(".") || name.equals("..")) return false;
    const char* s = name.getString();
    // A NUL inside the name cuts the C string short of the stored size.
    if (static_cast<int32_t>(std::strlen(s)) != n) return false;
    for (int32_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (c == '/' || (backslashSeparates && c == '\\') || c == '\r' || c == '\n') return false;
    }
    const bool letter = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
    if (n >= 2 && letter && s[1] == ':') return false;
    return true;
}

int32_t ClsFtp2::entryCount(ProgressMonitor* pm) {
    StringBuffer text;
    if (!m_ftp->ensureDirListing(this, pm, log(), m_verboseListing, text)) return -1;
    return m_ftp->getNumDirEntries();
}

bool ClsFtp2::listingActionable(ProgressMonitor* pm) {
    if (m_ftp->listingMayBeActedOn(this, log(), pm)) return true;
    m_leftOut = true;
    return false;
}

void ClsFtp2::actionableEntries(std::vector<ListedItem>& files, std::vector<ListedItem>* dirs,
                                ProgressMonitor* pm, const ftplisting::NamePattern* only) {
    LogBase& lg = log();
    Ftp2& f = *m_ftp;
    if (f.unreadListingLines() > 0) {
        lg.LogError("Listing lines that could not be read are left out.");
        lg.LogDataLong("unreadLines", f.unreadListingLines());
        m_leftOut = true;
    }
    // "\" is part of a Unix name; a Windows server takes it for a separator,
    // and names there match patterns in any case.
    const bool windows = f.m_systemType.containsIgnoreCase("windows");
    const int32_t n = f.getNumDirEntries();
    // A name listed twice may be a line a name with a line break planted:
    // none of its entries is known to be the file it names.
    std::vector<bool> repeated;
    f.repeatedEntryNames(repeated);
    int32_t unmatched = 0;
    for (int32_t i = 0; i < n; ++i) {
        const FileInfo* e = f.getDirEntry(i);
        if (e == nullptr || (dirs == nullptr && e->m_isDirectory != 0)) continue;
        ListedItem item{i, RemoteName()};
        if (!f.dirEntryRemoteName(i, item.name) || isDotName(item.name)) continue;
        if (only != nullptr && !only->matches(ftplisting::lineText(item.name.text()), !windows)) {
            ++unmatched;
            continue;
        }
        if (repeated[static_cast<size_t>(i)]) {
            lg.LogError("Left out a name the listing holds more than once.");
            lg.LogData("name", item.name.text().getString());
            m_leftOut = true;
            continue;
        }
        // Checked before the type probe, which would change into the name.
        if (!isSafeListedName(item.name.localName(), windows)) {
            lg.LogError("Left out a listed name that is no single name in this folder.");
            lg.LogData("name", item.name.text().getString());
            m_leftOut = true;
            continue;
        }
        if (!f.probeIsDirectory(i, lg, pm))
            files.push_back(std::move(item));
        else if (dirs != nullptr)
            dirs->push_back(std::move(item));
    }
    if (unmatched > 0) {
        lg.LogInfo("Passed over listed names the pattern does not match.");
        lg.LogDataLong("notMatched", unmatched);
    }
}

} // namespace tessaro
