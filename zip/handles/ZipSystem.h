#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessaro {

class ClsZip2;
class ClsZipEntry2;

// Holds one archive object and every entry object it made, and finds entries
// again by id, so that script objects never keep a pointer to an entry. Each
// archive handle (ZipDn) and entry handle (ZipEntryDn) holds one reference;
// whichever drops the last one deletes the ZipSystem.
class ZipSystem : public TessaroCritSec {
public:
    ZipSystem();
    ~ZipSystem() override;

    void addRef();
    // Drops one reference; last is true when that was the final one (the
    // caller then deletes this). A count already at 0 stays there.
    int32_t release(bool& last);
    int32_t refCount();

    // Takes ownership; the previous archive is deleted.
    void setZip(ClsZip2* zip);
    ClsZip2* getZip() const { return m_zip.get(); }

    // Takes ownership of the entry; returns its registry position.
    int32_t registerEntry(ClsZipEntry2* entry);
    // Deletes every registered entry.
    void clearEntries();
    // The registered entry with that id, trying position hint first; hint is
    // updated to where it was found. Null when none.
    ClsZipEntry2* getEntryById(int32_t id, int32_t& hint);
    int32_t numRegistered();

private:
    // Counted without the lock: every entry handle a walk makes and drops
    // takes and gives one reference.
    std::atomic<int32_t> m_refCount{0};
    std::unique_ptr<ClsZip2> m_zip;
    ExtPtrArray m_entries;
};

} // namespace tessaro
