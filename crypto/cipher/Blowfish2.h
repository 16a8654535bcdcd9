#pragma once

// Blowfish in the published byte order (big-endian block halves) as a cipher
// object: ECB, CBC or 64-bit CFB over 8-byte blocks, padding block 8.
//
// Modes of this object: 0 CBC, 1 ECB, 2 CFB; default ECB. Whole-buffer
// operations start from a copy of the IV (the object's IV never changes).

#include "core/text/DataBuffer.h"
#include "crypto/cipher/BlowfishEngine.h"
#include "crypto/cipher/ChunkedCipher.h"
#include "crypto/cipher/ThreeModeSetting.h"
#include "crypto/modes/CipherModes.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

class Blowfish2 : public ChunkedCipher<Blowfish2>, public ThreeModeSetting {
public:
    Blowfish2();
    ~Blowfish2();
    Blowfish2(const Blowfish2&) = delete;
    Blowfish2& operator=(const Blowfish2&) = delete;

    // Clamps bits to 32..448 in steps of 8 (rounding down) and returns what
    // was kept.
    int setKeyLength(int bits);
    int getKeyLength() const { return m_keyLength; }
    void setKey(const DataBuffer& key);
    // 8 bytes; a shorter IV is completed with zero bytes.
    void setIv(const DataBuffer& iv);
    void setIv(const uint8_t* iv, uint32_t n);
    void setPaddingScheme(int scheme) { m_paddingScheme = scheme; }

    std::unique_ptr<DataBuffer> encryptBuffer(const DataBuffer& in, LogBase& log);
    // Null (with the reason logged) when the input is not whole 8-byte blocks.
    std::unique_ptr<DataBuffer> decryptBuffer(const DataBuffer& in, LogBase& log);

private:
    friend class ChunkedCipher<Blowfish2>;

    void schedule();
    void run(bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t* chain) const;
    // The chunk steps, with a chain of one 8-byte block.
    std::unique_ptr<DataBuffer> encryptChunk(const DataBuffer& in, DataBuffer& chain, bool first,
                                             bool last, LogBase& log);
    std::unique_ptr<DataBuffer> decrypt(const DataBuffer& in, uint8_t* chain, LogBase& log);
    std::unique_ptr<DataBuffer> decryptChunk(const DataBuffer& in, uint8_t* chain, bool first,
                                             bool last, LogBase& log);

    std::unique_ptr<BlowfishEngine> m_engine;
    int m_keyLength = 128;
    int m_paddingScheme = 0;
    uint8_t m_iv[8] = {};
    DataBuffer m_key;
};

} // namespace tessaro
