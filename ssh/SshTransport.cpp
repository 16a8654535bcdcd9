// The SSH client transport follows these documents, as far as the code below
// and its SshTransport_*.cpp siblings implement them:
//   RFC 4251-4254  architecture, user authentication (password), transport
//                  and connection protocols
//   RFC 4256       keyboard-interactive authentication
//   RFC 4344       the aes*-ctr modes
//   RFC 4345       arcfour128 and arcfour256
//   RFC 4419       Diffie-Hellman group exchange
//   RFC 5656       ecdh-sha2-nistp* key exchange and ecdsa-sha2-nistp* host keys
//   RFC 6668       hmac-sha2-256 and hmac-sha2-512
//   RFC 8268       diffie-hellman-group14-sha256 and group16-sha512
//   RFC 8332       rsa-sha2-256 and rsa-sha2-512 signatures
//   RFC 8709       ssh-ed25519 host keys
//   RFC 8731       curve25519-sha256
//   OpenSSH's PROTOCOL and PROTOCOL.chacha20poly1305 files
//                  aes*-gcm@openssh.com, chacha20-poly1305@openssh.com, the
//                  hmac-sha2-*-etm@openssh.com MACs and strict key exchange
//                  (kex-strict-*-v00@openssh.com)
#include "ssh/SshTransport.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/TessaroRand.h"
#include "core/progress/ProgressMonitor.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/ByteOrder.h"
#include "crypto/Hmac.h"
#include "pki/ec/Ecdh.h"
#include "ssh/SshWire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {
// The most one receive asks the socket for: the packets that have arrived
// are taken in one call, not two calls each.
constexpr uint32_t kReadAhead = 256 * 1024;
// The most handed to the socket in one send: framed packets go out together.
constexpr uint32_t kSendPiece = TessaroSocket::kMaxChunk;

// One row for each cipher id. keyBytes is the amount of key material install() demands and need
// not match keyBits: chacha20-poly1305 has 256 bits but 64 bytes.
struct CipherInfo {
    const char* sshName;
    const char* facadeName; // the crypt facade's name, for CBC and stream ciphers
    int32_t keyBits;
    uint32_t keyBytes;
    uint32_t ivBytes;
    const char* logLine;
};

// The row number is the cipher id, so the order must match the ids in SshTransport, and
// kLastCipher has to follow when rows are added. An ivBytes of 0 means that install() demands no
// IV.
const CipherInfo kCiphers[] = {
    {"none", "none", 0, 0, 0, "encryption is now NONE"},
    {"aes256-cbc", "aes", 256, 32, 16, "encryption is now AES 256"},
    {"aes128-cbc", "aes", 128, 16, 16, "encryption is now AES 128"},
    {"twofish256-cbc", "twofish", 256, 32, 16, "encryption is now Twofish 256"},
    {"twofish128-cbc", "twofish", 128, 16, 16, "encryption is now Twofish 128"},
    {"blowfish-cbc", "blowfish2", 128, 16, 8, "encryption is now Blowfish 128"},
    {"3des-cbc", "3des", 192, 24, 8, "encryption is now 3DES"},
    {"arcfour128", "rc4", 128, 16, 0, "encryption is now arcfour128"},
    {"arcfour256", "rc4", 256, 32, 0, "encryption is now arcfour256"},
    {"aes128-ctr", "", 128, 16, 16, "encryption is now aes128-ctr"},
    {"aes192-ctr", "", 192, 24, 16, "encryption is now aes192-ctr"},
    {"aes256-ctr", "", 256, 32, 16, "encryption is now aes256-ctr"},
    {"aes128-gcm@openssh.com", "", 128, 16, 12, "encryption is now aes128-gcm@openssh.com"},
    {"aes256-gcm@openssh.com", "", 256, 32, 12, "encryption is now aes256-gcm@openssh.com"},
    // Two 256-bit keys: the payload's, then the length's.
    {"chacha20-poly1305@openssh.com", "", 256, 64, 0,
     "encryption is now chacha20-poly1305@openssh.com"},
};

// An id outside the table reads as row 0, so the lookups built on this need no range check and
// answer as for no cipher.
const CipherInfo& cipherInfo(int32_t id) {
    if (id < 0 || id > SshTransport::kLastCipher) id = 0;
    return kCiphers[id];
}

// An -etm row has the hash and length of its plain counterpart. Only `etm` differs, and it decides
// whether SshPacketCipher runs the MAC before or after encryption.
struct MacInfo {
    const char* sshName;
    int32_t hashId;
    uint32_t length; // key and tag bytes
    bool etm;
};

