#pragma once

// The older Blowfish cipher object: ECB only, no IV, padding block 16. Each
// 8-byte block is loaded and stored as two little-endian 32-bit words (byte 0
// least significant). Its ciphertext therefore differs from the
// published Blowfish byte order (Blowfish2); data written in this form must
// keep being read in it.

#include "core/text/DataBuffer.h"
#include "crypto/cipher/BlowfishEngine.h"
#include "crypto/cipher/ChunkedCipher.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

class Blowfish : public ChunkedCipher<Blowfish> {
public:
    static constexpr int kPadBlock = 16;

    Blowfish();
    ~Blowfish();
    Blowfish(const Blowfish&) = delete;
    Blowfish& operator=(const Blowfish&) = delete;

    // Clamps bits to 40..448 in steps of 8 (rounding down) and returns what
    // was kept.
    int setKeyLength(int bits);
    int getKeyLength() const { return m_keyLength; }
    void setKey(const DataBuffer& key);
    void setKeyFromPassword(const char* password);
    void setPaddingScheme(int scheme) { m_paddingScheme = scheme; }

    std::unique_ptr<DataBuffer> encryptBuffer(const DataBuffer& in, LogBase& log);
    std::unique_ptr<DataBuffer> decryptBuffer(const DataBuffer& in, LogBase& log);
    // Decrypts in ECB mode into out, which ends up as long as the input.
    // Padding stays in place; a trailing partial block comes out as zeros.
    bool decryptIntoRaw(const DataBuffer& in, DataBuffer& out);

private:
    friend class ChunkedCipher<Blowfish>;

    void schedule();
    void encryptBlocks(const uint8_t* in, uint8_t* out, size_t nblocks) const;
    void decryptBlocks(const uint8_t* in, uint8_t* out, size_t nblocks) const;
    std::unique_ptr<DataBuffer> encrypt(const DataBuffer& in, bool pad, LogBase& log);
    std::unique_ptr<DataBuffer> decrypt(const DataBuffer& in, bool unpad, LogBase& log);
    // The chunk steps: ECB has no chain, so the chain arguments are not used.
    // First chunks build the key schedule, later ones reuse it.
    std::unique_ptr<DataBuffer> encryptChunk(const DataBuffer& in, DataBuffer& chain, bool first,
                                             bool last, LogBase& log);
    std::unique_ptr<DataBuffer> decryptChunk(const DataBuffer& in, uint8_t* chain, bool first,
                                             bool last, LogBase& log);

    std::unique_ptr<BlowfishEngine> m_engine;
    int m_keyLength = 128;
    int m_paddingScheme = 0;
    DataBuffer m_key;
};

} // namespace tessaro
