/*
 * Resolves a host name to an IPv4 address or to its canonical name through getaddrinfo, whose
 * failures become WinSock codes in the last error. Both lookups check one atomic hook pointer
 * first, and while a hook is set the system resolver is not asked.
 */
#include "platform/namelookup.h"

#include "platform/errors.h"

#include <atomic>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tessaro::platform {

namespace {

std::atomic<NameLookupHook> g_hook{nullptr};

uint32_t lookupErrorCode(int rc) {
    switch (rc) {
    case EAI_AGAIN:
        return kWsaTryAgain;
    case EAI_FAIL:
        return kWsaNoRecovery;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return kWsaNoData;
    // EAI_NONAME and every code not listed above count as an unknown host.
    default:
        return kWsaHostNotFound;
    }
}

} // namespace

void setNameLookupHook(NameLookupHook hook) {
    // Pairs with the acquire loads in the lookups: what the caller wrote before setting the hook
    // is visible to the thread that runs it.
    g_hook.store(hook, std::memory_order_release);
}

bool lookupIpv4(const char* name, uint32_t& addrNet) {
    addrNet = 0;
    if (name == nullptr || *name == '\0') {
        setLastError(kWsaHostNotFound);
        return false;
    }
    if (NameLookupHook hook = g_hook.load(std::memory_order_acquire)) {
        if (hook(name, addrNet)) return true;
        setLastError(kWsaHostNotFound);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        setLastError(lookupErrorCode(rc));
        return false;
    }
    bool found = false;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
            addrNet = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(res);
    if (!found) setLastError(kWsaNoData);
    return found;
}

bool lookupCanonicalName(const char* name, char* out, size_t n) {
    if (out == nullptr || n == 0) return false;
    out[0] = '\0';
    if (name == nullptr || *name == '\0') return false;
    if (g_hook.load(std::memory_order_acquire) != nullptr) {
        // strncpy adds no terminator when it fills its count, hence the explicit one; with n of 4,
        // "host" comes out as "hos".
        std::strncpy(out, name, n - 1);
        out[n - 1] = '\0';
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        setLastError(lookupErrorCode(rc));
        return false;
    }
    // getaddrinfo puts the canonical name in the first entry of the list, so the others need no
    // look.
    bool ok = res != nullptr && res->ai_canonname != nullptr;
    if (ok) {
        std::strncpy(out, res->ai_canonname, n - 1);
        out[n - 1] = '\0';
    }
    freeaddrinfo(res);
    return ok;
}

} // namespace tessaro::platform