// Indexed by MAC id under the same rule as kCiphers, with kLastMac as the bound.
const MacInfo kMacs[] = {
    {"none", 0, 0, false},
    {"hmac-sha1", hashid::kSha1, 20, false},
    {"hmac-md5", hashid::kMd5, 16, false},
    {"hmac-sha2-256", hashid::kSha256, 32, false},
    {"hmac-sha2-512", hashid::kSha512, 64, false},
    {"hmac-sha2-256-etm@openssh.com", hashid::kSha256, 32, true},
    {"hmac-sha2-512-etm@openssh.com", hashid::kSha512, 64, true},
};

const MacInfo& macInfo(int32_t id) {
    if (id < 0 || id > SshTransport::kLastMac) id = 0;
    return kMacs[id];
}
} // namespace

uint32_t SshTransport::cipherKeyBytes(int32_t cipher) {
    return cipherInfo(cipher).keyBytes;
}
uint32_t SshTransport::cipherIvBytes(int32_t cipher) {
    return cipherInfo(cipher).ivBytes;
}
int32_t SshTransport::cipherKeyBits(int32_t cipher) {
    return cipherInfo(cipher).keyBits;
}
// Empty for the CTR, GCM and chacha20-poly1305 rows. The AES-CBC rows do have a name, although
// install() runs them on its own engine.
const char* SshTransport::cipherFacadeName(int32_t cipher) {
    return cipherInfo(cipher).facadeName;
}
const char* SshTransport::cipherName(int32_t cipher) {
    return cipherInfo(cipher).sshName;
}
// install() relies on this to drop the negotiated MAC, so a new cipher with its own tag has to be
// added here as well as to the table.
bool SshTransport::isAead(int32_t cipher) {
    return cipher == kAes128Gcm || cipher == kAes256Gcm || cipher == kChaCha20Poly1305;
}
// The key length of an unknown id stays 16, as it always was.
uint32_t SshTransport::macKeyBytes(int32_t mac) {
    return mac == kMacNone ? 16 : macInfo(mac).length;
}
uint32_t SshTransport::macLength(int32_t mac) {
    return macInfo(mac).length;
}
int32_t SshTransport::macHashId(int32_t mac) {
    return macInfo(mac).hashId;
}
bool SshTransport::macIsEtm(int32_t mac) {
    return macInfo(mac).etm;
}
const char* SshTransport::macName(int32_t mac) {
    return macInfo(mac).sshName;
}

// An unknown id gives an empty string, not null, so the result can be used as text without a
// check.
const char* SshTransport::kexName(int32_t kex) {
    switch (kex) {
    case kKexGroup1:
        return "diffie-hellman-group1-sha1";
    case kKexGroup14:
        return "diffie-hellman-group14-sha1";
    case kKexGexSha1:
        return "diffie-hellman-group-exchange-sha1";
    case kKexGexSha256:
        return "diffie-hellman-group-exchange-sha256";
    case kKexGroup14Sha256:
        return "diffie-hellman-group14-sha256";
    case kKexGroup16Sha512:
        return "diffie-hellman-group16-sha512";
    case kKexEcdhP256:
        return "ecdh-sha2-nistp256";
    case kKexEcdhP384:
        return "ecdh-sha2-nistp384";
    case kKexCurve25519:
        return "curve25519-sha256";
    default:
        return "";
    }
}

// The hash that belongs to the key exchange method; SSH uses it for the exchange hash and for
// deriving the keys. The SHA-1 methods have no case of their own and share the default with
// unknown ids.
int32_t SshTransport::kexHashId(int32_t kex) {
    switch (kex) {
    case kKexGexSha256:
    case kKexGroup14Sha256:
    case kKexEcdhP256:
    case kKexCurve25519:
        return hashid::kSha256;
    case kKexEcdhP384:
        return hashid::kSha384;
    case kKexGroup16Sha512:
        return hashid::kSha512;
    default:
        return hashid::kSha1;
    }
}

// These are signature algorithm names, so one RSA key can appear under three ids: ssh-rsa,
// rsa-sha2-256 and rsa-sha2-512.
const char* SshTransport::hostKeyAlgName(int32_t alg) {
    switch (alg) {
    case kHostKeyRsa:
        return "ssh-rsa";
    case kHostKeyDss:
        return "ssh-dss";
    case kHostKeyRsaSha256:
        return "rsa-sha2-256";
    case kHostKeyRsaSha512:
        return "rsa-sha2-512";
    case kHostKeyEcdsaP256:
        return "ecdsa-sha2-nistp256";
    case kHostKeyEcdsaP384:
        return "ecdsa-sha2-nistp384";
    case kHostKeyEd25519:
        return "ssh-ed25519";
    default:
        return "";
    }
}

