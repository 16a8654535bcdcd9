#include "net/dns/DnsCache.h"

#include "core/TessaroObject.h"
#include "core/containers/HashMap.h"
#include "core/text/StringBuffer.h"
#include "net/dns/HostnameResolve.h"

#include <memory>

namespace tessaro {

namespace {

constexpr uint32_t kBuckets = 1000;

struct DnsCacheState {
    TessaroCritSec lock;
    std::unique_ptr<HashMap> newer = std::make_unique<HashMap>(kBuckets);
    std::unique_ptr<HashMap> older;
    int insertCount = 0;
};

// Made on first use (the language makes that once, whichever threads race);
// never destroyed, so a lookup worker still running at process exit finds
// it intact.
DnsCacheState& cache() {
    static DnsCacheState* state = new DnsCacheState();
    return *state;
}

} // namespace

bool dnsCacheLookup(const char* name, StringBuffer& ipTextOut) {
    ipTextOut.clear();
    if (name == nullptr) return false;
    if (isDottedQuad(name)) {
        ipTextOut.append(name);
        return true;
    }
    DnsCacheState& c = cache();
    CritSecExitor hold(c.lock);
    if (c.newer->hashLookupString(name, ipTextOut)) return true;
    return c.older && c.older->hashLookupString(name, ipTextOut);
}

void dnsCacheInsert(const char* name, const char* ipText) {
    if (name == nullptr || ipText == nullptr) return;
    DnsCacheState& c = cache();
    CritSecExitor hold(c.lock);
    if (c.insertCount >= kDnsCacheGeneration) {
        c.older = std::move(c.newer);
        c.newer = std::make_unique<HashMap>(kBuckets);
        c.insertCount = 0;
    }
    c.newer->hashInsertString(name, ipText);
    ++c.insertCount;
}

void dnsCacheReset() {
    DnsCacheState& c = cache();
    CritSecExitor hold(c.lock);
    c.older.reset();
    c.newer = std::make_unique<HashMap>(kBuckets);
    c.insertCount = 0;
}

} // namespace tessaro
