#pragma once

#include "platform/clock.h"

#include <cstdint>

namespace tessaro {

// The local time zone as the system reports it when the object is made.
class TessaroTimeZone {
public:
    TessaroTimeZone();
    virtual ~TessaroTimeZone();

    // Minutes west of UTC in effect now: the bias, plus the daylight bias
    // while daylight time is in effect (UTC = local + bias).
    int32_t getBiasMinutes() const;
    bool isDaylight() const { return m_daylight; }
    const platform::TimeZoneInformation& info() const { return m_info; }

private:
    platform::TimeZoneInformation m_info;
    bool m_daylight = false;
};

} // namespace tessaro
