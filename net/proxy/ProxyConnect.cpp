#include "net/proxy/ProxyConnect.h"

#include "core/log/LogBase.h"

namespace tessaro {

// The proxy handshakes are not built yet: every proxied connect fails
// cleanly.
namespace {
bool notBuilt(LogBase& log, int32_t& failReasonOut) {
    failReasonOut = 7;
    log.LogError("Proxy connections are not available in this build.");
    return false;
}
} // namespace

bool socks4Connect(TessaroSocket&, const char*, int32_t, const char*, uint32_t, uint32_t,
                   LogBase& log, bool& dnsFailedOut, ProgressMonitor*, int32_t& failReasonOut,
                   ClsSocksClient&) {
    dnsFailedOut = false;
    return notBuilt(log, failReasonOut);
}

bool socks5Connect(TessaroSocket&, const char*, int32_t, const char*, uint32_t, uint32_t,
                   LogBase& log, bool& dnsFailedOut, ProgressMonitor*, int32_t& failReasonOut,
                   ClsSocksClient&) {
    dnsFailedOut = false;
    return notBuilt(log, failReasonOut);
}

bool HttpProxyConnect(TessaroSocket&, const char*, int32_t, const char*, uint32_t, uint32_t,
                      LogBase& log, bool& dnsFailedOut, ProgressMonitor*, int32_t& failReasonOut,
                      ClsHttpProxyClient&) {
    dnsFailedOut = false;
    return notBuilt(log, failReasonOut);
}

} // namespace tessaro
