#pragma once

#include "crypto/modes/CipherModes.h"

namespace tessaro {

// The mode setting of the 64-bit block ciphers that offer CBC, ECB and CFB
// (Blowfish2, TessaroDes): the numbers callers pass, the rule that any other
// number selects CBC, and ECB until a mode is set.
class ThreeModeSetting {
public:
    static constexpr int kModeCbc = 0;
    static constexpr int kModeEcb = 1;
    static constexpr int kModeCfb = 2;

    // 0 CBC, 1 ECB, 2 CFB; any other number selects CBC.
    void setMode(int mode) { m_mode = (mode == kModeEcb || mode == kModeCfb) ? mode : kModeCbc; }
    int getMode() const { return m_mode; }
    void setEcbMode() { m_mode = kModeEcb; }
    void setCbcMode() { m_mode = kModeCbc; }
    void setCfbMode() { m_mode = kModeCfb; }

protected:
    cipher::Mode mode() const {
        return m_mode == kModeEcb   ? cipher::Mode::Ecb
               : m_mode == kModeCfb ? cipher::Mode::Cfb
                                    : cipher::Mode::Cbc;
    }

    int m_mode = kModeEcb;
};

} // namespace tessaro
