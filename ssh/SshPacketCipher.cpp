/*
 * Seals and opens SSH packets for one direction of a connection, in place in the caller's buffer.
 * install() keys the chosen cipher and records the MAC; from then on the ids in m_cipher and m_mac
 * pick the path through seal(), packetLength() and open(). Chaining state (counter, CBC block, GCM
 * nonce, facade stream) moves on with the packets, so they must pass through in sequence order. A
 * received packet goes through packetLength() once and then open(), which continues after the
 * bytes the first call may have decrypted.
 */
#include "ssh/SshPacketCipher.h"

#include "core/log/LogBase.h"
#include "cryptfacade/ClsCrypt.h"
#include "crypto/ByteOrder.h"
#include "crypto/Hmac.h"
#include "crypto/Poly1305.h"
#include "crypto/cipher/AeadCipher.h"
#include "crypto/cipher/AesEngine.h"
#include "crypto/cipher/ChaCha20.h"
#include "ssh/SshTransport.h"

#include <algorithm>
#include <cstring>
#include <nettle/aes.h>
#include <nettle/ctr.h>
#include <nettle/memops.h>

namespace tessaro {

namespace {

// The volatile pointer makes the stores observable, so the compiler may not drop the wipe of
// memory that is about to be freed or go out of scope.
void packetWipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n-- > 0)
        *v++ = 0;
}

// The 64-bit ChaCha nonce of chacha20-poly1305@openssh.com: the sequence
// number, big-endian.
void chachaNonce(uint32_t seq, uint8_t nonce[8]) {
    // The upper half stays zero because a sequence number has 32 bits: number 5 gives 00 00 00 00
    // 00 00 00 05.
    std::memset(nonce, 0, 4);
    bytes::store32be(nonce + 4, seq);
}

// These ids run on Nettle's counter mode, where encryption and decryption are the same operation.
bool isCtr(int32_t c) {
    return c == SshTransport::kAes128Ctr || c == SshTransport::kAes192Ctr ||
           c == SshTransport::kAes256Ctr;
}
// These ids keep a nonce in State and step it per packet; the `seq` argument of seal() and open()
// plays no part for them.
bool isGcm(int32_t c) {
    return c == SshTransport::kAes128Gcm || c == SshTransport::kAes256Gcm;
}
// aes128-cbc and aes256-cbc run on the AES engine in place; the other block
// and stream ciphers go through the crypt facade.
bool isAesCbc(int32_t c) {
    return c == SshTransport::kAes128 || c == SshTransport::kAes256;
}

} // namespace

// Key schedules and chaining values of the ciphers that do not go through the facade. install()
// fills the members of the negotiated cipher after clear() has scrubbed the earlier ones.
struct SshPacketCipher::State {
    // One schedule is in use at a time, picked by m_cipher, so the three key sizes share storage.
    // Only the member that install() filled may be used.
    union {
        aes128_ctx a128;
        aes192_ctx a192;
        aes256_ctx a256;
    } aes;
    // The next counter block of AES-CTR. It is never reset between packets, so the key stream runs
    // on from one packet to the next.
    uint8_t counter[16];
    // AES-CBC: the key schedule of this direction and the last cipher block
    // (the IV at first), carried from packet to packet.
    AesEngine cbc;
    uint8_t chain[16];
    AeadCipher gcm;
    // The nonce for the coming packet, not for the last one: it is stepped after use.
    uint8_t gcmNonce[AeadCipher::kNonceLength];
    // chacha20-poly1305: the payload key (which also makes each packet's
    // Poly1305 key) and the length key.
    ChaCha20 main;
    ChaCha20 header;
    Poly1305 poly;

    State() { scrub(); }
    ~State() { scrub(); }
    // Wipes keys and chaining values, except for `gcm`, which clear() handles itself. The
    // constructor calls this too, so the union and the plain arrays start with defined contents.
    void scrub() {
        packetWipe(&aes, sizeof aes);
        packetWipe(counter, sizeof counter);
        cbc.clear();
        packetWipe(chain, sizeof chain);
        packetWipe(gcmNonce, sizeof gcmNonce);
        main.clear();
        header.clear();
        poly.clear();
    }
};

