#pragma once

// RC2 (RFC 2268) as a cipher object, with the effective key bits that limit
// the strength of the expanded key. ECB or CBC (default CBC) over 8-byte
// blocks. Whole-buffer CBC runs advance the IV held in the object.

#include "core/text/DataBuffer.h"
#include "crypto/cipher/ChunkedCipher.h"
#include "crypto/cipher/Rc2Engine.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

class TessaroRc2 : public ChunkedCipher<TessaroRc2> {
public:
    static constexpr int kMaxKeyBytes = 128;
    static constexpr int kMaxEffectiveBits = 1024;

    TessaroRc2();
    virtual ~TessaroRc2();
    TessaroRc2(const TessaroRc2&) = delete;
    TessaroRc2& operator=(const TessaroRc2&) = delete;

    // keyBytes is clamped to 1..128. effectiveBits <= 0 or > 1024 means 1024.
    // If the buffer is shorter than keyBytes, the rest of the key is zeros.
    void setKey(const DataBuffer& key, int keyBytes, int effectiveBits);
    int getKeyBytes() const { return m_keyBytes; }
    int getEffectiveBits() const { return m_effectiveBits; }
    // Takes 8 bytes from the front; buffers under 8 bytes leave the IV alone.
    void setIv(const DataBuffer& iv);
    void setIv(const uint8_t* iv, uint32_t n);
    const uint8_t* getIv() const { return m_iv; }
    void setEcbMode() { m_ecb = true; }
    void setCbcMode() { m_ecb = false; }
    bool isEcb() const { return m_ecb; }
    void setPaddingScheme(int scheme) { m_paddingScheme = scheme; }

    std::unique_ptr<DataBuffer> encryptBuffer(const DataBuffer& in, LogBase& log);
    std::unique_ptr<DataBuffer> decryptBuffer(const DataBuffer& in, LogBase& log);

private:
    friend class ChunkedCipher<TessaroRc2>;

    bool keyed(LogBase& log) const;
    void run(bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t* chain) const;
    // The chunk steps, with a chain of one 8-byte block.
    std::unique_ptr<DataBuffer> encryptChunk(const DataBuffer& in, DataBuffer& chain, bool first,
                                             bool last, LogBase& log);
    std::unique_ptr<DataBuffer> decryptChunk(const DataBuffer& in, uint8_t* chain, bool first,
                                             bool last, LogBase& log);

    int m_keyBytes = 16;
    int m_effectiveBits = 128;
    bool m_ecb = false;
    int m_paddingScheme = 0;
    uint8_t m_iv[8] = {};
    bool m_haveKey = false;
    Rc2Engine m_engine;
};

} // namespace tessaro
