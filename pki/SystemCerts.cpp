#include "pki/SystemCerts.h"

namespace tessaro {

SystemCerts::SystemCerts() = default;

SystemCerts::~SystemCerts() = default;

} // namespace tessaro
