/*
 * Reduces the settings a connection was made with to one SHA-256 HMAC. The typed add overloads
 * turn their value into bytes and end in the raw overload, which feeds length and data into the
 * running m_mac; addProxies and addClientCerts are built from those overloads, and digest closes
 * the sum. Order counts as much as content, so two digests can only be compared when both were
 * filled by the same sequence of calls.
 */
#include "mail/ConnectionKey.h"

#include "core/containers/ExtPtrArray.h"
#include "core/os/SslClientCerts.h"
#include "core/os/TessaroRand.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/AlgorithmIds.h"
#include "net/conn/Route.h"
#include "pki/SystemCerts.h"

#include <cstring>

namespace tessaro {

namespace {

// Drawn once; a source that fails leaves zeros, and the digest still tells
// settings apart.
const std::array<uint8_t, 32>& connectionKeySecret() {
    static const std::array<uint8_t, 32> secret = [] {
        std::array<uint8_t, 32> k{};
        if (!TessaroRand::osRandomBytes(k.data(), static_cast<int32_t>(k.size()))) k.fill(0);
        return k;
    }();
    return secret;
}

} // namespace

ConnectionKey::ConnectionKey()
    : m_mac(connectionKeySecret().data(), static_cast<uint32_t>(connectionKeySecret().size()),
            hashid::kSha256) {}

void ConnectionKey::add(const void* data, uint32_t n) {
    // Most significant byte first: 300 bytes are announced as 00 00 01 2C. With the length in
    // front, "ab" then "c" differs from "a" then "bc".
    uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    m_mac.update(length, sizeof length);
    if (n != 0) m_mac.update(data, n);
}

// A null text counts as an empty one: both add a zero length and no bytes.
void ConnectionKey::add(const char* text) {
    add(text != nullptr ? text : "",
        text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

void ConnectionKey::add(const StringBuffer& text) {
    add(text.getString(), static_cast<uint32_t>(text.getSize()));
}

void ConnectionKey::add(const XString& text) {
    add(text.getUtf8());
}

void ConnectionKey::add(int64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = uint8_t(static_cast<uint64_t>(value) >> (56 - 8 * i));
    add(bytes, sizeof bytes);
}

void ConnectionKey::addProxies(const ClsSocksClient* socks, const ClsHttpProxyClient* httpProxy) {
    Route route;
    route.useProxySettings(socks, httpProxy);
    // Version and HTTP flag go in even when that proxy is unused, as they tell which values
    // follow.
    add(int64_t{route.socks.version});
    if (route.viaSocks()) {
        add(route.socks.host);
        add(int64_t{route.socks.port});
        add(route.socks.user);
        add(route.socks.password);
    }
    add(int64_t{route.viaHttpProxy() ? 1 : 0});
    if (route.viaHttpProxy()) {
        add(route.httpProxy.host);
        add(int64_t{route.httpProxy.port});
        add(route.httpProxy.authMethod);
        add(route.httpProxy.user);
        add(route.httpProxy.password);
        add(route.httpProxy.domain);
    }
}

void ConnectionKey::addClientCerts(const SslClientCerts* certs) {
    const ExtPtrArray* list = certs != nullptr ? certs->clientCerts() : nullptr;
    const int32_t count = list != nullptr ? list->getSize() : 0;
    add(int64_t{count});
    for (int32_t i = 0; i < count; ++i) {
        const auto* cert = static_cast<const XCert*>(list->elementAt(i));
        if (cert == nullptr) {
            // A null entry still leaves its mark, so a list with a gap differs from one without.
            add(int64_t{-1});
            continue;
        }
        add(cert->m_certDer.getData(), cert->m_certDer.getSize());
        add(cert->m_privateKeyDer.getData(), cert->m_privateKeyDer.getSize());
    }
}

// Closes the HMAC over what was added so far, so it belongs after the last add.
ConnectionKey::Digest ConnectionKey::digest() {
    Digest d{};
    (void)m_mac.final(d.data()); // the length is that of SHA-256, the size of d
    return d;
}

} // namespace tessaro
