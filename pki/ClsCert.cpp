/*
 * Keeps a certificate and its list of entries for the public object, either adopting the pointers
 * it is given or holding deep copies of them.
 */
#include "pki/ClsCert.h"

#include "core/containers/ExtPtrArray.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"

namespace tessaro {

ClsCert::ClsCert(std::unique_ptr<Certificate> cert) : m_cert(std::move(cert)) {}

ClsCert::ClsCert(Certificate* cert, ExtPtrArray* xcerts, bool copy) {
    if (!copy) {
        m_cert.reset(cert);
        m_xcerts.reset(xcerts);
        if (m_xcerts) m_xcerts->setOwnsItems(true);
        return;
    }
    if (cert) m_cert = cert->clone();
    if (xcerts) {
        m_xcerts = std::make_unique<ExtPtrArray>();
        m_xcerts->setOwnsItems(true);
        copyXCertList(xcerts, m_xcerts.get());
    }
}

// Defaulted here because the header only forward-declares the types that the unique_ptr members
// have to delete.
ClsCert::~ClsCert() = default;

} // namespace tessaro
