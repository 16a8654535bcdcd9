/*
 * Backs object serial numbers, the critical section's destructor and the breadcrumb counters.
 * Serial numbers come from one process counter that threads draw on in runs of 256, so the shared
 * atomic is touched once per run.
 */
#include "core/TessaroObject.h"

namespace tessaro {

namespace {
std::atomic<uint64_t> g_nextSerial{100};

// Indexed by the Breadcrumb value, so the order here must follow the enum exactly.
const char* const kBreadcrumbNames[breadcrumbs::kCount] = {
    "ClsZipGcp",  "ClsZipEntryGcp", "ClsMailManGcp",   "ClsImapGcp",    "ImapGcp",
    "ClsDkimGcp", "DkimGcp",        "ClsCryptGcp",     "ClsMimeGcp",    "Pop3GCP",
    "CryptGCP",   "EmailGCP",       "MimeMessage2GCP", "PpmdModelGCP",  "TreeNodeGCP",
    "HttpGCP",    "FtpGCP",         "SocketGCP",       "StackGCP",      "InflateGCP",
    "OutputGCP",  "CertGCP",        "UL1GCP",          "ProgressMonGCP"};
} // namespace

namespace {
constexpr uint64_t kSerialRun = 256;
} // namespace

void TessaroObject::reserveSerials() {
    // The first run is 100 to 355 and the next starts at 356, whichever thread asks. Numbers left
    // over when a thread ends are never used.
    t_nextSerial = g_nextSerial.fetch_add(kSerialRun, std::memory_order_relaxed);
    t_serialEnd = t_nextSerial + kSerialRun;
}

TessaroObject::~TessaroObject() = default;

uint64_t TessaroObject::peekNextSerial() {
    // Equal ends mean this thread has no run in hand; another thread may reserve the run first, so
    // the value is then only a forecast.
    return t_nextSerial != t_serialEnd ? t_nextSerial
                                       : g_nextSerial.load(std::memory_order_relaxed);
}

TessaroCritSec::~TessaroCritSec() {
    // Enter and leave once so a thread that still holds the section finishes
    // first.
    m_mutex.lock();
    m_mutex.unlock();
}

namespace breadcrumbs {
std::atomic<int32_t> g_counters[kCount];

int32_t get(Breadcrumb which) {
    return g_counters[static_cast<int>(which)].load(std::memory_order_relaxed);
}
const char* name(Breadcrumb which) {
    return kBreadcrumbNames[static_cast<int>(which)];
}
void clearAll() {
    for (auto& b : g_counters)
        b.store(0, std::memory_order_relaxed);
}
} // namespace breadcrumbs

} // namespace tessaro
