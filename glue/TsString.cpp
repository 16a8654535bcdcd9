#include "glue/TsString.h"

#include "charset/EncodingConvert.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/codepage.h"

#include <cstdint>

namespace tessaro {

TsString::TsString() = default;

TsString::~TsString() = default;

void TsString::setFromUtf8(const char* text) {
    m_wellFormed = false;
    m_text.setFromUtf8(text != nullptr ? text : "");
}

void TsString::takeWellFormedUtf8(StringBuffer& sb) {
    m_wellFormed = m_text.takeUtf8(sb);
}

const char* TsString::text(bool utf8, size_t& checkedLength) const {
    const char* t = text(utf8);
    const StringBuffer& u = m_text.getUtf8Sb();
    const bool checked = m_wellFormed && m_text.isUtf8Current() && t == u.getString();
    checkedLength = checked ? static_cast<size_t>(u.getSize()) : SIZE_MAX;
    return t;
}

const char* TsString::text(bool utf8) const {
    // Where the ANSI code page is UTF-8, or the text is plain ASCII in a
    // page that keeps it, the UTF-8 form is the ANSI text: handed out as it
    // is, not copied into an ANSI form first (a result may be a whole page).
    if (utf8) return m_text.getUtf8();
    if (m_text.isUtf8Current()) {
        const int32_t acp = platform::ansiCodePage();
        const StringBuffer& u = m_text.getUtf8Sb();
        if (acp == 65001 ||
            (keepsAscii(acp) &&
             bytesAre7bitWithoutNul(u.getString(), static_cast<size_t>(u.getSize()))))
            return u.getString();
    }
    if (m_text.isAnsiExact()) return m_text.getAnsi();
    // Display text: each character the code page lacks shows as '?' rather
    // than vanishing.
    const StringBuffer& u = m_text.getCurrentUtf8Sb();
    DataBuffer ansi;
    // The replacing form's false only says a mark stands in for something.
    (void)EncodingConvert().convertReplacing(65001, platform::ansiCodePage(),
                                             reinterpret_cast<const uint8_t*>(u.getString()),
                                             static_cast<uint32_t>(u.getSize()), ansi);
    if (!m_work) m_work = std::make_unique<StringBuffer>();
    // The converted block becomes the text: a page is not copied again.
    if (!ansi.appendByte(0) || !m_work->takeDataBuffer(ansi)) m_work->clear();
    return m_work->getString();
}

} // namespace tessaro
