/*
 * Runs AES in ECB or CBC over whole buffers, chunks of a stream or raw block runs. The setters
 * only store key, key length, mode and IV; cipherInit turns them into a key schedule for one
 * direction, and runBlocks, the one path to the engine's block functions, refuses to work without
 * a schedule or against its direction. Whole-buffer calls build the schedule anew each time, while
 * a chunked stream builds it on the first chunk and depends on it until the last. The CBC chain is
 * a local copy, so m_iv stays as set.
 */
#include "crypto/cipher/Rijndael.h"

#include "core/log/LogBase.h"
#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "crypto/digest/Md5.h"
#include "crypto/modes/CipherBuffers.h"

#include <cstring>

namespace tessaro {

namespace {
constexpr uint32_t kAesBlock = 16;
} // namespace

Rijndael::Rijndael() = default;

Rijndael::~Rijndael() {
    m_key.secureClear();
    cipher::wipe(m_iv, sizeof m_iv);
}

int Rijndael::setKeyLength(int bits) {
    if (bits > 192)
        m_keySizeCode = 2;
    else if (bits <= 128)
        m_keySizeCode = 0;
    else
        m_keySizeCode = 1;
    return getKeyLength();
}

int Rijndael::getKeyLength() const {
    return 128 + 64 * m_keySizeCode;
}

void Rijndael::setKey(const DataBuffer& key) {
    cipher::replaceKey(m_key, key);
}

void Rijndael::passwordToKey(const char* password, DataBuffer& key) {
    const uint32_t n = password ? uint32_t(std::strlen(password)) : 0;
    uint8_t digest[32];
    Md5 md5;
    md5.digestBytes(password, n, digest);
    StringBuffer b64;
    base64EncodeToSb(password, n, b64);
    // The second digest fills bytes 16 to 31. A 128-bit key length uses only the first digest; 192
    // bits add eight bytes of this one.
    md5.digestBytes(b64.getString(), uint32_t(b64.getSize()), digest + 16);
    b64.blankAndClear();
    key.secureClear();
    key.append(digest, sizeof digest);
    cipher::wipe(digest, sizeof digest);
}

void Rijndael::setKeyFromPassword(const char* password) {
    DataBuffer key;
    passwordToKey(password, key);
    setKey(key);
    key.secureClear();
}

void Rijndael::getKey(DataBuffer& out) const {
    out.secureClear();
    out.append(m_key.getData(), m_key.getSize());
}

void Rijndael::setIv(const DataBuffer& iv) {
    setIv(iv.getData(), iv.getSize());
}

void Rijndael::setIv(const uint8_t* iv, uint32_t n) {
    cipher::copyIv<kAesBlock>(m_iv, iv, n);
}

int Rijndael::cipherInit(int mode, int direction) {
    // Set first, so that a refused call leaves the object uninitialised instead of running on with
    // the schedule of an earlier call.
    m_notInitialised = true;
    uint8_t keyArea[32] = {};
    uint32_t n = m_key.getSize() < 32 ? m_key.getSize() : 32;
    if (n) std::memcpy(keyArea, m_key.getData(), n);
    int rc = 0;
    if (mode != kModeEcb && mode != kModeCbc)
        rc = kBadMode;
    else if (direction != kDirEncrypt && direction != kDirDecrypt)
        rc = kBadDirection;
    else if (m_keySizeCode < 0 || m_keySizeCode > 2)
        rc = kBadKeySize;
    else {
        // The mode is kept, so a direct call with another mode also decides how later buffer and
        // chunk calls run.
        m_mode = mode;
        m_direction = direction;
        // Size code 1, for example, expands 16 + 8 = 24 key bytes. The schedule serves one
        // direction only, which runBlocks checks.
        m_engine.expandKey(keyArea, 16 + 8 * m_keySizeCode, direction == kDirDecrypt);
        m_notInitialised = false;
    }
    cipher::wipe(keyArea, sizeof keyArea);
    return rc;
}

int Rijndael::runBlocks(const uint8_t* in, int32_t lengthInBits, uint8_t* out, int direction,
                        uint8_t* chain) {
    if (m_notInitialised) return kNotInitialised;
    if (m_direction != direction) return kWrongDirection;
    if (!in || !out || lengthInBits <= 0) return 0;
    // Bits beyond the last whole block are left out: 300 bits give 2 blocks and a return value of
    // 256.
    const size_t nblocks = size_t(lengthInBits) / 128;
    if (nblocks == 0) return 0;
    if (m_mode == kModeEcb) {
        if (direction == kDirEncrypt)
            m_engine.encryptEcb(in, out, nblocks);
        else
            m_engine.decryptEcb(in, out, nblocks);
    } else if (direction == kDirEncrypt) {
        m_engine.encryptCbc(in, out, nblocks, chain);
    } else {
        m_engine.decryptCbc(in, out, nblocks, chain);
    }
    return int(nblocks * 128);
}

int Rijndael::blockEncrypt(const uint8_t* in, int32_t lengthInBits, uint8_t* out) {
    uint8_t chain[kAesBlock];
    std::memcpy(chain, m_iv, kAesBlock);
    return runBlocks(in, lengthInBits, out, kDirEncrypt, chain);
}

int Rijndael::blockDecrypt(const uint8_t* in, int32_t lengthInBits, uint8_t* out) {
    uint8_t chain[kAesBlock];
    std::memcpy(chain, m_iv, kAesBlock);
    return runBlocks(in, lengthInBits, out, kDirDecrypt, chain);
}

std::unique_ptr<DataBuffer> Rijndael::encryptBuffer(const DataBuffer& in, LogBase& log) {
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    if (cipherInit(m_mode, kDirEncrypt) != 0) return std::make_unique<DataBuffer>();
    uint8_t chain[kAesBlock];
    std::memcpy(chain, m_iv, kAesBlock);
    return cipher::encryptBlocks<kAesBlock>(
        in, true, m_paddingScheme, kAesBlock, log, [&](const uint8_t* i, uint8_t* o, size_t nb) {
            // Lengths here are bounded by the 32-bit buffer sizes; run in
            // pieces so the bit count of one call fits in 32 bits.
            while (nb) {
                // One piece is at most 2^20 blocks, or 2^27 bits, well inside int32_t. All pieces
                // share `chain`, which links each to the one before it in CBC.
                size_t part = nb < (1u << 20) ? nb : (1u << 20);
                // The result needs no check: cipherInit has just succeeded for this direction, so
                // neither negative code can come back.
                runBlocks(i, int32_t(part * 128), o, kDirEncrypt, chain);
                i += part * kAesBlock;
                o += part * kAesBlock;
                nb -= part;
            }
        });
}

std::unique_ptr<DataBuffer> Rijndael::decryptWhole(const DataBuffer& in, bool unpad, LogBase* log) {
    if (in.getSize() == 0) {
        if (log) log->LogInfo("Input data size is 0.");
        return std::make_unique<DataBuffer>();
    }
    int rc = cipherInit(m_mode, kDirDecrypt);
    const uint32_t whole = in.getSize() - in.getSize() % kAesBlock;
    // An input shorter than one block lands here as well; the logged error_code is then 0 because
    // cipherInit itself succeeded.
    if (rc != 0 || whole == 0) {
        if (log) {
            log->LogError("Decryption failed");
            log->LogDataLong("error_code", rc);
        }
        return std::make_unique<DataBuffer>();
    }
    uint8_t chain[kAesBlock];
    std::memcpy(chain, m_iv, kAesBlock);
    auto out =
        cipher::decryptBlocks<kAesBlock>(in, whole, [&](const uint8_t* i, uint8_t* o, size_t nb) {
            while (nb) {
                size_t part = nb < (1u << 20) ? nb : (1u << 20);
                runBlocks(i, int32_t(part * 128), o, kDirDecrypt, chain);
                i += part * kAesBlock;
                o += part * kAesBlock;
                nb -= part;
            }
        });
    // Padding is removed only when there is a log to report to; callers passing null, such as
    // decryptInto, deal with it themselves.
    if (out && unpad && log) cipher::removePadding(*out, m_paddingScheme, kAesBlock, *log);
    return out;
}

std::unique_ptr<DataBuffer> Rijndael::decryptBuffer(const DataBuffer& in, LogBase& log) {
    return decryptWhole(in, true, &log);
}

bool Rijndael::encryptBufferInto(const DataBuffer& in, DataBuffer& out, LogBase& log) {
    if (in.getSize() == 0) return true;
    auto r = encryptBuffer(in, log);
    if (!r) return false;
    // The input has been read in full by now, so in and out may be the same buffer.
    out.clear();
    return out.takeFrom(*r);
}

bool Rijndael::decryptInto(const DataBuffer& in, DataBuffer& out, LogBase& log) {
    // Quiet form: the caller's log is not written.
    auto r = decryptWhole(in, false, nullptr);
    if (!r) return false;
    // Padding that is not well formed stays in place, as in decryptBuffer:
    // the caller gets every decrypted byte (only the log entry is left out).
    if (r->getSize()) (void)r->unpadAfterDecryption(m_paddingScheme, kAesBlock);
    out.secureClear();
    return out.takeFrom(*r);
}

bool Rijndael::decryptIntoRaw(const DataBuffer& in, DataBuffer& out) {
    // For 37 bytes of input this returns 32, and the five missing ones are added below as zeros.
    auto r = decryptWhole(in, false, nullptr);
    if (!r) return false;
    // The output has the input's length; a trailing partial block is zeros.
    if (r->getSize() < in.getSize() && !r->appendCharN(0, in.getSize() - r->getSize()))
        return false;
    out.secureClear();
    return out.takeFrom(*r);
}

std::unique_ptr<DataBuffer> Rijndael::encryptChunk(const DataBuffer& in, DataBuffer& chainBuf,
                                                   bool first, bool last, LogBase& log) {
    uint8_t chain[kAesBlock];
    // Only a first chunk builds the schedule. If another call turns the object to decryption in
    // between, runBlocks returns kWrongDirection and the chunk comes back empty.
    if (first) {
        if (cipherInit(m_mode, kDirEncrypt) != 0) return std::make_unique<DataBuffer>();
        std::memcpy(chain, m_iv, kAesBlock);
    } else {
        cipher::loadChain<kAesBlock>(chainBuf, chain);
    }
    // Only a last chunk may be empty and still produce output (its padding
    // block), so a chunked stream ends exactly as a whole-buffer one does. An
    // empty first chunk still starts the chain from the IV.
    if (in.getSize() == 0 && !last) {
        if (first) cipher::storeChain<kAesBlock>(chainBuf, chain);
        return std::make_unique<DataBuffer>();
    }
    int rc = 0;
    auto out = cipher::encryptBlocks<kAesBlock>(
        in, last, m_paddingScheme, kAesBlock, log, [&](const uint8_t* i, uint8_t* o, size_t nb) {
            while (nb && rc >= 0) {
                size_t part = nb < (1u << 20) ? nb : (1u << 20);
                rc = runBlocks(i, int32_t(part * 128), o, kDirEncrypt, chain);
                i += part * kAesBlock;
                o += part * kAesBlock;
                nb -= part;
            }
        });
    // A refused run has encrypted nothing, so the output is dropped and the chain buffer keeps its
    // old value.
    if (rc < 0) return std::make_unique<DataBuffer>();
    // The last cipher block becomes the chain of the next chunk. ECB stores it too, where
    // runBlocks ignores it; after a last chunk there is nothing to continue.
    if (out && !last && out->getSize() >= kAesBlock)
        cipher::storeChain<kAesBlock>(chainBuf, out->getData() + out->getSize() - kAesBlock);
    return out;
}

std::unique_ptr<DataBuffer> Rijndael::decryptChunk(const DataBuffer& in, uint8_t* chainRec,
                                                   bool first, bool last, LogBase& log) {
    if (first) {
        if (cipherInit(m_mode, kDirDecrypt) != 0) return std::make_unique<DataBuffer>();
        // Storing the IV at once lets a first chunk of less than one block be followed by a normal
        // next chunk.
        if (chainRec) std::memcpy(chainRec, m_iv, kAesBlock);
    }
    const uint32_t whole = in.getSize() - in.getSize() % kAesBlock;
    if (whole == 0) return std::make_unique<DataBuffer>();
    if (!first && m_mode == kModeCbc && !chainRec) {
        log.LogError("No chain record for CBC decryption.");
        return std::make_unique<DataBuffer>();
    }
    // Stays zero only for a later ECB chunk without a record, where the chain is not used.
    uint8_t chain[kAesBlock] = {};
    if (first)
        std::memcpy(chain, m_iv, kAesBlock);
    else if (chainRec)
        std::memcpy(chain, chainRec, kAesBlock);
    int rc = 0;
    auto out =
        cipher::decryptBlocks<kAesBlock>(in, whole, [&](const uint8_t* i, uint8_t* o, size_t nb) {
            while (nb && rc >= 0) {
                size_t part = nb < (1u << 20) ? nb : (1u << 20);
                rc = runBlocks(i, int32_t(part * 128), o, kDirDecrypt, chain);
                i += part * kAesBlock;
                o += part * kAesBlock;
                nb -= part;
            }
        });
    if (rc < 0) return std::make_unique<DataBuffer>();
    // CBC decryption chains on cipher text, so the record takes the last whole input block. From a
    // 40-byte chunk that is bytes 16 to 31; the eight bytes after them are not carried over, so
    // chunks before the last should be whole blocks.
    if (chainRec) std::memcpy(chainRec, in.getData() + whole - kAesBlock, kAesBlock);
    if (out && last) cipher::removePadding(*out, m_paddingScheme, kAesBlock, log);
    return out;
}

} // namespace tessaro
