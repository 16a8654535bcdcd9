#pragma once

#include "core/containers/ExtPtrArray.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class TessaroObject;

// Client-certificate settings, mixed into the implementation classes that
// open TLS connections. The certificates belong to the mixin.
class SslClientCerts {
public:
    SslClientCerts() = default;
    // Deletes every certificate, then the array.
    virtual ~SslClientCerts();

    SslClientCerts(const SslClientCerts&) = delete;
    SslClientCerts& operator=(const SslClientCerts&) = delete;

    // Takes ownership; the array is made on the first certificate. False (and
    // nothing kept) for null.
    [[nodiscard]] bool addClientCert(TessaroObject* cert);
    // Null until a certificate is added.
    ExtPtrArray* clientCerts() const { return m_clientCerts.get(); }
    int32_t numClientCerts() const { return m_clientCerts ? m_clientCerts->getSize() : 0; }

private:
    std::unique_ptr<ExtPtrArray> m_clientCerts;
};

} // namespace tessaro
