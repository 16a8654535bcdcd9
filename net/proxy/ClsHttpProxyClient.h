#pragma once

#include "core/text/XString.h"

#include <cstdint>

namespace tessaro {

// HTTP proxy settings (CONNECT tunnels), mixed into the classes that open
// connections.
class ClsHttpProxyClient {
public:
    ClsHttpProxyClient() = default;
    virtual ~ClsHttpProxyClient();

    ClsHttpProxyClient(const ClsHttpProxyClient&) = delete;
    ClsHttpProxyClient& operator=(const ClsHttpProxyClient&) = delete;

    // A host name and a non-zero port are set.
    bool hasHttpProxy() const;

    XString& proxyAuthMethod() { return m_proxyAuthMethod; }
    XString& proxyUsername() { return m_proxyUsername; }
    XString& proxyPassword() { return m_proxyPassword; }
    XString& proxyDomain() { return m_proxyDomain; }
    XString& proxyHostname() { return m_proxyHostname; }
    void setHttpProxyPort(int32_t port) { m_proxyPort = port; }

    void getHttpProxyAuthMethod(XString& out) const { out.copyFromX(m_proxyAuthMethod); }
    void getHttpProxyUsername(XString& out) const { out.copyFromX(m_proxyUsername); }
    void getHttpProxyPassword(XString& out) const { out.copyFromX(m_proxyPassword); }
    void getHttpProxyDomain(XString& out) const { out.copyFromX(m_proxyDomain); }
    void getHttpProxyHostname(XString& out) const { out.copyFromX(m_proxyHostname); }
    int32_t getHttpProxyPort() const { return m_proxyPort; }

private:
    XString m_proxyAuthMethod;
    XString m_proxyUsername;
    XString m_proxyPassword;
    XString m_proxyDomain;
    XString m_proxyHostname;
    int32_t m_proxyPort = 80;
};

} // namespace tessaro
