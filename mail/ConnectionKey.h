#pragma once

#include "crypto/Hmac.h"

#include <array>
#include <cstdint>

namespace tessaro {

class ClsHttpProxyClient;
class ClsSocksClient;
class SslClientCerts;
class StringBuffer;
class XString;

// What a kept connection was made with, as one keyed digest: the mail
// clients compare it to decide whether the connection serves the settings
// of the next call. Passwords and keys go in only under a key drawn at
// random once per process, so the digest says nothing about them outside
// the process.
class ConnectionKey {
public:
    using Digest = std::array<uint8_t, 32>;

    ConnectionKey();
    ConnectionKey(const ConnectionKey&) = delete;
    ConnectionKey& operator=(const ConnectionKey&) = delete;

    // Each value goes in with its length, so that no two lists of values
    // give the same bytes.
    void add(const void* data, uint32_t n);
    void add(const char* text);
    void add(const StringBuffer& text);
    void add(const XString& text);
    void add(int64_t value);
    // The proxy the connection goes through, as the dialer picks it (SOCKS
    // when it names a version, else the HTTP proxy when it names a host):
    // kind, host, port and login.
    void addProxies(const ClsSocksClient* socks, const ClsHttpProxyClient* httpProxy);
    // Each client certificate with its private key.
    void addClientCerts(const SslClientCerts* certs);

    Digest digest();

private:
    HmacStream m_mac;
};

} // namespace tessaro
