#pragma once

#include "core/text/DataBuffer.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsCrypt;
class LogBase;

// The protection of one direction of an SSH connection after NEWKEYS: the
// cipher (CBC or stream through the crypt facade, AES-CTR, AES-GCM or
// chacha20-poly1305@openssh.com) and the MAC (HMAC over the plain packet, or
// over the encrypted one for the -etm@openssh.com names). The primitives are
// Nettle's AES-CTR and AES-GCM, libcrypto's ChaCha20 and Poly1305 and the
// library's own AES-CBC and HMAC; this class only frames them the way each
// SSH algorithm does. Cipher and MAC ids are those of SshTransport.
//
// The packet layer works in three shapes:
// - length encrypted with the rest (CBC, stream, CTR with a plain MAC): the
//   first block is read and decrypted to learn the length;
// - length in the clear (any -etm MAC, AES-GCM): four bytes tell it, and the
//   MAC or tag is checked before anything is decrypted;
// - chacha20-poly1305: the length has a key of its own.
class SshPacketCipher {
public:
    SshPacketCipher();
    ~SshPacketCipher();
    SshPacketCipher(const SshPacketCipher&) = delete;
    SshPacketCipher& operator=(const SshPacketCipher&) = delete;

    // Keys a direction. `shortHmacKey` drops 4 bytes of an HMAC-SHA1 key
    // for the old servers that expect it. False (logged) for a key of the
    // wrong length.
    [[nodiscard]] bool install(int32_t cipher, int32_t mac, const DataBuffer& key,
                               const DataBuffer& iv, const DataBuffer& macKey, bool outgoing,
                               bool shortHmacKey, LogBase& log);
    // Back to no cipher and no MAC.
    void clear();

    int32_t cipher() const { return m_cipher; }
    int32_t mac() const { return m_mac; }
    bool encrypted() const { return m_cipher != 0; }
    // The padding block: the cipher's block, 8 without a cipher or for
    // stream ciphers.
    uint32_t paddingBlock() const;
    // Bytes read before the packet length is known.
    uint32_t firstRead() const;
    // Whether the 4 length bytes stay out of the padding arithmetic (they
    // are not encrypted with the rest): -etm MACs, AES-GCM, chacha20.
    bool lengthApart() const;
    // Bytes after the packet: MAC or tag.
    uint32_t tagLength() const;

    // Encrypts a whole plain packet (length, padding length, payload,
    // padding) in place and writes tagLength() bytes of MAC or tag to `tag`.
    [[nodiscard]] bool seal(uint32_t seq, uint8_t* packet, uint32_t length, uint8_t* tag,
                            LogBase& log);

    // The packet length from the first firstRead() bytes; for the shape whose
    // length is encrypted with the rest they are decrypted in place.
    [[nodiscard]] bool packetLength(uint32_t seq, uint8_t* first, uint32_t& length, LogBase& log);
    // The packet (its first bytes as packetLength left them, then the rest
    // as received) checked against its MAC or tag and decrypted in place: on
    // true it is plain from its length on. False for a MAC or tag mismatch.
    [[nodiscard]] bool open(uint32_t seq, uint8_t* packet, uint32_t length, const uint8_t* tag,
                            LogBase& log);

private:
    struct State;
    [[nodiscard]] bool macMatches(uint32_t seq, const uint8_t* packet, uint32_t length,
                                  const uint8_t* tag);
    void computeMac(uint32_t seq, const uint8_t* packet, uint32_t length, uint8_t* out);
    // Whether MAC and cipher run over a packet together (AES-CBC or CTR
    // with an HMAC over the plain packet), and that run: MAC into `mac`,
    // the cipher in place from byte `from` on.
    bool interleaves() const;
    [[nodiscard]] bool macAndCrypt(uint32_t seq, uint8_t* packet, uint32_t length, uint32_t from,
                                   uint8_t* mac, LogBase& log);
    // The cipher over bytes in place, continuing the stream (CBC, stream
    // and CTR).
    [[nodiscard]] bool cryptInPlace(uint8_t* data, uint32_t length, LogBase& log);
    void gcmNonceStep();
    // chacha20-poly1305: keys Poly1305 for the packet, leaving the payload
    // stream at its start; the tag over the packet so far keyed; the 4
    // length bytes through the length key. False when the cipher library
    // fails.
    [[nodiscard]] bool chachaStart(uint32_t seq);
    [[nodiscard]] bool chachaTag(const uint8_t* packet, uint32_t length, uint8_t tag[16]);
    [[nodiscard]] bool chachaLength(uint32_t seq, uint8_t* out, const uint8_t* in);

    int32_t m_cipher = 0;
    int32_t m_mac = 0;
    bool m_outgoing = false;
    // The next CBC or stream operation starts from the IV.
    bool m_first = false;
    DataBuffer m_macKey;
    std::unique_ptr<ClsCrypt> m_crypt;
    std::unique_ptr<State> m_state;
};

} // namespace tessaro
