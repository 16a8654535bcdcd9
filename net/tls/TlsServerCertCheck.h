#pragma once

// The checks a TLS client makes on the certificates a server presents: a
// chain of valid certificates that ends in a certificate of a ROOT store, and
// a name in the leaf certificate that matches the host the client meant to
// reach.

#include "pki/CertPathCheck.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class Certificate;
class LogBase;
class TessaroX509;

namespace tlscert {

// The host against the certificate's DNS and IP subject alternative names;
// the subject CN counts only when there is no DNS name. Each name is taken
// whole: one holding a NUL or another byte no host name holds matches
// nothing. The names seen are logged.
bool hostNameMatches(TessaroX509& leaf, const char* host, LogBase& log);

// The server's chain (its other certificates as intermediates, then the
// stores) up to a root of a ROOT store, checked for a TLS server: CA issuers,
// path lengths, key usages, serverAuth, no unknown critical extension, no
// weak signature or key below the root, every certificate within its
// validity period. The reason of a refusal is logged. leafKeyUsage: the key
// usage bits of which the server's certificate needs one (0: any of
// digitalSignature, keyEncipherment, keyAgreement).
[[nodiscard]] CertPathError
chainIsTrusted(Certificate& leaf, const std::vector<std::unique_ptr<Certificate>>& presented,
               uint32_t leafKeyUsage, LogBase& log, bool verbose);

// The alert a client sends for a refused chain.
int32_t alertForCertError(CertPathError e);

} // namespace tlscert

} // namespace tessaro
