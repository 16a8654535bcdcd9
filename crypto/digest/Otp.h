#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;

// The one-time password of RFC 2289 for a challenge (algorithm name, count,
// seed): the seed in lower case and the passphrase hashed count + 1 times,
// each digest folded to 8 bytes. A name containing "md5" picks MD5, else one
// containing "md4" picks MD4; anything else means SHA-1. Appends the result as
// four groups of four upper-case hex digits, each followed by a blank.
void computeOtp(const char* passphrase, const char* seed, int32_t count, const char* algorithm,
                StringBuffer& out);

} // namespace tessaro
