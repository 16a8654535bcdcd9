#pragma once

// Reaches into a TlsProtocol to set up the state a test starts from (randoms,
// secrets, chosen suite) and to look at the protection sets.

#include "net/tls/TlsProtocol.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class TlsProtocolTestPeer {
public:
    explicit TlsProtocolTestPeer(TlsProtocol& p) : m_p(p) {}

    // As if the hellos had been exchanged: randoms, versions and the suite.
    void setHellos(int32_t minor, uint16_t suite, const std::vector<uint8_t>& clientRandom,
                   const std::vector<uint8_t>& serverRandom) {
        m_p.m_clientHello = std::make_unique<TlsClientHello>();
        m_p.m_clientHello->random.append(clientRandom.data(), uint32_t(clientRandom.size()));
        m_p.m_clientHello->minorVersion = minor;
        m_p.m_serverHello = std::make_unique<TlsServerHello>();
        m_p.m_serverHello->random.append(serverRandom.data(), uint32_t(serverRandom.size()));
        m_p.m_serverHello->majorVersion = 3;
        m_p.m_serverHello->minorVersion = minor;
        m_p.m_serverHello->cipherSuite[0] = uint8_t(suite >> 8);
        m_p.m_serverHello->cipherSuite[1] = uint8_t(suite);
        m_p.m_majorVersion = 3;
        m_p.m_minorVersion = minor;
    }
    void setPreMaster(const std::vector<uint8_t>& pms) {
        m_p.m_preMasterSecret.clear();
        m_p.m_preMasterSecret.append(pms.data(), uint32_t(pms.size()));
    }
    void setMaster(const std::vector<uint8_t>& ms) {
        m_p.m_masterSecret.clear();
        m_p.m_masterSecret.append(ms.data(), uint32_t(ms.size()));
    }
    const DataBuffer& master() const { return m_p.m_masterSecret; }
    const DataBuffer& preMaster() const { return m_p.m_preMasterSecret; }
    void hashHandshake(const std::vector<uint8_t>& bytes) {
        m_p.hashHandshake(bytes.data(), uint32_t(bytes.size()));
    }
    TlsSecurityParams& pendingRead() { return *m_p.m_pendingRead; }
    TlsSecurityParams& pendingWrite() { return *m_p.m_pendingWrite; }
    // Puts both pending sets in force, as the handshake does after the
    // ChangeCipherSpec messages.
    void installPending() {
        m_p.installWriteParams(std::move(m_p.m_pendingWrite));
        m_p.m_pendingWrite = std::make_unique<TlsSecurityParams>();
        m_p.installReadParams(std::move(m_p.m_pendingRead));
        m_p.m_pendingRead = std::make_unique<TlsSecurityParams>();
    }
    bool currentReadProtected() const { return m_p.m_currentRead->protects(); }
    const DataBuffer& unhashed() const { return m_p.m_unhashedHandshake; }
    void setSecureRenegotiation(bool on) { m_p.m_secureRenegotiation = on; }
    void setExtendedMasterSecret(bool on) { m_p.m_extendedMasterSecret = on; }

private:
    TlsProtocol& m_p;
};

} // namespace tessaro
