#include "http/cookies/PublicSuffix.h"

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

} // namespace tessaro
