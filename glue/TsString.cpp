#include "glue/TsString.h"

#include "core/StringBuffer.h"
#include "core/XString.h"

namespace tessaro {

TsString::TsString()
    : m_text(std::make_unique<XString>()), m_work(std::make_unique<StringBuffer>()) {}

TsString::~TsString() = default;

const char* TsString::text() const {
    return m_utf8 ? m_text->getUtf8() : m_text->getAnsi();
}

} // namespace tessaro
