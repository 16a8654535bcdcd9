/*
 * Converts text by the Utf8 flag and keeps results in a ring of strings, so a returned pointer
 * lasts until its slot is reused, kRingSize results later.
 */
#include "plugins/TsSsh/TsSsh.h"

#include "core/text/XString.h"
#include "ssh/client/ClsSsh.h"

namespace tessaro {

TsSsh::TsSsh() : m_impl(std::make_unique<ClsSsh>()) {}
TsSsh::~TsSsh() = default;

void TsSsh::input(const char* s, XString& out) const {
    out.setFromUtf8OrAnsi(s, m_utf8);
}

const char* TsSsh::result(const XString& text) {
    nextResult().copyFromX(text);
    return ringText(true);
}

XString& TsSsh::nextResult() {
    m_ringIndex = (m_ringIndex + 1) % kRingSize;
    TsString& s = m_ring[m_ringIndex];
    // The slot takes the current flag, as it may have changed since its last use.
    s.m_utf8 = m_utf8;
    s.xstr().clear();
    return s.xstr();
}

// Reads the slot nextResult chose last, so fill that one first.
const char* TsSsh::ringText(bool ok) {
    return ok ? m_ring[m_ringIndex].text() : nullptr;
}

ClsBase* TsSsh::logOwner() {
    return m_impl.get();
}

} // namespace tessaro
