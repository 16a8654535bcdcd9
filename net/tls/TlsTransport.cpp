#include "net/tls/TlsTransport.h"

namespace tessaro {

TlsTransport::~TlsTransport() = default;

} // namespace tessaro
