/*
 * Decides whether a certificate chain may serve a TLS server or an e-mail signer. verifyCertChain
 * extends a path from the end entity through the supplied certificates, lets the stores complete
 * it up to a trusted root and hands the ordered path to checkCertPath. That function first loads a
 * profile of each certificate, then walks from position 0 to the anchor and returns the first
 * refusal it meets. Signatures are verified only while the path is built, so a direct caller of
 * checkCertPath must bring a chain whose signatures have already been checked.
 */
#include "pki/CertPathCheck.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"
#include "pki/ec/EcKey.h"
#include "pki/rsa/RsaKey.h"
#include "pki/x509/CertProfile.h"
#include "pki/x509/NameConstraints.h"
#include "pki/x509/SignatureCheck.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

namespace {

const char* kRsaKeyOid = "1.2.840.113549.1.1.1";
const char* kEcKeyOid = "1.2.840.10045.2.1";

// Extensions whose meaning this check applies or that change nothing for
// it; any other one marked critical refuses the certificate.
bool extensionIsProcessed(const std::string& oid) {
    // An OID listed here lets a critical extension pass, so a new entry needs matching handling in
    // checkCertPath unless ignoring the extension cannot widen what the certificate allows.
    static const char* const known[] = {
        "2.5.29.19", // basicConstraints
        "2.5.29.15", // keyUsage
        "2.5.29.37", // extKeyUsage
        "2.5.29.17", // subjectAltName
        "2.5.29.14", // subjectKeyIdentifier
        "2.5.29.35", // authorityKeyIdentifier
        "2.5.29.32", // certificatePolicies (no policy is required of a path)
        "2.5.29.30", // nameConstraints
    };
    for (const char* k : known)
        if (oid == k) return true;
    return false;
}

const char* purposeOid(CertPurpose p) {
    return p == CertPurpose::TlsServer ? "1.3.6.1.5.5.7.3.1" : "1.3.6.1.5.5.7.3.4";
}

// One common bit is enough for the end entity: with the TLS set, a certificate that allows only
// key encipherment passes, while one that allows only certificate signing does not.
uint32_t defaultLeafUsage(CertPurpose p) {
    using namespace keyusage;
    return p == CertPurpose::TlsServer ? (kDigitalSignature | kKeyEncipherment | kKeyAgreement)
                                       : (kDigitalSignature | kNonRepudiation);
}

bool sameDer(Certificate& a, Certificate& b) {
    return a.der().equals(b.der());
}

// isExpired also answers false when no MsCertificate can be created, so that creation is checked
// first; otherwise a certificate whose dates were not examined would pass as valid.
bool withinValidity(Certificate& cert) {
    LogNull quiet;
    return cert.ensureMsCertificate(quiet) && !cert.isExpired(quiet);
}

// Logs the refusal: the reason, then which certificate of the chain.
CertPathError refuse(CertPathError e, const char* reason, Certificate& cert, size_t index,
                     LogBase& log) {
    LogNull quiet;
    XString dn;
    cert.getSubjectDN(dn, quiet);
    std::string line = "Certificate refused: ";
    line += reason;
    log.LogError(line.c_str());
    log.LogData("refusedCertificate", dn.getUtf8());
    log.LogDataLong("chainPosition", static_cast<int32_t>(index));
    return e;
}

// The key's algorithm and size: RSA from 2048 bits, EC on a NIST curve.
bool keyIsStrongEnough(const CertProfile& p, std::string& why) {
    if (p.keyAlgorithmOid == kRsaKeyOid) {
        RsaKey key;
        LogNull quiet;
        if (!rsaPublicKeyFromDer(p.keyBits, key, quiet)) {
            why = "its RSA key cannot be read or is longer than 16384 bits.";
            return false;
        }
        // The limit is inclusive: a modulus of 2048 bits passes, one of 2047 is refused and its
        // length goes into the message.
        if (key.modulusLength() < kMinRsaKeyBits) {
            why = "its RSA key is shorter than 2048 bits (" + std::to_string(key.modulusLength()) +
                  ").";
            return false;
        }
        return true;
    }
    if (p.keyAlgorithmOid == kEcKeyOid) {
        if (ec::curveFromOid(p.keyParameterOid.c_str()) == ec::Curve::None) {
            why = "its elliptic curve is not supported.";
            return false;
        }
        return true;
    }
    why = "its key algorithm is not supported (" + p.keyAlgorithmOid + ").";
    return false;
}

} // namespace

