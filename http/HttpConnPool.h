#pragma once

#include "core/TessaroObject.h"

#include <atomic>
#include <cstdint>

namespace tessaro {

// The kept-alive connections of one HTTP client object. For now only its
// limit; the connections and the request-level operations come with the
// request flow.
class HttpConnPool : public TessaroObject {
public:
    HttpConnPool() = default;
    ~HttpConnPool() override = default;

    // Largest number of pooled connections (0: no limit). Atomic: a script
    // writes it without the facade's lock.
    std::atomic<int32_t> MaxConnections{10};
};

} // namespace tessaro
