/*
 * Offers NTLM through the security library interface, so a caller written for system packages can
 * run it without one. Credentials create a ClsNtlm, and the token loop then converts between raw
 * bytes and the base64 text that object works with. m_step orders the loop: 0 sends the negotiate
 * message, 1 expects the challenge, 2 is finished. Where a system library exists but has no NTLM,
 * a joining wrapper lists both sets of packages and routes calls to the library picked when
 * credentials were acquired.
 */
#include "net/auth/NtlmSecurityLibrary.h"

#include "core/log/LogNull.h"
#include "core/os/OsHelpers.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/auth/ClsNtlm.h"

#include <cstdlib>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace tessaro {

namespace {

// NTLM messages are a few hundred bytes; a challenge far beyond is refused.
constexpr uint32_t kMaxToken = 12000;

// Empty data counts as failure, so initializeContext does not advance its step without a token to
// hand out.
bool decodeInto(const XString& text, std::vector<uint8_t>& out) {
    DataBuffer raw;
    ContentCoding b64;
    const char* s = text.getUtf8();
    StringBuffer sb(s);
    if (!b64.decodeBase64(sb.getString(), static_cast<uint32_t>(sb.getSize()), raw)) return false;
    out.assign(raw.getData(), raw.getData() + raw.getSize());
    return !out.empty();
}

// Two libraries as one: the packages of the first, then the second's; the
// credentials choose which one runs the context.
class JoinedSecurityLibrary : public platform::SecurityLibrary {
public:
    // Both libraries must be non-null. The first one's package names are noted once here, and
    // acquireCredentials chooses by that list.
    JoinedSecurityLibrary(std::unique_ptr<platform::SecurityLibrary> first,
                          std::unique_ptr<platform::SecurityLibrary> second)
        : m_first(std::move(first)), m_second(std::move(second)) {
        for (const platform::SecurityPackage& p : m_first->packages())
            m_firstNames.push_back(p.name);
    }

    std::vector<platform::SecurityPackage> packages() override {
        std::vector<platform::SecurityPackage> all = m_first->packages();
        for (platform::SecurityPackage& p : m_second->packages())
            all.push_back(std::move(p));
        return all;
    }
    // Credentials of the previous choice are released before the switch. The second library is the
    // default and a name match selects the first, so a package known to both runs in the first and
    // an unknown one is left for the second to refuse.
    uint32_t acquireCredentials(const std::string& package, bool useDefault,
                                const std::string& domain, const std::string& user,
                                const std::string& password) override {
        if (m_active) m_active->freeCredentials();
        m_active = m_second.get();
        for (const std::string& n : m_firstNames)
            if (strcasecmp(n.c_str(), package.c_str()) == 0) m_active = m_first.get();
        // A target name may have been set before a library was chosen, so the stored one is passed
        // on now.
        m_active->setTargetName(m_target);
        return m_active->acquireCredentials(package, useDefault, domain, user, password);
    }
    void freeCredentials() override {
        // The choice itself is kept, so later calls still reach the same library.
        if (m_active) m_active->freeCredentials();
    }
    uint32_t initializeContext(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                               uint32_t& contextFlags) override {
        // Without a chosen library there is no context to run, and the caller gets the status for
        // missing credentials.
        if (!m_active) return platform::kSecNoCredentials;
        return m_active->initializeContext(input, output, contextFlags);
    }
    uint32_t completeToken(std::vector<uint8_t>& token) override {
        return m_active ? m_active->completeToken(token) : platform::kSecOk;
    }
    void deleteContext() override {
        if (m_active) m_active->deleteContext();
    }
    void setTargetName(const std::string& name) override {
        m_target = name;
        if (m_active) m_active->setTargetName(name);
    }
    std::string lastErrorText() const override {
        return m_active ? m_active->lastErrorText() : std::string();
    }

private:
    std::unique_ptr<platform::SecurityLibrary> m_first;
    std::unique_ptr<platform::SecurityLibrary> m_second;
    std::vector<std::string> m_firstNames;
    platform::SecurityLibrary* m_active = nullptr;
    std::string m_target;
};

} // namespace

NtlmSecurityLibrary::NtlmSecurityLibrary() = default;
NtlmSecurityLibrary::~NtlmSecurityLibrary() = default;

std::unique_ptr<platform::SecurityLibrary> NtlmSecurityLibrary::systemOrStandIn() {
    std::unique_ptr<platform::SecurityLibrary> lib = platform::loadSecurityLibrary();
    if (!lib) return std::make_unique<NtlmSecurityLibrary>();
    for (const platform::SecurityPackage& p : lib->packages())
        if (strcasecmp(p.name.c_str(), "NTLM") == 0) return lib;
    return std::make_unique<JoinedSecurityLibrary>(std::move(lib),
                                                   std::make_unique<NtlmSecurityLibrary>());
}

std::vector<platform::SecurityPackage> NtlmSecurityLibrary::packages() {
    return {platform::SecurityPackage{"NTLM", kMaxToken}};
}

uint32_t NtlmSecurityLibrary::acquireCredentials(const std::string& package, bool useDefault,
                                                 const std::string& domain, const std::string& user,
                                                 const std::string& password) {
    if (strcasecmp(package.c_str(), "NTLM") != 0) return platform::kSecPackageNotFound;
    if (useDefault) return platform::kSecNoCredentials;
    // A new object for each acquisition drops the names and flags of an earlier login.
    m_ntlm = std::make_unique<ClsNtlm>();
    XString x;
    x.setFromAnsi(user.c_str());
    m_ntlm->put_UserName(x);
    x.setFromAnsi(domain.c_str());
    m_ntlm->put_Domain(x);
    x.setFromAnsi(password.c_str());
    m_ntlm->put_Password(x);
    // The shared temporary is wiped straight after holding the password, before it is used again
    // for the computer name.
    x.secureClear();
    StringBuffer computer;
    getComputerNameSb(computer);
    // With no computer name the workstation stays empty, and genType1 then clears its supplied
    // bit.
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

// Runs one step per call. The first ignores input, returns the Type 1 bytes and asks to continue;
// the second turns the server's Type 2 into Type 3 and reports success. A further call gets
// kSecInvalidToken until deleteContext or new credentials reset the step. A failed step leaves
// m_step as it was.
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
    // genType3 takes the challenge as base64 text, so the raw bytes are encoded again before the
    // call.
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
    // The tokens from initializeContext are already whole, so there is nothing to finish.
    return platform::kSecOk;
}

void NtlmSecurityLibrary::deleteContext() {
    // The credentials stay, so the next initializeContext begins a new login with a Type 1.
    m_step = 0;
}

} // namespace tessaro
