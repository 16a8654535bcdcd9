#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class DataBuffer;
class LogBase;

// An acquired key provider of the file-backed stores: its name, type and
// key container (a key file). Providers here hold no live handles; the
// object only records what was opened.
class CryptoSP {
public:
    CryptoSP() = default;
    virtual ~CryptoSP();

    CryptoSP(const CryptoSP&) = delete;
    CryptoSP& operator=(const CryptoSP&) = delete;

    StringBuffer m_containerName;
    StringBuffer m_providerName;
    int32_t m_providerType = 0;
    int32_t m_implementationType = 4;
    int32_t m_version = 0;
};

// The provider type a provider name stands for (1 for null and for names
// it does not know).
int32_t providerTypeForName(const char* providerName);

// Opens a provider and key container. With verifyContext no container is
// opened. Null when the container does not exist.
[[nodiscard]] std::unique_ptr<CryptoSP> AcquireCSP(const char* providerName,
                                                   const char* containerName, bool verifyContext,
                                                   bool machineKeyset, LogBase& log);
// The user key set first, then the machine's.
[[nodiscard]] std::unique_ptr<CryptoSP> acquireCspEitherKeyset(const char* providerName,
                                                               const char* containerName,
                                                               bool verifyContext, LogBase& log);

// A PRIVATEKEYBLOB (BLOBHEADER, RSAPUBKEY, little-endian components) as
// PKCS#1 RSAPrivateKey DER (out cleared first). False for a blob shorter
// than its bit length needs.
[[nodiscard]] bool rsaPrivateKeyBlobToDer(const uint8_t* blob, uint32_t length, DataBuffer& out,
                                          LogBase& log);

} // namespace tessaro
