/*
 * Drives a login through a platform security library: tokens from the library go out through a
 * PackageExchange, and the server's answers go back in until one side is finished. TessaroSSPI
 * forwards to MsSspi, which owns the library, the package list and the credential copies. A caller
 * finds the package index by name, sets the target name and the exchange object, and then calls
 * authenticate; firstToken instead returns the opening token for the caller to carry. Inside,
 * acquireCredentials precedes prepareOutboundPackage, which turns each library status into a token
 * and the done and authenticated flags.
 */
#include "net/auth/TessaroSSPI.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "platform/sspi.h"

#include <cstdio>
#include <new>
#include <string>
#include <utility>

namespace tessaro {

namespace {

// Returns null for a status without a name here, so callers must test the result or pass a listed
// code; acquireCredentials falls back to logging the number in hex.
const char* statusName(uint32_t s) {
    switch (s) {
    case platform::kSecInsufficientMemory:
        return "SEC_E_INSUFFICIENT_MEMORY";
    case platform::kSecInternalError:
        return "SEC_E_INTERNAL_ERROR";
    case platform::kSecPackageNotFound:
        return "SEC_E_SECPKG_NOT_FOUND";
    case platform::kSecNotOwner:
        return "SEC_E_NOT_OWNER";
    case platform::kSecUnknownCredentials:
        return "SEC_E_UNKNOWN_CREDENTIALS";
    case platform::kSecNoCredentials:
        return "SEC_E_NO_CREDENTIALS";
    case platform::kSecInvalidHandle:
        return "SEC_E_INVALID_HANDLE";
    case platform::kSecTargetUnknown:
        return "SEC_E_TARGET_UNKNOWN";
    case platform::kSecNoAuthenticatingAuthority:
        return "SEC_E_NO_AUTHENTICATING_AUTHORITY";
    default:
        return nullptr;
    }
}

// Spaces around the word and letter case do not matter: " Default " matches.
bool isWordDefault(const char* s) {
    StringBuffer t(s);
    t.trimWhitespace();
    return t.equalsIgnoreCase("default");
}

} // namespace

PackageExchange::~PackageExchange() = default;

// The base versions refuse, so an exchange class that does not override them makes the login fail
// at its first send.
bool PackageExchange::exchangePackage(DataBuffer&, const DataBuffer&, LogBase&) {
    return false;
}

bool PackageExchange::sendFinal(const DataBuffer&, LogBase&) {
    return false;
}

bool PackageExchange::serverAccepted() const {
    // With this answer the loop in authenticate goes by the library's status alone; a class that
    // can see the server's verdict overrides it.
    return false;
}

namespace {

void logLibraryError(const platform::SecurityLibrary& lib, LogBase& log) {
    // The library may have no text to offer, in which case no empty entry is logged.
    const std::string text = lib.lastErrorText();
    if (!text.empty()) log.LogData("securityLibraryError", text.c_str());
}

} // namespace

MsSspi::MsSspi() : MsSspi(platform::loadSecurityLibrary()) {}

MsSspi::MsSspi(std::unique_ptr<platform::SecurityLibrary> library) : m_library(std::move(library)) {
    // Without a library the package list stays empty, so findPackage answers -1 and the index
    // checks refuse that.
    if (!m_library) return;
    for (const platform::SecurityPackage& p : m_library->packages()) {
        Package pkg;
        pkg.name.setString(p.name.c_str());
        pkg.maxToken = p.maxTokenSize;
        m_packages.push_back(std::move(pkg));
    }
}

// The context goes before the credentials it was built on, and the two flags keep calls from
// releasing what was never obtained.
MsSspi::~MsSspi() {
    if (m_library) {
        if (m_haveContext) m_library->deleteContext();
        if (m_haveCredentials) m_library->freeCredentials();
    }
    m_password.blankAndClear();
}

// Matches without regard to case and returns the first hit. The index refers to the order the
// library listed its packages in; -1 stands for a null or unknown name.
int32_t MsSspi::findPackage(const char* name) const {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < m_packages.size(); ++i)
        if (m_packages[i].name.equalsIgnoreCase(name)) return static_cast<int32_t>(i);
    return -1;
}

void MsSspi::logSspiPackages(LogBase& log) const {
    LogContextExitor ctx(log, "sspiPackages");
    for (const Package& p : m_packages)
        log.LogData("package", p.name.getString());
}

