#include "pki/Certificate.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

namespace tessaro {

Certificate::Certificate() = default;

Certificate::~Certificate() {
    m_privateKeyDer.secureClear();
}

std::unique_ptr<Certificate> Certificate::createFromDer(const DataBuffer& der, bool verbose,
                                                        LogBase& log) {
    log.LogError("X.509 certificate parsing is not available in this build.");
    log.LogDataLong("derNumBytes", int32_t(der.getSize()));
    return nullptr;
}

bool Certificate::getSubjectDnValues(StringBuffer& out, LogBase& log) const {
    out.clear();
    return false;
}

bool Certificate::getSerialNumber(StringBuffer& out) const {
    out.clear();
    return false;
}

bool Certificate::getIssuerPart(const char* key, StringBuffer& out) const {
    out.clear();
    return false;
}

bool Certificate::getPrivateKeyDer(DataBuffer& out, bool& exportRefused, LogBase& log) const {
    exportRefused = false;
    out.secureClear();
    if (m_privateKeyDer.getSize() == 0) return false;
    return out.append(m_privateKeyDer.getData(), m_privateKeyDer.getSize());
}

void Certificate::setPrivateKeyDer(const DataBuffer& der) {
    m_privateKeyDer.secureClear();
    m_privateKeyDer.append(der.getData(), der.getSize());
}

std::unique_ptr<Certificate> Certificate::clone() const {
    auto c = std::make_unique<Certificate>();
    c->m_der.append(m_der.getData(), m_der.getSize());
    c->setPrivateKeyDer(m_privateKeyDer);
    return c;
}

} // namespace tessaro
