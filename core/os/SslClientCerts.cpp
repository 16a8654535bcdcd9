/*
 * Collects client certificates in an array made on first use and owns them from addClientCert
 * until the destructor deletes them.
 */
#include "core/os/SslClientCerts.h"

#include "core/TessaroObject.h"

namespace tessaro {

SslClientCerts::~SslClientCerts() {
    if (m_clientCerts) m_clientCerts->removeAllObjects();
    m_clientCerts.reset();
}

bool SslClientCerts::addClientCert(TessaroObject* cert) {
    if (cert == nullptr) return false;
    if (!m_clientCerts) m_clientCerts = std::make_unique<ExtPtrArray>();
    m_clientCerts->appendPtr(cert);
    return true;
}

} // namespace tessaro
