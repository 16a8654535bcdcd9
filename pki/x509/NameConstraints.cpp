#include "pki/x509/NameConstraints.h"

#include "pki/x509/CertNames.h"
#include "pki/x509/CertProfile.h"
#include "pki/x509/DirectoryNameMatch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace tessaro {

namespace {

constexpr uint8_t kRfc822 = 1, kDns = 2, kDirectory = 4, kIp = 7;

bool isCheckedForm(uint8_t type) {
    return type == kRfc822 || type == kDns || type == kDirectory || type == kIp;
}

std::string_view bytesText(const std::vector<uint8_t>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// Both sides are in dnsKey form already.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The labels of a DNS name in dnsKey form, the last one last.
std::vector<std::string_view> dnsLabels(std::string_view name) {
    std::vector<std::string_view> labels;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        labels.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return labels;
        start = dot + 1;
    }
}

// A DNS name's limits (RFC 1035): a name longer, or with a longer label,
// names no host.
constexpr size_t kMaxDnsName = 253;
constexpr size_t kMaxDnsLabel = 63;

bool dnsLengthsFit(std::string_view name) {
    if (name.size() > kMaxDnsName) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const size_t end = dot == std::string_view::npos ? name.size() : dot;
        if (end - start > kMaxDnsLabel) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Where each label of a name in dnsKey form starts.
std::vector<uint32_t> labelStartsOf(std::string_view name) {
    std::vector<uint32_t> starts{0};
    for (size_t i = 0; i < name.size(); ++i)
        if (name[i] == '.') starts.push_back(static_cast<uint32_t>(i + 1));
    return starts;
}

std::string_view labelAt(std::string_view name, const std::vector<uint32_t>& starts, size_t i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : name.size();
    return name.substr(starts[i], end - starts[i]);
}

// The first place at or after `from` where `part` stands in `text`, in time
// linear in both (a crafted label must not cost its length squared).
size_t findPart(std::string_view text, size_t from, std::string_view part) {
    if (part.empty()) return from;
    // Parts come from labels of at most kMaxDnsLabel bytes.
    std::array<uint8_t, kMaxDnsLabel + 1> fail{};
    if (part.size() > fail.size()) return std::string_view::npos;
    for (size_t i = 1, k = 0; i < part.size(); ++i) {
        while (k > 0 && part[i] != part[k])
            k = fail[k - 1];
        if (part[i] == part[k]) ++k;
        fail[i] = static_cast<uint8_t>(k);
    }
    for (size_t i = from, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != part[k])
            k = fail[k - 1];
        if (text[i] == part[k]) ++k;
        if (k == part.size()) return i + 1 - k;
    }
    return std::string_view::npos;
}

// Whether a label of a certificate's name, where '*' stands for any run of
// characters, covers the label given (both in dnsKey form). Each part
// between stars is taken at its first place, which leaves the most room for
// the parts after it.
bool labelCovers(std::string_view pattern, std::string_view label) {
    if (pattern == "*") return true;
    const size_t first = pattern.find('*');
    if (first == std::string_view::npos) return pattern == label;
    const size_t last = pattern.rfind('*');
    const std::string_view head = pattern.substr(0, first), tail = pattern.substr(last + 1);
    if (head.size() + tail.size() > label.size() || label.substr(0, head.size()) != head ||
        label.substr(label.size() - tail.size()) != tail)
        return false;
    const std::string_view middle = label.substr(0, label.size() - tail.size());
    size_t at = head.size();
    size_t p = first + 1;
    while (p < last) {
        const size_t star = pattern.find('*', p);
        const std::string_view part = pattern.substr(p, star - p);
        at = findPart(middle, at, part);
        if (at == std::string_view::npos) return false;
        at += part.size();
        p = star + 1;
    }
    return true;
}

// "example.org" covers itself and every name below it; ".example.org" only
// the names below it; an empty base covers every name. A wildcard name
// compares as it is written, so it lies within a base only when every name
// it stands for does. Both in dnsKey form.
bool dnsWithin(const std::string& n, const std::string& b) {
    if (b.empty()) return true;
    if (b[0] == '.') return n.size() > b.size() && endsWith(n, b);
    return n == b || (n.size() > b.size() && endsWith(n, b) && n[n.size() - b.size() - 1] == '.');
}

std::string lowerText(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An address of 4 or 16 bytes against an address and mask of twice that.
bool ipWithin(const std::vector<uint8_t>& addr, const std::vector<uint8_t>& base) {
    if (base.size() != 2 * addr.size()) return false;
    for (size_t i = 0; i < addr.size(); ++i) {
        const uint8_t mask = base[addr.size() + i];
        if ((addr[i] & mask) != (base[i] & mask)) return false;
    }
    return true;
}

// A domain as a base writes it: labels of letters, digits, '-' and '_',
// none empty (so no trailing dot), no wildcard; with `below`, one leading
// dot may stand in front.
bool isDomainBase(std::string_view s, bool below) {
    if (below && !s.empty() && s[0] == '.') s.remove_prefix(1);
    if (s.empty() || !dnsLengthsFit(s)) return false;
    for (std::string_view label : dnsLabels(s)) {
        if (label.empty()) return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_'))
                return false;
    }
    return true;
}

// Whether a mask is ones, then zeros.
bool maskIsContiguous(const uint8_t* mask, size_t n) {
    bool zeros = false;
    for (size_t i = 0; i < n; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            const bool one = (mask[i] >> bit) & 1;
            if (one && zeros) return false;
            zeros = zeros || !one;
        }
    return true;
}

// Why a subtree's base does not decode as its form, or "" when it does;
// `dirDecodes` tells whether a directoryName base prepared.
std::string baseFault(const GeneralName& base, bool dirDecodes) {
    const std::string_view text = bytesText(base.value);
    switch (base.type) {
    case kIp:
        if (base.value.size() != 8 && base.value.size() != 32)
            return "an iPAddress base of " + std::to_string(base.value.size()) +
                   " bytes is no address and mask (8 or 32 bytes)";
        if (!maskIsContiguous(base.value.data() + base.value.size() / 2, base.value.size() / 2))
            return "an iPAddress base has a mask that is not contiguous";
        return "";
    case kDns:
        if (text.empty() || isDomainBase(text, true)) return "";
        return "the dNSName base \"" + certnames::loggable(text) + "\" is no domain name";
    case kRfc822: {
        const size_t at = text.rfind('@');
        const bool ok = text.empty() || (at == std::string_view::npos ? isDomainBase(text, true)
                                         : at == 0 ? isDomainBase(text.substr(1), false)
                                                   : certnames::isMailboxText(text) &&
                                                         isDomainBase(text.substr(at + 1), false));
        if (ok) return "";
        return "the rfc822Name base \"" + certnames::loggable(text) +
               "\" is no mailbox, host or domain";
    }
    case kDirectory:
        return dirDecodes ? "" : "a directoryName base does not decode";
    default:
        return "";
    }
}

std::string describeName(uint8_t type, const std::vector<uint8_t>& value) {
    switch (type) {
    case kDns:
        return "DNS name \"" + certnames::loggable(bytesText(value)) + "\"";
    case kRfc822:
        return "e-mail address \"" + certnames::loggable(bytesText(value)) + "\"";
    case kIp: {
        std::string out = "IP address ";
        char part[8];
        for (size_t i = 0; i < value.size(); ++i) {
            if (value.size() == 4)
                std::snprintf(part, sizeof part, i ? ".%u" : "%u", value[i]);
            else
                std::snprintf(part, sizeof part, i == 0 ? "%02x" : (i % 2 ? "%02x" : ":%02x"),
                              value[i]);
            out += part;
        }
        return out;
    }
    case kDirectory:
        return "subject name";
    case 0:
        return "otherName";
    case 3:
        return "x400Address";
    case 5:
        return "ediPartyName";
    case 6:
        return "URI \"" + certnames::loggable(bytesText(value)) + "\"";
    case 8:
        return "registeredID";
    default:
        return "name of form " + std::to_string(type);
    }
}

// A common name that reads as a host name, wildcards included: every name
// the host check may match a common name against.
bool commonNameIsHost(const std::string& cn, bool tlsServer) {
    if (!certnames::isDnsNameText(cn)) return false;
    return tlsServer || cn.find('.') != std::string::npos;
}

} // namespace

NameConstraints::NameConstraints(bool tlsServer) : m_tlsServer(tlsServer) {}
NameConstraints::~NameConstraints() = default;

std::shared_ptr<const NameConstraints::Subtrees>
NameConstraints::prepareSubtrees(const CertProfile& ca) {
    auto out = std::make_shared<Subtrees>();
    for (const auto* list : {&ca.permittedSubtrees, &ca.excludedSubtrees})
        for (const NameSubtree& t : *list) {
            Base b;
            b.type = t.base.type;
            b.value = t.base.value;
            const bool dirDecodes = b.type == kDirectory && dirnames::prepareName(b.value, b.dir);
            // A base that does not decode bounds nothing we could tell.
            const std::string fault = baseFault(t.base, dirDecodes);
            if (!fault.empty()) {
                out->fault = fault + ".";
                return out;
            }
            std::string_view text = bytesText(b.value);
            if (b.type == kRfc822 && !text.empty() && text[0] == '@') text.remove_prefix(1);
            if (b.type == kDns || b.type == kRfc822) b.key = certnames::dnsKey(text);
            if (b.type == kDns && !b.key.empty())
                b.labels = labelStartsOf(std::string_view(b.key).substr(b.key[0] == '.' ? 1 : 0));
            const size_t at = bytesText(b.value).rfind('@');
            if (b.type == kRfc822 && at != std::string_view::npos && at > 0) {
                b.mailAt = at;
                b.mailHost = lowerText(bytesText(b.value).substr(at + 1));
            }
            (list == &ca.permittedSubtrees ? out->permitted : out->excluded)
                .push_back(std::move(b));
        }
    return out;
}

std::shared_ptr<const NameConstraints::Subtrees>
NameConstraints::cachedSubtrees(const CertProfile& ca) {
    // A CA's subtrees prepared once for every chain it meets: a root with
    // many of them is on the path of every handshake under it. Keyed by the
    // extension's bytes, from which they decode.
    const CertExtension* ext = ca.findExtension("2.5.29.30");
    if (ext == nullptr || ext->value.size() > kMaxCachedConstraintBytes) return prepareSubtrees(ca);
    static std::mutex lock;
    struct ShorterFirst {
        bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
            if (a.size() != b.size()) return a.size() < b.size();
            return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
        }
    };
    static std::map<std::vector<uint8_t>, std::shared_ptr<const Subtrees>, ShorterFirst> cache;
    {
        const std::lock_guard<std::mutex> hold(lock);
        const auto found = cache.find(ext->value);
        if (found != cache.end()) return found->second;
    }
    std::shared_ptr<const Subtrees> prepared = prepareSubtrees(ca);
    const std::lock_guard<std::mutex> hold(lock);
    if (cache.size() >= kMaxCachedConstraintSets) cache.clear();
    cache.emplace(ext->value, prepared);
    return prepared;
}

