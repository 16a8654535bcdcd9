/*
 * Holds zip encryption settings and overwrites password memory with zeros before letting it go.
 */
#include "core/pipeline/ZipCryptParams.h"

#include <cstring>

namespace tessaro {

ZipCryptParams::ZipCryptParams() : m_password(1) {}

ZipCryptParams::~ZipCryptParams() {
    wipePassword();
}

void ZipCryptParams::wipePassword() {
    // Writing through volatile keeps the compiler from dropping the zeroing as dead stores.
    volatile char* p = m_password.pCharAt(0);
    for (int32_t i = 0; i < m_password.getCapacity(); ++i)
        p[i] = 0;
}

void ZipCryptParams::setPassword(const char* password) {
    // Clears the old password first, while its buffer is still reachable through m_password.
    wipePassword();
    size_t len = password ? std::strlen(password) : 0;
    // Exactly sized, so no growth step leaves a copy of the password behind.
    StringBuffer fresh(password, static_cast<int32_t>(len), 0);
    m_password = fresh;
    // The temporary held the password too, so its whole capacity is zeroed.
    volatile char* p = fresh.pCharAt(0);
    for (int32_t i = 0; i < fresh.getCapacity(); ++i)
        p[i] = 0;
}

void ZipCryptParams::copyFrom(const ZipCryptParams& other) {
    m_encryptionKind = other.m_encryptionKind;
    m_keyLength = other.m_keyLength;
    setPassword(other.password());
    m_encrypt = other.m_encrypt;
    m_checkValue = other.m_checkValue;
}

} // namespace tessaro
