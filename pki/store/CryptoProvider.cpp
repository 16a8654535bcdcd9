/*
 * Maps provider names to numeric types, records an opened provider with its key container, and
 * turns an RSA private key blob into PKCS#1 DER. Opening is bookkeeping: AcquireCSP trims the
 * names, gets the type from providerTypeForName, checks that the key file exists and fills in a
 * CryptoSP that the caller owns. The blob conversion shares no state with the providers; it reads
 * bytes by position and writes to the caller's buffer.
 */
#include "pki/store/CryptoProvider.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"
#include "pki/asn1/Asn1.h"
#include "platform/files.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace tessaro {

CryptoSP::~CryptoSP() = default;

namespace {

// The one provider the file-backed stores have.
const char* kFileStoreProvider = "Tessaro File Store Provider";

std::string lower(const char* s) {
    std::string out = s ? s : "";
    // Goes through unsigned char because std::tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trimmedName(const char* s) {
    std::string t = s ? s : "";
    const auto b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const auto e = t.find_last_not_of(" \t\r\n");
    return t.substr(b, e - b + 1);
}

} // namespace

// Three lookups, the first hit deciding: names in any case, names compared exactly, then parts of
// the name. The tables must come first: "Microsoft DH SChannel Cryptographic Provider" is 18 by
// its entry, while the "schannel" test would make it 12.
int32_t providerTypeForName(const char* name) {
    if (!name) return 1;
    static const struct {
        const char* name;
        int32_t type;
    } anyCase[] = {{"Microsoft Base Cryptographic Provider v1.0", 1},
                   {"Microsoft Enhanced Cryptographic Provider v1.0", 1},
                   {"Microsoft Strong Cryptographic Provider", 1},
                   {"Microsoft RSA SChannel Cryptographic Provider", 12},
                   {"Microsoft RSA Signature Cryptographic Provider", 2},
                   {"Microsoft Base DSS Cryptographic Provider", 3},
                   {"Microsoft Enhanced RSA and AES Cryptographic Provider", 24},
                   {"Microsoft DH SChannel Cryptographic Provider", 18},
                   {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13},
                   {"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", 13},
                   {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
                   {"Crypto-Pro Cryptographic Service Provider", 2},
                   {"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", 71}},
      exact[] = {{"Gemplus GemSAFE Card CSP v1.0", 1},
                 {"Infineon SICRYPT Base Smart Card CSP", 1},
                 {"Schlumberger Cryptographic Service Provider", 1},
                 {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", 24},
                 {"Microsoft Exchange Cryptographic Provider v1.0", 5},
                 // The installed providers of this platform.
                 {kFileStoreProvider, 1}};
    for (const auto& p : anyCase)
        if (strcasecmp(name, p.name) == 0) return p.type;
    // Case counts here: "microsoft exchange cryptographic provider v1.0" in small letters misses
    // the entry with type 5, contains none of the parts tested below and ends as 1.
    for (const auto& p : exact)
        if (std::strcmp(name, p.name) == 0) return p.type;
    const std::string l = lower(name);
    if (l.find("fortezza") != std::string::npos) return 4;
    if (l.find("schannel") != std::string::npos) return 12;
    if (l.find("aes") != std::string::npos) return 24;
    return 1;
}

// A container name that is null or blank is not looked up and still gives an object; only a named
// container whose file is missing gives null.
std::unique_ptr<CryptoSP> AcquireCSP(const char* providerName, const char* containerName,
                                     bool verifyContext, bool machineKeyset, LogBase& log) {
    LogContextExitor ctx(log, "AcquireCSP");
    log.LogData("providerName", providerName ? providerName : "");
    log.LogData("keyContainer", containerName ? containerName : "");
    log.LogDataLong("verifyContext", verifyContext ? 1 : 0);
    log.LogDataLong("machineKeyset", machineKeyset ? 1 : 0);
    const std::string provider = trimmedName(providerName);
    std::string container = trimmedName(containerName);
    const int32_t type = provider.empty() ? 1 : providerTypeForName(provider.c_str());
    log.LogHex("providerType", static_cast<uint32_t>(type));
    // Cleared before the file check, so the object made below has an empty container name even if
    // the caller passed one.
    if (verifyContext) container.clear();
    // A key container of the file stores is a key file; it must exist
    // unless only the provider itself is wanted.
    if (!verifyContext && !container.empty() &&
        platform::getFileAttributes(container.c_str()) == platform::kInvalidFileAttributes) {
        log.LogError("Key container not found.");
        log.LogInfo("Retry with new keyset...");
        log.LogError("Failed");
        return nullptr;
    }
    auto sp = std::make_unique<CryptoSP>();
    sp->m_containerName.setString(container.c_str());
    sp->m_providerName.setString(provider.empty() ? kFileStoreProvider : provider.c_str());
    sp->m_providerType = type;
    sp->m_implementationType = 2; // software
    sp->m_version = 0x200;
    log.LogInfo("Success");
    return sp;
}

// The second attempt runs only when the first gave null, so a missing container is logged twice.
std::unique_ptr<CryptoSP> acquireCspEitherKeyset(const char* providerName,
                                                 const char* containerName, bool verifyContext,
                                                 LogBase& log) {
    if (auto sp = AcquireCSP(providerName, containerName, verifyContext, false, log)) return sp;
    return AcquireCSP(providerName, containerName, verifyContext, true, log);
}

bool rsaPrivateKeyBlobToDer(const uint8_t* blob, uint32_t length, DataBuffer& out, LogBase& log) {
    out.secureClear();
    if (!blob || length < 20) {
        log.LogError("Private key blob is too short.");
        return false;
    }
    // The bit length is at offset 12 and the public exponent at 16, after the 8-byte BLOBHEADER
    // and the 4-byte magic; the components start at 20.
    const uint32_t bits = bytes::load32le(blob + 12);
    const uint32_t pubExp = bytes::load32le(blob + 16);
    const uint32_t full = bits / 8, half = bits / 16;
    // Two full-size and five half-size components follow the header: 2048 bits need 20 + 2 * 256 +
    // 5 * 128 = 1172 bytes. A multiple of 16 keeps half exact. The sum is about 9/16 of bits, so
    // it cannot wrap in 32 bits. next() has no bounds check of its own and relies on this one.
    if (bits == 0 || bits % 16 != 0 || length < 20 + 2 * full + 5 * half) {
        log.LogError("Private key blob is shorter than its bit length needs.");
        return false;
    }
    uint32_t pos = 20;
    // Each component little-endian in the blob, big-endian in the DER, and
    // without leading zero bytes: DER integers are minimal, and strict
    // readers refuse padded ones.
    auto next = [&](uint32_t n) {
        std::vector<uint8_t> v(blob + pos, blob + pos + n);
        std::reverse(v.begin(), v.end());
        pos += n;
        size_t zeros = 0;
        // Stops before the last byte, so that a component of value zero keeps one byte.
        while (zeros + 1 < v.size() && v[zeros] == 0)
            ++zeros;
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(zeros));
        return v;
    };
    // The declarators are initialised from left to right, each call moving pos, so their order
    // must stay that of the blob. The private exponent is last here but follows the public one in
    // the DER.
    std::vector<uint8_t> modulus = next(full), p1 = next(half), p2 = next(half), e1 = next(half),
                         e2 = next(half), coeff = next(half), d = next(full);
    // 65537 becomes 00 01 00 01; skip ends at 1 and 01 00 01 is encoded. The limit of 3 keeps one
    // byte for a zero exponent.
    uint8_t e[4] = {static_cast<uint8_t>(pubExp >> 24), static_cast<uint8_t>(pubExp >> 16),
                    static_cast<uint8_t>(pubExp >> 8), static_cast<uint8_t>(pubExp)};
    int skip = 0;
    while (skip < 3 && e[skip] == 0)
        ++skip;

    Asn1::Ptr seq = Asn1::newSequence();
    seq->append(Asn1::newInteger(0));
    seq->append(Asn1::newUnsignedInteger(modulus.data(), static_cast<uint32_t>(modulus.size())));
    seq->append(Asn1::newUnsignedInteger(e + skip, static_cast<uint32_t>(4 - skip)));
    seq->append(Asn1::newUnsignedInteger(d.data(), static_cast<uint32_t>(d.size())));
    seq->append(Asn1::newUnsignedInteger(p1.data(), static_cast<uint32_t>(p1.size())));
    seq->append(Asn1::newUnsignedInteger(p2.data(), static_cast<uint32_t>(p2.size())));
    seq->append(Asn1::newUnsignedInteger(e1.data(), static_cast<uint32_t>(e1.size())));
    seq->append(Asn1::newUnsignedInteger(e2.data(), static_cast<uint32_t>(e2.size())));
    seq->append(Asn1::newUnsignedInteger(coeff.data(), static_cast<uint32_t>(coeff.size())));
    for (auto* v : {&modulus, &p1, &p2, &e1, &e2, &coeff, &d})
        std::fill(v->begin(), v->end(), 0);
    return seq->encodeDer(out, log);
}

} // namespace tessaro
