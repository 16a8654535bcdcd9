#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class LogBase;

// The traditional zip encryption: three 32-bit keys advanced by every byte
// of plaintext, and the 12-byte header (10 random bytes, then bits 16-23 and
// 24-31 of a check value) that starts each encrypted entry.
//
// The password is kept until the object goes away and is wiped then; it
// never goes to a log.
class PwdProtect {
public:
    PwdProtect();
    ~PwdProtect();

    PwdProtect(const PwdProtect&) = delete;
    PwdProtect& operator=(const PwdProtect&) = delete;

    void setPassword(const char* password, LogBase& log);
    // Starts the keys from the password (as initKeys does).
    void initKeys();
    // Starts the keys from the password and writes the encrypted 12-byte
    // header into header (12 bytes); the keys are then ready for the data.
    // False when the system random source gives nothing.
    [[nodiscard]] bool createEncryptionHeader(uint32_t checkValue, unsigned char* header,
                                              LogBase& log);
    void encryptBytes(unsigned char* block, uint32_t n);
    void decryptBytes(unsigned char* block, uint32_t n);
    // Decrypts a copy of an entry's 12-byte header (after initKeys) and
    // compares its last byte with what the password must give: the high byte
    // of the DOS time for entries with a data descriptor, else the CRC's top
    // byte. The keys are then ready for the data that follows.
    bool checkEncryptionHeader(const unsigned char* header, uint16_t dosTime, uint32_t crc,
                               bool dataDescriptor, LogBase& log);

private:
    void updateKeys(unsigned char plain);
    unsigned char keyStreamByte() const;
    void wipePassword();

    uint32_t m_keys[3];
    StringBuffer m_password;
};

} // namespace tessaro
