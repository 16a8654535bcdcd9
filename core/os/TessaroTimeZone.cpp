/*
 * Snapshots the system's zone data once at construction; a later daylight change shows only in a
 * new object.
 */
#include "core/os/TessaroTimeZone.h"

namespace tessaro {

TessaroTimeZone::TessaroTimeZone() {
    m_daylight = platform::getTimeZoneInformation(m_info) == platform::kTimeZoneIdDaylight;
}

TessaroTimeZone::~TessaroTimeZone() = default;

int32_t TessaroTimeZone::getBiasMinutes() const {
    return m_info.bias + (m_daylight ? m_info.daylightBias : 0);
}

} // namespace tessaro
