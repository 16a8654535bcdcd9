#pragma once

#include "core/ClsBase.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/XString.h"

#include <cstdint>

namespace tessaro {

class ClsRarEntry;

// A RAR archive as a script sees it: the remembered path, the listed file
// headers, entries handed out as independent copies, and extraction of the
// whole archive. No lock: one script thread uses it.
class ClsRar : public ClsBase {
public:
    ClsRar();
    ~ClsRar() override;

    // Lists the archive. The same path again answers at once when its listing
    // succeeded; after a failed listing it lists again.
    [[nodiscard]] bool Open(const XString& path);
    // Remembers the path without reading the archive; always true.
    [[nodiscard]] bool FastOpen(const XString& path);
    [[nodiscard]] bool Close();
    // Extracts every entry of the remembered archive into the directory.
    [[nodiscard]] bool Unrar(const XString& dir);
    // New entries (the caller owns them), or null.
    [[nodiscard]] ClsRarEntry* GetEntryByName(const XString& name);
    [[nodiscard]] ClsRarEntry* GetEntryByIndex(int32_t index);
    int32_t get_NumEntries() const { return m_entries.getSize(); }

private:
    [[nodiscard]] ClsRarEntry* makeEntry(int32_t index);
    void forgetListing();

    XString m_path;
    ExtPtrArray m_entries;
    bool m_listed = false;
};

} // namespace tessaro
