#include "net/dns/HostnameResolve.h"

#include "core/TessaroObject.h"
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "net/dns/DnsCache.h"
#include "platform/namelookup.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "platform/ticks.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace tessaro {

namespace {

// Polls of the worker's busy flag: short at first, so a quick answer costs
// little, longer once the lookup is clearly slow.
constexpr uint32_t kFastPolls = 200;
constexpr uint32_t kFastPollMs = 2;
constexpr uint32_t kSlowPollMs = 10;

void formatIpv4(uint32_t addrNet, StringBuffer& out) {
    char text[16];
    platform::ipv4ToText(addrNet, text);
    out.setString(text);
}

// Reads "%d.%d.%d.%d" into an address in network byte order.
bool parseFourNumbers(const char* text, uint32_t& addrNet) {
    int a, b, c, d;
    if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return false;
    unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                              static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    std::memcpy(&addrNet, bytes, 4);
    return true;
}

// Milliseconds since start; a clock that seems to have gone back counts as
// no time passed.
uint32_t msSince(uint32_t start) {
    uint32_t now = platform::tickCountMs();
    int32_t d = static_cast<int32_t>(now - start);
    return d < 0 ? 0 : static_cast<uint32_t>(d);
}

// Holds one reference for a scope.
class RefHolder {
public:
    explicit RefHolder(HostnameResolve* r) : m_r(r) {
        if (m_r) m_r->incRefCount();
    }
    ~RefHolder() {
        if (m_r) m_r->decRefCount();
    }
    RefHolder(const RefHolder&) = delete;
    RefHolder& operator=(const RefHolder&) = delete;
    HostnameResolve* get() const { return m_r; }

private:
    HostnameResolve* m_r;
};

// One lookup through a fresh object, within timeoutMs; false with the error
// when it cannot be had.
bool lookupOnce(const char* name, uint32_t serial, uint32_t timeoutMs, const IoContext& io,
                StringBuffer& ipTextOut, uint32_t& ipOut, IoOutcome& outcome,
                const char* allocError) {
    RefHolder r(new (std::nothrow) HostnameResolve());
    if (r.get() == nullptr) {
        io.log.LogError(allocError);
        return false;
    }
    IoContext bounded(io);
    bounded.connectTimeoutMs = timeoutMs;
    return r.get()->resolve(name, serial, bounded, ipTextOut, ipOut, outcome);
}

} // namespace

HostnameResolve::~HostnameResolve() = default;

bool isDottedQuad(const char* text) {
    return text != nullptr && platform::ipv4FromText(text) != platform::kInvalidIpv4;
}

void HostnameResolve::cleanHostName(const char* name, StringBuffer& out) {
    out.setString(name);
    out.replaceFirstOccurrence("http://", "");
    out.replaceFirstOccurrence("https://", "");
    out.chopAtChar('/');
    out.chopAtChar(':');
    out.trimWhitespace();
}

void HostnameResolve::workerMain(void* arg) {
    auto* self = static_cast<HostnameResolve*>(arg);
    uint32_t addr = 0;
    if (platform::lookupIpv4(self->m_name.getString(), addr)) {
        self->m_address = addr;
        formatIpv4(addr, self->m_ipText);
    } else {
        self->m_ipText.clear();
    }
    // Results first, then the flag: the caller reads them once it sees the
    // flag clear.
    self->m_busy.store(false, std::memory_order_release);
    self->decRefCount();
}