SshPacketCipher::SshPacketCipher()
    : m_crypt(std::make_unique<ClsCrypt>()), m_state(std::make_unique<State>()) {
    // arcfour128 and arcfour256 drop the first 1536 bytes of key stream.
    m_crypt->setDrop1536(true);
}

// Only the MAC key is wiped by hand; the cipher state wipes itself when m_state is destroyed.
SshPacketCipher::~SshPacketCipher() {
    m_macKey.secureClear();
}

// With both ids at zero the object treats packets as plain. m_outgoing and m_first keep their
// values, which have no effect until install() sets them again.
void SshPacketCipher::clear() {
    m_cipher = 0;
    m_mac = 0;
    m_macKey.secureClear();
    m_state->scrub();
    // scrub() does not reach the GCM object, so it is dealt with apart.
    m_state->gcm.setKey(AeadCipher::Kind::Aes128Gcm, nullptr, 0);
}

// Clears the old keys first and stores m_cipher and m_mac last, so after a failure no cipher is
// installed and encrypted() is false. The caller must then end the connection, as the transport's
// activate methods do, or later packets would pass as plain. The length check sets a minimum;
// longer material is accepted.
bool SshPacketCipher::install(int32_t cipher, int32_t mac, const DataBuffer& key,
                              const DataBuffer& iv, const DataBuffer& macKey, bool outgoing,
                              bool shortHmacKey, LogBase& log) {
    clear();
    m_outgoing = outgoing;
    m_first = true;
    // An AEAD cipher has its own tag, so a MAC negotiated beside it is dropped. This comes before
    // the length check, so that no MAC key is demanded for it.
    if (SshTransport::isAead(cipher)) mac = SshTransport::kMacNone;
    const uint32_t keyBytes = SshTransport::cipherKeyBytes(cipher);
    const uint32_t ivBytes = SshTransport::cipherIvBytes(cipher);
    // macKeyBytes() answers 16 for no MAC, hence the separate test: without it an empty MAC key
    // would be refused although none is needed.
    if (key.getSize() < keyBytes || iv.getSize() < ivBytes ||
        macKey.getSize() < (mac ? SshTransport::macKeyBytes(mac) : 0)) {
        log.LogError("Derived key material is too short for the negotiated algorithms.");
        return false;
    }
    const uint8_t* k = key.getData();
    State& st = *m_state;
    // Counter mode encrypts the counter in both directions, so the receiving side needs the
    // encryption schedule as well.
    if (isCtr(cipher)) {
        if (cipher == SshTransport::kAes128Ctr) aes128_set_encrypt_key(&st.aes.a128, k);
        if (cipher == SshTransport::kAes192Ctr) aes192_set_encrypt_key(&st.aes.a192, k);
        if (cipher == SshTransport::kAes256Ctr) aes256_set_encrypt_key(&st.aes.a256, k);
        std::memcpy(st.counter, iv.getData(), 16);
    } else if (isAesCbc(cipher)) {
        // Unlike counter mode, CBC needs the inverse cipher to decrypt; the last argument asks for
        // that schedule on the receiving side.
        if (!st.cbc.expandKey(k, static_cast<int>(keyBytes), !outgoing)) {
            log.LogError("Derived key material is too short for the negotiated algorithms.");
            return false;
        }
        std::memcpy(st.chain, iv.getData(), 16);
    } else if (isGcm(cipher)) {
        st.gcm.setKey(cipher == SshTransport::kAes128Gcm ? AeadCipher::Kind::Aes128Gcm
                                                         : AeadCipher::Kind::Aes256Gcm,
                      k, keyBytes);
        std::memcpy(st.gcmNonce, iv.getData(), AeadCipher::kNonceLength);
    } else if (cipher == SshTransport::kChaCha20Poly1305) {
        // The 64 key bytes are two keys of 32, payload first and length second. No IV is stored,
        // because the nonce comes from the sequence number.
        if (!st.main.setKey(k) || !st.header.setKey(k + 32)) {
            log.LogError("Failed to key the chacha20-poly1305 cipher.");
            return false;
        }
    } else if (cipher != SshTransport::kCipherNone) {
        // For the remaining ciphers the facade object holds the key, the IV and the running chain,
        // so State has no part in them.
        m_crypt->setCryptAlgorithm(SshTransport::cipherFacadeName(cipher));
        m_crypt->setKeyLength(SshTransport::cipherKeyBits(cipher));
        m_crypt->setSecretKey(key);
        m_crypt->setIv(iv);
        m_crypt->setCipherMode(ClsCrypt::kModeCbc);
        m_crypt->setPaddingScheme(3);
    }
    if (mac != SshTransport::kMacNone) {
        // clear() has emptied m_macKey, so this leaves just the bytes the MAC needs, even if more
        // were derived.
        m_macKey.append(macKey.getData(), SshTransport::macKeyBytes(mac));
        if (mac == SshTransport::kHmacSha1 && shortHmacKey) {
            // Takes the key from 20 bytes to 16. The tag is not affected: its length comes from
            // the MAC table and stays 20.
            m_macKey.shorten(4);
            log.LogInfo("Shortened HMAC key by 4 bytes for buggy server.");
            log.LogDataLong("HMAC_keylen", static_cast<int32_t>(m_macKey.getSize()));
        }
    }
    m_cipher = cipher;
    m_mac = mac;
    return true;
}