bool NameConstraints::setCa(const CertProfile& ca, bool critical, std::string& why) {
    m_subtrees.reset();
    for (const auto* list : {&ca.permittedSubtrees, &ca.excludedSubtrees})
        for (const NameSubtree& t : *list) {
            if (!t.plain) {
                why = "a name constraint gives a minimum or maximum.";
                return false;
            }
            if (critical && !isCheckedForm(t.base.type)) {
                why = "a critical name constraint is of a form that is not checked (" +
                      describeName(t.base.type, t.base.value) + ").";
                return false;
            }
        }
    std::shared_ptr<const Subtrees> subtrees = cachedSubtrees(ca);
    if (!subtrees->fault.empty()) {
        why = subtrees->fault;
        return false;
    }
    m_subtrees = std::move(subtrees);
    return true;
}

void NameConstraints::addName(std::vector<Name>& names, uint8_t type, std::vector<uint8_t> value) {
    Name n;
    n.type = type;
    n.value = std::move(value);
    const std::string_view text = bytesText(n.value);
    switch (type) {
    case kDns:
        n.key = certnames::dnsKey(text);
        n.wellFormed = certnames::isDnsNameText(text) && dnsLengthsFit(n.key);
        n.wild = n.key.find('*') != std::string::npos;
        if (n.wild) {
            n.labels = labelStartsOf(n.key);
            const size_t count = n.labels.size();
            while (n.plainLabels < count &&
                   labelAt(n.key, n.labels, count - 1 - n.plainLabels).find('*') ==
                       std::string_view::npos)
                ++n.plainLabels;
            std::vector<uint32_t> starred;
            for (size_t i = n.plainLabels + 1; i <= count; ++i) {
                const std::string_view label = labelAt(n.key, n.labels, count - i);
                if (label == "*") continue;
                (label.find('*') == std::string_view::npos ? n.order : starred)
                    .push_back(static_cast<uint32_t>(i));
            }
            n.order.insert(n.order.end(), starred.begin(), starred.end());
        }
        break;
    case kRfc822: {
        n.wellFormed = certnames::isMailboxText(text);
        const size_t at = text.rfind('@');
        n.key = certnames::dnsKey(text.substr(at + 1));
        if (at != std::string_view::npos) {
            n.mailAt = at;
            n.mailHost = lowerText(text.substr(at + 1));
        }
        break;
    }
    case kIp:
        n.wellFormed = n.value.size() == 4 || n.value.size() == 16;
        break;
    case kDirectory:
        n.wellFormed = dirnames::prepareName(n.value, n.dir);
        break;
    default:
        break;
    }
    names.push_back(std::move(n));
}

