#pragma once

// DES and triple DES (encrypt-decrypt-encrypt with two or three keys) as a
// cipher object. The key length decides the variant when the key is set:
// below 112 bits single DES (56), above 167 three-key (168), otherwise
// two-key (112, the third key being the first).
//
// Modes of this object: 0 CBC, 1 ECB, 2 CFB (64-bit feedback); default ECB.
// After a whole-buffer CBC or CFB call the stored IV is the final ciphertext
// block, so the next such call picks the chain up where this one ended.

#include "core/text/DataBuffer.h"
#include "crypto/cipher/ChunkedCipher.h"
#include "crypto/cipher/DesEngine.h"
#include "crypto/cipher/ThreeModeSetting.h"
#include "crypto/modes/CipherModes.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

class TessaroDes : public ChunkedCipher<TessaroDes>, public ThreeModeSetting {
public:
    TessaroDes();
    virtual ~TessaroDes();
    TessaroDes(const TessaroDes&) = delete;
    TessaroDes& operator=(const TessaroDes&) = delete;

    // The key length rule without setting a key: 56, 112 or 168.
    static int keyLengthFor(int bits);
    int getKeyLength() const { return m_keyLength; }
    // Builds the schedules from the first 8, 16 or 24 key bytes (missing bytes
    // count as zero; the caller's buffer is not changed).
    void setKey(const DataBuffer& key, int keyLengthBits, LogBase& log);
    // Takes 8 bytes from the front; buffers under 8 bytes leave the IV alone.
    void setIv(const DataBuffer& iv);
    void setIv(const uint8_t* iv, uint32_t n);
    void clearIv();
    const uint8_t* getIv() const { return m_iv; }
    void setPaddingScheme(int scheme) { m_paddingScheme = scheme; }

    std::unique_ptr<DataBuffer> encryptBuffer(const DataBuffer& in, LogBase& log);
    std::unique_ptr<DataBuffer> decryptBuffer(const DataBuffer& in, LogBase& log);

private:
    friend class ChunkedCipher<TessaroDes>;

    bool keyed(LogBase& log) const;
    void encryptBlock(const uint8_t* in, uint8_t* out) const;
    void decryptBlock(const uint8_t* in, uint8_t* out) const;
    void run(bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t* chain) const;
    std::unique_ptr<DataBuffer> encrypt(const DataBuffer& in, bool pad, uint8_t* chain,
                                        LogBase& log);
    std::unique_ptr<DataBuffer> decrypt(const DataBuffer& in, uint8_t* chain);
    // The chunk steps, with a chain of one 8-byte block (for decryption the
    // first 8 bytes of the caller's 16-byte record).
    std::unique_ptr<DataBuffer> encryptChunk(const DataBuffer& in, DataBuffer& chain, bool first,
                                             bool last, LogBase& log);
    std::unique_ptr<DataBuffer> decryptChunk(const DataBuffer& in, uint8_t* chain, bool first,
                                             bool last, LogBase& log);

    int m_keyLength = 168;
    int m_paddingScheme = 0;
    uint8_t m_iv[8] = {};
    bool m_haveKey = false;
    DesEngine m_k1, m_k2, m_k3;
};

} // namespace tessaro
