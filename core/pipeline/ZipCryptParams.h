#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// The zip encryption settings a pipeline stage or builder carries. Kind 0 is
// the traditional zip encryption, applied inside the pipelines; other kinds
// are applied outside them. The check value (set to the data's CRC-32,
// worked out before the encrypting pass) gives the encryption header its
// last two bytes. The password is wiped when replaced and on destruction.
class ZipCryptParams {
public:
    ZipCryptParams();
    virtual ~ZipCryptParams();

    ZipCryptParams(const ZipCryptParams&) = delete;
    ZipCryptParams& operator=(const ZipCryptParams&) = delete;

    void copyFrom(const ZipCryptParams& other);
    void setPassword(const char* password);
    const char* password() const { return m_password.getString(); }

    int32_t m_encryptionKind = 0;
    int32_t m_keyLength = 0;
    int32_t m_encrypt = 0;
    uint32_t m_checkValue = 0;

private:
    void wipePassword();

    StringBuffer m_password;
};

} // namespace tessaro
