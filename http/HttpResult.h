#pragma once

#include "core/text/StringBuffer.h"
#include "http/HttpResponseHeader.h"

#include <atomic>
#include <cstdint>

namespace tessaro {

// The outcome of one request: redirect facts, cache flags, whether the kept
// connection was found lost, the response head and the request head sent.
class HttpResult {
public:
    HttpResult() = default;
    HttpResult(const HttpResult&) = delete;
    HttpResult& operator=(const HttpResult&) = delete;

    void copy(const HttpResult& other);
    // Before a repeated request: cache flags, connection-lost and the head.
    void clearForRetry();
    // clearForRetry plus the redirect facts.
    void clear();

    // Atomic: a script reads it without the facade's lock.
    std::atomic<bool> wasRedirected{false};
    StringBuffer finalRedirectUrl;
    bool cachedRedirectFailed = false;
    int32_t cacheEntryFound = 0;
    bool fromCache = false;
    bool connectionLost = false;
    // The body of this head, a login challenge (401, 407), did not decode
    // and was left out for the login that answers it.
    bool challengeBodyLeftOut = false;
    HttpResponseHeader header;
    StringBuffer lastRequestHeader;
};

} // namespace tessaro
