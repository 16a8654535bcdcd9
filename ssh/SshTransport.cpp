#include "ssh/SshTransport.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/TessaroRand.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/Hmac.h"
#include "cryptfacade/ClsCrypt.h"
#include "ssh/SshWire.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>
#include <cstring>

namespace tessaro {

namespace {
// Socket send piece of a packet.
constexpr uint32_t kSendPiece = 4096;

struct CipherInfo {
    const char* facadeName;
    int32_t keyBits;
    uint32_t keyBytes;
    uint32_t ivBytes;
    const char* logLine;
};

const CipherInfo kCiphers[] = {
    {"none", 0, 0, 0, "encryption is now NONE"},
    {"aes", 256, 32, 16, "encryption is now AES 256"},
    {"aes", 128, 16, 16, "encryption is now AES 128"},
    {"twofish", 256, 32, 16, "encryption is now Twofish 256"},
    {"twofish", 128, 16, 16, "encryption is now Twofish 128"},
    {"blowfish2", 128, 16, 8, "encryption is now Blowfish 128"},
    {"3des", 192, 24, 8, "encryption is now 3DES"},
    {"rc4", 128, 16, 0, "encryption is now arcfour128"},
    {"rc4", 256, 32, 0, "encryption is now arcfour256"},
};

const CipherInfo& cipherInfo(int32_t id) {
    if (id < 0 || id > 8) id = 0;
    return kCiphers[id];
}

uint32_t macLength(int32_t mac) {
    return mac == SshTransport::kHmacSha1 ? 20 : mac == SshTransport::kHmacMd5 ? 16 : 0;
}

// Bytes a packet must be a multiple of: the CBC block, else 8.
uint32_t packetBlock(int32_t cipher) {
    return cipher >= SshTransport::kAes256 && cipher <= SshTransport::kTwofish128 ? 16 : 8;
}

void store32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
} // namespace

uint32_t SshTransport::cipherKeyBytes(int32_t cipher) { return cipherInfo(cipher).keyBytes; }
uint32_t SshTransport::cipherIvBytes(int32_t cipher) { return cipherInfo(cipher).ivBytes; }
uint32_t SshTransport::macKeyBytes(int32_t mac) { return mac == kHmacSha1 ? 20 : 16; }

SshTransport::SshTransport()
    : m_clientIdentifier(kDefaultClientIdentifier), m_cryptOut(std::make_unique<ClsCrypt>()),
      m_cryptIn(std::make_unique<ClsCrypt>()) {
    m_dh.loadGroup(2);
    m_cryptOut->setDrop1536(true);
    m_cryptIn->setDrop1536(true);
}

SshTransport::~SshTransport() {
    m_f.wipe();
    clearQueue();
    for (DataBuffer& k : m_keys) k.secureClear();
    m_macKeyOut.secureClear();
    m_macKeyIn.secureClear();
}

DataBuffer& SshTransport::derivedKey(char letter) {
    int i = letter - 'A';
    if (i < 0 || i > 5) i = 0;
    return m_keys[i];
}

void SshTransport::setSocketTimeouts(uint32_t idleMs, uint32_t connectMs) {
    m_socket.setIdleTimeoutMs(idleMs);
    m_socket.setConnectTimeoutMs(connectMs);
}

void SshTransport::closeSocket(LogBase& log) { m_socket.close(log); }

// ---- Session log -----------------------------------------------------------

void SshTransport::sessionLogLine(const char* prefix, const char* text, const char* suffix) {
    auto add = [&](StringBuffer& sb) {
        if (text && strncasecmp(text, "CHANNEL_DATA", 12) == 0) {
            if (sb.endsWith("CHANNEL_DATA...\r\n")) return;
            if (sb.endsWith("CHANNEL_DATA\r\n")) {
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

const char* SshTransport::msgTypeName(uint32_t number) {
    switch (number) {
    case 1: return "DISCONNECT";
    case 2: return "IGNORE";
    case 3: return "UNIMPLEMENTED";
    case 4: return "DEBUG";
    case 5: return "SERVICE_REQUEST";
    case 6: return "SERVICE_ACCEPT";
    case 20: return "KEXINIT";
    case 21: return "NEWKEYS";
    case 30: return "KEXDH_INIT";
    case 31: return "KEXDH_REPLY";
    case 32: return "KEX_DH_GEX_INIT";
    case 33: return "KEX_DH_GEX_REPLY";
    case 34: return "KEX_DH_GEX_REQUEST";
    case 50: return "USERAUTH_REQUEST";
    case 51: return "USERAUTH_FAILURE";
    case 52: return "USERAUTH_SUCCESS";
    case 53: return "USERAUTH_BANNER";
    case 60: return "USERAUTH_PK_OK";
    case 61: return "USERAUTH_INFO_RESPONSE";
    case 80: return "GLOBAL_REQUEST";
    case 81: return "REQUEST_SUCCESS";
    case 82: return "REQUEST_FAILURE";
    case 90: return "CHANNEL_OPEN";
    case 91: return "CHANNEL_OPEN_CONFIRMATION";
    case 92: return "CHANNEL_OPEN_FAILURE";
    case 93: return "CHANNEL_WINDOW_ADJUST";
    case 94: return "CHANNEL_DATA";
    case 95: return "CHANNEL_EXTENDED_DATA";
    case 96: return "CHANNEL_EOF";
    case 97: return "CHANNEL_CLOSE";
    case 98: return "CHANNEL_REQUEST";
    case 99: return "CHANNEL_SUCCESS";
    case 100: return "CHANNEL_FAILURE";
    default: break;
    }
    // One shared buffer, as the log lines take the text at once.
    static thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Unknown(%u)", number);
    return unknown;
}

// ---- Sending ---------------------------------------------------------------

bool SshTransport::computeMac(bool outgoing, uint32_t seq, const DataBuffer& packet,
                              unsigned char* out) {
    int32_t mac = outgoing ? m_activeMacOut : m_activeMacIn;
    const DataBuffer& key = outgoing ? m_macKeyOut : m_macKeyIn;
    unsigned char seqBytes[4];
    store32(seqBytes, seq);
    HmacPiece pieces[2] = {{seqBytes, 4}, {packet.getData(), packet.getSize()}};
    int32_t hashId = mac == kHmacSha1 ? hashid::kSha1 : hashid::kMd5;
    return hmacPieces(key.getData(), key.getSize(), hashId, pieces, 2, out) == macLength(mac);
}

bool SshTransport::sendMessage(const char* name, const DataBuffer& payload,
                               ProgressMonitor* monitor, LogBase& log, bool verbose) {
    // While a re-exchange runs only transport and key-exchange messages may
    // go out (RFC 4253 section 7.1); the rest waits for the new keys.
    const uint32_t msgType = sshwire::payloadMsgType(payload);
    if (m_kexStep != 0 && msgType >= 50 && msgType != 999999) {
        auto held = std::make_unique<HeldMessage>();
        held->name = name;
        if (!held->payload.copyFrom(payload)) return false;
        m_heldOut.push_back(std::move(held));
        return true;
    }
    if (m_secretPayload && m_activeCipherOut == kCipherNone) {
        log.LogError("A secret is never sent without encryption.");
        return false;
    }
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) {
        ctx = std::make_unique<LogContextExitor>(log, "sendMessage");
        log.LogData("msgName", name);
    }
    sessionLogLine("TRAN> ", name, "\r\n");

    const uint32_t b = packetBlock(m_activeCipherOut);
    uint32_t unpadded = payload.getSize() + 5;
    uint32_t padding = b - (unpadded % b);
    if (verbose) {
        log.LogDataLong("unpaddedLength", static_cast<int32_t>(unpadded));
        log.LogDataLong("remainder", static_cast<int32_t>(unpadded % b));
    }
    if (padding < 4) padding += b;
    uint32_t total = unpadded + padding;
    if (verbose) {
        log.LogDataLong("paddingLen", static_cast<int32_t>(padding));
        log.LogDataLong("totalSize", static_cast<int32_t>(total));
    }
    if (total < 16) {
        padding += b;
        total += b;
    }

    DataBuffer packet;
    if (!packet.ensureBuffer(total)) return false;
    unsigned char head[5];
    store32(head, total - 4);
    head[4] = static_cast<unsigned char>(padding);
    packet.append(head, 5);
    packet.appendDb(payload);
    if (!TessaroRand::randomBytes(static_cast<int32_t>(padding), packet)) {
        ++m_outSeq;
        return false;
    }

    unsigned char mac[20];
    uint32_t macLen = macLength(m_activeMacOut);
    if (macLen) computeMac(true, m_outSeq, packet, mac);

    DataBuffer wire;
    if (m_activeCipherOut != kCipherNone) {
        m_cryptOut->setFirstChunk(m_firstOut);
        m_cryptOut->setLastChunk(false);
        m_firstOut = false;
        if (!m_cryptOut->encryptBytes(packet, wire, nullptr, log, false) ||
            wire.getSize() != packet.getSize()) {
            log.LogError("Size of encrypted data changed!");
            log.LogDataLong("unencryptedPacketSize", static_cast<int32_t>(packet.getSize()));
            log.LogDataLong("encryptedPacketSize", static_cast<int32_t>(wire.getSize()));
            sessionLogLine("TRAN* ", "Failed to encrypt.", "\r\n");
            ++m_outSeq;
            return false;
        }
    } else {
        wire.takeFrom(packet);
    }
    if (macLen) wire.append(mac, macLen);
    if (m_secretPayload) packet.secureClear();

    bool ok = m_socket.sendDataBuffer(wire, kSendPiece, m_heartbeatMs, log, monitor);
    ++m_outSeq;
    if (!ok) sessionLogLine("TRAN* ", "Failed to send.", "\r\n");
    return ok;
}

// ---- Reading ---------------------------------------------------------------

bool SshTransport::readExact(uint32_t count, DataBuffer& out, ProgressMonitor* monitor,
                             LogBase& log) {
    SshReadStatus& f = m_readFlags;
    const uint32_t before = out.getSize();
    if (!out.ensureBuffer(before + count)) {
        log.LogError("Failed to allocate buffer in Socket.ReadN");
        return false;
    }
    uint32_t got = 0;
    bool ok = m_socket.receiveExact(out.getData() + before, count, m_heartbeatMs, log, monitor, got,
                                    f.timedOut, f.aborted, f.socketError, f.connectionClosed);
    out.setDataSize(before + got);
    return ok;
}

void SshTransport::failRead(bool someArrived) {
    if (someArrived) {
        LogNull quiet;
        m_socket.close(quiet);
        m_readFlags.connectionClosed = true;
    }
}

bool SshTransport::readPacket(DataBuffer& payload, uint32_t idleOverrideMs,
                              ProgressMonitor* monitor, LogBase& log, bool verbose) {
    m_readFlags.clear();
    payload.clear();
    uint32_t savedIdle = m_socket.getIdleTimeoutMs();
    if (idleOverrideMs) m_socket.setIdleTimeoutMs(idleOverrideMs);
    bool ok = readPacketInner(payload, monitor, log, verbose);
    if (idleOverrideMs) m_socket.setIdleTimeoutMs(savedIdle);
    return ok;
}

bool SshTransport::readPacketInner(DataBuffer& payload, ProgressMonitor* monitor, LogBase& log,
                                   bool verbose) {
    SshReadStatus& f = m_readFlags;
    const bool ciphered = m_activeCipherIn != kCipherNone;
    const uint32_t first = std::max<uint32_t>(m_inBlockSize, 4);

    DataBuffer raw;
    if (!readExact(first, raw, monitor, log)) {
        failRead(raw.getSize() > 0);
        if (!f.timedOut) log.LogError("Failed to read data on SSH connection.");
        if (f.aborted) log.LogError("Aborted by application AbortCheck callback.");
        return false;
    }

    DataBuffer plain;
    if (ciphered) {
        if (verbose) {
            log.LogInfo("Decrypting first block of message..");
            if (m_firstIn) log.LogInfo("This is the 1st block after the key exchange.");
        }
        m_cryptIn->setFirstChunk(m_firstIn);
        m_cryptIn->setLastChunk(false);
        m_firstIn = false;
        if (!m_cryptIn->decryptBytes(raw, plain, log) || plain.getSize() != raw.getSize()) {
            log.LogError("Size of decrypted packet length changed!");
            failRead(true);
            return false;
        }
    } else {
        plain.takeFrom(raw);
    }
    if (verbose) {
        StringBuffer hex;
        plain.appendHexTo(hex);
        sessionLogLine("TRAN* Packet start: ", hex.getString(), "\r\n");
    }

    const unsigned char* h = plain.getData();
    uint32_t packetLen = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) |
                         (uint32_t(h[2]) << 8) | h[3];
    if (verbose) {
        log.LogDataLong("packetLen", static_cast<int32_t>(packetLen));
        sessionLogNumber("TRAN* packetLen: ", packetLen, "\r\n");
    }
    // Refuse before anything is allocated for the rest of the packet.
    if (packetLen < 12) {
        log.LogError("Packet smaller than minimum size.");
        log.LogDataLong("packetLen", static_cast<int32_t>(packetLen));
        sessionLogLine("TRAN* ", "ERROR: Packet smaller than minimum size.", "\r\n");
        failRead(true);
        return false;
    }
    const uint32_t align = ciphered ? std::max<uint32_t>(8, m_cryptIn->blockSize()) : 8;
    if (packetLen > kMaxPacketLength || (packetLen + 4) % align != 0 || packetLen + 4 < first) {
        log.LogError("Invalid packet length.");
        log.LogDataLong("packetLen", static_cast<int32_t>(packetLen));
        sessionLogLine("TRAN* ", "ERROR: Invalid packet length.", "\r\n");
        failRead(true);
        return false;
    }

    uint32_t more = packetLen + 4 - first;
    if (more > 0) {
        DataBuffer rest;
        if (!readExact(more, rest, monitor, log)) {
            failRead(true);
            if (f.aborted) log.LogError("Aborted by application AbortCheck callback.");
            log.LogError("Failed to read more data on SSH connection.");
            return false;
        }
        if (ciphered) {
            // The rest continues the cipher stream of the first block.
            m_cryptIn->setFirstChunk(false);
            DataBuffer dec;
            if (!m_cryptIn->decryptBytes(rest, dec, log) || dec.getSize() != rest.getSize()) {
                log.LogError("Size of decrypted packet changed!");
                failRead(true);
                return false;
            }
            plain.appendDb(dec);
        } else {
            plain.appendDb(rest);
        }
    }

    uint32_t macLen = macLength(m_activeMacIn);
    if (macLen) {
        DataBuffer mac;
        if (!readExact(macLen, mac, monitor, log)) {
            bool sha1 = m_activeMacIn == kHmacSha1;
            sessionLogLine("TRAN* ", sha1 ? "Failed to read SHA1 MAC" : "Failed to read MD5 MAC",
                           "\r\n");
            failRead(true);
            log.LogError(sha1 ? "Failed to read HMAC_SHA1" : "Failed to read HMAC_MD5");
            if (f.aborted) log.LogError("Aborted by application AbortCheck callback.");
            return false;
        }
        unsigned char expect[20];
        computeMac(false, m_inSeq, plain, expect);
        unsigned diff = 0;
        for (uint32_t i = 0; i < macLen; ++i) diff |= expect[i] ^ mac.getData()[i];
        if (diff != 0) {
            log.LogError("MAC of received packet does not match.");
            log.LogDataLong("seqNum", static_cast<int32_t>(m_inSeq));
            sessionLogLine("TRAN* ", "ERROR: MAC mismatch.", "\r\n");
            failRead(true);
            return false;
        }
    }
    ++m_inSeq;

    uint32_t padLen = plain.getData()[4];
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
    payload.append(plain.getData() + 5, packetLen - padLen - 1);
    return true;
}

// ---- Keys ------------------------------------------------------------------

void SshTransport::setCipher(ClsCrypt& crypt, int32_t cipher, int32_t mac, const DataBuffer& key,
                             const DataBuffer& iv, const DataBuffer& macKey, bool outgoing,
                             LogBase& log) {
    const CipherInfo& info = cipherInfo(cipher);
    crypt.setCryptAlgorithm(info.facadeName);
    crypt.setKeyLength(info.keyBits);
    crypt.setSecretKey(key);
    crypt.setIv(iv);
    crypt.setCipherMode(ClsCrypt::kModeCbc);
    crypt.setPaddingScheme(3);
    StringBuffer line(outgoing ? "Outgoing " : "Incoming ");
    line.append(info.logLine);
    log.LogInfo(line.getString());

    DataBuffer& macOut = outgoing ? m_macKeyOut : m_macKeyIn;
    macOut.secureClear();
    if (mac == kHmacSha1) {
        crypt.setHashAlgorithm("sha1");
        macOut.copyFrom(macKey);
        if (m_shortHmacKey && macOut.getSize() >= 4) {
            macOut.shorten(4);
            log.LogInfo("Shortened HMAC key by 4 bytes for buggy server.");
            log.LogDataLong("HMAC_keylen", static_cast<int32_t>(macOut.getSize()));
        }
        crypt.SetHmacKeyBytes(macOut);
    } else if (mac == kHmacMd5) {
        crypt.setHashAlgorithm("md5");
        macOut.copyFrom(macKey);
        crypt.SetHmacKeyBytes(macOut);
    }
}

void SshTransport::activateKeys(LogBase& log) {
    m_activeCipherOut = m_negotiated.cipherCS;
    m_activeCipherIn = m_negotiated.cipherSC;
    m_activeMacOut = m_negotiated.macCS;
    m_activeMacIn = m_negotiated.macSC;
    setCipher(*m_cryptOut, m_activeCipherOut, m_activeMacOut, m_keys[2], m_keys[0], m_keys[4],
              true, log);
    setCipher(*m_cryptIn, m_activeCipherIn, m_activeMacIn, m_keys[3], m_keys[1], m_keys[5], false,
              log);
    int32_t bs = m_activeCipherIn == kCipherNone ? 8 : m_cryptIn->blockSize();
    if (bs == 0) {
        log.LogError("Encryption algorithm block size was 0?");
        bs = 4;
    }
    m_inBlockSize = static_cast<uint32_t>(bs);
    m_firstOut = true;
    m_firstIn = true;
}

} // namespace tessaro
