#include "net/conn/TlsChannel.h"

namespace tessaro {

// No TLS implementation is linked in yet.
std::unique_ptr<TlsChannel> createTlsChannel() {
    return nullptr;
}

} // namespace tessaro
