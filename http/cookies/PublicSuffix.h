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

} // namespace tessaro