// The SHA-2 names describe only the signature; the key itself is still of type ssh-rsa (RFC 8332).
// For the other algorithms both names are the same.
const char* SshTransport::hostKeyType(int32_t alg) {
    return alg == kHostKeyRsaSha256 || alg == kHostKeyRsaSha512 ? "ssh-rsa" : hostKeyAlgName(alg);
}

SshTransport::SshTransport() : m_clientIdentifier(kDefaultClientIdentifier) {
    m_dh.loadGroup(2);
}

SshTransport::~SshTransport() {
    m_f.wipe();
    clearQueue();
    // The packet ciphers wipe their own key state; these are the derived keys they were installed
    // from.
    for (DataBuffer& k : m_keys)
        k.secureClear();
}

// The letters are those of RFC 4253 section 7.2, with client to server first in each pair: A and B
// are IVs, C and D cipher keys, E and F MAC keys. So 'C' gives slot 2, the key activateOutgoing()
// installs. A character outside A to F gives slot 0, the same buffer as 'A'.
DataBuffer& SshTransport::derivedKey(char letter) {
    int i = letter - 'A';
    if (i < 0 || i > 5) i = 0;
    return m_keys[i];
}

void SshTransport::setSocketTimeouts(uint32_t idleMs, uint32_t connectMs) {
    m_socket.setIdleTimeoutMs(idleMs);
    m_socket.setConnectTimeoutMs(connectMs);
}

// m_lost makes readStopped() answer false, so a time-out is no longer taken for a read that can be
// resumed. Pointers into m_inBuffer must not be used after this call.
void SshTransport::closeSocket(LogBase& log) {
    m_socket.close(log);
    m_lost = true;
    // Nothing received on a closed connection is read any more.
    m_inBuffer.clear();
    m_inAt = 0;
    m_lengthRead = false;
}

// ---- Session log -----------------------------------------------------------

void SshTransport::sessionLogLine(const char* prefix, const char* text, const char* suffix) {
    // Works on the last line of each log separately, since the two can hold different text. A run
    // of CHANNEL_DATA takes a single line: the first is written out, the second turns it into
    // CHANNEL_DATA... and further ones add nothing.
    auto add = [&](StringBuffer& sb) {
        if (text && strncasecmp(text, "CHANNEL_DATA", 12) == 0) {
            if (sb.endsWith("CHANNEL_DATA...\r\n")) return;
            if (sb.endsWith("CHANNEL_DATA\r\n")) {
                // Removes the line end, so that the dots join the existing line.
                sb.shorten(2);
                sb.append("...\r\n");
                return;
            }
        }
        sb.append(prefix);
        sb.append(text);
        sb.append(suffix);
    };
    if (m_keepSessionLog) add(m_sessionLog);
    if (m_trace) add(m_callTrace);
}

void SshTransport::sessionLogNumber(const char* prefix, int64_t number, const char* suffix) {
    // A 64-bit number takes at most 20 characters with its sign, so 24 hold it and the terminator.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
    if (m_keepSessionLog) {
        m_sessionLog.append(prefix);
        m_sessionLog.append(digits);
        m_sessionLog.append(suffix);
    }
    if (m_trace) {
        m_callTrace.append(prefix);
        m_callTrace.append(digits);
        m_callTrace.append(suffix);
    }
}

