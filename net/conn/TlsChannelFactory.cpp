#include "net/conn/TlsChannel.h"
#include "net/tls/SChannel.h"

namespace tessaro {

std::unique_ptr<TlsChannel> createTlsChannel() {
    return std::make_unique<SChannel>();
}

} // namespace tessaro
