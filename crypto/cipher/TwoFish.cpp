/*
 * Encrypts and decrypts buffers with Twofish, keeping the raw key and expanding it into the engine
 * only when an operation starts, so key and key length can be set in either order before that.
 * startChain gives run() a working copy of the IV, so whole-buffer calls start from the same IV
 * again, while chunked calls pass the chain on through the caller's buffer. Only the first chunk
 * builds the schedule; later chunks depend on it still being in the engine.
 */
#include "crypto/cipher/TwoFish.h"

#include "core/log/LogBase.h"
#include "crypto/ByteOrder.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/modes/CipherBuffers.h"

#include <cstring>

namespace tessaro {

namespace {
constexpr uint32_t kTwofishBlock = 16;
} // namespace

TwoFish::TwoFish() {
    for (int i = 0; i < 4; ++i)
        bytes::store32le(m_iv + 4 * i, kDefaultIvWords[i]);
}

TwoFish::~TwoFish() {
    m_key.secureClear();
    cipher::wipe(m_iv, sizeof m_iv);
}

int TwoFish::setKeyLength(int bits) {
    // Rounds up to the next supported size, capped at 256: 129 gives 192 and 193 gives 256.
    m_keyLength = bits > 192 ? 256 : bits > 128 ? 192 : 128;
    return m_keyLength;
}

void TwoFish::setKey(const DataBuffer& key) {
    cipher::replaceKey(m_key, key);
}

void TwoFish::setKeyFromPassword(const char* password) {
    DataBuffer key;
    Rijndael::passwordToKey(password, key);
    setKey(key);
    // The derived key is a temporary, cleared as soon as setKey has taken it into m_key.
    key.secureClear();
}

void TwoFish::setIv(const DataBuffer& iv) {
    setIv(iv.getData(), iv.getSize());
}

void TwoFish::setIv(const uint8_t* iv, uint32_t n) {
    cipher::copyIv<kTwofishBlock>(m_iv, iv, n);
}

bool TwoFish::schedule() {
    // The key is laid over a zeroed area and the engine reads m_keyLength / 8 bytes of it: a
    // 20-byte key gains 12 zeros at length 256, and only its first 16 bytes count at 128. The
    // length is 128, 192 or 256, so the engine gets a size it accepts.
    uint8_t area[64] = {};
    uint32_t n = m_key.getSize() < 64 ? m_key.getSize() : 64;
    if (n) std::memcpy(area, m_key.getData(), n);
    bool ok = m_engine.setKey(area, m_keyLength / 8);
    cipher::wipe(area, sizeof area);
    return ok;
}

// ECB runs as CBC from a zero IV that never advances, i.e. plain ECB.
void TwoFish::startChain(uint8_t* chain) const {
    if (m_mode == kModeEcb)
        std::memset(chain, 0, kTwofishBlock);
    else
        std::memcpy(chain, m_iv, kTwofishBlock);
}

void TwoFish::run(bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks,
                  uint8_t* chain) const {
    cipher::runMode<kTwofishBlock>(
        m_mode == kModeEcb ? cipher::Mode::Ecb : cipher::Mode::Cbc, encrypt, in, out, nblocks,
        chain, [this](const uint8_t* i, uint8_t* o) { m_engine.encryptBlock(i, o); },
        [this](const uint8_t* i, uint8_t* o) { m_engine.decryptBlock(i, o); });
}

std::unique_ptr<DataBuffer> TwoFish::encryptBuffer(const DataBuffer& in, LogBase& log) {
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    schedule();
    uint8_t chain[kTwofishBlock];
    startChain(chain);
    return cipher::encryptBlocks<kTwofishBlock>(
        in, true, m_paddingScheme, kTwofishBlock, log,
        [&](const uint8_t* i, uint8_t* o, size_t nb) { run(true, i, o, nb, chain); });
}

std::unique_ptr<DataBuffer> TwoFish::decryptBuffer(const DataBuffer& in, LogBase& log) {
    const uint32_t whole = in.getSize() - in.getSize() % kTwofishBlock;
    if (whole == 0) return std::make_unique<DataBuffer>();
    schedule();
    uint8_t chain[kTwofishBlock];
    startChain(chain);
    auto out = cipher::decryptBlocks<kTwofishBlock>(
        in, whole, [&](const uint8_t* i, uint8_t* o, size_t nb) { run(false, i, o, nb, chain); });
    if (out) cipher::removePadding(*out, m_paddingScheme, kTwofishBlock, log);
    return out;
}

bool TwoFish::decryptIntoRaw(const DataBuffer& in, DataBuffer& out) {
    schedule();
    const uint32_t n = in.getSize();
    // in must be a different buffer, because out is cleared and resized before the input is
    // decrypted.
    out.clear();
    if (n == 0) return true;
    if (!out.ensureBuffer(n)) return false;
    out.setDataSize(n);
    uint8_t chain[kTwofishBlock];
    startChain(chain);
    run(false, in.getData(), out.getData(), n / kTwofishBlock, chain);
    // For 35 bytes, run() fills bytes 0 to 31 and this zeroes 32 to 34, which it does not write.
    std::memset(out.getData() + (n - n % kTwofishBlock), 0, n % kTwofishBlock);
    return true;
}

std::unique_ptr<DataBuffer> TwoFish::encryptChunk(const DataBuffer& in, DataBuffer& chainBuf,
                                                  bool first, bool last, LogBase& log) {
    uint8_t chain[kTwofishBlock] = {};
    // A key set between chunks is not picked up by the next chunk, since only a first chunk or a
    // buffer call runs schedule().
    if (first) {
        schedule();
        startChain(chain);
    } else if (m_mode != kModeEcb && chainBuf.getSize() >= kTwofishBlock) {
        std::memcpy(chain, chainBuf.getData(), kTwofishBlock);
    }
    std::unique_ptr<DataBuffer> out;
    if (in.getSize() == 0 && !last)
        out = std::make_unique<DataBuffer>();
    else
        out = cipher::encryptBlocks<kTwofishBlock>(
            in, last, m_paddingScheme, kTwofishBlock, log,
            [&](const uint8_t* i, uint8_t* o, size_t nb) { run(true, i, o, nb, chain); });
    // Stored after run() has moved the chain on, so the next chunk continues from here; the last
    // chunk leaves chainBuf alone.
    if (!last) cipher::storeChain<kTwofishBlock>(chainBuf, chain);
    return out;
}

std::unique_ptr<DataBuffer> TwoFish::decryptChunk(const DataBuffer& in, uint8_t* chainRec,
                                                  bool first, bool last, LogBase& log) {
    uint8_t chain[kTwofishBlock] = {};
    if (first) {
        schedule();
        startChain(chain);
    } else if (m_mode != kModeEcb && chainRec) {
        std::memcpy(chain, chainRec, kTwofishBlock);
    }
    const uint32_t whole = in.getSize() - in.getSize() % kTwofishBlock;
    std::unique_ptr<DataBuffer> out;
    if (whole == 0)
        out = std::make_unique<DataBuffer>();
    else
        out = cipher::decryptBlocks<kTwofishBlock>(
            in, whole,
            [&](const uint8_t* i, uint8_t* o, size_t nb) { run(false, i, o, nb, chain); });
    // When no whole block came in, this writes back the chain it started from, so an empty chunk
    // does not break the sequence.
    if (chainRec) std::memcpy(chainRec, chain, kTwofishBlock);
    // Padding sits only at the end of the message; stripping it from an earlier chunk could remove
    // real data.
    if (out && last) cipher::removePadding(*out, m_paddingScheme, kTwofishBlock, log);
    return out;
}

} // namespace tessaro
