// libFuzzer target for the reader of DNS answers to MX queries. Build and run
// with tools/fuzz.sh mxanswer <seconds>.
//
// Any bytes a name server might send must be read without going out of
// bounds; a failure appends nothing, a success at least one record whose
// host name fits a DNS name.
#include "platform/mxlookup.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    std::vector<tessaro::platform::MxRecord> out;
    int32_t status = tessaro::platform::parseMxAnswer(data, static_cast<int>(size), out);
    if (status != tessaro::platform::kDnsOk && !out.empty()) std::abort();
    if (status == tessaro::platform::kDnsOk && out.empty()) std::abort();
    for (const auto& r : out)
        if (r.host.size() > 1025) std::abort();
    return 0;
}