bool HostnameResolve::resolve(const char* name, uint32_t serial, const IoContext& io,
                              StringBuffer& ipTextOut, uint32_t& ipOut, IoOutcome& outcome) {
    (void)serial;
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    const uint32_t timeoutMs = io.connectTimeoutMs;
    ipTextOut.clear();
    ipOut = 0;
    outcome.aborted = false;
    outcome.timedOut = false;

    cleanHostName(name, m_name);
    if (m_name.getSize() == 0) {
        log.LogError("Invalid hostname for resolving hostname to IP address.");
        log.LogData("hostname", name ? name : "");
        return false;
    }
    if (monitor) monitor->progressInfo("HostnameResolve", m_name.getString());

    if (monitor == nullptr || heartbeatMs == 0) {
        log.LogData("gethostbyname_blocking2", m_name.getString());
        uint32_t addr = 0;
        if (!platform::lookupIpv4(m_name.getString(), addr)) return false;
        ipOut = addr;
        formatIpv4(addr, ipTextOut);
        if (monitor) monitor->progressInfo("ResolvedToIp", ipTextOut.getString());
        return true;
    }

    log.LogData("dnsCacheLookup", m_name.getString());
    StringBuffer cached;
    if (dnsCacheLookup(m_name.getString(), cached) && parseFourNumbers(cached.getString(), ipOut)) {
        ipTextOut.setSb(cached);
        monitor->progressInfo("ResolvedToIp", cached.getString());
        log.LogData("dnsCacheHit", cached.getString());
        return true;
    }
    ipOut = 0;

    m_heartbeatMs = heartbeatMs;
    m_monitor = monitor;
    m_busy.store(true, std::memory_order_relaxed);
    incRefCount(); // the worker's reference
    uint32_t start = platform::tickCountMs();
    if (!platform::startDetachedThread(&HostnameResolve::workerMain, this)) {
        m_busy.store(false, std::memory_order_relaxed);
        decRefCount(); // the worker never ran: its reference goes too
        log.LogError("Failed to start the host name lookup thread.");
        return false;
    }
    log.LogInfo("Resolving domain name...");

    uint32_t polls = 0;
    uint32_t sinceCheck = 0;
    while (m_busy.load(std::memory_order_acquire)) {
        ++polls;
        platform::sleepMs(polls <= kFastPolls ? kFastPollMs : kSlowPollMs);
        if (++sinceCheck < heartbeatMs) continue;
        sinceCheck = 0;
        if (monitor->checkAbortAtInterval(heartbeatMs)) {
            outcome.aborted = true;
            log.LogError("DNS lookup aborted by application callback");
            return false;
        }
        if (timeoutMs != 0 && msSince(start) > timeoutMs) {
            outcome.timedOut = true;
            return false;
        }
    }

    ipTextOut.setSb(m_ipText);
    ipOut = m_address;
    if (ipTextOut.getSize() == 0) return false;
    dnsCacheInsert(m_name.getString(), ipTextOut.getString());
    monitor->progressInfo("ResolvedToIp", ipTextOut.getString());
    return true;
}

bool resolveHostnameWithRetry(const char* name, uint32_t serial, uint32_t preWaitMs,
                              const IoContext& io, StringBuffer& ipTextOut, uint32_t& ipOut,
                              IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    uint32_t timeoutMs = io.connectTimeoutMs;
    ipTextOut.clear();
    ipOut = 0;
    outcome.aborted = false;
    outcome.timedOut = false;

    uint32_t start = platform::tickCountMs();
    bool ok = lookupOnce(name, serial, timeoutMs, io, ipTextOut, ipOut, outcome,
                         "Memory allocation failure.");

    if (preWaitMs != 0) {
        uint32_t left = preWaitMs;
        while (left > 0) {
            uint32_t piece = (heartbeatMs == 0 || left < heartbeatMs) ? left : heartbeatMs;
            platform::sleepMs(piece);
            left -= piece;
            if (monitor && monitor->checkAbortAtInterval(heartbeatMs)) {
                outcome.aborted = true;
                log.LogError("DNS lookup aborted by application callback..");
                return false;
            }
        }
    }
    if (ok && ipTextOut.getSize() != 0) return true;
    if (outcome.aborted) return false;

    // What is left of the time-out for the retries.
    auto timeLeft = [&](uint32_t since) -> bool {
        if (timeoutMs == 0) return true;
        uint32_t spent = msSince(since);
        if (spent >= timeoutMs) {
            outcome.timedOut = true;
            log.LogError("DNS timed out.");
            return false;
        }
        timeoutMs -= spent;
        return true;
    };
    if (!timeLeft(start)) return false;
    outcome.timedOut = false;

    if (name == nullptr) return false;
    StringBuffer cleaned(name);
    cleaned.trimWhitespace();
    static const char kSlips[] = " \t\r\n'\"<>:/@?";
    for (const char* c = kSlips; *c; ++c)
        cleaned.removeChar(*c);
    if (cleaned.getSize() == 0) return false;
    cleaned.toLowerCase();

    if (cleaned.getSize() != static_cast<int32_t>(std::strlen(name))) {
        // Say which name the retry asks for, so a log shows what resolved.
        log.LogData("retryHostname", cleaned.getString());
        start = platform::tickCountMs();
        ok = lookupOnce(cleaned.getString(), serial, timeoutMs, io, ipTextOut, ipOut, outcome,
                        "Memory allocation error");
        if (ok && ipTextOut.getSize() != 0) return true;
        if (outcome.aborted) return false;
        if (!timeLeft(start)) return false;
        outcome.timedOut = false;
    }
    if (cleaned.countChar('.') == 1) {
        cleaned.prepend("www.");
        log.LogData("retryHostname", cleaned.getString());
        ok = lookupOnce(cleaned.getString(), serial, timeoutMs, io, ipTextOut, ipOut, outcome,
                        "Memory allocation error");
        return ok && ipTextOut.getSize() != 0;
    }
    return false;
}

} // namespace tessaro