// SSH reuses the numbers from 30 and from 60 for different key exchange and authentication
// methods. The name is therefore a label for the log, and not proof of what the message is.
const char* SshTransport::msgTypeName(uint32_t number) {
    switch (number) {
    case 1:
        return "DISCONNECT";
    case 2:
        return "IGNORE";
    case 3:
        return "UNIMPLEMENTED";
    case 4:
        return "DEBUG";
    case 5:
        return "SERVICE_REQUEST";
    case 6:
        return "SERVICE_ACCEPT";
    case 20:
        return "KEXINIT";
    case 21:
        return "NEWKEYS";
    case 30:
        return "KEXDH_INIT";
    case 31:
        return "KEXDH_REPLY";
    case 32:
        return "KEX_DH_GEX_INIT";
    case 33:
        return "KEX_DH_GEX_REPLY";
    case 34:
        return "KEX_DH_GEX_REQUEST";
    case 50:
        return "USERAUTH_REQUEST";
    case 51:
        return "USERAUTH_FAILURE";
    case 52:
        return "USERAUTH_SUCCESS";
    case 53:
        return "USERAUTH_BANNER";
    case 60:
        return "USERAUTH_PK_OK";
    case 61:
        return "USERAUTH_INFO_RESPONSE";
    case 80:
        return "GLOBAL_REQUEST";
    case 81:
        return "REQUEST_SUCCESS";
    case 82:
        return "REQUEST_FAILURE";
    case 90:
        return "CHANNEL_OPEN";
    case 91:
        return "CHANNEL_OPEN_CONFIRMATION";
    case 92:
        return "CHANNEL_OPEN_FAILURE";
    case 93:
        return "CHANNEL_WINDOW_ADJUST";
    case 94:
        return "CHANNEL_DATA";
    case 95:
        return "CHANNEL_EXTENDED_DATA";
    case 96:
        return "CHANNEL_EOF";
    case 97:
        return "CHANNEL_CLOSE";
    case 98:
        return "CHANNEL_REQUEST";
    case 99:
        return "CHANNEL_SUCCESS";
    case 100:
        return "CHANNEL_FAILURE";
    default:
        break;
    }
    // One shared buffer, as the log lines take the text at once.
    static thread_local char unknown[32];
    // The next unknown number on this thread overwrites the text, so a caller must not keep the
    // pointer.
    std::snprintf(unknown, sizeof unknown, "Unknown(%u)", number);
    return unknown;
}

// ---- Sending ---------------------------------------------------------------

bool SshTransport::sendMessage(const char* name, const DataBuffer& payload,
                               ProgressMonitor* monitor, LogBase& log, bool verbose) {
    // While a re-exchange runs only transport and key-exchange messages may
    // go out (RFC 4253 section 7.1); the rest waits for the new keys.
    const uint32_t msgType = sshwire::payloadMsgType(payload);
    // True from this branch means queued, not sent. The payload is copied, so the caller's buffer
    // need not outlive the call. Numbers below 50 belong to the transport and the key exchange and
    // go out at once.
    if (m_kexStep != 0 && msgType >= 50 && msgType != 999999) {
        auto held = std::make_unique<HeldMessage>();
        held->name = name;
        if (!held->payload.copyFrom(payload)) return false;
        m_heldOut.push_back(std::move(held));
        return true;
    }
    // The refusal comes before framing, so the secret is not copied into the output buffer.
    if (m_secretPayload && !m_out.encrypted()) {
        log.LogError("A secret is never sent without encryption.");
        return false;
    }
    // Held by pointer so that the log context opens only for verbose calls and still lasts until
    // the method returns.
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) {
        ctx = std::make_unique<LogContextExitor>(log, "sendMessage");
        log.LogData("msgName", name);
    }
    // Written before framing, so the message shows in the log even when sealing or sending it then
    // fails.
    sessionLogLine("TRAN> ", name, "\r\n");
    // Packets framed before this one leave first, in sequence order.
    return framePacket(payload.getData(), payload.getSize(), nullptr, 0, log, verbose) &&
           flushPackets(monitor, log);
}

