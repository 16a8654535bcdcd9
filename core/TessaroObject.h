#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tessaro {

// Root of the library's objects. Every object gets a process-wide serial number
// when it is made; the first one in a process is 100.
class TessaroObject {
public:
    // Inline: parsers make objects by the million.
    TessaroObject() : m_serial(takeSerial()) {}
    TessaroObject(const TessaroObject&) : m_serial(takeSerial()) {}
    TessaroObject& operator=(const TessaroObject&) { return *this; }
    virtual ~TessaroObject();

    uint64_t serialNumber() const { return m_serial; }

    // The value the next object will take (diagnostics and tests).
    static uint64_t peekNextSerial();

private:
    // Each thread takes serial numbers from a run of its own, reserved from
    // the process's counter a run at a time: threads that make objects at a
    // high rate would otherwise fight over the counter's cache line on every
    // construction. Numbers stay unique and count up by one within a thread;
    // the first thread still starts at 100.
    static uint64_t takeSerial() {
        if (t_nextSerial == t_serialEnd) reserveSerials();
        return t_nextSerial++;
    }
    static void reserveSerials();
    static inline thread_local uint64_t t_nextSerial = 0;
    static inline thread_local uint64_t t_serialEnd = 0;

    uint64_t m_serial;
};

// A boxed signed 32-bit integer (occurrence counts in string maps).
class TessaroInt : public TessaroObject {
public:
    explicit TessaroInt(int32_t v) : m_value(v) {}
    int32_t m_value;
};

// The lock of the library: re-entrant by the thread that holds it.
class TessaroCritSec {
public:
    TessaroCritSec() = default;
    // Waits for a thread that still holds the section before it goes away.
    virtual ~TessaroCritSec();

    TessaroCritSec(const TessaroCritSec&) = delete;
    TessaroCritSec& operator=(const TessaroCritSec&) = delete;

    void enterCriticalSection() { m_mutex.lock(); }
    void leaveCriticalSection() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds a critical section for the lifetime of a scope.
class CritSecExitor {
public:
    explicit CritSecExitor(TessaroCritSec& cs) : m_cs(cs) { m_cs.enterCriticalSection(); }
    ~CritSecExitor() { m_cs.leaveCriticalSection(); }
    CritSecExitor(const CritSecExitor&) = delete;
    CritSecExitor& operator=(const CritSecExitor&) = delete;

private:
    TessaroCritSec& m_cs;
};

// Breadcrumb counters: process-wide markers that code throughout the library
// sets to record how far it got; reported after an internal exception. They
// are diagnostic only, so relaxed atomics are enough.
enum class Breadcrumb : int {
    ClsZipGcp,
    ClsZipEntryGcp,
    ClsMailManGcp,
    ClsImapGcp,
    ImapGcp,
    ClsDkimGcp,
    DkimGcp,
    ClsCryptGcp,
    ClsMimeGcp,
    Pop3GCP,
    CryptGCP,
    EmailGCP,
    MimeMessage2GCP,
    PpmdModelGCP,
    TreeNodeGCP,
    HttpGCP,
    FtpGCP,
    SocketGCP,
    StackGCP,
    InflateGCP,
    OutputGCP,
    CertGCP,
    UL1GCP,
    ProgressMonGCP,
    Count
};

namespace breadcrumbs {
constexpr int kCount = static_cast<int>(Breadcrumb::Count);
// The counters; set inline, since parsers mark every element.
extern std::atomic<int32_t> g_counters[kCount];
inline void set(Breadcrumb which, int32_t value) {
    g_counters[static_cast<int>(which)].store(value, std::memory_order_relaxed);
}
int32_t get(Breadcrumb which);
// The counter's name as it appears in the internal-exception log.
const char* name(Breadcrumb which);
void clearAll();
} // namespace breadcrumbs

} // namespace tessaro
