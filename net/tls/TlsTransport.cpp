/*
 * Defaults for a transport that buffers nothing: no held bytes, nothing to peek.
 */
#include "net/tls/TlsTransport.h"

namespace tessaro {

TlsTransport::~TlsTransport() = default;

uint32_t TlsTransport::heldBytes() const {
    return 0;
}

const uint8_t* TlsTransport::peekHeld(uint32_t) const {
    return nullptr;
}

} // namespace tessaro
