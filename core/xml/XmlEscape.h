#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;

// Appends text with "&", "<" and ">" (and inside attributes both quotes too)
// written as character references, so values cannot add markup.
void appendXmlText(const char* text, int32_t n, bool attribute, StringBuffer& out);

} // namespace tessaro
