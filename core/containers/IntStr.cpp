#include "core/containers/IntStr.h"

namespace tessaro {

IntStr::~IntStr() = default;

} // namespace tessaro
