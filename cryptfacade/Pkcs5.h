#pragma once

// Password-based key derivation and encryption after PKCS #5 v2.0
// (RFC 2898): PBKDF1 and PBKDF2 derive keys from a password, PBES1 and PBES2
// wrap the crypt facade's symmetric encryption around the derived key. The
// inner encryption runs in a private ClsCrypt, so whatever cipher the facade
// supports can be used inside.
//
// Passwords are NUL-terminated byte strings: a password ends at its first
// zero byte. Hash names are read loosely ("sha1", "SHA-256", "md5"; anything
// unrecognised means SHA-1). Every operation clears its output first. The
// functions keep no state.

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

// T = hash(password || salt), then hashed iterations - 1 more times (0 and 1
// both give the single hash); cut to the derived length when the digest is
// longer. Always true.
[[nodiscard]] bool pbkdf1(const char* password, const char* hashName, const DataBuffer& salt,
                          int32_t iterations, uint32_t derivedLength, DataBuffer& out);

// PBKDF2 with HMAC under the chosen hash, the password as the HMAC key; the
// output is exactly derivedLength bytes. An iteration count below 1 counts
// as 1. Always true.
[[nodiscard]] bool pbkdf2(const char* password, const char* hashName, const DataBuffer& salt,
                          int32_t iterations, uint32_t derivedLength, DataBuffer& out);

// PBES1: a 16-byte PBKDF1 key whose first 8 bytes are the inner cipher's key
// and last 8 its IV; CBC, padding scheme 0, RC2 effective key length 64.
// `keyLength` is the inner cipher's key length (the facade's setting).
[[nodiscard]] bool pbes1Encrypt(const char* password, const char* hashName,
                                const char* innerAlgorithm, int32_t keyLength,
                                const DataBuffer& salt, int32_t iterations, const DataBuffer& in,
                                DataBuffer& out, LogBase& log);
[[nodiscard]] bool pbes1Decrypt(const char* password, const char* hashName,
                                const char* innerAlgorithm, int32_t keyLength,
                                const DataBuffer& salt, int32_t iterations, const DataBuffer& in,
                                DataBuffer& out, LogBase& log);

// PBES2: a PBKDF2 key of keyLength / 8 bytes, the caller's IV (at most 16
// bytes), CBC, padding scheme 0 and the given RC2 effective key length.
[[nodiscard]] bool pbes2Encrypt(const char* password, const char* hashName,
                                const char* innerAlgorithm, int32_t keyLength,
                                int32_t rc2EffectiveKeyLength, const DataBuffer& salt,
                                int32_t iterations, const DataBuffer& iv, const DataBuffer& in,
                                DataBuffer& out, LogBase& log);
[[nodiscard]] bool pbes2Decrypt(const char* password, const char* hashName,
                                const char* innerAlgorithm, int32_t keyLength,
                                int32_t rc2EffectiveKeyLength, const DataBuffer& salt,
                                int32_t iterations, const DataBuffer& iv, const DataBuffer& in,
                                DataBuffer& out, LogBase& log);

} // namespace tessaro
