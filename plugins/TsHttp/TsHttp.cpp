#include "plugins/TsHttp/TsHttp.h"

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"

namespace tessaro {

TsHttp::TsHttp() : m_impl(std::make_unique<ClsHttp>()) {}

TsHttp::~TsHttp() {
    m_impl.reset();
}

void TsHttp::input(const char* s, XString& out) const {
    out.setFromUtf8OrAnsi(s ? s : "", m_utf8);
}

XString& TsHttp::nextResult() {
    if (++m_ringIndex > kRingSize - 1) m_ringIndex = 0;
    XString& s = m_ring[m_ringIndex].xstr();
    s.clear();
    return s;
}

bool TsHttp::QuickGetStr(const char* url, TsString& result) {
    XString x;
    input(url, x);
    TsHttpCb cb(m_callback);
    StringBuffer body;
    bool wellFormed = false;
    bool ok = m_impl->QuickGetStr(x, body, &cb, &wellFormed);
    // The page may be large: its block becomes the result's, and what the
    // library checked is not checked again on the way to the script.
    if (wellFormed)
        result.takeWellFormedUtf8(body);
    else
        result.xstr().takeUtf8(body);
    return ok;
}

ClsBase* TsHttp::logOwner() {
    return m_impl.get();
}

} // namespace tessaro