// Appends one finished packet to m_outPacket and leaves the sending to flushPackets(). The payload
// is `head` followed by `body`, which spares the caller from joining them. Sealing moves the
// cipher state and the sequence number on, so framed packets must go out in the order they were
// framed.
bool SshTransport::framePacket(const uint8_t* head, uint32_t headSize, const uint8_t* body,
                               uint32_t bodySize, LogBase& log, bool verbose) {
    // Where the length is kept apart from the cipher (-etm, AEAD) it is left
    // out of the padding arithmetic.
    const uint32_t b = m_out.paddingBlock();
    const bool apart = m_out.lengthApart();
    // The 5 stands for the 4 length bytes and the padding length byte.
    uint32_t unpadded = headSize + bodySize + 5;
    const uint32_t counted = apart ? unpadded - 4 : unpadded;
    // Gives 1 to b, never 0. A 10-byte payload with 16-byte blocks and an encrypted length counts
    // 15 bytes and gets 1, raised to 17 below, for a total of 32. With the length apart it counts
    // 11 and gets 5: 20 in all, 16 of them encrypted.
    uint32_t padding = b - (counted % b);
    if (verbose) {
        log.LogDataLong("unpaddedLength", static_cast<int32_t>(unpadded));
        log.LogDataLong("remainder", static_cast<int32_t>(counted % b));
    }
    // SSH demands at least 4 bytes of padding; adding a whole block keeps the alignment.
    if (padding < 4) padding += b;
    uint32_t total = unpadded + padding;
    if (verbose) {
        log.LogDataLong("paddingLen", static_cast<int32_t>(padding));
        log.LogDataLong("totalSize", static_cast<int32_t>(total));
    }
    if (!apart && total < 16) {
        padding += b;
        total += b;
    }

    // The packet goes after any framed before it, built and sealed in place.
    const uint32_t tagLen = m_out.tagLength();
    DataBuffer& packet = m_outPacket;
    // An offset and not a pointer, because the buffer may move when it grows.
    const uint32_t start = packet.getSize();
    // Room for the packet and its tag is taken before anything is appended, so a failure here
    // leaves the buffer and the sequence number as they were.
    if (!packet.ensureBuffer(start + total + tagLen)) return false;
    unsigned char first[5];
    // The length field counts neither itself nor the tag: a 32-byte packet says 28.
    bytes::store32be(first, total - 4);
    first[4] = static_cast<unsigned char>(padding);
    packet.append(first, 5);
    packet.append(head, headSize);
    packet.append(body, bodySize);
    // The padding goes in before sealing, because the cipher and the MAC cover it like the
    // payload.
    if (!TessaroRand::randomBytes(static_cast<int32_t>(padding), packet)) {
        dropPacketsFrom(start);
        ++m_outSeq;
        return false;
    }
    // 64 bytes hold the longest MAC, that of hmac-sha2-512.
    unsigned char tag[64];
    if (m_out.encrypted() || tagLen) {
        // Works from `start` on, since the packets before it are sealed already. If it fails, only
        // this packet is dropped and the earlier ones stay queued.
        if (!m_out.seal(m_outSeq, packet.getData() + start, total, tag, log)) {
            sessionLogLine("TRAN* ", "Failed to encrypt.", "\r\n");
            dropPacketsFrom(start);
            ++m_outSeq;
            return false;
        }
        packet.append(tag, tagLen);
    }
    // Packets sent in the clear count too: the peer numbers them all, and the MAC and the ChaCha
    // nonce are built on that number.
    ++m_outSeq;
    return true;
}

// Cuts the buffer back to `start` and keeps what was framed before it. framePacket() passes the
// start of a failed packet, flushPackets() passes 0 to empty the buffer.
void SshTransport::dropPacketsFrom(uint32_t start) {
    DataBuffer& packet = m_outPacket;
    if (start >= packet.getSize()) return;
    // A plain packet that held a secret is wiped, not only forgotten.
    if (m_secretPayload) std::memset(packet.getData() + start, 0, packet.getSize() - start);
    packet.shorten(packet.getSize() - start);
}

// Gathers the limits for a socket call. The deadline is the one beginStep() stored, so the reads
// and sends of one step share it and do not each begin a new one.
IoContext SshTransport::socketIo(LogBase& log, ProgressMonitor* monitor, uint32_t idleMs) const {
    return IoContext{.log = log,
                     .monitor = monitor,
                     .heartbeatMs = m_heartbeatMs,
                     .idleTimeoutMs = idleMs,
                     .connectTimeoutMs = m_socket.getConnectTimeoutMs(),
                     .idleTimeoutName = "IdleTimeoutMs",
                     .connectTimeoutName = "ConnectTimeoutMs",
                     .deadline = m_stepDeadline,
                     .budgetMs = m_stepMs,
                     .budgetName = "IdleTimeoutMs"};
}

// Sets the time budget for the socket calls that follow; 0 takes the socket's idle time-out.
void SshTransport::beginStep(uint32_t ms) {
    LogNull quiet;
    // The context refers to the local `quiet`, so only the deadline and the budget are taken out
    // of it.
    const IoContext step =
        IoContext{.log = quiet}.withBudget(ms != 0 ? ms : m_socket.getIdleTimeoutMs(), nullptr);
    m_stepDeadline = step.deadline;
    m_stepMs = step.budgetMs;
}

