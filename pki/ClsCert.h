#pragma once

#include "core/ClsBase.h"

#include <memory>

namespace tessaro {

class Certificate;
class ExtPtrArray;

// The implementation object of a public certificate: a ClsBase holding one
// Certificate and, optionally, a list of XCert entries (its client
// certificates with keys).
class ClsCert : public ClsBase {
public:
    // Takes the certificate over; null gives an empty object.
    explicit ClsCert(std::unique_ptr<Certificate> cert);
    // With copy set, the certificate is cloned and the list copied entry by
    // entry; otherwise both are adopted. Nulls leave the fields empty.
    ClsCert(Certificate* cert, ExtPtrArray* xcerts, bool copy);
    ~ClsCert() override;

    Certificate* certificate() const { return m_cert.get(); }
    Certificate* getCertificate() const { return m_cert.get(); }
    ExtPtrArray* xcerts() const { return m_xcerts.get(); }

private:
    std::unique_ptr<Certificate> m_cert;
    std::unique_ptr<ExtPtrArray> m_xcerts;
};

} // namespace tessaro