// The sender pads to this value and the receiver checks packet lengths against it.
uint32_t SshPacketCipher::paddingBlock() const {
    if (m_cipher == SshTransport::kCipherNone || m_cipher == SshTransport::kChaCha20Poly1305)
        return 8;
    if (isCtr(m_cipher) || isGcm(m_cipher) || isAesCbc(m_cipher)) return 16;
    const uint32_t b = static_cast<uint32_t>(m_crypt->blockSize());
    // SSH aligns packets to 8 bytes at least, so a smaller facade block still gives 8.
    return b >= 8 ? b : 8;
}

// The count must cover the 4 length bytes and, where the length is encrypted with the rest, end on
// a cipher block, since later calls continue from there. open() skips this many bytes, so the
// value must be the same as when packetLength() ran.
uint32_t SshPacketCipher::firstRead() const {
    if (lengthApart()) return 4;
    if (m_cipher == SshTransport::kCipherNone) return 8;
    if (isCtr(m_cipher) || isAesCbc(m_cipher)) return 16;
    const int32_t b = m_crypt->blockSize();
    return b > 4 ? static_cast<uint32_t>(b) : 4;
}

bool SshPacketCipher::lengthApart() const {
    return isGcm(m_cipher) || m_cipher == SshTransport::kChaCha20Poly1305 ||
           SshTransport::macIsEtm(m_mac);
}

uint32_t SshPacketCipher::tagLength() const {
    // install() has set the MAC to none for these ciphers, so the MAC table would answer 0; GCM
    // and Poly1305 tags both have 16 bytes.
    if (SshTransport::isAead(m_cipher)) return 16;
    return SshTransport::macLength(m_mac);
}

// The HMAC runs over the 4-byte sequence number and then the packet. The number is not sent, so a
// dropped, repeated or reordered packet fails the comparison. `out` needs room for macLength()
// bytes, at most 64.
void SshPacketCipher::computeMac(uint32_t seq, const uint8_t* packet, uint32_t length,
                                 uint8_t* out) {
    uint8_t seqBytes[4];
    bytes::store32be(seqBytes, seq);
    HmacPiece pieces[2] = {{seqBytes, 4}, {packet, length}};
    hmacPieces(m_macKey.getData(), m_macKey.getSize(), SshTransport::macHashId(m_mac), pieces, 2,
               out);
}

// An -etm MAC is checked before decryption starts, so it cannot run side by side with the cipher.
// Facade ciphers take the two steps one after the other in seal() and open().
bool SshPacketCipher::interleaves() const {
    return (isAesCbc(m_cipher) || isCtr(m_cipher)) && m_mac != SshTransport::kMacNone &&
           !SshTransport::macIsEtm(m_mac);
}