const std::vector<NameConstraints::Name>& NameConstraints::namesOf(const CertProfile& cert,
                                                                   bool endEntity) {
    auto found = m_names.find(&cert);
    if (found != m_names.end()) return found->second;
    std::vector<Name>& names = m_names[&cert];
    // An empty subject names no one.
    const bool emptySubject =
        cert.subjectName.empty() ||
        (cert.subjectName.size() == 2 && cert.subjectName[0] == 0x30 && cert.subjectName[1] == 0);
    if (!emptySubject) addName(names, kDirectory, cert.subjectName);
    for (const std::string& mail :
         certnames::nameAttributeValues(cert.subjectName, certnames::kEmailAddressOid))
        addName(names, kRfc822, std::vector<uint8_t>(mail.begin(), mail.end()));
    bool hasDns = false;
    for (const GeneralName& n : cert.altNames) {
        hasDns = hasDns || n.type == kDns;
        addName(names, n.type, n.value);
    }
    if (endEntity && !hasDns) {
        for (const std::string& cn :
             certnames::nameAttributeValues(cert.subjectName, certnames::kCommonNameOid))
            if (commonNameIsHost(cn, m_tlsServer))
                addName(names, kDns, std::vector<uint8_t>(cn.begin(), cn.end()));
    }
    return names;
}

