#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The shape of a system security-package library (credentials and a
// client-side token loop) as the authentication code expects it. Here the
// system's library is GSSAPI (MIT Kerberos' libgssapi_krb5, loaded at run
// time): it offers "Negotiate" (SPNEGO) and "Kerberos"; NTLM stays with the
// callers' own messages. Without libgssapi_krb5 loadSecurityLibrary answers
// null. Tests install a library of their own to drive the token loop.
namespace tessaro::platform {

// Status codes, numbered as the Windows security interface numbers them.
constexpr uint32_t kSecOk = 0;
constexpr uint32_t kSecContinueNeeded = 0x00090312;
constexpr uint32_t kSecCompleteNeeded = 0x00090313;
constexpr uint32_t kSecCompleteAndContinue = 0x00090314;
constexpr uint32_t kSecInsufficientMemory = 0x80090300;
constexpr uint32_t kSecInvalidHandle = 0x80090301;
constexpr uint32_t kSecTargetUnknown = 0x80090303;
constexpr uint32_t kSecInternalError = 0x80090304;
constexpr uint32_t kSecPackageNotFound = 0x80090305;
constexpr uint32_t kSecNotOwner = 0x80090306;
constexpr uint32_t kSecInvalidToken = 0x80090308;
constexpr uint32_t kSecLogonDenied = 0x8009030C;
constexpr uint32_t kSecUnknownCredentials = 0x8009030D;
constexpr uint32_t kSecNoCredentials = 0x8009030E;
constexpr uint32_t kSecNoAuthenticatingAuthority = 0x80090311;

struct SecurityPackage {
    std::string name;
    uint32_t maxTokenSize = 0;
};

// One loaded library with at most one set of credentials and one context.
class SecurityLibrary {
public:
    virtual ~SecurityLibrary() = default;

    virtual std::vector<SecurityPackage> packages() = 0;
    // Outbound credentials of the package; with useDefault the logged-on
    // user's, else the given ones.
    [[nodiscard]] virtual uint32_t acquireCredentials(const std::string& package, bool useDefault,
                                                      const std::string& domain,
                                                      const std::string& user,
                                                      const std::string& password) = 0;
    virtual void freeCredentials() = 0;
    // One step of the client context: the server's token in (empty at the
    // start), the next token out. contextFlags carries the requirements in
    // and the granted attributes out.
    [[nodiscard]] virtual uint32_t initializeContext(const std::vector<uint8_t>& input,
                                                     std::vector<uint8_t>& output,
                                                     uint32_t& contextFlags) = 0;
    [[nodiscard]] virtual uint32_t completeToken(std::vector<uint8_t>& token) = 0;
    virtual void deleteContext() = 0;
    // The service the context is for, as "service@host" (Kerberos needs
    // it; NTLM does not). Set before the first step.
    virtual void setTargetName(const std::string& name) { (void)name; }
    // What the library said about its last failure; empty when nothing.
    virtual std::string lastErrorText() const { return std::string(); }
};

// The system's library (GSSAPI), or null when it cannot be loaded.
[[nodiscard]] std::unique_ptr<SecurityLibrary> loadSecurityLibrary();
// The GSSAPI library itself, whatever loader is installed; null when
// libgssapi_krb5 cannot be loaded.
[[nodiscard]] std::unique_ptr<SecurityLibrary> loadGssapiLibrary();

// Replaces the loader (tests); null restores the system's.
using SecurityLibraryLoader = std::unique_ptr<SecurityLibrary> (*)();
void setSecurityLibraryLoader(SecurityLibraryLoader loader);

} // namespace tessaro::platform
