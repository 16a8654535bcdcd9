/*
 * Encrypts and decrypts 8-byte blocks with big-endian halves in the object's current mode, either
 * a whole buffer at a time or chunk by chunk. Both paths build the engine tables with schedule(),
 * take a working chain from the IV and send whole blocks through run(), which advances that chain.
 * Between chunks the chain lives in a record the caller passes back in, so the first chunk must be
 * flagged as such to set up both tables and chain.
 */
#include "crypto/cipher/Blowfish2.h"

#include "core/log/LogBase.h"
#include "crypto/ByteOrder.h"
#include "crypto/modes/CipherBuffers.h"

#include <cstring>

namespace tessaro {

namespace {
constexpr uint32_t kBlowfishBlock = 8;
} // namespace

Blowfish2::Blowfish2() : m_engine(std::make_unique<BlowfishEngine>()) {}

Blowfish2::~Blowfish2() {
    m_key.secureClear();
    cipher::wipe(m_iv, sizeof m_iv);
}

int Blowfish2::setKeyLength(int bits) {
    if (bits > 448) bits = 448;
    bits -= bits % 8;
    if (bits < 32) bits = 32;
    m_keyLength = bits;
    return bits;
}

void Blowfish2::setKey(const DataBuffer& key) {
    cipher::replaceKey(m_key, key);
}

void Blowfish2::setIv(const DataBuffer& iv) {
    setIv(iv.getData(), iv.getSize());
}

// A new IV is picked up by the next whole-buffer call or first chunk; chunks already under way go
// on from their own chain record.
void Blowfish2::setIv(const uint8_t* iv, uint32_t n) {
    cipher::copyIv<kBlowfishBlock>(m_iv, iv, n);
}

void Blowfish2::schedule() {
    // The engine reads m_keyLength / 8 bytes, 4 to 56, whatever the stored key's size. Missing
    // bytes read as zero and surplus ones are ignored.
    uint8_t area[64] = {};
    uint32_t n = m_key.getSize() < 64 ? m_key.getSize() : 64;
    if (n) std::memcpy(area, m_key.getData(), n);
    m_engine->setKey(area, m_keyLength / 8);
    cipher::wipe(area, sizeof area);
}

void Blowfish2::run(bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks,
                    uint8_t* chain) const {
    // Both directions are handed to runMode because `encrypt` alone does not decide which is
    // needed: CFB uses the forward cipher for decryption too.
    auto enc = [this](const uint8_t* i, uint8_t* o) {
        uint32_t l = bytes::load32be(i), r = bytes::load32be(i + 4);
        m_engine->encrypt(l, r);
        bytes::store32be(o, l);
        bytes::store32be(o + 4, r);
    };
    auto dec = [this](const uint8_t* i, uint8_t* o) {
        uint32_t l = bytes::load32be(i), r = bytes::load32be(i + 4);
        m_engine->decrypt(l, r);
        bytes::store32be(o, l);
        bytes::store32be(o + 4, r);
    };
    cipher::runMode<kBlowfishBlock>(mode(), encrypt, in, out, nblocks, chain, enc, dec);
}

std::unique_ptr<DataBuffer> Blowfish2::encryptBuffer(const DataBuffer& in, LogBase& log) {
    // Empty input gives empty output, with no padding block added.
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    schedule();
    uint8_t chain[kBlowfishBlock];
    std::memcpy(chain, m_iv, kBlowfishBlock);
    return cipher::encryptBlocks<kBlowfishBlock>(
        in, true, m_paddingScheme, kBlowfishBlock, log,
        [&](const uint8_t* i, uint8_t* o, size_t nb) { run(true, i, o, nb, chain); });
}

// Decrypts whole blocks from `chain` (advanced); anything else is refused.
std::unique_ptr<DataBuffer> Blowfish2::decrypt(const DataBuffer& in, uint8_t* chain, LogBase& log) {
    // The check holds in every mode, CFB included: 12 bytes are refused, not cut to 8.
    if (in.getSize() % kBlowfishBlock != 0) {
        log.LogError("Blowfish2 input size not a multiple of 8 (the blowfish block size)");
        log.LogDataLong("inputSizeInBytes", int32_t(in.getSize()));
        return nullptr;
    }
    return cipher::decryptBlocks<kBlowfishBlock>(
        in, in.getSize(),
        [&](const uint8_t* i, uint8_t* o, size_t nb) { run(false, i, o, nb, chain); });
}

std::unique_ptr<DataBuffer> Blowfish2::decryptBuffer(const DataBuffer& in, LogBase& log) {
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    schedule();
    uint8_t chain[kBlowfishBlock];
    std::memcpy(chain, m_iv, kBlowfishBlock);
    auto out = decrypt(in, chain, log);
    if (out) cipher::removePadding(*out, m_paddingScheme, kBlowfishBlock, log);
    return out;
}

std::unique_ptr<DataBuffer> Blowfish2::encryptChunk(const DataBuffer& in, DataBuffer& chainBuf,
                                                    bool first, bool last, LogBase& log) {
    uint8_t chain[kBlowfishBlock];
    if (first) {
        schedule();
        std::memcpy(chain, m_iv, kBlowfishBlock);
    } else {
        cipher::loadChain<kBlowfishBlock>(chainBuf, chain);
    }
    std::unique_ptr<DataBuffer> out;
    // An empty last chunk still goes through encryptBlocks, since that is where padding is
    // applied.
    if (in.getSize() == 0 && !last)
        out = std::make_unique<DataBuffer>();
    else
        out = cipher::encryptBlocks<kBlowfishBlock>(
            in, last, m_paddingScheme, kBlowfishBlock, log,
            [&](const uint8_t* i, uint8_t* o, size_t nb) { run(true, i, o, nb, chain); });
    // Also reached after an empty first chunk, which stores the IV so that the next chunk finds
    // it.
    if (m_mode != kModeEcb && !last) cipher::storeChain<kBlowfishBlock>(chainBuf, chain);
    return out;
}

std::unique_ptr<DataBuffer> Blowfish2::decryptChunk(const DataBuffer& in, uint8_t* chainRec,
                                                    bool first, bool last, LogBase& log) {
    if (first) {
        schedule();
        // Done before the empty-input return below, so an empty first chunk still leaves the
        // record holding the IV.
        if (chainRec) std::memcpy(chainRec, m_iv, kBlowfishBlock);
    }
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    // ECB passes these zeros to run() and needs no record, so chainRec may be null in that mode
    // only.
    uint8_t chain[kBlowfishBlock] = {};
    if (m_mode != kModeEcb) {
        if (!chainRec) {
            log.LogError("No chain record for chained decryption.");
            return nullptr;
        }
        std::memcpy(chain, chainRec, kBlowfishBlock);
    }
    auto out = decrypt(in, chain, log);
    if (!out) return nullptr;
    // Written back only after success; a refused chunk leaves the record where it stood.
    if (chainRec && m_mode != kModeEcb) std::memcpy(chainRec, chain, kBlowfishBlock);
    // Padding is looked for in this chunk's output alone, so the last chunk must contain all of
    // it.
    if (last) cipher::removePadding(*out, m_paddingScheme, kBlowfishBlock, log);
    return out;
}

} // namespace tessaro