bool SshTransport::flushPackets(ProgressMonitor* monitor, LogBase& log) {
    // Nothing queued counts as success, without a call to the socket.
    if (m_outPacket.getSize() == 0) return true;
    const bool ok = m_socket.sendDataBuffer(m_outPacket, kSendPiece, socketIo(log, monitor));
    // Emptied whether or not the send worked, and before the error handling, so that no sealed
    // packet is sent a second time.
    dropPacketsFrom(0);
    if (!ok) {
        // Part of a packet may have gone out: nothing sent later would be
        // read as the peer expects, so the connection is over.
        sessionLogLine("TRAN* ", "Failed to send.", "\r\n");
        LogNull quiet;
        closeSocket(quiet);
        // Lets code that looks at the read flags see that the connection is gone, although it was
        // a send that failed.
        m_readFlags.closed = true;
    }
    return ok;
}

// ---- Reading ---------------------------------------------------------------

bool SshTransport::fillInput(uint32_t count, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    IoOutcome& f = m_readFlags;
    DataBuffer& buf = m_inBuffer;
    // m_inAt is the first unread byte. An earlier receive may have brought enough already, and
    // then the socket is left alone.
    if (buf.getSize() - m_inAt >= count) return true;
    // Only what has arrived: the caller stops where it would wait.
    if (m_readOnlyArrived) {
        // Reported as a time-out, which readStopped() treats as a pause, so a packet that is
        // partly in is kept.
        f.timedOut = true;
        return false;
    }
    // What is left of the last receive moves to the front; then one receive
    // takes as much as the socket holds, up to the room there is.
    if (m_inAt > 0) {
        // Moves the bytes, so a pointer taken into the buffer before this call is no longer valid.
        buf.discardFront(m_inAt);
        m_inAt = 0;
    }
    // Room is never less than `count`, so in the loop below there is always space to ask for while
    // bytes are missing.
    const uint32_t room = std::max(count, kReadAhead);
    if (!buf.ensureBuffer(room)) {
        log.LogError("Failed to allocate buffer in Socket.ReadN");
        return false;
    }
    while (buf.getSize() < count) {
        if (monitor) {
            // Checked before each receive, since one call may bring only a part and the loop can
            // go round many times.
            monitor->abortCheck(m_heartbeatMs);
            if (monitor->abortRequested()) {
                f.aborted = true;
                return false;
            }
        }
        uint32_t n = room - buf.getSize();
        const bool ok = m_socket.receiveBytes(buf.getData() + buf.getSize(), n, io, f);
        // `n` now tells how many bytes came in. They are added before the result is tested, so
        // that bytes received by a call that then failed are kept for the next read.
        buf.setDataSize(buf.getSize() + n);
        if (!ok) return false;
    }
    return true;
}

// True for a wait that can be taken up again with the buffered bytes intact. A closed or lost
// connection overrides a time-out or an abort.
bool SshTransport::readStopped() const {
    const IoOutcome& f = m_readFlags;
    return (f.timedOut || f.aborted) && !f.closed && !f.fatal && !m_lost;
}

// Ends a read that cannot be resumed. Once bytes of a packet are in, the next packet boundary and
// the cipher state are lost, so the connection is closed; with none in, the socket is left as it
// is.
void SshTransport::failRead(bool someArrived) {
    m_lengthRead = false;
    if (someArrived) {
        LogNull quiet;
        closeSocket(quiet);
        m_readFlags.closed = true;
    }
}

bool SshTransport::readPacket(DataBuffer& payload, uint32_t idleOverrideMs,
                              ProgressMonitor* monitor, LogBase& log, bool verbose) {
    return readPacketIo(payload, socketIo(log, monitor, idleOverrideMs), verbose);
}

bool SshTransport::readPacketIo(DataBuffer& payload, const IoContext& io, bool verbose) {
    // The flags explain a false result, so whatever an earlier read left in them has to go first.
    m_readFlags.clearFlags();
    payload.clear();
    return readPacketInner(payload, io, verbose);
}

