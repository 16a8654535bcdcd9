#include "core/IntStr.h"

namespace tessaro {

IntStr::~IntStr() = default;

} // namespace tessaro
