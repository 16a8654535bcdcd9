/*
 * Creates cipher objects on demand and keeps at most one alive. The getters and the id constructor
 * all go through hold, which empties the holder before it fills another slot.
 */
#include "crypto/CryptoPtr.h"

#include "crypto/cipher/Blowfish.h"
#include "crypto/cipher/Blowfish2.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/cipher/TessaroDes.h"
#include "crypto/cipher/TessaroRc2.h"
#include "crypto/cipher/TwoFish.h"
#include "crypto/modes/TessaroArc4.h"

namespace tessaro {

namespace {
// An object already in the slot is returned with its configuration intact. Asking for another
// class destroys the held one, so pointers handed out earlier become invalid.
template <class T> T* hold(CryptoPtr& holder, std::unique_ptr<T>& slot) {
    if (!slot) {
        holder.release();
        slot = std::make_unique<T>();
    }
    return slot.get();
}
} // namespace

CryptoPtr::CryptoPtr() = default;

// The getters are called only for their side effect of filling a slot; ids such as 1, 5, 10 and 11
// create nothing.
CryptoPtr::CryptoPtr(int32_t algorithmId) {
    switch (algorithmId) {
    case 2:
        getRijndael();
        break;
    case 3:
        getBlowfish();
        break;
    case 4:
        getTwoFish();
        break;
    case 6:
        getBlowfish2();
        break;
    case 7:
        getDes();
        break;
    case 8:
        getRc2();
        break;
    case 9:
        getArc4();
        break;
    default:
        break;
    }
}

// Defined here because destroying the unique_ptr members needs the complete cipher classes, which
// the header only declares.
CryptoPtr::~CryptoPtr() = default;

Rijndael* CryptoPtr::getRijndael() {
    return hold(*this, m_aes);
}
Blowfish* CryptoPtr::getBlowfish() {
    return hold(*this, m_blowfish);
}
Blowfish2* CryptoPtr::getBlowfish2() {
    return hold(*this, m_blowfish2);
}
TwoFish* CryptoPtr::getTwoFish() {
    return hold(*this, m_twofish);
}
TessaroRc2* CryptoPtr::getRc2() {
    return hold(*this, m_rc2);
}
TessaroArc4* CryptoPtr::getArc4() {
    return hold(*this, m_arc4);
}
TessaroDes* CryptoPtr::getDes() {
    return hold(*this, m_des);
}

void CryptoPtr::release() {
    m_aes.reset();
    m_blowfish.reset();
    m_blowfish2.reset();
    m_twofish.reset();
    m_rc2.reset();
    m_arc4.reset();
    m_des.reset();
    m_configuredFor = 0;
}

bool CryptoPtr::isEmpty() const {
    return !m_aes && !m_blowfish && !m_blowfish2 && !m_twofish && !m_rc2 && !m_arc4 && !m_des;
}

} // namespace tessaro
