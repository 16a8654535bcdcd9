#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class DataBuffer;
class LogBase;

namespace platform {
class SecurityLibrary;
}

// How the token loop hands a token to a protocol client (SMTP, POP3, HTTP),
// which sends it in its own framing and returns the server's answer.
class PackageExchange {
public:
    PackageExchange() = default;
    virtual ~PackageExchange();

    // Sends the token and returns the server's decoded challenge.
    [[nodiscard]] virtual bool exchangePackage(DataBuffer& received, const DataBuffer& toSend,
                                               LogBase& log);
    // Sends the last token; true when the server accepted the login.
    [[nodiscard]] virtual bool sendFinal(const DataBuffer& toSend, LogBase& log);
    // True when the answer of the last exchange already accepted the login
    // (a mechanism whose first token authenticates, as Kerberos under
    // Negotiate): what the server sent back, if anything, only confirms it.
    virtual bool serverAccepted() const;
};

// The security library's client side: its packages, credentials and the
// token loop. Empty (no packages) when the system has no library.
class MsSspi {
public:
    // The first requirement word of a context (replay detection).
    static constexpr uint32_t kInitialContextFlags = 4;

    MsSspi();
    // With a library of the caller's choice (null: none).
    explicit MsSspi(std::unique_ptr<platform::SecurityLibrary> library);
    virtual ~MsSspi();

    MsSspi(const MsSspi&) = delete;
    MsSspi& operator=(const MsSspi&) = delete;

    int32_t packageCount() const { return static_cast<int32_t>(m_packages.size()); }
    int32_t findPackage(const char* name) const;
    // The context "sspiPackages" with one "package" line per installed one.
    void logSspiPackages(LogBase& log) const;
    void setPackageExchange(PackageExchange* exchange) { m_exchange = exchange; }
    // The service the context is for ("HTTP@host"); Kerberos needs it.
    void setTargetName(const char* name);
    [[nodiscard]] bool authenticate(int32_t packageIndex, const char* domain, const char* userName,
                                    const char* password, LogBase& log);
    // Credentials and the first step only: the token a protocol sends with
    // its request when the package authenticates in one leg. False when
    // no token came.
    [[nodiscard]] bool firstToken(int32_t packageIndex, const char* domain, const char* userName,
                                  const char* password, DataBuffer& token, LogBase& log);

private:
    struct Package {
        StringBuffer name;
        uint32_t maxToken = 0;
    };
    [[nodiscard]] bool acquireCredentials(int32_t index, const char* domain, const char* userName,
                                          const char* password, LogBase& log);
    [[nodiscard]] bool prepareOutboundPackage(int32_t index, DataBuffer& tokenOut,
                                              const DataBuffer& serverToken, bool& done,
                                              bool& authenticated, LogBase& log);

    std::unique_ptr<platform::SecurityLibrary> m_library;
    std::vector<Package> m_packages;
    StringBuffer m_domain;
    StringBuffer m_userName;
    StringBuffer m_password;
    bool m_haveCredentials = false;
    bool m_haveContext = false;
    PackageExchange* m_exchange = nullptr; // borrowed
    uint32_t m_contextFlags = kInitialContextFlags;
};

// The front the protocol clients hold for one authentication.
class TessaroSSPI {
public:
    TessaroSSPI();
    explicit TessaroSSPI(std::unique_ptr<platform::SecurityLibrary> library);
    virtual ~TessaroSSPI();

    TessaroSSPI(const TessaroSSPI&) = delete;
    TessaroSSPI& operator=(const TessaroSSPI&) = delete;

    // Index of the package with that name (case ignored), -1 when none.
    int32_t findPackage(const char* name) const;
    void setPackageExchange(PackageExchange* exchange);
    void setTargetName(const char* name);
    [[nodiscard]] bool authenticate(int32_t packageIndex, const char* domain, const char* userName,
                                    const char* password, LogBase& log);
    [[nodiscard]] bool firstToken(int32_t packageIndex, const char* domain, const char* userName,
                                  const char* password, DataBuffer& token, LogBase& log);

private:
    std::unique_ptr<MsSspi> m_sspi;
};

} // namespace tessaro
