/*
 * Recognises and decodes the fixed header in front of password-encrypted data; the fields keep
 * their earlier values unless both length and magic pass.
 */
#include "crypto/modes/CryptHeader.h"

#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"
#include "crypto/modes/CipherModes.h"

#include <cstring>

namespace tessaro {

CryptHeader::~CryptHeader() = default;

bool CryptHeader::hasMagic(const DataBuffer& data) {
    return data.getSize() >= kMagicSize && std::memcmp(data.getData(), kMagic, kMagicSize) == 0;
}

bool CryptHeader::parse(const DataBuffer& data) {
    // Checking for 24 bytes first covers the furthest read, bytes 16 to 19.
    if (data.getSize() < kSize || !hasMagic(data)) return false;
    const uint8_t* p = data.getData();
    m_cipher = p[8];
    m_plainLength = bytes::load32le(p + 12);
    m_keyLength = bytes::load32le(p + 16);
    return true;
}

} // namespace tessaro
