#include "net/tls/TlsCertInfo.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

namespace tessaro::tlscert {

// The X.509 parser and RSA are not in this build yet: certificates log no
// summary, names are kept as hex, and the RSA operations fail with a reason.

void logCertSummary(const DataBuffer&, const char*, const char*, const char*, LogBase&) {}

bool distinguishedNameText(const uint8_t* der, uint32_t length, StringBuffer& out, LogBase&) {
    out.clear();
    return out.appendHexBytes(der, int32_t(length));
}

bool rsaEncryptWithCert(const DataBuffer&, const DataBuffer&, DataBuffer& out, LogBase& log) {
    out.clear();
    log.LogError("RSA is not available in this build.");
    return false;
}

bool rsaSignSsl(const DataBuffer&, const uint8_t*, DataBuffer& out, LogBase& log) {
    out.clear();
    log.LogError("RSA is not available in this build.");
    return false;
}

} // namespace tessaro::tlscert
