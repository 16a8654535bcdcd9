/*
 * Copies the outcome of one request and resets it at two depths, the full reset being built on the
 * one for a repeat.
 */
#include "http/HttpResult.h"

namespace tessaro {

void HttpResult::copy(const HttpResult& o) {
    if (&o == this) return;
    wasRedirected = o.wasRedirected.load();
    finalRedirectUrl.setSb(o.finalRedirectUrl);
    cachedRedirectFailed = o.cachedRedirectFailed;
    cacheEntryFound = o.cacheEntryFound;
    fromCache = o.fromCache;
    connectionLost = o.connectionLost;
    challengeBodyLeftOut = o.challengeBodyLeftOut;
    header.copy(o.header);
    lastRequestHeader.setSb(o.lastRequestHeader);
}

// The redirect facts and lastRequestHeader keep their values, so a repeat still reports an earlier
// redirect.
void HttpResult::clearForRetry() {
    cacheEntryFound = 0;
    cachedRedirectFailed = false;
    fromCache = false;
    connectionLost = false;
    challengeBodyLeftOut = false;
    header.clear();
}

void HttpResult::clear() {
    clearForRetry();
    wasRedirected = false;
    finalRedirectUrl.clear();
}

} // namespace tessaro