const char* certPathErrorText(CertPathError e) {
    switch (e) {
    case CertPathError::None:
        return "accepted";
    case CertPathError::Unreadable:
        return "a certificate cannot be read";
    case CertPathError::Expired:
        return "a certificate is expired or not yet valid";
    case CertPathError::UntrustedRoot:
        return "the chain does not end in a trusted root";
    case CertPathError::BadSignature:
        return "a signature in the chain does not verify";
    case CertPathError::NotCa:
        return "an issuer is not a certificate authority";
    case CertPathError::PathLength:
        return "a path length constraint is exceeded";
    case CertPathError::KeyUsage:
        return "a key usage does not allow this use";
    case CertPathError::CriticalExtension:
        return "an unknown critical extension";
    case CertPathError::WeakAlgorithm:
        return "a weak signature algorithm or key";
    case CertPathError::NameConstraints:
        return "a name is outside an issuer's name constraints";
    }
    return "";
}

// Which rules apply depends on the position. Validity dates bind each certificate, the anchor
// included. Signature algorithm and key strength bind only those below the anchor. Critical
// extensions and extended key usage skip the anchor unless it is also the end entity, as in a
// chain of one. The CA rules start at position 1.
CertPathError checkCertPath(const std::vector<Certificate*>& chainIn, const CertPathPolicy& policy,
                            LogBase& log) {
    // Works on a copy, because dropping the duplicate must not change the caller's chain. A chain
    // of A, A becomes just A, so anchor is 0 and A is checked as an end entity, not as its own
    // issuer.
    std::vector<Certificate*> chain = chainIn;
    // A self-signed end entity trusted as it is appears twice.
    if (chain.size() >= 2 && sameDer(*chain[chain.size() - 1], *chain[chain.size() - 2]))
        chain.pop_back();
    // Must come before the next line, where size() - 1 would wrap around for an empty chain.
    if (chain.empty()) return CertPathError::UntrustedRoot;
    const size_t anchor = chain.size() - 1;
    // Profiles are loaded for the whole chain before the other rules run, so an unreadable
    // certificate at any position is reported ahead of, say, an expired end entity.
    std::vector<CertProfile> profiles(chain.size());
    std::vector<bool> selfIssued(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        LogNull quiet;
        if (!profiles[i].load(chain[i]->der(), log))
            return refuse(CertPathError::Unreadable, "the certificate cannot be read.", *chain[i],
                          i, log);
        selfIssued[i] = chain[i]->isSelfIssued(quiet);
        // Names that did not parse cannot be compared with an issuer's constraints, so the
        // certificate is refused even if no issuer in this chain sets any.
        if (profiles[i].namesMalformed)
            return refuse(CertPathError::Unreadable,
                          "its alternative names or name constraints cannot be read.", *chain[i], i,
                          log);
    }
    const char* usageOid = purposeOid(policy.purpose);
    const uint32_t leafUsage =
        policy.leafKeyUsage != 0 ? policy.leafKeyUsage : defaultLeafUsage(policy.purpose);

    // Each name and each base is prepared once for the whole chain.
    NameConstraints constraints(policy.purpose == CertPurpose::TlsServer);
    for (size_t i = 0; i < chain.size(); ++i) {
        Certificate& cert = *chain[i];
        const CertProfile& p = profiles[i];
        if (!withinValidity(cert))
            return refuse(CertPathError::Expired, "the certificate is expired or not yet valid.",
                          cert, i, log);
        if (i < anchor || anchor == 0) {
            for (const auto& e : p.extensions)
                if (e.critical && !extensionIsProcessed(e.oid)) {
                    log.LogData("criticalExtension", e.oid.c_str());
                    return refuse(CertPathError::CriticalExtension,
                                  "the certificate has a critical extension that is not "
                                  "understood.",
                                  cert, i, log);
                }
        }
        if (i < anchor) {
            // X.509 states the algorithm both inside the signed part and next to the signature.
            // Only the inner copy is covered by the signature, so the two must agree.
            if (!p.signatureAlgorithmsMatch)
                return refuse(CertPathError::BadSignature,
                              "the certificate names two different signature algorithms.", cert, i,
                              log);
            if (sigcheck::isWeakSignatureAlgorithm(p.signatureOid.c_str())) {
                log.LogData("signatureAlgorithm", p.signatureOid.c_str());
                return refuse(CertPathError::WeakAlgorithm,
                              "the certificate is signed with MD2, MD5 or SHA-1.", cert, i, log);
            }
            std::string why;
            if (!keyIsStrongEnough(p, why)) {
                const std::string reason = "the certificate's key is refused: " + why;
                return refuse(CertPathError::WeakAlgorithm, reason.c_str(), cert, i, log);
            }
        }
        if (i == 0) {
            if (p.hasKeyUsage && (p.keyUsage & leafUsage) == 0)
                return refuse(CertPathError::KeyUsage,
                              "the key usage of the certificate does not allow this use.", cert, i,
                              log);
        } else {
            // An issuer: a CA (a version 1 root is taken as one), allowed to
            // sign certificates, with room for the CAs below it.
            const bool ca = p.isCa || (i == anchor && !p.hasBasicConstraints && p.version < 3);
            // basicConstraints exists only in version 3, so an older certificate cannot state that
            // it is a CA. That is excused only at the anchor; an intermediate without the
            // extension is refused whatever its version.
            if (!ca)
                return refuse(CertPathError::NotCa,
                              "the issuer is not a CA (basicConstraints without CA:TRUE).", cert, i,
                              log);
            if (p.hasKeyUsage && (p.keyUsage & keyusage::kKeyCertSign) == 0)
                return refuse(CertPathError::KeyUsage,
                              "the issuer's key usage does not allow certificate signing.", cert, i,
                              log);
            // A negative value means no limit. The end entity and self-issued certificates do not
            // count. In a chain of four with none self-issued, the root at position 3 has
            // positions 1 and 2 below it, so below is 2: a limit of 2 passes, a limit of 1 is
            // refused.
            if (p.pathLength >= 0) {
                int32_t below = 0;
                for (size_t j = 1; j < i; ++j)
                    if (!selfIssued[j]) ++below;
                if (below > p.pathLength)
                    return refuse(CertPathError::PathLength,
                                  "the issuer's path length constraint is exceeded.", cert, i, log);
            }
            // Its name constraints bind every certificate below it, the
            // trust anchor's included, marked critical or not; a CA
            // certificate issued to itself keeps the names it had.
            if (p.hasNameConstraints) {
                std::string why;
                const CertExtension* ext = p.findExtension("2.5.29.30");
                // setCa makes this issuer's constraints the ones that admits tests against, so it
                // must succeed before the loop below. Constraints it cannot apply refuse the chain
                // instead of being passed over.
                if (!constraints.setCa(p, ext != nullptr && ext->critical, why)) {
                    const std::string reason =
                        "the issuer's name constraints cannot be applied: " + why;
                    return refuse(CertPathError::NameConstraints, reason.c_str(), cert, i, log);
                }
                // Each constraining issuer goes through the positions below it again, so the
                // constraints of several issuers add up. The end entity is tested even if it is
                // self-issued.
                for (size_t j = 0; j < i; ++j) {
                    if (j > 0 && selfIssued[j]) continue;
                    const NameConstraints::Verdict v = constraints.admits(profiles[j], j == 0, why);
                    if (v == NameConstraints::Verdict::Within) continue;
                    if (v == NameConstraints::Verdict::TooManyChecks) {
                        const std::string reason = "its name constraints cannot be checked: " + why;
                        return refuse(CertPathError::NameConstraints, reason.c_str(), cert, i, log);
                    }
                    log.LogDataLong("constrainedPosition", static_cast<int32_t>(j));
                    const std::string reason = "the certificate at position " + std::to_string(j) +
                                               " has a name outside "
                                               "the issuer's name constraints: " +
                                               why;
                    return refuse(CertPathError::NameConstraints, reason.c_str(), cert, i, log);
                }
            }
        }
        // The end entity and the intermediates must allow the purpose when
        // they restrict their keys; the root is trusted as configured.
        if ((i < anchor || anchor == 0) && p.hasExtKeyUsage && !p.hasExtKeyUsageOid(usageOid))
            return refuse(CertPathError::KeyUsage,
                          policy.purpose == CertPurpose::TlsServer
                              ? "the extended key usage of the certificate does not include "
                                "serverAuth."
                              : "the extended key usage of the certificate does not include "
                                "emailProtection.",
                          cert, i, log);
    }
    return CertPathError::None;
}

