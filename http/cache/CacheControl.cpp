/*
 * Copies the settings one by one, because the class deletes its copy constructor and assignment; a
 * setting missing from this list would keep its old value in the target.
 */
#include "http/cache/CacheControl.h"

namespace tessaro {

void CacheControl::copyFrom(const CacheControl& other) {
    refuseInvalidHosts = other.refuseInvalidHosts;
    hideNegativeEntries = other.hideNegativeEntries;
    storeResponses = other.storeResponses;
    serveFromCache = other.serveFromCache;
    ignoreNoCacheDirectives = other.ignoreNoCacheDirectives;
    defaultFreshMinutes = other.defaultFreshMinutes;
    lastModifiedRule = other.lastModifiedRule;
    lastModifiedPercent = other.lastModifiedPercent;
}

} // namespace tessaro
