#include "core/LogNull.h"

namespace tessaro {

LogNull::~LogNull() = default;

} // namespace tessaro
