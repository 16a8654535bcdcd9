/*
 * Hashes the seed and passphrase into 8 bytes, then feeds those 8 bytes back through the same step
 * count times, so the result for one count is the input from which the next is made.
 */
#include "crypto/digest/Otp.h"

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/digest/Md4.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/Sha1.h"

#include <cstring>

namespace tessaro {

namespace {

enum class OtpHash { Md4, Md5, Sha1 };

// One step: hash and fold to 8 bytes.
void otpStep(OtpHash h, const uint8_t* in, uint32_t n, uint8_t out[8]) {
    if (h == OtpHash::Sha1) {
        Sha1 sha;
        sha.initialize();
        sha.update(in, n);
        DataBuffer folded;
        sha.finalToBuffer(folded, true);
        if (folded.getSize() == 8)
            std::memcpy(out, folded.getData(), 8);
        else
            std::memset(out, 0, 8);
        return;
    }
    uint8_t d[16];
    if (h == OtpHash::Md5)
        Md5().digestBytes(in, n, d);
    else
        Md4().digestBytes(in, n, d);
    // The digest is complete in d before out is written, so in and out may be the same array, as
    // the loop in computeOtp requires.
    for (int i = 0; i < 8; ++i)
        out[i] = d[i] ^ d[i + 8];
}

} // namespace

void computeOtp(const char* passphrase, const char* seed, int32_t count, const char* algorithm,
                StringBuffer& out) {
    const char* alg = algorithm ? algorithm : "";
    OtpHash h = std::strstr(alg, "md5")   ? OtpHash::Md5
                : std::strstr(alg, "md4") ? OtpHash::Md4
                                          : OtpHash::Sha1;
    StringBuffer input(seed ? seed : "");
    input.toLowerCase();
    // Only the seed is lower-cased; the passphrase joins afterwards and keeps its case.
    input.append(passphrase ? passphrase : "");
    uint8_t cur[8];
    otpStep(h, reinterpret_cast<const uint8_t*>(input.getString()),
            static_cast<uint32_t>(input.getSize()), cur);
    input.blankAndClear();
    // A count of zero or less leaves the first hash as the result.
    for (int32_t i = 0; i < count; ++i)
        otpStep(h, cur, 8, cur);
    out.appendHexDump(cur, 8);
}

} // namespace tessaro