bool SshPacketCipher::macAndCrypt(uint32_t seq, uint8_t* packet, uint32_t length, uint32_t from,
                                  uint8_t* mac, LogBase& log) {
    // Both the CBC or counter chain and the hash chain are long runs of
    // dependent instructions; taken in small steps, one a step behind the
    // other, the processor works on both at once. Sealing hashes the plain
    // bytes before they are encrypted; opening hashes them after decryption.
    constexpr uint32_t kStep = 128;
    uint8_t seqBytes[4];
    bytes::store32be(seqBytes, seq);
    HmacStream h(m_macKey.getData(), m_macKey.getSize(), SshTransport::macHashId(m_mac));
    h.update(seqBytes, 4);
    // Bytes before `crypted` have been through the cipher already: none when sealing, the first
    // block when opening. Hashing starts at 0 in both cases, because the MAC covers the length
    // field too.
    uint32_t hashed = 0, crypted = from;
    if (m_outgoing) {
        while (hashed < length) {
            // The first step is 4 short: with the sequence number before it
            // every later step is whole hash blocks (of 64 or 128 bytes),
            // hashed without a copy.
            const uint32_t n = std::min(hashed == 0 ? kStep - 4 : kStep, length - hashed);
            h.update(packet + hashed, n);
            hashed += n;
            // Only hashed bytes may be encrypted. For a 304-byte packet `hashed` goes 124, 252,
            // 304 and `upTo` goes 0, 112, 304. Rounding down to 16 gives whole blocks, which CBC
            // demands and the counter needs to carry on correctly. The test against kStep keeps
            // the unsigned subtraction from wrapping.
            const uint32_t upTo = hashed == length ? length
                                  : hashed < kStep ? 0
                                                   : (hashed - kStep) & ~15u;
            if (upTo > crypted) {
                if (!cryptInPlace(packet + crypted, upTo - crypted, log)) return false;
                crypted = upTo;
            }
        }
    } else {
        while (hashed < length) {
            if (crypted < length) {
                const uint32_t n = std::min(kStep, length - crypted);
                if (!cryptInPlace(packet + crypted, n, log)) return false;
                crypted += n;
            }
            // Hashed up to a step boundary (see above) a step behind, or to
            // the end once all is decrypted.
            uint32_t upTo = length;
            // The mirror rule: only decrypted bytes may be hashed. With 304 bytes, 16 of them
            // decrypted beforehand, `crypted` goes 144, 272, 304 and `upTo` goes 0, 124, 304.
            // Below 252 the formula would fall under zero and wrap, hence the fixed 0.
            if (crypted < length)
                upTo = crypted < 2 * kStep - 4 ? 0 : (crypted + 4) / kStep * kStep - kStep - 4;
            if (upTo > hashed) {
                h.update(packet + hashed, upTo - hashed);
                hashed = upTo;
            }
        }
    }
    h.final(mac);
    return true;
}

bool SshPacketCipher::macMatches(uint32_t seq, const uint8_t* packet, uint32_t length,
                                 const uint8_t* tag) {
    // Large enough for the longest MAC in the table, the 64 bytes of HMAC-SHA2-512.
    uint8_t expect[64];
    computeMac(seq, packet, length, expect);
    // memeql_sec() takes the same time wherever the first difference lies, which memcmp() does not
    // promise.
    const bool same = memeql_sec(expect, tag, SshTransport::macLength(m_mac)) != 0;
    packetWipe(expect, sizeof expect);
    return same;
}

