/*
 * Turns RC2 block operations into buffer encryption: setKey expands the key into the engine, and
 * run() then feeds blocks through it in ECB or CBC. Whole-buffer calls hand run() the object's own
 * IV as the chain, so CBC moves that IV on, while chunk calls carry the chain between calls in a
 * record the caller holds. Buffer and chunk calls return null until setKey has been called.
 */
#include "crypto/cipher/TessaroRc2.h"

#include "core/log/LogBase.h"
#include "crypto/modes/CipherBuffers.h"

#include <cstring>

namespace tessaro {

namespace {
constexpr uint32_t kRc2Block = 8;
} // namespace

TessaroRc2::TessaroRc2() = default;

TessaroRc2::~TessaroRc2() {
    cipher::wipe(m_iv, sizeof m_iv);
}

void TessaroRc2::setKey(const DataBuffer& key, int keyBytes, int effectiveBits) {
    if (keyBytes > kMaxKeyBytes) keyBytes = kMaxKeyBytes;
    if (keyBytes < 1) keyBytes = 1;
    if (effectiveBits <= 0 || effectiveBits > kMaxEffectiveBits) effectiveBits = kMaxEffectiveBits;
    m_keyBytes = keyBytes;
    m_effectiveBits = effectiveBits;
    // The zeroed array completes a short key without reading past the end of its buffer: 5 bytes
    // with keyBytes 16 get 11 trailing zeros.
    uint8_t k[kMaxKeyBytes] = {};
    const uint32_t have = key.getSize() < uint32_t(keyBytes) ? key.getSize() : uint32_t(keyBytes);
    if (have) std::memcpy(k, key.getData(), have);
    m_engine.setKey(k, keyBytes, effectiveBits);
    m_haveKey = true;
    // The array holds the raw key, so it is wiped once the engine has expanded it.
    cipher::wipe(k, sizeof k);
}

void TessaroRc2::setIv(const DataBuffer& iv) {
    setIv(iv.getData(), iv.getSize());
}

void TessaroRc2::setIv(const uint8_t* iv, uint32_t n) {
    // A null or short IV keeps the previous one, which after a CBC buffer call is the advanced
    // chain value, not the one last passed in.
    if (iv && n >= kRc2Block) std::memcpy(m_iv, iv, kRc2Block);
}

void TessaroRc2::run(bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks,
                     uint8_t* chain) const {
    cipher::runMode<kRc2Block>(
        m_ecb ? cipher::Mode::Ecb : cipher::Mode::Cbc, encrypt, in, out, nblocks, chain,
        [this](const uint8_t* i, uint8_t* o) { m_engine.encryptBlock(i, o); },
        [this](const uint8_t* i, uint8_t* o) { m_engine.decryptBlock(i, o); });
}

// Without a key the expanded key is empty; refuse rather than hand back data
// that only looks encrypted.
bool TessaroRc2::keyed(LogBase& log) const {
    if (!m_haveKey) log.LogError("No key has been set for this cipher.");
    return m_haveKey;
}

std::unique_ptr<DataBuffer> TessaroRc2::encryptBuffer(const DataBuffer& in, LogBase& log) {
    if (!keyed(log)) return nullptr;
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    return cipher::encryptBlocks<kRc2Block>(
        in, true, m_paddingScheme, kRc2Block, log,
        [&](const uint8_t* i, uint8_t* o, size_t nb) { run(true, i, o, nb, m_iv); });
}

std::unique_ptr<DataBuffer> TessaroRc2::decryptBuffer(const DataBuffer& in, LogBase& log) {
    if (!keyed(log)) return nullptr;
    // Trailing bytes that do not fill a block are dropped: 20 input bytes decrypt as 16, and fewer
    // than 8 give an empty buffer, not null.
    const uint32_t whole = in.getSize() - in.getSize() % kRc2Block;
    if (whole == 0) return std::make_unique<DataBuffer>();
    auto out = cipher::decryptBlocks<kRc2Block>(
        in, whole, [&](const uint8_t* i, uint8_t* o, size_t nb) { run(false, i, o, nb, m_iv); });
    if (out) cipher::removePadding(*out, m_paddingScheme, kRc2Block, log);
    return out;
}

std::unique_ptr<DataBuffer> TessaroRc2::encryptChunk(const DataBuffer& in, DataBuffer& chainBuf,
                                                     bool first, bool last, LogBase& log) {
    if (!keyed(log)) return nullptr;
    uint8_t chain[kRc2Block];
    // The first chunk works on a copy of the IV, so m_iv is not advanced here; later chunks resume
    // from what the previous call stored in chainBuf.
    if (first)
        std::memcpy(chain, m_iv, kRc2Block);
    else
        cipher::loadChain<kRc2Block>(chainBuf, chain);
    std::unique_ptr<DataBuffer> out;
    // An empty chunk in mid-stream yields no output, but an empty last chunk still goes through so
    // that padding can be applied.
    if (in.getSize() == 0 && !last)
        out = std::make_unique<DataBuffer>();
    else
        out = cipher::encryptBlocks<kRc2Block>(
            in, last, m_paddingScheme, kRc2Block, log,
            [&](const uint8_t* i, uint8_t* o, size_t nb) { run(true, i, o, nb, chain); });
    if (!m_ecb && !last) cipher::storeChain<kRc2Block>(chainBuf, chain);
    return out;
}

std::unique_ptr<DataBuffer> TessaroRc2::decryptChunk(const DataBuffer& in, uint8_t* chainRec,
                                                     bool first, bool last, LogBase& log) {
    if (!keyed(log)) return nullptr;
    return cipher::decryptChunkBlocks<kRc2Block>(
        in, m_iv, chainRec, !m_ecb, first, last, m_paddingScheme,
        "No chain record for CBC decryption.", log,
        [&](const uint8_t* i, uint8_t* o, size_t nb, uint8_t* chain) {
            run(false, i, o, nb, chain);
        });
}

} // namespace tessaro
