#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;

// The one-time password of RFC 2289 for a challenge (algorithm name, count,
// seed): the seed in lower case and the passphrase hashed count + 1 times,
// each digest folded to 8 bytes. The algorithm is MD5 when its name
// contains "md5", MD4 for "md4" and SHA-1 otherwise. Appends the result as
// four groups of four upper-case hex digits, each followed by a blank.
void computeOtp(const char* passphrase, const char* seed, int32_t count, const char* algorithm,
                StringBuffer& out);

} // namespace tessaro
