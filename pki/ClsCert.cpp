#include "pki/ClsCert.h"

#include "pki/Certificate.h"

namespace tessaro {

ClsCert::ClsCert(std::unique_ptr<Certificate> cert) : m_cert(std::move(cert)) {}

ClsCert::~ClsCert() = default;

} // namespace tessaro
