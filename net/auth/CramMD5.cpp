/*
 * Computes the CRAM-MD5 answer by keying HMAC-MD5 with the password over the decoded challenge
 * bytes; both functions append to out without clearing it, so the caller supplies an empty buffer
 * or a wanted prefix.
 */
#include "net/auth/CramMD5.h"

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/Hmac.h"

#include <cstring>

namespace tessaro {

void CramMD5::hexDigest(const char* password, StringBuffer& out, const DataBuffer& challenge) {
    static const char kHex[] = "0123456789abcdef";
    const char* key = password ? password : "";
    uint8_t mac[16];
    hmacMd5(key, static_cast<uint32_t>(std::strlen(key)), challenge.getData(), challenge.getSize(),
            mac);
    char text[33];
    for (int i = 0; i < 16; ++i) {
        // High nibble first: a byte of 0x3a becomes "3a".
        text[2 * i] = kHex[mac[i] >> 4];
        text[2 * i + 1] = kHex[mac[i] & 15];
    }
    text[32] = '\0';
    out.append(text);
}

void CramMD5::computeResponse(const char* userName, const char* password,
                              const DataBuffer& challenge, StringBuffer& out) {
    out.append(userName ? userName : "");
    out.appendChar(' ');
    hexDigest(password, out, challenge);
}

} // namespace tessaro
