/*
 * Runs single DES, or triple DES with two or three keys, over buffers and chunks in the chosen
 * mode. setKey loads up to three DesEngine schedules; encryptBlock and decryptBlock string them
 * together, and run hands both to the shared mode code. encrypt and decrypt add padding and the
 * partial blocks of CFB. Buffer calls use m_iv itself as the chain, so each goes on where the one
 * before ended unless the IV is set again; chunk calls keep their chain with the caller.
 */
#include "crypto/cipher/TessaroDes.h"

#include "core/log/LogBase.h"
#include "crypto/modes/CipherBuffers.h"

#include <cstring>

namespace tessaro {

namespace {
constexpr uint32_t kDesBlock = 8;
} // namespace

TessaroDes::TessaroDes() = default;

TessaroDes::~TessaroDes() {
    cipher::wipe(m_iv, sizeof m_iv);
}

// Lengths that include parity bits work too: 64 gives 56, 128 gives 112 and 192 gives 168.
int TessaroDes::keyLengthFor(int bits) {
    if (bits < 112) return 56;
    if (bits > 167) return 168;
    return 112;
}

void TessaroDes::setKey(const DataBuffer& key, int keyLengthBits, LogBase& log) {
    m_keyLength = keyLengthFor(keyLengthBits);
    uint8_t k[24] = {};
    // Bytes are counted with their parity bits, so 56, 112 and 168 bits take 8, 16 and 24 bytes.
    // Bytes a short key lacks stay zero.
    const uint32_t want = uint32_t(m_keyLength == 56 ? 8 : m_keyLength == 112 ? 16 : 24);
    const uint32_t have = key.getSize() < want ? key.getSize() : want;
    if (have) std::memcpy(k, key.getData(), have);
    m_k1.setKey(k);
    // Above 64 means triple DES; the block functions make the same test, so with a 56-bit key m_k2
    // and m_k3 may stay as they are.
    if (m_keyLength > 64) {
        m_k2.setKey(k + 8);
        m_k3.setKey(m_keyLength == 168 ? k + 16 : k);
    }
    cipher::wipe(k, sizeof k);
    m_haveKey = true;
}

void TessaroDes::setIv(const DataBuffer& iv) {
    setIv(iv.getData(), iv.getSize());
}

void TessaroDes::setIv(const uint8_t* iv, uint32_t n) {
    // Null or fewer than 8 bytes leave the previous IV in force; from a longer one the first 8
    // bytes are used.
    if (iv && n >= kDesBlock) std::memcpy(m_iv, iv, kDesBlock);
}

void TessaroDes::clearIv() {
    std::memset(m_iv, 0, sizeof m_iv);
}

void TessaroDes::encryptBlock(const uint8_t* in, uint8_t* out) const {
    m_k1.encryptBlock(in, out);
    if (m_keyLength > 64) {
        // The middle pass decrypts, so three equal keys give the same result as single DES.
        m_k2.decryptBlock(out, out);
        m_k3.encryptBlock(out, out);
    }
}

void TessaroDes::decryptBlock(const uint8_t* in, uint8_t* out) const {
    if (m_keyLength > 64) {
        // Encryption is undone from the outside in: the key applied last comes off first.
        m_k3.decryptBlock(in, out);
        m_k2.encryptBlock(out, out);
        m_k1.decryptBlock(out, out);
    } else {
        m_k1.decryptBlock(in, out);
    }
}

void TessaroDes::run(bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks,
                     uint8_t* chain) const {
    // Both block functions are passed because the direction alone does not settle which is needed:
    // CFB uses the forward cipher for decryption too.
    cipher::runMode<kDesBlock>(
        mode(), encrypt, in, out, nblocks, chain,
        [this](const uint8_t* i, uint8_t* o) { encryptBlock(i, o); },
        [this](const uint8_t* i, uint8_t* o) { decryptBlock(i, o); });
}

// Encrypts from `chain` (advanced). In CFB a final partial block is a
// stream: the output keeps exactly as many bytes as the (padded) input.
std::unique_ptr<DataBuffer> TessaroDes::encrypt(const DataBuffer& in, bool pad, uint8_t* chain,
                                                LogBase& log) {
    auto out = cipher::encryptBlocks<kDesBlock>(
        in, pad, m_paddingScheme, kDesBlock, log,
        [&](const uint8_t* i, uint8_t* o, size_t nb) { run(true, i, o, nb, chain); });
    // Schemes 0 to 4 always fill the last block; without them the zero bytes
    // that completed it are not part of a CFB stream.
    const bool padded = pad && m_paddingScheme >= 0 && m_paddingScheme <= 4;
    // 13 bytes are encrypted as 16, and shortening by 3 gives back a 13-byte stream.
    if (out && m_mode == kModeCfb && !padded && in.getSize() < out->getSize())
        out->shorten(out->getSize() - in.getSize());
    return out;
}

// Decrypts from `chain` (advanced). Outside CFB trailing bytes that do not
// fill a block are ignored; in CFB a final partial block is decrypted as a
// stream and the output has the input's length.
std::unique_ptr<DataBuffer> TessaroDes::decrypt(const DataBuffer& in, uint8_t* chain) {
    const uint32_t n = in.getSize();
    const uint32_t whole = n - n % kDesBlock;
    if (m_mode != kModeCfb || whole == n)
        return cipher::decryptBlocks<kDesBlock>(
            in, whole,
            [&](const uint8_t* i, uint8_t* o, size_t nb) { run(false, i, o, nb, chain); });
    auto out = cipher::newOutput(whole + kDesBlock);
    if (!out) return nullptr;
    std::memcpy(out->getData(), in.getData(), n);
    // With n = 13, whole is 8 and the buffer 16 bytes: 13 are copied, 3 zeroed, two blocks
    // decrypted in place and the last 3 bytes cut off again.
    std::memset(out->getData() + n, 0, whole + kDesBlock - n);
    run(false, out->getData(), out->getData(), (whole + kDesBlock) / kDesBlock, chain);
    out->shorten(whole + kDesBlock - n);
    return out;
}

// Without a key the schedules are empty; refuse rather than hand back data
// that only looks encrypted.
bool TessaroDes::keyed(LogBase& log) const {
    if (!m_haveKey) log.LogError("No key has been set for this cipher.");
    return m_haveKey;
}

std::unique_ptr<DataBuffer> TessaroDes::encryptBuffer(const DataBuffer& in, LogBase& log) {
    if (!keyed(log)) return nullptr;
    // Returns before the chain is used, so an empty buffer leaves m_iv unchanged and gets no
    // padding block.
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    return encrypt(in, true, m_iv, log);
}

std::unique_ptr<DataBuffer> TessaroDes::decryptBuffer(const DataBuffer& in, LogBase& log) {
    if (!keyed(log)) return nullptr;
    if (in.getSize() == 0 || (m_mode != kModeCfb && in.getSize() < kDesBlock))
        return std::make_unique<DataBuffer>();
    auto out = decrypt(in, m_iv);
    if (out) cipher::removePadding(*out, m_paddingScheme, kDesBlock, log);
    return out;
}

std::unique_ptr<DataBuffer> TessaroDes::encryptChunk(const DataBuffer& in, DataBuffer& chainBuf,
                                                     bool first, bool last, LogBase& log) {
    if (!keyed(log)) return nullptr;
    uint8_t chain[kDesBlock];
    if (first)
        std::memcpy(chain, m_iv, kDesBlock);
    else
        cipher::loadChain<kDesBlock>(chainBuf, chain);
    std::unique_ptr<DataBuffer> out;
    if (in.getSize() == 0 && !last)
        out = std::make_unique<DataBuffer>();
    else
        out = encrypt(in, last, chain, log);
    // Saved even after an empty chunk, so that an empty first one hands the IV on.
    if (m_mode != kModeEcb && !last) cipher::storeChain<kDesBlock>(chainBuf, chain);
    return out;
}

std::unique_ptr<DataBuffer> TessaroDes::decryptChunk(const DataBuffer& in, uint8_t* chainRec,
                                                     bool first, bool last, LogBase& log) {
    if (!keyed(log)) return nullptr;
    // The flag is false in ECB, which has no chain; the blocks run on the chain the helper passes
    // to the callback, not on m_iv directly.
    return cipher::decryptChunkBlocks<kDesBlock>(
        in, m_iv, chainRec, m_mode != kModeEcb, first, last, m_paddingScheme,
        "No chain record for chained decryption.", log,
        [&](const uint8_t* i, uint8_t* o, size_t nb, uint8_t* chain) {
            run(false, i, o, nb, chain);
        });
}

} // namespace tessaro