// Reads in two stages, the first bytes and then the rest with the tag. m_lengthRead and
// m_packetLength record the stage, so a later call resumes where a time-out or abort left off.
// When readStopped() is true after a false result, the packet can still be completed.
bool SshTransport::readPacketInner(DataBuffer& payload, const IoContext& io, bool verbose) {
    LogBase& log = io.log;
    IoOutcome& f = m_readFlags;
    SshPacketCipher& in = m_in;
    const uint32_t first = in.firstRead();
    // The packet is checked and decrypted where it was received.
    auto unread = [this] { return m_inBuffer.getSize() - m_inAt; };
    // A function and not a pointer, because fillInput() may move or reallocate the buffer between
    // uses.
    auto at = [this] { return m_inBuffer.getData() + m_inAt; };
    // Only silence ends a wait: a time-out or an abort with part of a packet
    // in leaves those bytes (and its length, once read) for the next read,
    // so a slow link never loses the connection to a short wait.
    if (!m_lengthRead) {
        if (!fillInput(first, io)) {
            if (!readStopped()) {
                // With nothing received the socket is not closed here; with part of the first
                // bytes it is.
                failRead(unread() > 0);
                if (!f.timedOut) log.LogError("Failed to read data on SSH connection.");
            }
            if (f.aborted) log.LogError("Aborted by application AbortCheck callback.");
            return false;
        }
        if (!readPacketLength(io, verbose)) {
            failRead(true);
            return false;
        }
        // From here on a resumed read skips the length stage. The first block may already be
        // decrypted in place, and a second pass would garble it and move the cipher chain on.
        m_lengthRead = true;
    }
    const uint32_t packetLen = m_packetLength;

    // The rest and the MAC or tag in one read.
    const uint32_t more = packetLen + 4 - first;
    // With aes128-ctr, hmac-sha2-256 and a packetLen of 28, 16 bytes are in while 16 more and 32
    // of MAC are due. fillInput() counts from the start of the packet, so it is asked for all 64.
    const uint32_t tagLen = in.tagLength();
    if (more + tagLen > 0 && !fillInput(packetLen + 4 + tagLen, io)) {
        if (readStopped()) {
            if (verbose) log.LogInfo("Part of a packet is in; it is kept for the next read.");
            if (f.aborted) log.LogError("Aborted by application AbortCheck callback.");
            return false;
        }
        // Worked out before failRead(), which empties the buffer and would make unread() answer 0.
        const bool macMissing = unread() >= packetLen + 4 && tagLen;
        failRead(true);
        if (macMissing) {
            const bool sha1 = in.mac() == kHmacSha1, md5 = in.mac() == kHmacMd5;
            sessionLogLine("TRAN* ",
                           sha1  ? "Failed to read SHA1 MAC"
                           : md5 ? "Failed to read MD5 MAC"
                                 : "Failed to read MAC",
                           "\r\n");
            log.LogError(sha1  ? "Failed to read HMAC_SHA1"
                         : md5 ? "Failed to read HMAC_MD5"
                               : "Failed to read the packet's MAC");
        } else {
            log.LogError("Failed to read more data on SSH connection.");
        }
        return false;
    }
    m_lengthRead = false;
    uint8_t* raw = at();
    // The packet counts as consumed before it is opened. `raw` stays valid, because the buffer is
    // not filled again until the next read.
    m_inAt += packetLen + 4 + tagLen;
    // Takes the whole packet with its length field, its first bytes as readPacketLength() left
    // them, and the tag directly behind it.
    if (!in.open(m_inSeq, raw, packetLen + 4, raw + packetLen + 4, log)) {
        log.LogError(SshTransport::isAead(in.cipher())
                         ? "Authentication tag of received packet does not match."
                         : "MAC of received packet does not match.");
        log.LogDataLong("seqNum", static_cast<int32_t>(m_inSeq));
        sessionLogLine("TRAN* ", "ERROR: MAC mismatch.", "\r\n");
        // There is no way to skip a bad packet: its length and the cipher chain cannot be relied
        // on, so the connection ends.
        failRead(true);
        return false;
    }
    // Goes up for each accepted packet, in the clear or not, to stay level with the sender's
    // count.
    ++m_inSeq;

    const uint32_t padLen = raw[4];
    // packetLen counts the padding length byte, the payload and the padding. This test keeps the
    // subtraction below from wrapping and ensures at least one payload byte, the message type.
    if (packetLen <= padLen + 1) {
        log.LogError("Payload is empty");
        failRead(true);
        return false;
    }
    if (padLen < 4) {
        log.LogError("Packet padding is shorter than 4 bytes.");
        failRead(true);
        return false;
    }
    // Skips the 4 length bytes and the padding length byte: a packetLen of 28 with 17 bytes of
    // padding gives a payload of 10.
    payload.append(raw + 5, packetLen - padLen - 1);
    return true;
}

