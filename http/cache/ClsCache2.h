#pragma once

#include "core/ClsBase.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// The response cache's files: roots, directory levels and what the last
// fetch found. The settings exist now; no root is ever added by the HTTP
// client yet, so the cache stays inactive.
class ClsCache2 : public ClsBase, public TessaroCritSec {
public:
    ClsCache2();
    ~ClsCache2() override;

    // Roots, levels and the file-lock switch of another cache.
    void copySettings(ClsCache2& other);

    int32_t numRoots();
    bool useFileLocks() const { return m_useFileLocks; }
    int32_t levels() const { return m_levels; }

private:
    bool m_useFileLocks = true;
    // Owned StringBuffers, in the order added.
    ExtPtrArray m_roots;
    int32_t m_levels = 0;
    StringBuffer m_lastResourceName;
    double m_lastExpiration = 0;
    StringBuffer m_lastEtag;
};

} // namespace tessaro
