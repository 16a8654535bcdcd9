#pragma once

#include "core/ClsBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class LogBase;

// Decrypts password-encrypted data of the interop format: data that begins
// with the CryptHeader names its cipher (AES, the older Blowfish or Twofish)
// and plaintext length; data without it is plain AES (CBC, zero IV, the
// object's padding scheme). The key is passwordToKey of the secret key text.
// The XML element facade uses this for element content stored encrypted.
class ClsAesInterop : public ClsBase {
public:
    ClsAesInterop();
    ~ClsAesInterop() override;

    // Stores the text; a non-empty text also replaces the key bytes with its
    // passwordToKey (32 bytes). An empty text keeps the previous key bytes.
    void setSecretKey(const char* text);
    void setKeyLength(int32_t bits) { m_keyLength = bits; }
    void setPaddingScheme(int32_t scheme) { m_paddingScheme = scheme; }
    void setEcb(bool ecb) { m_ecb = ecb; }

    // Replaces the output with the plaintext of the input. An empty input
    // gives an empty output and true. False, with an empty output, for data
    // that begins with the magic but holds no whole header or names an
    // unknown cipher.
    [[nodiscard]] bool decrypt(const DataBuffer& in, DataBuffer& out);

private:
    [[nodiscard]] bool decryptWithHeader(const DataBuffer& in, DataBuffer& out);

    StringBuffer m_secretKey;
    DataBuffer m_keyBytes;
    int32_t m_keyLength = 128;
    int32_t m_paddingScheme = 0;
    bool m_ecb = false;
};

// The AES decryption of the private-key cache: AES-CBC with a zero IV under
// passwordToKey of the password, scheme-0 padding removed once. A data
// length of 0 gives an empty output and true. False, with an empty output,
// for a missing password or data, data that is not whole 16-byte blocks, or
// padding that is not well formed (which is what a wrong password gives).
[[nodiscard]] bool decryptAes128WithPassword(int32_t keyLength, const char* password,
                                             const uint8_t* data, uint32_t dataLength,
                                             DataBuffer& out, LogBase& log);

} // namespace tessaro
