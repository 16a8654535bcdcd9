#pragma once

#include <cstddef>
#include <cstdint>

// Host-name lookup (IPv4 only). The lookup blocks for as long as the system
// resolver takes; callers that need a bound run it on a worker thread. It is
// safe to call from several threads at once.
namespace tessaro::platform {

// The first IPv4 address of the name, in network byte order. False (last
// error set to a WinSock lookup code) when the name does not resolve or has
// no IPv4 address.
[[nodiscard]] bool lookupIpv4(const char* name, uint32_t& addrNet);

// The canonical name the resolver gives for a name (the official host name),
// into out of size n; false when there is none.
[[nodiscard]] bool lookupCanonicalName(const char* name, char* out, size_t n);

// A replacement for the system resolver, for tests: lookupIpv4 calls it
// instead (it may sleep or fail as it likes) and lookupCanonicalName answers
// with the name itself. Null restores the system resolver. Set it while no
// lookup is running.
using NameLookupHook = bool (*)(const char* name, uint32_t& addrNet);
void setNameLookupHook(NameLookupHook hook);

} // namespace tessaro::platform
