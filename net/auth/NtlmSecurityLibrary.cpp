#include "net/auth/NtlmSecurityLibrary.h"

#include "core/log/LogNull.h"
#include "core/os/OsHelpers.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/auth/ClsNtlm.h"

#include <cstdlib>
#include <strings.h>

namespace tessaro {

namespace {

// NTLM messages are a few hundred bytes; a challenge far beyond is refused.
constexpr uint32_t kMaxToken = 12000;

bool decodeInto(const XString& text, std::vector<uint8_t>& out) {
    DataBuffer raw;
    ContentCoding b64;
    const char* s = text.getUtf8();
    StringBuffer sb(s);
    if (!b64.decodeBase64(sb.getString(), static_cast<uint32_t>(sb.getSize()), raw)) return false;
    out.assign(raw.getData(), raw.getData() + raw.getSize());
    return !out.empty();
}

} // namespace

NtlmSecurityLibrary::NtlmSecurityLibrary() = default;
NtlmSecurityLibrary::~NtlmSecurityLibrary() = default;

std::unique_ptr<platform::SecurityLibrary> NtlmSecurityLibrary::systemOrStandIn() {
    std::unique_ptr<platform::SecurityLibrary> lib = platform::loadSecurityLibrary();
    if (lib) return lib;
    return std::make_unique<NtlmSecurityLibrary>();
}

std::vector<platform::SecurityPackage> NtlmSecurityLibrary::packages() {
    return {platform::SecurityPackage{"NTLM", kMaxToken}};
}

uint32_t NtlmSecurityLibrary::acquireCredentials(const std::string& package, bool useDefault,
                                                 const std::string& domain, const std::string& user,
                                                 const std::string& password) {
    if (strcasecmp(package.c_str(), "NTLM") != 0) return platform::kSecPackageNotFound;
    if (useDefault) return platform::kSecNoCredentials;
    m_ntlm = std::make_unique<ClsNtlm>();
    XString x;
    x.setFromAnsi(user.c_str());
    m_ntlm->put_UserName(x);
    x.setFromAnsi(domain.c_str());
    m_ntlm->put_Domain(x);
    x.setFromAnsi(password.c_str());
    m_ntlm->put_Password(x);
    x.secureClear();
    StringBuffer computer;
    getComputerNameSb(computer);
    if (computer.getSize() != 0) {
        x.setFromAnsi(computer.getString());
        m_ntlm->put_Workstation(x);
    }
    m_step = 0;
    return platform::kSecOk;
}

void NtlmSecurityLibrary::freeCredentials() {
    m_ntlm.reset();
    m_step = 0;
}

uint32_t NtlmSecurityLibrary::initializeContext(const std::vector<uint8_t>& input,
                                                std::vector<uint8_t>& output,
                                                uint32_t& contextFlags) {
    (void)contextFlags;
    output.clear();
    if (!m_ntlm) return platform::kSecNoCredentials;
    LogNull quiet;
    if (m_step == 0) {
        XString type1;
        if (!m_ntlm->genType1(type1, quiet) || !decodeInto(type1, output))
            return platform::kSecInternalError;
        m_step = 1;
        return platform::kSecContinueNeeded;
    }
    if (m_step != 1 || input.empty() || input.size() > kMaxToken) return platform::kSecInvalidToken;
    StringBuffer text;
    base64EncodeToSb(input.data(), static_cast<uint32_t>(input.size()), text);
    XString type2, type3;
    type2.setFromUtf8(text.getString());
    if (!m_ntlm->genType3(type2, type3, quiet) || !decodeInto(type3, output))
        return platform::kSecInternalError;
    type3.secureClear();
    m_step = 2;
    return platform::kSecOk;
}

uint32_t NtlmSecurityLibrary::completeToken(std::vector<uint8_t>& token) {
    (void)token;
    return platform::kSecOk;
}

void NtlmSecurityLibrary::deleteContext() {
    m_step = 0;
}

} // namespace tessaro
