#pragma once

#include <string>

namespace tessaro {

// Public suffixes ("com", "co.uk", "github.io": names under which unrelated
// people register their own) from the system's copy of the Public Suffix
// List, both its ICANN and its private section. Names are lower-case ASCII
// (an IDN in its A-label form). Without a list on the machine every name
// counts as a public suffix, so a cookie stays with the host that set it.

// The name is a public suffix (an unlisted top-level label counts as one).
[[nodiscard]] bool isPublicSuffix(const char* name);
// The registrable part of a host name: its public suffix and one label
// more ("shop.example.co.uk" gives "example.co.uk"); empty when the name is
// a public suffix itself.
std::string registrableDomain(const char* host);
// The domain (lower-case, no leading ".") is the host's registrable domain
// or lies between it and the host ("shop.example.co.uk" for
// "www.shop.example.co.uk"): a domain a cookie of that host may name. An
// address has no such domain.
[[nodiscard]] bool domainWithinRegistrable(const char* host, const char* domain);

} // namespace tessaro
