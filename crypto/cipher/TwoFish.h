#pragma once

// Twofish (16 rounds) as a cipher object: ECB or CBC over 16-byte blocks,
// padding block 16, keys of 128, 192 or 256 bits (default 256).
//
// Modes of this object: 1 ECB, 2 CBC; default CBC. ECB always runs with a
// zero IV whatever IV was set. Without setIv, CBC uses a fixed IV built into
// the object (kDefaultIvWords).

#include "core/text/DataBuffer.h"
#include "crypto/cipher/ChunkedCipher.h"
#include "crypto/cipher/TwofishEngine.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

class TwoFish : public ChunkedCipher<TwoFish> {
public:
    static constexpr int kModeEcb = 1;
    static constexpr int kModeCbc = 2;

    // The built-in default IV as four words, each stored least significant
    // byte first: the first 128 bits of the fractional part of the golden
    // ratio (0x9E3779B9 7F4A7C15 F39CC060 5CEDC834), chosen as constants
    // with no hidden structure. Data encrypted under the default IV can only
    // be decrypted with these same words.
    static constexpr uint32_t kDefaultIvWords[4] = {0x9E3779B9u, 0x7F4A7C15u, 0xF39CC060u,
                                                    0x5CEDC834u};

    TwoFish();
    virtual ~TwoFish();
    TwoFish(const TwoFish&) = delete;
    TwoFish& operator=(const TwoFish&) = delete;

    // Above 192 gives 256, above 128 gives 192, anything else 128. Returns
    // the length chosen.
    int setKeyLength(int bits);
    int getKeyLength() const { return m_keyLength; }
    void setKey(const DataBuffer& key);
    void setKeyFromPassword(const char* password);
    // 16 bytes; a shorter IV is completed with zero bytes.
    void setIv(const DataBuffer& iv);
    void setIv(const uint8_t* iv, uint32_t n);
    void setEcbMode() { m_mode = kModeEcb; }
    void setCbcMode() { m_mode = kModeCbc; }
    int getMode() const { return m_mode; }
    void setPaddingScheme(int scheme) { m_paddingScheme = scheme; }

    std::unique_ptr<DataBuffer> encryptBuffer(const DataBuffer& in, LogBase& log);
    std::unique_ptr<DataBuffer> decryptBuffer(const DataBuffer& in, LogBase& log);
    // Decrypts, chaining from the object's IV, into out, which ends up as
    // long as the input. Padding stays; a trailing partial block comes out
    // as zeros.
    bool decryptIntoRaw(const DataBuffer& in, DataBuffer& out);

private:
    friend class ChunkedCipher<TwoFish>;

    bool schedule();
    void startChain(uint8_t* chain) const;
    void run(bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t* chain) const;
    // The chunk steps, with a chain of one 16-byte block (a caller's buffer
    // shorter than that means a zero chain).
    std::unique_ptr<DataBuffer> encryptChunk(const DataBuffer& in, DataBuffer& chain, bool first,
                                             bool last, LogBase& log);
    std::unique_ptr<DataBuffer> decryptChunk(const DataBuffer& in, uint8_t* chain, bool first,
                                             bool last, LogBase& log);

    TwofishEngine m_engine;
    int m_paddingScheme = 0;
    int m_keyLength = 256;
    int m_mode = kModeCbc;
    uint8_t m_iv[16] = {};
    DataBuffer m_key;
};

} // namespace tessaro