// Replaces any credentials held before. Null user or password is refused, empty strings are passed
// to the library, and a null domain becomes an empty one.
bool MsSspi::acquireCredentials(int32_t index, const char* domain, const char* userName,
                                const char* password, LogBase& log) {
    if (userName == nullptr || password == nullptr) {
        log.LogError("Failed to acquire alternate credentials: no username and/or password");
        return false;
    }
    if (index < 0 || index >= packageCount()) {
        log.LogError("Failed to acquire alternate credentials: package index out of range");
        log.LogDataLong("PackageIndex", index);
        log.LogDataLong("NumPackages", packageCount());
        return false;
    }
    // Both fields must hold the word. User "default" with any other password is treated as an
    // ordinary account.
    bool useDefault = isWordDefault(userName) && isWordDefault(password);
    if (useDefault) log.LogInfo("Using default NTLM credentials.");
    // The flag drops together with the release, so if the new request fails the destructor does
    // not free the old credentials a second time.
    if (m_haveCredentials) {
        m_library->freeCredentials();
        m_haveCredentials = false;
    }
    m_domain.setString(domain ? domain : "");
    m_userName.setString(userName);
    // The old copy is blanked before the new one is stored, so the password argument must not
    // point into m_password.
    m_password.blankAndClear();
    m_password.setString(password);
    uint32_t status = m_library->acquireCredentials(m_packages[index].name.getString(), useDefault,
                                                    m_domain.getString(), m_userName.getString(),
                                                    m_password.getString());
    if (status == platform::kSecOk) {
        m_haveCredentials = true;
        return true;
    }
    log.LogError("Failed to acquire credentials handle");
    logLibraryError(*m_library, log);
    log.LogData("username", m_userName.getString());
    log.LogData("domain", m_domain.getSize() ? m_domain.getString() : "NONE");
    if (const char* name = statusName(status))
        log.LogData("status_code", name);
    else
        log.LogHex("status_code", status);
    return false;
}

// Performs one library step. The return value says whether the step could be carried out, not
// whether the login worked: a denied logon returns true with done set and authenticated false.
// Callers need all three results, and an empty tokenOut means there is nothing to send.
bool MsSspi::prepareOutboundPackage(int32_t index, DataBuffer& tokenOut,
                                    const DataBuffer& serverToken, bool& done, bool& authenticated,
                                    LogBase& log) {
    // The outcome starts as finished and refused; the cases below change just what differs, and
    // the error exits rely on it.
    done = true;
    authenticated = false;
    tokenOut.clear();
    if (index < 0 || index >= packageCount()) {
        log.LogError("TessaroSSPI.prepareOutboundPackage: package index out of range");
        log.LogDataLong("packageIndex", index);
        return false;
    }
    std::vector<uint8_t> in(serverToken.getData(), serverToken.getData() + serverToken.getSize());
    std::vector<uint8_t> out;
    // Reserves the package's largest token size in advance; the vector itself stays empty until
    // the library fills it.
    out.reserve(m_packages[index].maxToken);
    uint32_t status = m_library->initializeContext(in, out, m_contextFlags);
    // Also notes that a context now exists, which is what makes the destructor delete it.
    auto giveToken = [&] {
        if (!out.empty()) tokenOut.append(out.data(), static_cast<uint32_t>(out.size()));
        m_haveContext = true;
    };
    // A token the library could not complete must not go to the server.
    auto completed = [&] {
        const uint32_t st = m_library->completeToken(out);
        if (st == platform::kSecOk) return true;
        log.LogError("TessaroSSPI.prepareOutboundPackage: cannot complete the token");
        log.LogHex("status_code", st);
        return false;
    };
    switch (status) {
    case platform::kSecOk:
        authenticated = true;
        giveToken();
        return true;
    case platform::kSecContinueNeeded:
        done = false;
        giveToken();
        return true;
    // The library wants the token finished by completeToken before it travels, so giveToken has to
    // come after that call; the same holds for the case that also continues.
    case platform::kSecCompleteNeeded:
        log.LogError("TessaroSSPI.prepareOutboundPackage: SEC_I_COMPLETE_NEEDED");
        if (!completed()) return false;
        authenticated = true;
        giveToken();
        return true;
    case platform::kSecCompleteAndContinue:
        log.LogError("TessaroSSPI.prepareOutboundPackage: SEC_I_COMPLETE_AND_CONTINUE");
        if (!completed()) return false;
        done = false;
        giveToken();
        return true;
    // A refusal can still carry a token for the server, so it is handed over, while authenticated
    // stays false.
    case platform::kSecLogonDenied:
        log.LogError("LOGON_DENIED");
        logLibraryError(*m_library, log);
        giveToken();
        return true;
    // No token is passed on: the caller sees done, not authenticated and an empty buffer. On the
    // first step authenticate treats this as a failure.
    case platform::kSecInvalidToken:
        return true;
    default:
        break;
    }
    // These five codes all have an entry in statusName, so the format below gets a real string. A
    // code added here needs a name there as well.
    if (status == platform::kSecInvalidHandle || status == platform::kSecTargetUnknown ||
        status == platform::kSecInternalError || status == platform::kSecNoCredentials ||
        status == platform::kSecNoAuthenticatingAuthority) {
        char text[96];
        std::snprintf(text, sizeof text, "TessaroSSPI.prepareOutboundPackage: %s",
                      statusName(status));
        log.LogError(text);
    }
    logLibraryError(*m_library, log);
    log.LogHex("statusCode", status);
    log.LogError("Finished and NOT authenticated");
    return false;
}

void MsSspi::setTargetName(const char* name) {
    // A null name is passed on as an empty string, since the library takes a std::string.
    if (m_library) m_library->setTargetName(name != nullptr ? name : "");
}

