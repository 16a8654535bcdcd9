#pragma once

// The RC4 stream cipher as a cipher object. Encrypting and decrypting are the
// same operation. The key stream continues where the previous call stopped,
// so data can be fed in chunks of whatever size.

#include "core/text/DataBuffer.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

class TessaroArc4 {
public:
    static constexpr int kMaxKeyBytes = 256;
    // Key-stream bytes discarded by dropInitialKeystream.
    static constexpr int kDropBytes = 1536;

    TessaroArc4();
    virtual ~TessaroArc4();
    TessaroArc4(const TessaroArc4&) = delete;
    TessaroArc4& operator=(const TessaroArc4&) = delete;

    // keyBytes is limited to 1..256 (0 gives 1); the key bytes repeat
    // cyclically and bytes missing from the buffer count as zero. Resets the
    // stream.
    void setKey(const DataBuffer& key, int keyBytes);
    int getKeyBytes() const { return m_keyBytes; }
    // The input XORed with the next key-stream bytes, as a new buffer. Null
    // (with the reason logged) before a key is set.
    [[nodiscard]] std::unique_ptr<DataBuffer> encryptBuffer(const DataBuffer& in, LogBase& log);
    // Runs 1536 key-stream bytes and discards them.
    void dropInitialKeystream();

private:
    void crypt(const uint8_t* in, uint8_t* out, uint32_t n);

    int m_keyBytes = 16;
    uint8_t m_s[256] = {};
    uint8_t m_i = 0;
    uint8_t m_j = 0;
    bool m_haveKey = false;
};

} // namespace tessaro