// Whether any name a wildcard name stands for lies within the base: the
// name's last labels cover the base's labels one by one (a "*" label, or
// one holding a '*', covering any label). Cheapest tests first: the label
// counts, then the name's labels without a '*' as one run of bytes.
bool NameConstraints::dnsMayReach(const Name& n, const Base& b) {
    ++m_work;
    if (!n.wild || b.key.empty()) return dnsWithin(n.key, b.key);
    const bool below = b.key[0] == '.';
    const std::string_view body = std::string_view(b.key).substr(below ? 1 : 0);
    const size_t nl = n.labels.size(), bl = b.labels.size();
    if (nl < bl + (below ? 1 : 0)) return false;
    const size_t plain = std::min(bl, n.plainLabels);
    if (plain > 0 &&
        std::string_view(n.key).substr(n.labels[nl - plain]) != body.substr(b.labels[bl - plain]))
        return false;
    for (const uint32_t i : n.order) {
        if (i > bl) continue;
        const std::string_view pattern = labelAt(n.key, n.labels, nl - i);
        const std::string_view label = labelAt(body, b.labels, bl - i);
        m_work +=
            1 + (pattern.find('*') == std::string_view::npos ? 0 : pattern.size() + label.size());
        if (!labelCovers(pattern, label)) return false;
    }
    return true;
}