bool MsSspi::authenticate(int32_t packageIndex, const char* domain, const char* userName,
                          const char* password, LogBase& log) {
    if (userName == nullptr || password == nullptr) {
        log.LogError("No username and/or password for SSPI authenticate.");
        return false;
    }
    if (m_exchange == nullptr) {
        log.LogError("TessaroSSPI.authenticate: no package exchange object");
        return false;
    }
    // Arguments and the exchange object are checked before this point, so a call that could not
    // proceed leaves the present credentials alone.
    if (!acquireCredentials(packageIndex, domain, userName, password, log)) {
        log.LogError("TessaroSSPI.authenticate: cannot acquire alternate credentials");
        return false;
    }
    DataBuffer token, answer;
    bool done = false, authenticated = false;
    // answer is still empty here, which is how the library is asked for an opening token.
    if (!prepareOutboundPackage(packageIndex, token, answer, done, authenticated, log)) {
        log.LogError("TessaroSSPI.authenticate: failed to prepare 1st outbound package");
        return false;
    }
    // A context complete at once (Kerberos): its only token is the last
    // one, and no challenge will come back for it.
    if (done && authenticated) return m_exchange->sendFinal(token, log);
    // Refused before anything could be sent: no empty token goes out.
    if (done && token.getSize() == 0) {
        log.LogError("TessaroSSPI.authenticate: failed to prepare 1st outbound package");
        return false;
    }
    // The first argument receives the server's reply and the second is what goes out.
    if (!m_exchange->exchangePackage(answer, token, log)) {
        log.LogError("TessaroSSPI.authenticate: exchange failed");
        return false;
    }
    // Leaves when the server has accepted without sending a token, when the library is done, or on
    // a failed step or exchange. There is no round limit of its own here.
    for (;;) {
        // The server took the login already; without a token to check
        // there is nothing more to compute.
        if (m_exchange->serverAccepted() && answer.getSize() == 0)
            return m_exchange->sendFinal(answer, log);
        DataBuffer next;
        if (!prepareOutboundPackage(packageIndex, next, answer, done, authenticated, log)) {
            log.LogError("TessaroSSPI.authenticate: failed to prepare next package");
            return false;
        }
        // done alone ends the loop. authenticated is not consulted, so the result is what
        // sendFinal reports, even if next is empty.
        if (done) return m_exchange->sendFinal(next, log);
        // Empties the used challenge so the next reply does not land behind it.
        answer.clear();
        if (!m_exchange->exchangePackage(answer, next, log)) {
            log.LogError("TessaroSSPI.authenticate: exchange failed");
            return false;
        }
    }
}

// For callers that carry tokens themselves, so no exchange object is needed. An empty token counts
// as failure even when the library step returned true, as it does after kSecInvalidToken.
bool MsSspi::firstToken(int32_t packageIndex, const char* domain, const char* userName,
                        const char* password, DataBuffer& token, LogBase& log) {
    token.clear();
    if (userName == nullptr || password == nullptr) {
        log.LogError("No username and/or password for SSPI authenticate.");
        return false;
    }
    if (!acquireCredentials(packageIndex, domain, userName, password, log)) {
        log.LogError("TessaroSSPI.authenticate: cannot acquire alternate credentials");
        return false;
    }
    DataBuffer none;
    bool done = false, authenticated = false;
    if (!prepareOutboundPackage(packageIndex, token, none, done, authenticated, log) ||
        token.getSize() == 0) {
        log.LogError("TessaroSSPI.authenticate: failed to prepare 1st outbound package");
        return false;
    }
    return true;
}

// If the allocation yields null, the forwarding methods below answer with -1 or false, or do
// nothing.
TessaroSSPI::TessaroSSPI() : m_sspi(new (std::nothrow) MsSspi()) {}

TessaroSSPI::TessaroSSPI(std::unique_ptr<platform::SecurityLibrary> library)
    : m_sspi(new (std::nothrow) MsSspi(std::move(library))) {}

TessaroSSPI::~TessaroSSPI() = default;

int32_t TessaroSSPI::findPackage(const char* name) const {
    return m_sspi ? m_sspi->findPackage(name) : -1;
}

// The exchange is held as a plain pointer, so the caller has to keep it alive until authenticate
// returns.
void TessaroSSPI::setPackageExchange(PackageExchange* exchange) {
    if (m_sspi) m_sspi->setPackageExchange(exchange);
}

void TessaroSSPI::setTargetName(const char* name) {
    if (m_sspi) m_sspi->setTargetName(name);
}

bool TessaroSSPI::firstToken(int32_t packageIndex, const char* domain, const char* userName,
                             const char* password, DataBuffer& token, LogBase& log) {
    return m_sspi && m_sspi->firstToken(packageIndex, domain, userName, password, token, log);
}

bool TessaroSSPI::authenticate(int32_t packageIndex, const char* domain, const char* userName,
                               const char* password, LogBase& log) {
    return m_sspi && m_sspi->authenticate(packageIndex, domain, userName, password, log);
}

} // namespace tessaro
