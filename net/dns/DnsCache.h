#pragma once

namespace tessaro {

class StringBuffer;

// The process-wide cache of resolved host names (name -> dotted address).
// Entries do not expire by time: the cache keeps two generations of maps and
// starts a new generation after every kDnsCacheGeneration inserts, so a name
// lives through one to two generations. One lock guards both maps.

constexpr int kDnsCacheGeneration = 800;

// Empties out, then finds the name. A dotted-quad name answers itself.
[[nodiscard]] bool dnsCacheLookup(const char* name, StringBuffer& ipTextOut);
void dnsCacheInsert(const char* name, const char* ipText);
// Drops every entry and starts counting inserts again (tests).
void dnsCacheReset();

} // namespace tessaro
