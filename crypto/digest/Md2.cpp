/*
 * Computes MD2 digests in 16-byte blocks: update() collects input in m_block and passes full
 * blocks to transform() and updateChecksum(), and final() pads the rest, feeds in the checksum as
 * a last block and takes the first 16 state bytes as the digest. final() does not clear the state,
 * so reset() has to come before the next message; digestBytes() and digestSource() call it
 * themselves.
 */
#include "crypto/digest/Md2.h"

#include "core/text/DataBuffer.h"
#include "crypto/digest/DigestSourceLoop.h"

#include <cstring>

namespace tessaro {

namespace {

// The permutation of 0..255 built from the digits of pi.
const uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20};

} // namespace

// Zeroed here as well, so an object that is fed before reset() still gives a
// defined result.
Md2::Md2() {
    reset();
}

Md2::~Md2() = default;

void Md2::reset() {
    std::memset(m_checksum, 0, sizeof m_checksum);
    std::memset(m_state, 0, sizeof m_state);
    std::memset(m_block, 0, sizeof m_block);
    m_count = 0;
}

void Md2::transform(const uint8_t* block) {
    for (int i = 0; i < 16; ++i) {
        // The state has three 16-byte parts: the running digest, the block, and the XOR of the
        // two.
        m_state[16 + i] = block[i];
        m_state[32 + i] = uint8_t(block[i] ^ m_state[i]);
    }
    uint32_t t = 0;
    for (uint32_t pass = 0; pass < 18; ++pass) {
        for (int k = 0; k < 48; ++k) {
            m_state[k] ^= kPiSubst[t];
            t = m_state[k];
        }
        // The mask keeps t a valid index into the 256-entry table; t carries over from one pass
        // into the next.
        t = (t + pass) & 0xff;
    }
}

// The checksum byte is XORed with the substitution; the first printing of the
// algorithm overwrote it instead, which its errata corrected and which every
// published test vector assumes.
void Md2::updateChecksum(const uint8_t* block) {
    // l links each checksum byte to the one before it, starting from the last byte left by the
    // previous block. From a zeroed checksum, a block starting with byte 1 sets m_checksum[0] to
    // kPiSubst[1], which is 46, and the next index is block[1] ^ 46.
    uint8_t l = m_checksum[15];
    for (int j = 0; j < 16; ++j) {
        m_checksum[j] ^= kPiSubst[block[j] ^ l];
        l = m_checksum[j];
    }
}

void Md2::update(const void* data, uint32_t length) {
    if (data == nullptr || length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const uint32_t take = length < 16 - m_count ? length : 16 - m_count;
        std::memcpy(m_block + m_count, in, take);
        m_count += take;
        in += take;
        length -= take;
        // A full block is processed at once, so m_count is 0 to 15 between calls, and final() has
        // at least one byte to pad.
        if (m_count == 16) {
            transform(m_block);
            updateChecksum(m_block);
            m_count = 0;
        }
    }
}

void Md2::final(uint8_t* digest) {
    // Padding is n bytes of value n: a 20-byte message leaves 4 bytes and gets 12 bytes of 12, and
    // an empty one gets a whole block of 16s.
    const uint32_t n = 16 - m_count;
    std::memset(m_block + m_count, int(n), n);
    transform(m_block);
    updateChecksum(m_block);
    m_count = 0;
    // Has to follow updateChecksum(), because the checksum covers the padding block too.
    transform(m_checksum);
    if (digest != nullptr) std::memcpy(digest, m_state, 16);
}

void Md2::final(DataBuffer& out) {
    uint8_t digest[16];
    final(digest);
    // Appends, so digestBytes() and digestData() keep what out already held.
    out.append(digest, sizeof digest);
}

void Md2::digestBytes(const void* data, uint32_t length, DataBuffer& out) {
    reset();
    update(data, length);
    final(out);
}

void Md2::digestData(const DataBuffer& in, DataBuffer& out) {
    digestBytes(in.getData(), in.getSize(), out);
}

bool Md2::digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log, DataBuffer& out,
                       DataBuffer* copy) {
    // Cleared up front, so a failed or aborted read returns false with out empty.
    out.clear();
    reset();
    if (!digestloop::run(source, monitor, log, copy, "Digest MD2 aborted by application",
                         [this](const uint8_t* p, uint32_t n) { update(p, n); }))
        return false;
    final(out);
    return true;
}

} // namespace tessaro
