#include "core/log/LogNull.h"

namespace tessaro {

LogNull::~LogNull() = default;

} // namespace tessaro
