/*
 * Encrypts and decrypts zip entries in place, byte by byte. The calls share three keys that each
 * byte advances, so the header and then the data must pass in stream order after a key start.
 * createEncryptionHeader restarts the keys itself; checkEncryptionHeader expects initKeys to have
 * run. setPassword leaves the keys as they are.
 */
#include "crypto/modes/PwdProtect.h"

#include "core/log/LogBase.h"
#include "crypto/digest/ZipCRC.h"
#include "platform/random.h"

#include <cstring>

namespace tessaro {

PwdProtect::PwdProtect() : m_password(1) {
    initKeys();
}

PwdProtect::~PwdProtect() {
    wipePassword();
    m_keys[0] = m_keys[1] = m_keys[2] = 0;
}

void PwdProtect::wipePassword() {
    // Zero the whole block, not just the text, before the bytes are freed.
    volatile char* p = m_password.pCharAt(0);
    for (int32_t i = 0; i < m_password.getCapacity(); ++i)
        p[i] = 0;
}

void PwdProtect::setPassword(const char* password, LogBase&) {
    wipePassword();
    // Null counts as an empty password, which leaves initKeys at its three constants.
    size_t len = password ? std::strlen(password) : 0;
    // Built at its exact size so no copy of the password is left behind by
    // a growth step.
    StringBuffer fresh(password, static_cast<int32_t>(len), 0);
    m_password = fresh;
    volatile char* p = fresh.pCharAt(0);
    for (int32_t i = 0; i < fresh.getCapacity(); ++i)
        p[i] = 0;
}

// Takes plaintext in both directions. The second and third keys mix in the key before them after
// it has moved on, so the statements cannot be reordered.
void PwdProtect::updateKeys(unsigned char plain) {
    m_keys[0] = (m_keys[0] >> 8) ^ ZipCRC::tableEntry(static_cast<uint8_t>(m_keys[0] ^ plain));
    m_keys[1] = (m_keys[1] + (m_keys[0] & 0xFF)) * 134775813u + 1;
    m_keys[2] =
        (m_keys[2] >> 8) ^ ZipCRC::tableEntry(static_cast<uint8_t>(m_keys[2] ^ (m_keys[1] >> 24)));
}

unsigned char PwdProtect::keyStreamByte() const {
    // t stays within 16 bits, so the largest product, 65535 * 65534, still fits in 32. A key
    // ending in 0x7890 gives t = 0x7892, and 0x7892 * 0x7893 yields the byte 0xAB.
    uint32_t t = (m_keys[2] | 2) & 0xFFFF;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

void PwdProtect::initKeys() {
    m_keys[0] = 0x12345678u;
    m_keys[1] = 0x23456789u;
    m_keys[2] = 0x34567890u;
    const char* p = m_password.getString();
    for (int32_t i = 0; i < m_password.getSize(); ++i)
        updateKeys(static_cast<unsigned char>(p[i]));
}

bool PwdProtect::createEncryptionHeader(uint32_t checkValue, unsigned char* header, LogBase& log) {
    initKeys();
    if (!platform::randomBytes(header, 10)) {
        log.LogError("Failed to get random bytes for the encryption header.");
        return false;
    }
    // A check value of 0xAABBCCDD puts 0xBB here and 0xAA in the last byte, the one
    // checkEncryptionHeader compares.
    header[10] = static_cast<unsigned char>(checkValue >> 16);
    header[11] = static_cast<unsigned char>(checkValue >> 24);
    encryptBytes(header, 12);
    return true;
}

void PwdProtect::encryptBytes(unsigned char* block, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char plain = block[i];
        block[i] = plain ^ keyStreamByte();
        updateKeys(plain);
    }
}

void PwdProtect::decryptBytes(unsigned char* block, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char plain = block[i] ^ keyStreamByte();
        block[i] = plain;
        updateKeys(plain);
    }
}

bool PwdProtect::checkEncryptionHeader(const unsigned char* header, uint16_t dosTime, uint32_t crc,
                                       bool dataDescriptor, LogBase& log) {
    unsigned char h[12];
    // Working on a copy keeps the caller's header encrypted, and that is the form logged on a
    // mismatch.
    std::memcpy(h, header, 12);
    decryptBytes(h, 12);
    const unsigned char expected = dataDescriptor ? static_cast<unsigned char>(dosTime >> 8)
                                                  : static_cast<unsigned char>(crc >> 24);
    if (h[11] == expected) return true;
    log.LogDataLong("isDataDescriptor", dataDescriptor ? 1 : 0);
    log.LogHex("crc32", crc);
    log.LogDataHex("PwdProtectData", header, 12);
    return false;
}

} // namespace tessaro
