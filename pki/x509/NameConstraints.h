#pragma once

// The name constraints a CA sets for the certificates below it: permitted
// and excluded subtrees of DNS names, IP addresses, e-mail addresses and
// directory names.

#include "pki/x509/DirectoryNameMatch.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

class CertProfile;

// The most comparisons of a name with a subtree's base one path check
// makes: for each CA, its subtrees times the names of every certificate
// below it, summed over the chain. A chain that asks for more is refused
// before any comparison.
constexpr uint64_t kMaxNameConstraintChecks = uint64_t(1) << 20;
// The most work those comparisons may take, counted in labels and bytes of
// wildcard labels compared: a chain whose names are built to make each
// comparison long is refused once it has cost that much.
constexpr uint64_t kMaxNameConstraintWork = uint64_t(1) << 25;

// One path check's name constraints: each CA's bases and each
// certificate's names are prepared once, however many pairs they meet in,
// and the comparisons are counted against kMaxNameConstraintChecks. A CA's
// prepared bases are also kept for the next checks (up to
// kMaxCachedConstraintSets sets), keyed by its extension's bytes. The
// certificates handed in must outlive the object.
class NameConstraints {
public:
    enum class Verdict { Within, Outside, TooManyChecks };

    explicit NameConstraints(bool tlsServer);
    ~NameConstraints();
    NameConstraints(const NameConstraints&) = delete;
    NameConstraints& operator=(const NameConstraints&) = delete;

    // Takes the CA whose constraints apply to the next certificates; false,
    // with `why`, when they cannot be applied (see nameConstraintsCheckable).
    [[nodiscard]] bool setCa(const CertProfile& ca, bool critical, std::string& why);
    // Whether every name of `cert` lies within the CA's constraints (see
    // namesWithinConstraints); `why` names the first name outside, or the
    // limit.
    Verdict admits(const CertProfile& cert, bool endEntity, std::string& why);

private:
    // A subtree's base in the form names compare with: a DNS or mail host
    // in dnsKey form, a directory name prepared.
    struct Base {
        uint8_t type = 0;
        std::vector<uint8_t> value;
        std::string key;
        // A DNS base: where each label of the key (without its leading dot)
        // starts. A mailbox base ("user@host"): where its '@' is, and its host
        // in lower case.
        std::vector<uint32_t> labels;
        size_t mailAt = 0;
        std::string mailHost;
        dirnames::PreparedName dir;
    };
    // A CA's subtrees prepared, or why they cannot be applied.
    struct Subtrees {
        std::vector<Base> permitted, excluded;
        std::string fault;
    };
    // A certificate's name, prepared once for every base it meets.
    struct Name {
        uint8_t type = 0;
        std::vector<uint8_t> value;
        bool wellFormed = true; // one that is not is refused by any subtree of its form
        std::string key;        // a DNS name or mail host in dnsKey form
        // A DNS name with a '*': where each label starts, and how many labels
        // at its end hold none.
        bool wild = false;
        std::vector<uint32_t> labels;
        size_t plainLabels = 0;
        // The other labels to compare, counted from the end: those without a
        // '*' first, then those with one; a "*" label covers any.
        std::vector<uint32_t> order;
        // An e-mail address: where its last '@' is, and its host in lower case.
        size_t mailAt = 0;
        std::string mailHost;
        dirnames::PreparedName dir;
    };

    // The most sets of prepared subtrees kept between checks, and the
    // largest extension whose set is kept.
    static constexpr size_t kMaxCachedConstraintSets = 64;
    static constexpr size_t kMaxCachedConstraintBytes = 64 * 1024;

    static std::shared_ptr<const Subtrees> prepareSubtrees(const CertProfile& ca);
    static std::shared_ptr<const Subtrees> cachedSubtrees(const CertProfile& ca);
    static void addName(std::vector<Name>& names, uint8_t type, std::vector<uint8_t> value);
    const std::vector<Name>& namesOf(const CertProfile& cert, bool endEntity);
    bool within(const Name& n, const Base& b, bool excludedSide);
    bool dnsMayReach(const Name& n, const Base& b);
    static bool mailWithin(const Name& n, const Base& b);
    bool nameAdmitted(const Name& n, std::string& why);

    bool m_tlsServer;
    std::shared_ptr<const Subtrees> m_subtrees;
    std::map<const CertProfile*, std::vector<Name>> m_names;
    uint64_t m_checks = 0;
    uint64_t m_work = 0;
};

// Whether the CA's constraints can be applied: false when they are marked
// critical and hold a form not checked here (otherName, URI, ...), when a
// subtree gives a minimum or maximum, or when a base does not decode as its
// form (an iPAddress base that is not an address and contiguous mask of 8
// or 32 bytes; a dNSName base that is not a domain, with a leading dot for
// "below it"; an rfc822Name base that is not a mailbox, "@host", a host or
// ".domain"; a directoryName base that does not decode). `why` says which.
bool nameConstraintsCheckable(const CertProfile& ca, bool critical, std::string& why);

// Whether every name of `cert` lies within the CA's constraints: its subject
// (as a directory name, its emailAddress values as e-mail addresses), its
// alternative names and, for a TLS server's certificate without a DNS
// name, a common name that is a host name (for others one with a dot),
// wildcards included. A wildcard name lies within a permitted subtree only
// when every name it stands for does, and is excluded when any of them
// would be. Directory names compare in the form of DirectoryNameMatch.h.
// `why` names the first name outside.
bool namesWithinConstraints(const CertProfile& ca, const CertProfile& cert, bool endEntity,
                            bool tlsServer, std::string& why);

} // namespace tessaro
