#pragma once

#include "core/log/LogBase.h"

namespace tessaro {

// The log that discards everything: callers pass one where they have no log
// to give. It records nothing, renders nothing and answers true wherever a
// result is expected.
class LogNull : public LogBase {
public:
    LogNull() = default;
    ~LogNull() override;
};

} // namespace tessaro
