#include "net/proxy/ClsHttpProxyClient.h"

namespace tessaro {

ClsHttpProxyClient::~ClsHttpProxyClient() {
    m_proxyPassword.secureClear();
}

bool ClsHttpProxyClient::hasHttpProxy() const {
    return m_proxyHostname.getSizeUtf8() > 0 && m_proxyPort != 0;
}

} // namespace tessaro
