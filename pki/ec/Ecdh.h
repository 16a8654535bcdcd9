#pragma once

// Ephemeral elliptic-curve Diffie-Hellman: X25519 (RFC 7748) and the NIST
// curves P-256 and P-384 (SEC 1, uncompressed points). The arithmetic is
// Nettle's; the private value lives only in this object and is wiped with it.

#include "core/text/DataBuffer.h"
#include "pki/ec/EcKey.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

namespace ec {

enum class EcdhGroup { X25519, P256, P384 };

class EcdhEphemeral {
public:
    EcdhEphemeral();
    ~EcdhEphemeral();
    EcdhEphemeral(const EcdhEphemeral&) = delete;
    EcdhEphemeral& operator=(const EcdhEphemeral&) = delete;

    // A fresh key pair from the system's random source.
    [[nodiscard]] bool generate(EcdhGroup group, LogBase& log);
    // A key pair from a given private value (32 bytes for X25519, a
    // big-endian scalar below the group order for the NIST curves): for
    // known-answer tests.
    [[nodiscard]] bool setPrivate(EcdhGroup group, const uint8_t* priv, uint32_t length,
                                  LogBase& log);

    EcdhGroup group() const { return m_group; }
    // Our share as it goes on the wire: 32 bytes for X25519, 04 || X || Y
    // for the NIST curves.
    const DataBuffer& publicShare() const { return m_public; }

    // The shared secret with the peer's share (same forms as ours), replacing
    // out: the X25519 output or the x coordinate at the curve's full length.
    // A share that is malformed or off the curve, or an all-zero X25519
    // result, is refused and logged.
    [[nodiscard]] bool sharedSecret(const uint8_t* peer, uint32_t length, DataBuffer& out,
                                    LogBase& log);

private:
    struct Secret;
    void clear();
    // Our NIST-curve share from the scalar, which the object then keeps.
    void publishNistShare(std::unique_ptr<Secret> secret);

    EcdhGroup m_group = EcdhGroup::X25519;
    std::unique_ptr<Secret> m_secret;
    DataBuffer m_public;
};

} // namespace ec

} // namespace tessaro
