#pragma once

#include "core/ClsBase.h"

#include <memory>

namespace tessaro {

class Certificate;

// The implementation object of a public certificate: a ClsBase holding one
// Certificate (no certificate chain).
class ClsCert : public ClsBase {
public:
    // Takes the certificate over; null gives an empty object.
    explicit ClsCert(std::unique_ptr<Certificate> cert);
    ~ClsCert() override;

    Certificate* certificate() const { return m_cert.get(); }

private:
    std::unique_ptr<Certificate> m_cert;
};

} // namespace tessaro