CertPathError verifyCertChain(Certificate& leaf,
                              const std::vector<std::unique_ptr<Certificate>>& presented,
                              const CertPathPolicy& policy, SystemCerts& stores, LogBase& log,
                              bool verbose) {
    LogNull quiet;
    // Holds borrowed pointers: leaf and presented belong to the caller and fromStores to this
    // function, so their certificates outlive the checkCertPath call at the end.
    std::vector<Certificate*> path{&leaf};
    // First through the certificates the peer supplied: each must carry a
    // valid signature of the next.
    for (int depth = 0; depth < SystemCerts::kMaxChainLength; ++depth) {
        Certificate* current = path.back();
        XString issuerDn;
        current->getIssuerDN(issuerDn, quiet);
        Certificate* next = nullptr;
        for (const auto& c : presented) {
            if (std::find(path.begin(), path.end(), c.get()) != path.end() || sameDer(*c, *current))
                continue;
            XString subject;
            c->getSubjectDN(subject, quiet);
            // Different issuers can carry the same name, so the signature decides; comparing names
            // first avoids the costlier signature check on unrelated certificates.
            if (subject.getUtf8Sb().equals(issuerDn.getUtf8()) &&
                current->verifyCertSignature(*c, quiet)) {
                next = c.get();
                break;
            }
        }
        if (next == nullptr) break;
        path.push_back(next);
    }
    // The rest of the way, and the trust anchor, come from the stores.
    std::vector<std::unique_ptr<Certificate>> fromStores;
    bool completed = false;
    LogBase& chainLog = verbose ? log : static_cast<LogBase&>(quiet);
    // Two outcomes are kept apart here: a false return is reported as a signature that fails,
    // while completed left false is reported below as a path without a trusted root.
    if (!stores.BuildCertChain(path.back(), true, fromStores, completed, chainLog, verbose)) {
        log.LogError("A certificate signature in the chain does not verify.");
        // The store certificates continue the path, so the last of them sits at path.size() - 1 +
        // fromStores.size(): two on the path and one from the stores give position 2. With none
        // from the stores, the same formula gives the last certificate of path.
        Certificate& bad = fromStores.empty() ? *path.back() : *fromStores.back();
        return refuse(CertPathError::BadSignature, "its signature does not verify.", bad,
                      path.size() - 1 + fromStores.size(), log);
    }
    for (auto& c : fromStores)
        path.push_back(c.get());
    // checkCertPath takes the last certificate as the trust anchor without testing that, so an
    // incomplete chain has to stop here.
    if (!completed) {
        log.LogError("The certificate chain does not end in a trusted root certificate.");
        return refuse(CertPathError::UntrustedRoot,
                      "no issuer of this certificate is a trusted root.", *path.back(),
                      path.size() - 1, log);
    }
    return checkCertPath(path, policy, log);
}

} // namespace tessaro
