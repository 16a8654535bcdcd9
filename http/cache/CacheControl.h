#pragma once

#include <cstdint>

namespace tessaro {

// How one HTTP client uses its response cache. Only the settings live here
// for now; the client reads none of them until the cache itself is built.
class CacheControl {
public:
    CacheControl() = default;
    virtual ~CacheControl() = default;

    CacheControl(const CacheControl&) = delete;
    CacheControl& operator=(const CacheControl&) = delete;

    void copyFrom(const CacheControl& other);

    // Entry store only: never connect to a host marked invalid.
    bool refuseInvalidHosts = true;
    // Entry store only: keep negative entries to itself.
    bool hideNegativeEntries = false;
    // Offer responses to the cache.
    bool storeResponses = true;
    // Look requests up in the cache first.
    bool serveFromCache = true;
    bool ignoreNoCacheDirectives = false;
    // Lifetime when a response states none (at least 10 minutes are used).
    int32_t defaultFreshMinutes = 10080;
    // 1: the lifetime follows from "Last-Modified".
    int32_t lastModifiedRule = 1;
    int32_t lastModifiedPercent = 25;
};

} // namespace tessaro
