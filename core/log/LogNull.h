#pragma once

#include "core/log/LogBase.h"

namespace tessaro {

// A log that throws everything away, for calls that need a log when the
// caller has none. Nothing is stored or rendered; calls that return a result
// return true.
class LogNull : public LogBase {
public:
    LogNull() = default;
    ~LogNull() override;
};

} // namespace tessaro
