#pragma once

#include "core/text/XString.h"

#include <cstdint>

namespace tessaro {

class StringBuffer;

// SOCKS proxy settings, mixed into the classes that open connections.
// Version 4 or 5 selects a proxy; any other value means none.
class ClsSocksClient {
public:
    ClsSocksClient() = default;
    virtual ~ClsSocksClient();

    ClsSocksClient(const ClsSocksClient&) = delete;
    ClsSocksClient& operator=(const ClsSocksClient&) = delete;

    int32_t socksPort() const { return m_socksPort; }
    void setSocksPort(int32_t port) { m_socksPort = port; }
    int32_t socksVersion() const { return m_socksVersion; }
    // Anything but 4 or 5 is stored as 0, so the value read back is the one
    // that the connection acts on.
    void setSocksVersion(int32_t v) { m_socksVersion = v == 4 || v == 5 ? v : 0; }
    XString& socksUsername() { return m_socksUsername; }
    XString& socksPassword() { return m_socksPassword; }
    XString& socksHostname() { return m_socksHostname; }

    // The texts in the system ANSI code page.
    void getSocksHostname(StringBuffer& out) const;
    void getSocksUsername(StringBuffer& out) const;
    void getSocksPassword(StringBuffer& out) const;

private:
    int32_t m_socksPort = 1080;
    int32_t m_socksVersion = 0;
    XString m_socksUsername;
    XString m_socksPassword;
    XString m_socksHostname;
};

} // namespace tessaro
