/*
 * Zeroes the decoder's table, leaving bytes unmapped until setUnit is called.
 */
#include "charset/UnicodeLookup.h"

#include <cstring>

namespace tessaro {

UnicodeLookup::UnicodeLookup() {
    std::memset(m_units, 0, sizeof m_units);
}

UnicodeLookup::~UnicodeLookup() = default;

} // namespace tessaro
