#pragma once

// AES (FIPS 197) as a cipher object: key, key length, ECB or CBC, padding
// scheme and IV, whole-buffer operations and chunked operations that carry the
// CBC chain from one piece of a stream to the next.
//
// Modes of this object: 0 ECB, 1 CBC (default CBC). Key lengths 128, 192 and
// 256 bits (default 256). The padding block is 16 bytes.

#include "core/text/DataBuffer.h"
#include "crypto/cipher/AesEngine.h"
#include "crypto/cipher/ChunkedCipher.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

class Rijndael : public ChunkedCipher<Rijndael> {
public:
    static constexpr int kModeEcb = 0;
    static constexpr int kModeCbc = 1;
    static constexpr int kDirEncrypt = 0;
    static constexpr int kDirDecrypt = 1;

    // cipherInit and block operation results.
    static constexpr int kBadMode = -1;
    static constexpr int kBadDirection = -2;
    static constexpr int kBadKeySize = -3;
    static constexpr int kNotInitialised = -5;
    static constexpr int kWrongDirection = -6;

    Rijndael();
    ~Rijndael();
    Rijndael(const Rijndael&) = delete;
    Rijndael& operator=(const Rijndael&) = delete;

    // Above 192 gives 256, up to 128 gives 128, anything else 192. Returns the
    // length chosen.
    int setKeyLength(int bits);
    int getKeyLength() const;
    // The key bytes are copied; a shorter key is completed with zero bytes and
    // bytes beyond the key length are ignored when the schedule is built.
    void setKey(const DataBuffer& key);
    // Key from a text password (see passwordToKey).
    void setKeyFromPassword(const char* password);
    // Replaces the content of `out` with the key bytes.
    void getKey(DataBuffer& out) const;
    // 16 bytes; a shorter IV is completed with zero bytes.
    void setIv(const DataBuffer& iv);
    void setIv(const uint8_t* iv, uint32_t n);
    void setEcbMode() { m_mode = kModeEcb; }
    void setCbcMode() { m_mode = kModeCbc; }
    int getMode() const { return m_mode; }
    void setPaddingScheme(int scheme) { m_paddingScheme = scheme; }

    // The key made from a text password: the MD5 digest of its bytes followed
    // by the MD5 digest of their base64 text (32 bytes in all). Shared by the
    // ciphers that take password keys.
    static void passwordToKey(const char* password, DataBuffer& key);

    // Whole-buffer operations from the set IV. Empty input gives an empty
    // buffer; null only when memory or padding randomness runs out.
    std::unique_ptr<DataBuffer> encryptBuffer(const DataBuffer& in, LogBase& log);
    std::unique_ptr<DataBuffer> decryptBuffer(const DataBuffer& in, LogBase& log);

    // encryptBuffer into the caller's buffer (replaced); nothing to do for an
    // empty input.
    bool encryptBufferInto(const DataBuffer& in, DataBuffer& out, LogBase& log);
    // decryptBuffer into the caller's buffer, padding removed, nothing logged.
    bool decryptInto(const DataBuffer& in, DataBuffer& out, LogBase& log);
    // The same without removing padding; the output has the input's length
    // (a trailing partial block is zeros).
    bool decryptIntoRaw(const DataBuffer& in, DataBuffer& out);

    // Builds the key schedule for a mode (0 ECB, 1 CBC) and a direction
    // (0 encrypt, 1 decrypt). 0 on success or one of the negative codes.
    int cipherInit(int mode, int direction);
    // Whole 16-byte blocks of the input (lengthInBits / 128) in the
    // initialised mode, CBC starting from the object's IV (which is left as it
    // was). Returns the bits processed, 0 for no input, or a negative code.
    int blockEncrypt(const uint8_t* in, int32_t lengthInBits, uint8_t* out);
    int blockDecrypt(const uint8_t* in, int32_t lengthInBits, uint8_t* out);

private:
    friend class ChunkedCipher<Rijndael>;

    int runBlocks(const uint8_t* in, int32_t lengthInBits, uint8_t* out, int direction,
                  uint8_t* chain);
    // The chunk steps. Encrypting, every chunk but the last should be whole
    // 16-byte blocks (a partial block is completed with zero bytes).
    // Decrypting, trailing bytes that do not fill a block are ignored, and a
    // CBC chunk with no chain record to continue from yields nothing.
    std::unique_ptr<DataBuffer> encryptChunk(const DataBuffer& in, DataBuffer& chain, bool first,
                                             bool last, LogBase& log);
    std::unique_ptr<DataBuffer> decryptChunk(const DataBuffer& in, uint8_t* chain, bool first,
                                             bool last, LogBase& log);
    std::unique_ptr<DataBuffer> decryptWhole(const DataBuffer& in, bool unpad, LogBase* log);

    int m_paddingScheme = 0;
    DataBuffer m_key;
    int m_keySizeCode = 2;
    // Cipher instance.
    int m_mode = kModeCbc;
    int m_direction = kDirEncrypt;
    uint8_t m_iv[16] = {};
    bool m_notInitialised = true;
    // Key instance (round count and round keys).
    AesEngine m_engine;
};

} // namespace tessaro
