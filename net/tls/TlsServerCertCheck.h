#pragma once

// The checks a TLS client makes on the certificates a server presents: a
// chain of valid certificates that ends in a certificate of a ROOT store, and
// a name in the leaf certificate that matches the host the client meant to
// reach.

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class Certificate;
class LogBase;
class TessaroX509;

namespace tlscert {

// Whether one certificate name (possibly "*.example.org") covers the host.
// A wildcard stands for exactly one whole left-most label, never for part of
// a public suffix of two labels or fewer; case does not matter.
bool hostMatchesPattern(const char* pattern, const char* host);

// The host against the certificate's DNS and IP subject alternative names;
// the subject CN counts only when there is no DNS name. The names seen are
// logged.
bool hostNameMatches(TessaroX509& leaf, const char* host, LogBase& log);

// Walks from the leaf through the server's other certificates (each must
// carry a valid signature of the next) and then through the stores, to a
// certificate of a ROOT store; every certificate on the way must be within
// its validity period. The reason of a failure is logged.
bool chainIsTrusted(Certificate& leaf, std::vector<std::unique_ptr<Certificate>>& presented,
                    LogBase& log, bool verbose);

} // namespace tlscert

} // namespace tessaro
