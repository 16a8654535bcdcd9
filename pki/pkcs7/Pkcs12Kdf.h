#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class XString;

// The PKCS#12 key derivation (RFC 7292 appendix B.2): n bytes for the ID
// (1 key, 2 IV, 3 MAC key) from the password, salt and iteration count, with
// the hash the name selects. The password enters as UTF-16BE with its two
// terminating zero bytes. Out is cleared first.
[[nodiscard]] bool pkcs12DeriveKey(const XString& password, const DataBuffer& salt, uint8_t id,
                                   int32_t iterations, const char* hashName, uint32_t n,
                                   DataBuffer& out);

// Decrypts with a PKCS#12 password scheme: key (ID 1) and IV (ID 2) derived
// as above, then the cipher by name ("rc4", "3des", "rc2") in CBC mode.
[[nodiscard]] bool pkcs12PbeDecrypt(const XString& password, const char* hashName,
                                    const char* cipherName, int32_t keyBits, const DataBuffer& salt,
                                    int32_t iterations, const DataBuffer& encrypted,
                                    DataBuffer& out, LogBase& log);

} // namespace tessaro
