#include "glue/TsString.h"

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

namespace tessaro {

TsString::TsString()
    : m_text(std::make_unique<XString>()), m_work(std::make_unique<StringBuffer>()) {}

TsString::~TsString() = default;

void TsString::setFromUtf8(const char* text) {
    m_text->setFromUtf8(text != nullptr ? text : "");
}

const char* TsString::text(bool utf8) const {
    return utf8 ? m_text->getUtf8() : m_text->getAnsi();
}

} // namespace tessaro
