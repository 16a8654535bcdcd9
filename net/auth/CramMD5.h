#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class StringBuffer;

// The client answer of CRAM-MD5 (RFC 2195): the user name, a blank, and the
// HMAC-MD5 of the server's challenge under the password as lower-case hex.
class CramMD5 {
public:
    CramMD5() = default;
    virtual ~CramMD5() = default;

    // Appends "user hexdigest" to out.
    static void computeResponse(const char* userName, const char* password,
                                const DataBuffer& challenge, StringBuffer& out);
    // Appends the 32 hex digits alone.
    static void hexDigest(const char* password, StringBuffer& out, const DataBuffer& challenge);
};

} // namespace tessaro
