#pragma once

#include "core/text/StringBuffer.h"
#include "net/IoOutcome.h"
#include "net/dns/RefCountedObject.h"
#include "net/socket/IoContext.h"

#include <atomic>
#include <cstdint>

namespace tessaro {

class LogBase;
class ProgressMonitor;

// One host-name lookup. Without a heartbeat and a monitor it blocks in the
// system resolver. With them it asks the process-wide cache first and, on a
// miss, runs the resolver on a worker thread while the caller polls, so that
// the caller's time-out and the application's abort can end the wait. The
// object is shared with the worker through its reference count: when the
// caller gives up first, the worker deletes it on its way out.
class HostnameResolve : public RefCountedObject {
public:
    HostnameResolve() = default;

    // Resolves name to an IPv4 address: ipTextOut receives "a.b.c.d" (empty
    // on failure), ipOut the address in network byte order. The outcome's
    // aborted and timedOut tell why a lookup through the worker ended without
    // an answer. The context's connect time-out bounds the lookup (0: no
    // bound). serial is the caller's socket number (for diagnostics only).
    [[nodiscard]] bool resolve(const char* name, uint32_t serial, const IoContext& io,
                               StringBuffer& ipTextOut, uint32_t& ipOut, IoOutcome& outcome);

    // The host part of a name that may carry a scheme, a path or a port.
    static void cleanHostName(const char* name, StringBuffer& out);

protected:
    ~HostnameResolve() override;

private:
    static void workerMain(void* arg);

    StringBuffer m_name;
    uint32_t m_heartbeatMs = 0;
    ProgressMonitor* m_monitor = nullptr; // borrowed; never touched by the worker
    StringBuffer m_ipText;                // written by the worker before m_busy clears
    uint32_t m_address = 0;
    std::atomic<bool> m_busy{false};
};

// The entry the sockets use: a lookup, and when it fails, more lookups of the
// name with common typing slips removed (blanks, quotes, brackets, '@' ...)
// and, for a name with one dot, with "www." in front. The context's connect
// time-out covers every attempt; preWaitMs is a delay after the first
// attempt.
[[nodiscard]] bool resolveHostnameWithRetry(const char* name, uint32_t serial, uint32_t preWaitMs,
                                            const IoContext& io, StringBuffer& ipTextOut,
                                            uint32_t& ipOut, IoOutcome& outcome);

// True when the text reads as an IPv4 address the way the connect code reads
// it; "255.255.255.255" reads as an error there, so it is not one.
bool isDottedQuad(const char* text);

} // namespace tessaro
