#include "http/cookies/PublicSuffix.h"

#include "http/cookies/Cookie.h"

#include <cstring>
#include <libpsl.h>

namespace tessaro {

namespace {

// Loaded once and kept for the life of the process: the newer of the list
// built into the library and the one the publicsuffix package installs.
const psl_ctx_t* suffixList() {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

} // namespace

bool isPublicSuffix(const char* name) {
    const psl_ctx_t* list = suffixList();
    if (list == nullptr || name == nullptr || *name == '\0') return true;
    return psl_is_public_suffix2(list, name, PSL_TYPE_ANY) != 0;
}

std::string registrableDomain(const char* host) {
    const psl_ctx_t* list = suffixList();
    if (list == nullptr || host == nullptr) return std::string();
    const char* reg = psl_registrable_domain(list, host);
    return reg != nullptr ? std::string(reg) : std::string();
}

bool domainWithinRegistrable(const char* host, const char* domain) {
    if (host == nullptr || domain == nullptr || isIpAddressHost(host)) return false;
    const std::string reg = registrableDomain(host);
    if (reg.empty()) return false;
    const size_t hn = std::strlen(host);
    const size_t dn = std::strlen(domain);
    auto endsAtLabel = [](const char* text, size_t n, const std::string& tail) {
        return n >= tail.size() && std::strcmp(text + (n - tail.size()), tail.c_str()) == 0 &&
               (n == tail.size() || text[n - tail.size() - 1] == '.');
    };
    // The domain ends with the registrable part, and the host with it.
    return endsAtLabel(domain, dn, reg) && endsAtLabel(host, hn, domain);
}

} // namespace tessaro
