#pragma once

#include <cstdint>

namespace tessaro {

class ClsZipEntry2;
class DataBuffer;
class LogBase;
class XString;
class ZipSystem;

// An entry handle: an entry id and a reference on the ZipSystem that
// registered it. Every use looks the entry up again, so a handle whose entry
// was deleted or whose archive was closed simply finds nothing.
class ZipEntryDn {
public:
    // Takes a reference on the system when it is not null. hint is where the
    // registry holds the entry, listPos where the archive's list does; both
    // are only first guesses.
    ZipEntryDn(ZipSystem* system, int32_t entryId, int32_t hint, int32_t listPos = 0);
    virtual ~ZipEntryDn();

    ZipEntryDn(const ZipEntryDn&) = delete;
    ZipEntryDn& operator=(const ZipEntryDn&) = delete;

    // The entry, or null when it is gone. The registry position found is
    // kept for the next call.
    ClsZipEntry2* resolve() const;
    // The entry after this one in the archive's list that is not skipped, as
    // a new handle on the same system; null at the end or when it is gone.
    [[nodiscard]] ZipEntryDn* nextEntry() const;
    // The entry's name (UTF-8) into out; out untouched when it is gone.
    void getFileName(XString& out) const;
    // The entry's uncompressed bytes; false when it is gone or they cannot be
    // produced.
    [[nodiscard]] bool inflateToBuffer(DataBuffer& out, LogBase& log) const;
    // The entry's data as raw deflate bytes (ClsZipEntry2::copyCompressed);
    // false when it is gone.
    [[nodiscard]] bool copyCompressed(DataBuffer& out, LogBase& log) const;

    int32_t entryId() const { return m_entryId; }
    ZipSystem* zipSystem() const { return m_system; }

private:
    int32_t m_entryId;
    mutable int32_t m_hint;
    mutable int32_t m_listPos;
    ZipSystem* m_system;
};

} // namespace tessaro
