/*
 * Wipes the stored SOCKS password on destruction and hands out the proxy's host, user name and
 * password as ANSI text in the caller's buffer.
 */
#include "net/proxy/ClsSocksClient.h"

#include "core/text/StringBuffer.h"

namespace tessaro {

ClsSocksClient::~ClsSocksClient() {
    m_socksPassword.secureClear();
}

void ClsSocksClient::getSocksHostname(StringBuffer& out) const {
    out.setString(m_socksHostname.getAnsi());
}

void ClsSocksClient::getSocksUsername(StringBuffer& out) const {
    out.setString(m_socksUsername.getAnsi());
}

void ClsSocksClient::getSocksPassword(StringBuffer& out) const {
    out.setString(m_socksPassword.getAnsi());
}

} // namespace tessaro