// Each call continues where the last one ended, so bytes must come in packet order and pass
// through just once.
bool SshPacketCipher::cryptInPlace(uint8_t* data, uint32_t length, LogBase& log) {
    if (length == 0 || m_cipher == SshTransport::kCipherNone) return true;
    State& st = *m_state;
    switch (m_cipher) {
    case SshTransport::kAes128Ctr:
        // Nettle advances `counter` past the blocks it used. A call that ends inside a block would
        // waste the rest of that block's key stream, so callers split a packet at multiples of 16.
        ctr_crypt(&st.aes.a128, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), 16,
                  st.counter, length, data, data);
        return true;
    case SshTransport::kAes192Ctr:
        ctr_crypt(&st.aes.a192, reinterpret_cast<nettle_cipher_func*>(aes192_encrypt), 16,
                  st.counter, length, data, data);
        return true;
    case SshTransport::kAes256Ctr:
        ctr_crypt(&st.aes.a256, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), 16,
                  st.counter, length, data, data);
        return true;
    case SshTransport::kAes128:
    case SshTransport::kAes256:
        // The packet layer only hands whole blocks here.
        if (length % 16 != 0) {
            log.LogError("Size of encrypted data changed!");
            return false;
        }
        if (m_outgoing)
            st.cbc.encryptCbc(data, data, length / 16, st.chain);
        else
            st.cbc.decryptCbc(data, data, length / 16, st.chain);
        return true;
    default:
        break;
    }
    // Other CBC and stream ciphers of the crypt facade: the first call after new
    // keys starts from the IV, later ones continue the chain or stream.
    DataBuffer in, out;
    // The facade writes to a buffer of its own, so the data is copied in and out. One of the
    // copies is plain text, which is why both are wiped on either exit.
    in.append(data, length);
    m_crypt->setFirstChunk(m_first);
    // The chain must stay open for the next packet, and SSH's own padding is already in the data,
    // so no chunk is marked as the last.
    m_crypt->setLastChunk(false);
    m_first = false;
    const bool ok = m_outgoing ? m_crypt->encryptBytes(in, out, nullptr, log, false)
                               : m_crypt->decryptBytes(in, out, log);
    // The framing depends on an unchanged length. On failure `data` is not overwritten, but the
    // chain may have moved, so the caller cannot simply try again.
    if (!ok || out.getSize() != length) {
        if (m_outgoing) {
            log.LogError("Size of encrypted data changed!");
            log.LogDataLong("unencryptedPacketSize", static_cast<int32_t>(length));
            log.LogDataLong("encryptedPacketSize", static_cast<int32_t>(out.getSize()));
        }
        in.secureClear();
        out.secureClear();
        return false;
    }
    std::memcpy(data, out.getData(), length);
    in.secureClear();
    out.secureClear();
    return true;
}

void SshPacketCipher::gcmNonceStep() {
    // The last 8 bytes count packets, big-endian (RFC 5647 section 7.1).
    uint8_t* n = m_state->gcmNonce;
    // The carry runs from byte 11 down to byte 4: a counter ending in 00 ff becomes 01 00. The
    // first 4 bytes never change.
    for (int i = 11; i >= 4; --i)
        if (++n[i] != 0) break;
}

bool SshPacketCipher::chachaStart(uint32_t seq) {
    // The packet's one-time key comes from the payload key's stream, which
    // then encrypts the payload.
    uint8_t nonce[8];
    chachaNonce(seq, nonce);
    // Restarts the stream for this packet's nonce and spends its beginning on the Poly1305 key, so
    // the payload has to go through `main` after this call.
    return m_state->main.start64(0, nonce) &&
           startPoly1305FromChaCha20(m_state->main, m_state->poly);
}

// Uses up the key set by chachaStart(), which is good for one message, so it runs once for each
// start.
bool SshPacketCipher::chachaTag(const uint8_t* packet, uint32_t length, uint8_t tag[16]) {
    return m_state->poly.update(packet, length) && m_state->poly.finish(tag);
}

// The stream restarts from the nonce on each call, so nothing carries over. That lets
// packetLength() decrypt the length into a copy and open() decrypt the same bytes again in the
// packet.
bool SshPacketCipher::chachaLength(uint32_t seq, uint8_t* out, const uint8_t* in) {
    uint8_t nonce[8];
    chachaNonce(seq, nonce);
    return m_state->header.start64(0, nonce) && m_state->header.crypt(in, out, 4);
}

