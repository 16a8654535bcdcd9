#include "core/TessaroObject.h"

namespace tessaro {

namespace {
std::atomic<uint64_t> g_nextSerial{100};
std::atomic<int32_t> g_breadcrumbs[breadcrumbs::kCount];

const char* const kBreadcrumbNames[breadcrumbs::kCount] = {
    "ClsZipGcp",  "ClsZipEntryGcp", "ClsMailManGcp",   "ClsImapGcp",    "ImapGcp",
    "ClsDkimGcp", "DkimGcp",        "ClsCryptGcp",     "ClsMimeGcp",    "Pop3GCP",
    "CryptGCP",   "EmailGCP",       "MimeMessage2GCP", "PpmdModelGCP",  "TreeNodeGCP",
    "HttpGCP",    "FtpGCP",         "SocketGCP",       "StackGCP",      "InflateGCP",
    "OutputGCP",  "CertGCP",        "UL1GCP",          "ProgressMonGCP"};
} // namespace

namespace {

// Each thread takes serial numbers from a run of its own, reserved from the
// counter a run at a time: threads that make objects at a high rate would
// otherwise fight over the counter's cache line on every construction.
// Numbers stay unique and count up by one within a thread; the first thread
// still starts at 100.
constexpr uint64_t kSerialRun = 256;
thread_local uint64_t t_nextSerial = 0;
thread_local uint64_t t_serialEnd = 0;

uint64_t takeSerial() {
    if (t_nextSerial == t_serialEnd) {
        t_nextSerial = g_nextSerial.fetch_add(kSerialRun, std::memory_order_relaxed);
        t_serialEnd = t_nextSerial + kSerialRun;
    }
    return t_nextSerial++;
}

} // namespace

TessaroObject::TessaroObject() : m_serial(takeSerial()) {}

// A copy is a new object and takes a serial number of its own.
TessaroObject::TessaroObject(const TessaroObject&) : m_serial(takeSerial()) {}

TessaroObject::~TessaroObject() = default;

uint64_t TessaroObject::peekNextSerial() {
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
void set(Breadcrumb which, int32_t value) {
    g_breadcrumbs[static_cast<int>(which)].store(value, std::memory_order_relaxed);
}
int32_t get(Breadcrumb which) {
    return g_breadcrumbs[static_cast<int>(which)].load(std::memory_order_relaxed);
}
const char* name(Breadcrumb which) {
    return kBreadcrumbNames[static_cast<int>(which)];
}
void clearAll() {
    for (auto& b : g_breadcrumbs)
        b.store(0, std::memory_order_relaxed);
}
} // namespace breadcrumbs

} // namespace tessaro
