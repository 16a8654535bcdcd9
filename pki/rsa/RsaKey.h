#pragma once

#include <cstddef>
#include <cstdint>
#include <tommath.h>

namespace tessaro {

class DataBuffer;
class LogBase;
class StringBuffer;

// An RSA key as big integers. The private components are wiped when the key
// goes away (the big-number library zeroes digits it frees).
class RsaKey {
public:
    RsaKey();
    ~RsaKey();

    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    // The stored bit length when set, else the bit count of n.
    int32_t modulusLength() const;
    // Byte size of n.
    uint32_t modulusByteLength() const;
    bool isPrivate() const { return m_private == 1; }

    int32_t m_bitLength = 0;
    int32_t m_private = 0;
    mp_int e, d, n, p, q, qInv, dP, dQ;

    // The blinding pair (r^e, r^-1 mod n) of private operations: squared
    // after each use and drawn afresh every kBlindingUses uses. A key
    // serves one thread at a time.
    static constexpr int kBlindingUses = 32;
    mp_int m_blindE, m_blindInv;
    int m_blindingLeft = 0;
};

// PKCS#1 RSAPrivateKey / RSAPublicKey import. Any component that fails to
// read makes the import fail.
[[nodiscard]] bool rsaPrivateKeyFromDer(const DataBuffer& der, RsaKey& key, LogBase& log);
// Public keys with a modulus longer than this are refused when read.
constexpr int kMaxRsaModulusBits = 16384;
[[nodiscard]] bool rsaPublicKeyFromDer(const DataBuffer& der, RsaKey& key, LogBase& log);
// Whether e and n can be a real RSA public key: e odd and at least 3, n odd
// and larger than e. With e = 1 the "encryption" leaves the plaintext as it
// was and any block passes as a signature. Logs why not.
[[nodiscard]] bool rsaPublicValuesSound(const mp_int* e, const mp_int* n, LogBase& log);

// Unsigned big-endian bytes into a number (no bytes: 0).
[[nodiscard]] bool mpFromBytes(const uint8_t* bytes, size_t size, mp_int* out);
// Unsigned big-endian bytes without leading zeros, appended (nothing for 0).
[[nodiscard]] bool mpToBytes(const mp_int* v, DataBuffer& out);
// The SSH mpint form: 4-byte length, then the bytes with a leading 00 when
// the top bit is set.
[[nodiscard]] bool sshWriteMpint(const mp_int* v, DataBuffer& out);
// "ssh-rsa BITS xx:xx:..." (MD5 of the public-key blob); replaces out.
[[nodiscard]] bool sshRsaFingerprint(const RsaKey& key, StringBuffer& out);

// The raw RSA operation (keyChoice 0 public, 1 private). The input must be
// smaller than n. Private operations are blinded with a fresh random factor
// and the result is checked with the public exponent. With zeroExtend, a
// result shorter than a modulus-sized input is padded in front with zeros.
[[nodiscard]] bool rsaExptmod(const void* input, uint32_t length, int keyChoice, RsaKey& key,
                              bool zeroExtend, DataBuffer& out, LogBase& log);

// Pads (padding 2 OAEP, anything else PKCS#1 v1.5 type 2) and exponentiates.
// bigEndian clear reverses the result in 4-byte groups.
[[nodiscard]] bool rsaEncrypt(const void* data, uint32_t length, const void* label,
                              uint32_t labelLength, int32_t hashId, int32_t padding, RsaKey& key,
                              int keyChoice, bool bigEndian, DataBuffer& out, bool verbose,
                              LogBase& log);
// Exponentiates and removes the padding (or not, when raw). Null or empty
// input succeeds with nothing appended.
[[nodiscard]] bool rsaDecrypt(const void* data, uint32_t length, const void* label,
                              uint32_t labelLength, int32_t hashId, int32_t padding, bool raw,
                              RsaKey& key, int keyChoice, bool bigEndian, DataBuffer& out,
                              bool verbose, LogBase& log);

// Private operation over a PKCS#1 v1.5 type 1 block around the data (out
// cleared first).
[[nodiscard]] bool SignSslSig(const void* data, uint32_t length, RsaKey& key, DataBuffer& out,
                              LogBase& log);
// Public operation, then the contents of the type 1 block (out cleared first).
[[nodiscard]] bool UnsignRsa(const void* sig, uint32_t length, RsaKey& key, DataBuffer& out,
                             LogBase& log);

// Checks a PKCS#1 v1.5 signature over a digest made with the given hash id:
// the recovered block must equal, byte for byte, the block built from the
// expected DigestInfo. The result says whether the check could be made;
// `verified` whether the signature is good.
[[nodiscard]] bool rsaVerifyPkcs1(const void* sig, uint32_t sigLength, int32_t hashId,
                                  const void* hash, uint32_t hashLength, bool& verified,
                                  RsaKey& key, LogBase& log);
// The same for SSH callers, the hash algorithm taken from the hash length
// (16 MD5, 20 SHA-1, 32 SHA-256, 48 SHA-384, 64 SHA-512).
[[nodiscard]] bool RSA_verify_SSH(const void* sig, uint32_t sigLength, const void* hash,
                                  uint32_t hashLength, bool& verified, RsaKey& key, LogBase& log);

// Key DER plus PKCS#1 v1.5 in one call.
[[nodiscard]] bool rsaDecryptWithPrivateKeyDer(const DataBuffer& keyDer,
                                               const DataBuffer& encrypted, DataBuffer& out,
                                               LogBase& log, bool verbose);
[[nodiscard]] bool rsaEncryptWithPublicKeyDer(const DataBuffer& keyDer, const DataBuffer& data,
                                              DataBuffer& out, LogBase& log, bool verbose);

} // namespace tessaro
