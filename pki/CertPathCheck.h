#pragma once

// Certificate path validation for every user of the chain check (TLS server
// certificates, S/MIME signers): the chain is built from the certificates the
// peer supplied and the stores up to a root of a ROOT store, then each
// certificate is checked for what its place in the chain needs.

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class Certificate;
class LogBase;
class SystemCerts;

enum class CertPurpose { TlsServer, EmailProtection };

// Why a chain was refused; the TLS client picks its alert from it.
enum class CertPathError {
    None,
    Unreadable,        // a certificate does not parse
    Expired,           // outside its validity period
    UntrustedRoot,     // no way to a root of a ROOT store
    BadSignature,      // a signature in the chain does not verify
    NotCa,             // an issuer that is not a CA
    PathLength,        // an issuer's path length constraint is exceeded
    KeyUsage,          // key usage or extended key usage forbids the use
    CriticalExtension, // a critical extension we do not process
    WeakAlgorithm,     // MD2/MD5/SHA-1 signature, short RSA key, unknown curve
    NameConstraints,   // a name outside an issuer's name constraints
};

struct CertPathPolicy {
    CertPurpose purpose = CertPurpose::TlsServer;
    // Key usage bits of which the end entity needs one, when it has a key
    // usage extension; 0 takes the purpose's usual set.
    uint32_t leafKeyUsage = 0;
};

// RSA keys shorter than this are refused below the root.
constexpr int32_t kMinRsaKeyBits = 2048;

// Checks an ordered chain: chain[0] is the end entity, each next one the
// issuer of the one before, the last the trust anchor (a root of a ROOT
// store). Signatures are not checked here (the chain building does). The
// reason of a refusal is logged as an error naming the certificate and its
// place (0 = the end entity).
[[nodiscard]] CertPathError checkCertPath(const std::vector<Certificate*>& chain,
                                          const CertPathPolicy& policy, LogBase& log);

// Builds the chain of `leaf` from the certificates given with it (in any
// order) and the stores, then checks it with checkCertPath.
[[nodiscard]] CertPathError
verifyCertChain(Certificate& leaf, const std::vector<std::unique_ptr<Certificate>>& presented,
                const CertPathPolicy& policy, SystemCerts& stores, LogBase& log, bool verbose);

const char* certPathErrorText(CertPathError e);

} // namespace tessaro
