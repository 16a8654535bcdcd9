#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;

// The 24-byte header in front of password-encrypted data of the interop
// format (all numbers little-endian):
//
//   offset 0   7 bytes  magic "tessaro"
//   offset 7   1 byte   not read
//   offset 8   1 byte   cipher: 1 AES, 2 the older Blowfish, 3 Twofish
//   offset 9   3 bytes  not read
//   offset 12  4 bytes  length of the plaintext in bytes
//   offset 16  4 bytes  key length in bits
//   offset 20  4 bytes  not read
//
// The ciphertext follows the header and runs to the end of the data. The
// library reads this format and never writes it.
class CryptHeader {
public:
    static constexpr uint32_t kSize = 24;
    static constexpr uint32_t kMagicSize = 7;
    static constexpr const char* kMagic = "tessaro";

    static constexpr uint8_t kCipherAes = 1;
    static constexpr uint8_t kCipherBlowfish = 2;
    static constexpr uint8_t kCipherTwofish = 3;

    CryptHeader() = default;
    virtual ~CryptHeader();

    // True when the data begins with the magic (whatever its length).
    static bool hasMagic(const DataBuffer& data);
    // Reads the fields of the first 24 bytes; false when the data is shorter
    // or does not begin with the magic.
    [[nodiscard]] bool parse(const DataBuffer& data);

    uint8_t m_cipher = 0;
    uint32_t m_plainLength = 0;
    uint32_t m_keyLength = 0;
};

} // namespace tessaro
