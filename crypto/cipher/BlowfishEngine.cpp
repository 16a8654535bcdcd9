/*
 * Expands a key into the P-array and S-boxes and transforms one block, held as two halves, with
 * them. setKey uses encrypt itself to fill the tables, so it must finish before blocks are
 * processed.
 */
#include "crypto/cipher/BlowfishEngine.h"

#include "crypto/modes/CipherModes.h"

#include <cstring>

namespace tessaro {

namespace {
#include "crypto/cipher/BlowfishPi.inc"
} // namespace

BlowfishEngine::BlowfishEngine() {
    std::memcpy(m_p, kPiP, sizeof m_p);
    std::memcpy(m_s, kPiS, sizeof m_s);
}

BlowfishEngine::~BlowfishEngine() {
    clear();
}

void BlowfishEngine::clear() {
    cipher::wipe(m_p, sizeof m_p);
    cipher::wipe(m_s, sizeof m_s);
}

void BlowfishEngine::setKey(const uint8_t* key, int keyLen) {
    // Starting again from pi keeps an earlier key out of the new tables and makes the engine
    // usable after clear().
    std::memcpy(m_p, kPiP, sizeof m_p);
    std::memcpy(m_s, kPiS, sizeof m_s);
    if (keyLen > 0) {
        int j = 0;
        for (int i = 0; i < 18; ++i) {
            uint32_t w = 0;
            for (int k = 0; k < 4; ++k) {
                // With a 5-byte key the words take bytes 0 1 2 3, then 4 0 1 2, then 3 4 0 1.
                w = (w << 8) | key[j];
                j = (j + 1) % keyLen;
            }
            m_p[i] ^= w;
        }
    }
    // Each encryption uses the entries already replaced, so this order is fixed.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        encrypt(l, r);
        m_p[i] = l;
        m_p[i + 1] = r;
    }
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 256; i += 2) {
            encrypt(l, r);
            m_s[b][i] = l;
            m_s[b][i + 1] = r;
        }
}

void BlowfishEngine::encrypt(uint32_t& l, uint32_t& r) const {
    uint32_t xl = l, xr = r;
    // Two rounds per pass, with the halves trading roles instead of being swapped.
    for (int i = 0; i < 16; i += 2) {
        xl ^= m_p[i];
        xr ^= f(xl);
        xr ^= m_p[i + 1];
        xl ^= f(xr);
    }
    xl ^= m_p[16];
    xr ^= m_p[17];
    l = xr;
    r = xl;
}

void BlowfishEngine::decrypt(uint32_t& l, uint32_t& r) const {
    uint32_t xl = l, xr = r;
    for (int i = 17; i > 1; i -= 2) {
        xl ^= m_p[i];
        xr ^= f(xl);
        xr ^= m_p[i - 1];
        xl ^= f(xr);
    }
    xl ^= m_p[1];
    xr ^= m_p[0];
    l = xr;
    r = xl;
}

} // namespace tessaro