// "user@host" is that mailbox (its host in any case); "@host" and "host"
// every mailbox at that host; ".example.org" every mailbox at a host below
// it.
bool NameConstraints::mailWithin(const Name& n, const Base& b) {
    if (b.value.empty()) return true;
    if (b.mailAt > 0)
        return n.wellFormed && n.mailAt == b.mailAt &&
               std::memcmp(n.value.data(), b.value.data(), b.mailAt) == 0 &&
               n.mailHost == b.mailHost;
    if (!b.key.empty() && b.key[0] == '.')
        return n.key.size() > b.key.size() && endsWith(n.key, b.key);
    return n.key == b.key;
}

// On the excluded side a wildcard name counts as every name it stands for
// that could lie within the base.
bool NameConstraints::within(const Name& n, const Base& b, bool excludedSide) {
    switch (n.type) {
    case kDns:
        return excludedSide ? dnsMayReach(n, b) : dnsWithin(n.key, b.key);
    case kRfc822:
        return mailWithin(n, b);
    case kIp:
        return ipWithin(n.value, b.value);
    case kDirectory:
        return dirnames::nameStartsWith(n.dir, b.dir);
    default:
        return false;
    }
}

bool NameConstraints::nameAdmitted(const Name& n, std::string& why) {
    bool hasPermitted = false, permitted = false, hasExcluded = false, excluded = false;
    for (const Base& b : m_subtrees->permitted) {
        if (b.type != n.type) continue;
        hasPermitted = true;
        permitted = permitted || (n.wellFormed && within(n, b, false));
    }
    for (const Base& b : m_subtrees->excluded) {
        if (b.type != n.type) continue;
        hasExcluded = true;
        excluded = excluded || !n.wellFormed || within(n, b, true);
        if (excluded) break;
    }
    if (!hasPermitted && !hasExcluded) return true;
    if (!isCheckedForm(n.type)) {
        why = "the CA constrains names of a form that is not checked, and the certificate holds "
              "a " +
              describeName(n.type, n.value) + ".";
        return false;
    }
    if (excluded) {
        why = "the " + describeName(n.type, n.value) + " is excluded by the CA's name constraints.";
        return false;
    }
    if (hasPermitted && !permitted) {
        why = "the " + describeName(n.type, n.value) + " is outside the CA's permitted names.";
        return false;
    }
    return true;
}

NameConstraints::Verdict NameConstraints::admits(const CertProfile& cert, bool endEntity,
                                                 std::string& why) {
    const std::vector<Name>& names = namesOf(cert, endEntity);
    // Counted before any is made: a chain over the limit is refused whole.
    if (!m_subtrees) return Verdict::Within;
    m_checks += static_cast<uint64_t>(names.size()) *
                (m_subtrees->permitted.size() + m_subtrees->excluded.size());
    if (m_checks > kMaxNameConstraintChecks) {
        why = "the chain's names and name constraints ask for more than " +
              std::to_string(kMaxNameConstraintChecks) + " comparisons (the limit).";
        return Verdict::TooManyChecks;
    }
    for (const Name& n : names) {
        const bool admitted = nameAdmitted(n, why);
        if (m_work > kMaxNameConstraintWork) {
            why = "the chain's names and name constraints ask for more than " +
                  std::to_string(kMaxNameConstraintWork) + " units of comparison work (the limit).";
            return Verdict::TooManyChecks;
        }
        if (!admitted) return Verdict::Outside;
    }
    return Verdict::Within;
}

bool nameConstraintsCheckable(const CertProfile& ca, bool critical, std::string& why) {
    NameConstraints check(true);
    return check.setCa(ca, critical, why);
}

bool namesWithinConstraints(const CertProfile& ca, const CertProfile& cert, bool endEntity,
                            bool tlsServer, std::string& why) {
    NameConstraints check(tlsServer);
    return check.setCa(ca, false, why) &&
           check.admits(cert, endEntity, why) == NameConstraints::Verdict::Within;
}

} // namespace tessaro
