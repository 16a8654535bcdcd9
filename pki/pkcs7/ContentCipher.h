#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

// Whole-buffer symmetric encryption for PKCS#7 content and the PKCS#12
// password schemes, over the cipher objects of the crypto library: CBC with
// PKCS#7 padding for AES (id 2), DES and triple DES (7) and RC2 (8), a plain
// stream for ARC4 (9). keyBits selects AES-128/192/256, single DES (40 or 64)
// or two-/three-key triple DES (128/192), and the RC2 key size, which is also
// its effective key length. Decryption checks the padding and fails when it is
// not well formed: a wrong key must not pass for a good one.
[[nodiscard]] bool contentCipher(bool encrypt, int32_t algorithmId, int32_t keyBits,
                                 const DataBuffer& key, const DataBuffer& iv, const DataBuffer& in,
                                 DataBuffer& out, LogBase& log);

// The block size of an algorithm id: 16 for AES, 8 for DES and RC2, 1 for ARC4
// (0 for anything else).
uint32_t contentCipherBlockSize(int32_t algorithmId);

} // namespace tessaro