// `length` counts the whole packet with its 4 length bytes, and must be at least 4 because several
// branches work on `length - 4`.
bool SshPacketCipher::seal(uint32_t seq, uint8_t* packet, uint32_t length, uint8_t* tag,
                           LogBase& log) {
    State& st = *m_state;
    if (isGcm(m_cipher)) {
        // The 4 length bytes go in as additional data: the tag covers them, but they are sent in
        // the clear.
        const bool ok =
            st.gcm.seal(st.gcmNonce, packet, 4, packet + 4, packet + 4, length - 4, tag);
        // Stepped even after a failure, so that a nonce is not used again under the same key.
        gcmNonceStep();
        return ok;
    }
    if (m_cipher == SshTransport::kChaCha20Poly1305) {
        // The order matters: the tag covers the encrypted length and payload, so both are
        // encrypted before chachaTag(), and chachaStart() must precede the payload.
        if (chachaLength(seq, packet, packet) && chachaStart(seq) &&
            st.main.crypt(packet + 4, packet + 4, length - 4) && chachaTag(packet, length, tag))
            return true;
        log.LogError("Failed to encrypt a chacha20-poly1305 packet.");
        return false;
    }
    if (SshTransport::macIsEtm(m_mac)) {
        // Encryption comes first, since the MAC covers the clear length followed by the encrypted
        // bytes.
        if (!cryptInPlace(packet + 4, length - 4, log)) return false;
        computeMac(seq, packet, length, tag);
        return true;
    }
    if (interleaves()) return macAndCrypt(seq, packet, length, 0, tag, log);
    // The MAC covers the plain packet, which the encryption below overwrites.
    if (m_mac != SshTransport::kMacNone) computeMac(seq, packet, length, tag);
    return cryptInPlace(packet, length, log);
}

// Must run once per packet: where the length is encrypted with the rest, a second call would
// decrypt the same bytes again and move the chain on.
bool SshPacketCipher::packetLength(uint32_t seq, uint8_t* first, uint32_t& length, LogBase& log) {
    const uint8_t* h = first;
    uint8_t plain[4];
    if (m_cipher == SshTransport::kChaCha20Poly1305) {
        // The encrypted length stays as received: the tag covers it.
        if (!chachaLength(seq, plain, first)) {
            log.LogError("Failed to decrypt a chacha20-poly1305 packet length.");
            return false;
        }
        h = plain;
    } else if (!lengthApart()) {
        if (!cryptInPlace(first, firstRead(), log)) {
            log.LogError("Size of decrypted packet length changed!");
            return false;
        }
    }
    // For -etm MACs and GCM `h` still points at the received bytes, which are plain. The value is
    // not authenticated at this point, so the caller checks its range before relying on it.
    length = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    return true;
}

bool SshPacketCipher::open(uint32_t seq, uint8_t* packet, uint32_t length, const uint8_t* tag,
                           LogBase& log) {
    State& st = *m_state;
    if (isGcm(m_cipher)) {
        const bool ok =
            st.gcm.open(st.gcmNonce, packet, 4, packet + 4, packet + 4, length - 4, tag);
        gcmNonceStep();
        return ok;
    }
    if (m_cipher == SshTransport::kChaCha20Poly1305) {
        uint8_t expect[16];
        // The tag is checked over the bytes as received. Decrypting the length in place any
        // earlier would change what the tag covers.
        if (!chachaStart(seq) || !chachaTag(packet, length, expect)) {
            log.LogError("Failed to authenticate a chacha20-poly1305 packet.");
            return false;
        }
        if (memeql_sec(expect, tag, 16) == 0) return false;
        if (st.main.crypt(packet + 4, packet + 4, length - 4) && chachaLength(seq, packet, packet))
            return true;
        log.LogError("Failed to decrypt a chacha20-poly1305 packet.");
        return false;
    }
    if (SshTransport::macIsEtm(m_mac)) {
        // The MAC covers the encrypted bytes, so a mismatch returns before the cipher has touched
        // them.
        if (!macMatches(seq, packet, length, tag)) return false;
        return cryptInPlace(packet + 4, length - 4, log);
    }
    // packetLength() has decrypted this many bytes already; they must not go through the cipher
    // twice.
    const uint32_t first = firstRead();
    if (interleaves()) {
        uint8_t expect[64];
        const bool done = macAndCrypt(seq, packet, length, std::min(first, length), expect, log);
        // `expect` is filled only when the run succeeded, so `done` has to be tested first.
        const bool same = done && memeql_sec(expect, tag, SshTransport::macLength(m_mac)) != 0;
        packetWipe(expect, sizeof expect);
        if (!done) log.LogError("Size of decrypted packet changed!");
        return same;
    }
    if (length > first && !cryptInPlace(packet + first, length - first, log)) {
        log.LogError("Size of decrypted packet changed!");
        return false;
    }
    // Before any keys are installed both ids are zero, and a plain packet gets here unchanged and
    // is accepted without a MAC.
    return m_mac == SshTransport::kMacNone || macMatches(seq, packet, length, tag);
}

} // namespace tessaro