// Needs firstRead() bytes at m_inAt and must run once per packet, as it may decrypt them in place.
// m_packetLength is stored only after the checks have passed; the caller then sets m_lengthRead.
bool SshTransport::readPacketLength(const IoContext& io, bool verbose) {
    LogBase& log = io.log;
    SshPacketCipher& in = m_in;
    const uint32_t first = in.firstRead();
    uint8_t* start = m_inBuffer.getData() + m_inAt;
    if (verbose && in.encrypted()) {
        log.LogInfo("Decrypting first block of message..");
        if (m_firstIn) log.LogInfo("This is the 1st block after the key exchange.");
    }
    // Cleared with or without `verbose`, so that the line above can only appear for the first
    // packet after activateIncoming().
    m_firstIn = false;
    uint32_t packetLen = 0;
    if (!in.packetLength(m_inSeq, start, packetLen, log)) return false;
    if (verbose) {
        StringBuffer hex;
        DataBuffer head;
        // Taken after packetLength(), so the dump shows the first block decrypted. With
        // chacha20-poly1305 it shows the length bytes still encrypted.
        head.append(start, first);
        head.appendHexTo(hex);
        sessionLogLine("TRAN* Packet start: ", hex.getString(), "\r\n");
        log.LogDataLong("packetLen", static_cast<int32_t>(packetLen));
        sessionLogNumber("TRAN* packetLen: ", packetLen, "\r\n");
    }
    // Refuse before anything is allocated for the rest of the packet. With
    // the length kept apart a packet may be as short as one 8-byte block.
    const bool apart = in.lengthApart();
    // With the length encrypted alongside the rest, 12 and the 4 length bytes make a smallest
    // packet of 16.
    if (packetLen < (apart ? 8u : 12u)) {
        log.LogError("Packet smaller than minimum size.");
        log.LogDataLong("packetLen", static_cast<int32_t>(packetLen));
        sessionLogLine("TRAN* ", "ERROR: Packet smaller than minimum size.", "\r\n");
        return false;
    }
    const uint32_t align = in.paddingBlock();
    // The same arithmetic as in framePacket(). With 16-byte blocks a packetLen of 28 passes where
    // the length is encrypted with the rest (32 in all), and 16 passes where it is apart.
    const bool aligned = apart ? packetLen % align == 0 : (packetLen + 4) % align == 0;
    // The upper bound is tested first, so `packetLen + 4` cannot wrap in the last test. That one
    // keeps `packetLen + 4 - first` in readPacketInner() from going below zero.
    if (packetLen > kMaxPacketLength || !aligned || packetLen + 4 < first) {
        log.LogError("Invalid packet length.");
        log.LogDataLong("packetLen", static_cast<int32_t>(packetLen));
        sessionLogLine("TRAN* ", "ERROR: Invalid packet length.", "\r\n");
        return false;
    }
    m_packetLength = packetLen;
    return true;
}

// ---- Keys ------------------------------------------------------------------

bool SshTransport::activateOutgoing(LogBase& log) {
    const Negotiated& n = m_negotiated;
    // Slots 2, 0 and 4 are the letters C, A and E: key, IV and MAC key from client to server.
    // Packets framed before this call are sealed already and keep the old keys, even if they have
    // not been sent.
    if (!m_out.install(n.cipherCS, n.macCS, m_keys[2], m_keys[0], m_keys[4], true, m_shortHmacKey,
                       log)) {
        // Never carry on in the clear: the connection ends.
        closeSocket(log);
        return false;
    }
    StringBuffer line("Outgoing ");
    line.append(cipherInfo(n.cipherCS).logLine);
    log.LogInfo(line.getString());
    return true;
}

bool SshTransport::activateIncoming(LogBase& log) {
    const Negotiated& n = m_negotiated;
    m_firstIn = true;
    // Slots 3, 1 and 5 are the letters D, B and F, for server to client. This must happen between
    // two packets: bytes read ahead are still as received and are opened with the new keys, but a
    // packet whose first block is already decrypted would lose the keys it needs.
    if (!m_in.install(n.cipherSC, n.macSC, m_keys[3], m_keys[1], m_keys[5], false, m_shortHmacKey,
                      log)) {
        // install() has cleared the old cipher by now, so reading on would take encrypted bytes
        // for plain packets.
        closeSocket(log);
        return false;
    }
    StringBuffer line("Incoming ");
    line.append(cipherInfo(n.cipherSC).logLine);
    log.LogInfo(line.getString());
    return true;
}

// Both directions are attempted even if the first fails, because the results are joined only
// afterwards. A failure in either has already closed the socket.
bool SshTransport::activateKeys(LogBase& log) {
    const bool outgoing = activateOutgoing(log);
    const bool incoming = activateIncoming(log);
    return outgoing && incoming;
}

} // namespace tessaro
