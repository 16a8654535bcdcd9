#pragma once

#include "core/TessaroObject.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// A text with an integer score (the entries of the scored strings).
class IntStr : public TessaroObject {
public:
    // Score 0, empty text.
    IntStr() = default;
    ~IntStr() override;

    int32_t m_score = 0;
    StringBuffer m_str;
};

} // namespace tessaro
