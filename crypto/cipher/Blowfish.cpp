/*
 * Runs ECB over 8-byte blocks whose halves are little-endian words. The setters only record the
 * key, key length and padding scheme; schedule() turns the first two into engine tables when a
 * whole-buffer call or a first chunk begins. From there encrypt and decrypt deal with sizes and
 * padding and hand whole blocks to encryptBlocks and decryptBlocks, which pass each one through
 * the engine.
 */
#include "crypto/cipher/Blowfish.h"

#include "core/log/LogBase.h"
#include "crypto/ByteOrder.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/modes/CipherBuffers.h"

#include <cstring>

namespace tessaro {

namespace {
constexpr uint32_t kBlock = 8;
} // namespace

Blowfish::Blowfish() : m_engine(std::make_unique<BlowfishEngine>()) {}

Blowfish::~Blowfish() {
    // Only the raw key needs wiping here; the engine's destructor wipes the expanded tables.
    m_key.secureClear();
}

int Blowfish::setKeyLength(int bits) {
    if (bits > 448) bits = 448;
    bits -= bits % 8;
    // The floor comes last because rounding can fall below it: 47 becomes 40, but 39 becomes 32
    // and is raised to 40.
    if (bits < 40) bits = 40;
    m_keyLength = bits;
    return bits;
}

void Blowfish::setKey(const DataBuffer& key) {
    cipher::replaceKey(m_key, key);
}

void Blowfish::setKeyFromPassword(const char* password) {
    DataBuffer key;
    Rijndael::passwordToKey(password, key);
    setKey(key);
    key.secureClear();
}

void Blowfish::schedule() {
    // The zero fill settles a mismatch between key and key length: at 128 bits a 10-byte key is
    // read with six zeros after it, and a 20-byte key is cut to 16. At most 56 bytes are read,
    // within the 64.
    uint8_t area[64] = {};
    uint32_t n = m_key.getSize() < 64 ? m_key.getSize() : 64;
    if (n) std::memcpy(area, m_key.getData(), n);
    m_engine->setKey(area, m_keyLength / 8);
    cipher::wipe(area, sizeof area);
}

void Blowfish::encryptBlocks(const uint8_t* in, uint8_t* out, size_t nblocks) const {
    for (size_t i = 0; i < nblocks; ++i, in += kBlock, out += kBlock) {
        uint32_t l = bytes::load32le(in), r = bytes::load32le(in + 4);
        m_engine->encrypt(l, r);
        bytes::store32le(out, l);
        bytes::store32le(out + 4, r);
    }
}

void Blowfish::decryptBlocks(const uint8_t* in, uint8_t* out, size_t nblocks) const {
    for (size_t i = 0; i < nblocks; ++i, in += kBlock, out += kBlock) {
        uint32_t l = bytes::load32le(in), r = bytes::load32le(in + 4);
        m_engine->decrypt(l, r);
        bytes::store32le(out, l);
        bytes::store32le(out + 4, r);
    }
}

std::unique_ptr<DataBuffer> Blowfish::encrypt(const DataBuffer& in, bool pad, LogBase& log) {
    return cipher::encryptBlocks<kBlock>(
        in, pad, m_paddingScheme, kPadBlock, log,
        [this](const uint8_t* i, uint8_t* o, size_t nb) { encryptBlocks(i, o, nb); });
}

std::unique_ptr<DataBuffer> Blowfish::decrypt(const DataBuffer& in, bool unpad, LogBase& log) {
    // A trailing partial block is dropped: of 21 input bytes, 16 are decrypted.
    const uint32_t whole = in.getSize() - in.getSize() % kBlock;
    auto out = cipher::decryptBlocks<kBlock>(
        in, whole, [this](const uint8_t* i, uint8_t* o, size_t nb) { decryptBlocks(i, o, nb); });
    // Padding comes off with the object's own scheme, so data padded with
    // random bytes, zeros or blanks is not cut by a count it never had.
    if (out && unpad) cipher::removePadding(*out, m_paddingScheme, kPadBlock, log);
    return out;
}

std::unique_ptr<DataBuffer> Blowfish::encryptBuffer(const DataBuffer& in, LogBase& log) {
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    schedule();
    return encrypt(in, true, log);
}

std::unique_ptr<DataBuffer> Blowfish::decryptBuffer(const DataBuffer& in, LogBase& log) {
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    schedule();
    return decrypt(in, true, log);
}

std::unique_ptr<DataBuffer> Blowfish::encryptChunk(const DataBuffer& in, DataBuffer&, bool first,
                                                   bool last, LogBase& log) {
    // Later chunks reuse the tables, so a key set between chunks has no effect until schedule()
    // runs again.
    if (first) schedule();
    return encrypt(in, last, log);
}

std::unique_ptr<DataBuffer> Blowfish::decryptChunk(const DataBuffer& in, uint8_t*, bool first,
                                                   bool last, LogBase& log) {
    if (first) schedule();
    return decrypt(in, last, log);
}

bool Blowfish::decryptIntoRaw(const DataBuffer& in, DataBuffer& out) {
    schedule();
    const uint32_t n = in.getSize();
    out.clear();
    if (n == 0) return true;
    if (!out.ensureBuffer(n)) return false;
    out.setDataSize(n);
    decryptBlocks(in.getData(), out.getData(), n / kBlock);
    // For 21 bytes, the 5 from offset 16 are zeroed; a multiple of 8 zeroes nothing.
    std::memset(out.getData() + (n - n % kBlock), 0, n % kBlock);
    return true;
}

} // namespace tessaro
