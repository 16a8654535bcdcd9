#pragma once

#include "platform/sspi.h"

#include <memory>

namespace tessaro {

class ClsNtlm;

// The stand-in for the system's security packages where there is none: one
// package, "NTLM", whose token loop builds our own NTLM messages (negotiate,
// then authenticate from the server's challenge). It has no logged-on user,
// so asking for default credentials fails.
class NtlmSecurityLibrary : public platform::SecurityLibrary {
public:
    NtlmSecurityLibrary();
    ~NtlmSecurityLibrary() override;

    std::vector<platform::SecurityPackage> packages() override;
    uint32_t acquireCredentials(const std::string& package, bool useDefault,
                                const std::string& domain, const std::string& user,
                                const std::string& password) override;
    void freeCredentials() override;
    uint32_t initializeContext(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                               uint32_t& contextFlags) override;
    uint32_t completeToken(std::vector<uint8_t>& token) override;
    void deleteContext() override;

    // The system's packages (Negotiate and Kerberos through GSSAPI), with
    // this stand-in's NTLM beside them when the system has no NTLM of its
    // own; the stand-in alone when there is no system library.
    [[nodiscard]] static std::unique_ptr<platform::SecurityLibrary> systemOrStandIn();

private:
    std::unique_ptr<ClsNtlm> m_ntlm;
    int m_step = 0;
};

} // namespace tessaro
