#pragma once

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "net/IoOutcome.h"
#include "net/socket/IoContext.h"
#include "net/socket/TessaroSocket.h"
#include "ssh/BigWords.h"
#include "ssh/SshPacketCipher.h"
#include "ssh/TessaroDh.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

namespace ec {
class EcdhEphemeral;
}
class ClsHttpProxyClient;
class ClsSocksClient;
class LogBase;
class ProgressMonitor;
class SshChannel;
class XString;

// How the channel and the connection stood when a wait ended: the peer's EOF
// and CLOSE on the channel waited for, and a DISCONNECT of the connection.
struct SshEnds {
    bool eof = false;
    bool close = false;
    bool disconnect = false;
};

// What one wait in the message loop brought besides the payload: its message
// type, whether it met the wait's condition, and the ends seen on the way.
struct SshWaitResult {
    uint32_t msgType = 0;
    bool satisfied = false;
    SshEnds ends;
};

// A terminal's size in characters and in pixels (0 when unknown), as a
// pseudo-terminal request and a window change send it.
struct SshTermSize {
    uint32_t widthChars = 0;
    uint32_t heightRows = 0;
    uint32_t widthPixels = 0;
    uint32_t heightPixels = 0;
};

// How a channel read goes: its overall bound (0: none), whether queued
// messages count first, which data stream is wanted (extended data skipped or
// not), and whether one message of any kind ends it. site names the caller
// in the log.
struct SshChannelRead {
    uint32_t totalTimeoutMs = 0;
    bool checkQueueFirst = true;
    bool readExtended = false;
    bool skipExtended = false;
    bool readOneMessage = false;
    int32_t site = 0;
};

// The client side of one SSH-2 connection: the socket, both identification
// lines, algorithm negotiation, the Diffie-Hellman key exchange with the
// host-key check, the binary packet layer (framing, padding, the ciphers and
// MACs of SshPacketCipher, sequence numbers), the message loop with its queue,
// password and keyboard-interactive login, and channels. One thread at a
// time.
class SshTransport {
public:
    // Cipher ids.
    enum Cipher : int32_t {
        kCipherNone = 0,
        kAes256 = 1,
        kAes128 = 2,
        kTwofish256 = 3,
        kTwofish128 = 4,
        kBlowfish = 5,
        k3Des = 6,
        kArcfour128 = 7,
        kArcfour256 = 8,
        kAes128Ctr = 9,
        kAes192Ctr = 10,
        kAes256Ctr = 11,
        kAes128Gcm = 12,
        kAes256Gcm = 13,
        kChaCha20Poly1305 = 14,
    };
    static constexpr int32_t kLastCipher = kChaCha20Poly1305;
    enum Mac : int32_t {
        kMacNone = 0,
        kHmacSha1 = 1,
        kHmacMd5 = 2,
        kHmacSha256 = 3,
        kHmacSha512 = 4,
        kHmacSha256Etm = 5,
        kHmacSha512Etm = 6,
    };
    static constexpr int32_t kLastMac = kHmacSha512Etm;
    // Key-exchange methods.
    enum Kex : int32_t {
        kKexGroup1 = 1,
        kKexGroup14 = 14,
        kKexGexSha1 = 160,
        kKexGexSha256 = 256,
        kKexGroup14Sha256 = 14256,
        kKexGroup16Sha512 = 16512,
        kKexEcdhP256 = 20256,
        kKexEcdhP384 = 20384,
        kKexCurve25519 = 25519,
    };
    // Host-key algorithms (the signature kind; rsa-sha2-* sign with an
    // ssh-rsa key).
    enum HostKeyAlg : int32_t {
        kHostKeyRsa = 1,
        kHostKeyDss = 2,
        kHostKeyRsaSha256 = 3,
        kHostKeyRsaSha512 = 4,
        kHostKeyEcdsaP256 = 5,
        kHostKeyEcdsaP384 = 6,
        kHostKeyEd25519 = 7,
    };

    // Refusal limits on what the peer sends.
    static constexpr uint32_t kMaxPacketLength = 256 * 1024;
    static constexpr uint32_t kMaxLineBeforeVersion = 8 * 1024;
    static constexpr uint32_t kMaxTextBeforeVersion = 64 * 1024;
    // Group-exchange bounds we ask for and accept.
    static constexpr uint32_t kGexMinBits = 1024;
    static constexpr uint32_t kGexMaxBits = 8192;

    // What a wait in the message loop is for.
    enum ReturnCondition : int32_t {
        kWaitServiceAccept = 1,
        kWaitReKey = 2,
        kWaitChannelData = 3,
        kWaitExtendedData = 4,
        kWaitOpenReply = 5,
        kWaitRequestReply = 6,
        kWaitUserAuth = 7,
        kWaitWindowAdjust = 9,
        kWaitAnyMessage = 99,
    };
    // Room for channel data waiting unread: a window larger than
    // kFullChannelWindow is granted only as far as the data queued for the
    // other channels leaves room. Every channel may have kFullChannelWindow
    // whatever waits elsewhere: data of noted channels is bounded by their
    // windows, never by the queue, so no server inside its windows makes
    // the client drop the connection.
    static constexpr uint64_t kMaxQueuedBytes = 16u * 1024 * 1024;
    static constexpr uint32_t kFullChannelWindow = 2 * 1024 * 1024;
    // What the queue holds besides channel data (messages other than data,
    // and a fixed cost per message); more fails the connection.
    static constexpr uint64_t kMaxQueuedOther = 2u * 1024 * 1024;
    // How long a send waits for the server to open its window when the
    // connection has no idle time-out.
    static constexpr uint32_t kWindowWaitMs = 30000;

    // Names this library and its version (the SSH client object's default
    // too).
    static constexpr const char* kDefaultClientIdentifier = "SSH-2.0-TessaroSSH_2.1.5";

    SshTransport();
    virtual ~SshTransport();

    SshTransport(const SshTransport&) = delete;
    SshTransport& operator=(const SshTransport&) = delete;

    // ---- Settings ----------------------------------------------------------
    void setHostname(const char* host) { m_hostname.setString(host); }
    void setPort(int32_t port) { m_port = port; }
    void setHeartbeatMs(uint32_t ms) { m_heartbeatMs = ms; }
    void setClientIdentifier(const char* id) { m_clientIdentifier.setString(id); }
    const StringBuffer& clientIdentifier() const { return m_clientIdentifier; }
    void setKeepSessionLog(bool on) { m_keepSessionLog = on; }
    // Offer the MAC "none" (last) to servers; off unless asked for.
    void setOfferMacNone(bool on) { m_offerMacNone = on; }
    void setTrace(bool on) { m_trace = on; }
    void setSocketTimeouts(uint32_t idleMs, uint32_t connectMs);
    // TCP_NODELAY from the connect on (the default), and on the open socket.
    void setTcpNoDelay(bool on) {
        m_tcpNoDelay = on;
        m_socket.setTcpNoDelay(on);
    }
    void closeSocket(LogBase& log);
    TessaroSocket& socket() { return m_socket; }
    // The connection cannot carry another message: a send failed, or it was
    // closed after a broken packet or a broken rule.
    bool connectionLost() const { return m_lost; }
    // Closed by us because a reply waited for did not come in time (or the
    // wait was aborted): it would have answered the next request.
    bool closedWithReplyDue() const { return m_closedWithReplyDue; }

    // ---- Results -----------------------------------------------------------
    const StringBuffer& serverVersion() const { return m_serverVersion; }
    const StringBuffer& sessionLog() const { return m_sessionLog; }
    StringBuffer& callTrace() { return m_callTrace; }
    const StringBuffer& hostKeyFingerprint() const { return m_hostKeyFingerprint; }
    // The SHA-256 form ("SHA256:" and unpadded base64) of the host key.
    const StringBuffer& hostKeySha256() const { return m_hostKeySha256; }
    const DataBuffer& hostKeyBlob() const { return m_hostKeyBlob; }
    const DataBuffer& exchangeHash() const { return m_H; }
    const DataBuffer& sessionId() const { return m_sessionId; }
    bool rsaFirst() const { return m_rsaFirst; }
    bool shortHmacKey() const { return m_shortHmacKey; }
    // Whether both sides agreed on strict key exchange
    // (kex-strict-c/s-v00@openssh.com) in the first exchange.
    bool strictKex() const { return m_strictKex; }
    uint32_t outgoingSequence() const { return m_outSeq; }
    uint32_t incomingSequence() const { return m_inSeq; }
    const IoOutcome& readFlags() const { return m_readFlags; }

    // The negotiated algorithms (the six ids, method and host-key kind).
    struct Negotiated {
        int32_t cipherCS = 0, cipherSC = 0, macCS = 0, macSC = 0, compCS = 0, compSC = 0;
        int32_t kex = kKexGroup1;
        int32_t hostKey = kHostKeyRsa;
    };
    Negotiated& negotiated() { return m_negotiated; }
    // The derived keys: A IV c->s, B IV s->c, C key c->s, D key s->c, E MAC
    // key c->s, F MAC key s->c. Wiped when replaced and at destruction.
    DataBuffer& derivedKey(char letter);
    // Dh state, for the tests that check the exchange numbers.
    TessaroDh& dh() { return m_dh; }

    // ---- Connection --------------------------------------------------------
    [[nodiscard]] bool connectAndKex(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                     ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                     bool verbose);
    [[nodiscard]] bool readServerVersion(ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool buildKexInit(DataBuffer& out, LogBase& log);
    [[nodiscard]] bool sendKexInit(ProgressMonitor* monitor, LogBase& log, bool verbose);
    [[nodiscard]] bool parseKexInit(const DataBuffer& payload, LogBase& log);
    // From the server's ten KEXINIT name lists (kex, host key, then cipher,
    // MAC, compression and language, each client-to-server first): our
    // first choice it also lists, for each; false when one has none.
    [[nodiscard]] bool chooseAlgorithms(const std::vector<std::string> (&lists)[10], LogBase& log);
    void dhKeySizes(uint32_t& numBits, uint32_t& pbits) const;

    // ---- Packets -----------------------------------------------------------
    [[nodiscard]] bool sendMessage(const char* name, const DataBuffer& payload,
                                   ProgressMonitor* monitor, LogBase& log, bool verbose);
    [[nodiscard]] bool readPacket(DataBuffer& payload, uint32_t idleOverrideMs,
                                  ProgressMonitor* monitor, LogBase& log, bool verbose);
    // Both directions' keys from the derived keys; false when either cannot
    // be installed (the socket is closed then).
    [[nodiscard]] bool activateKeys(LogBase& log);
    static const char* msgTypeName(uint32_t number);

    // ---- Key exchange ------------------------------------------------------
    // KEX_DH_GEX_GROUP: p of the sizes asked for and 1 < g < p - 1.
    [[nodiscard]] bool parseGexGroup(const DataBuffer& payload, LogBase& log);
    // KEXDH_REPLY or KEX_DH_GEX_REPLY: K_S, f (1 < f < p - 1) and the
    // signature; computes K.
    [[nodiscard]] bool parseDhReply(const DataBuffer& payload, LogBase& log);
    // KEX_ECDH_REPLY: K_S, the server's public value and the signature;
    // computes K with our key pair (prepareEcdh).
    [[nodiscard]] bool parseEcdhReply(const DataBuffer& payload, LogBase& log);
    // A fresh key pair for the negotiated elliptic-curve method.
    [[nodiscard]] bool prepareEcdh(LogBase& log);
    // The host key against the signature over H and the known hosts.
    [[nodiscard]] bool checkHostKey(LogBase& log, bool verbose);
    [[nodiscard]] bool computeExchangeHash(uint32_t replyMsgType, uint32_t pbits, LogBase& log,
                                           bool verbose);
    [[nodiscard]] bool deriveKey(uint32_t length, char letter, DataBuffer& out);
    [[nodiscard]] bool deriveAllKeys(LogBase& log);

    // Client-started key re-exchange.
    [[nodiscard]] bool reKey(ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                             bool verbose);

    // ---- Message loop ------------------------------------------------------
    // Reads until the condition is met, handling on the way what needs no
    // caller and queueing what belongs to a later wait. The caller needs both
    // a true result and `got.satisfied`. A packet waits io.idleTimeoutMs (0:
    // the connection's idle time-out), the whole wait totalTimeoutMs (0: no
    // bound). A wait for a reply, and a re-exchange the server starts, also
    // ends once the connection's idle time-out has passed since its start.
    // A wait for a reply that times out or is aborted closes the connection
    // (see closedWithReplyDue).
    [[nodiscard]] bool readMessage(int32_t condition, uint32_t totalTimeoutMs, SshChannel* channel,
                                   DataBuffer& msg, SshWaitResult& got, const IoContext& io,
                                   IoOutcome& status);
    // Keeps a copy for a later read; false (and the connection closed) when a
    // bound is passed.
    [[nodiscard]] bool queuePayload(const DataBuffer& payload, LogBase& log, bool verbose,
                                    int32_t site);
    size_t queuedMessages() const { return m_queue.size(); }
    // Channels the loop still keeps state for.
    size_t channelsKept() const { return m_channels.size(); }
    bool disconnectReceived() const { return m_disconnectReceived; }

    // ---- Authentication ----------------------------------------------------
    [[nodiscard]] bool requestService(const char* name, ProgressMonitor* monitor, LogBase& log,
                                      bool verbose);
    [[nodiscard]] bool authenticatePassword(const XString& login, const XString& password,
                                            ProgressMonitor* monitor, LogBase& log,
                                            IoOutcome& status, bool verbose,
                                            bool& passwordChangeRequested);
    // One INFO_RESPONSE with these answers (UTF-8), then the server's reply:
    // done when it accepts, or the next request's prompts.
    [[nodiscard]] bool keyboardInteractiveRespond(const std::vector<const DataBuffer*>& responses,
                                                  ProgressMonitor* monitor, LogBase& log,
                                                  IoOutcome& status, uint32_t& numPrompts,
                                                  StringBuffer& firstPrompt, bool& done,
                                                  bool& passwordChangeRequested, bool verbose);
    [[nodiscard]] bool parseUserAuthInfoRequest(const DataBuffer& payload, LogBase& log,
                                                uint32_t& numPrompts, StringBuffer& firstPrompt,
                                                bool& passwordChangeRequested);

    // ---- Channels ----------------------------------------------------------
    [[nodiscard]] bool openChannel(SshChannel& channel, uint32_t& msgType, uint32_t& failCode,
                                   StringBuffer& failDescription, ProgressMonitor* monitor,
                                   LogBase& log, bool& disconnected, IoOutcome& status,
                                   bool verbose);
    [[nodiscard]] bool sendReqEnv(SshChannel& channel, const XString& name, const XString& value,
                                  ProgressMonitor* monitor, LogBase& log, bool& disconnected,
                                  IoOutcome& status, bool verbose);
    [[nodiscard]] bool sendReqShell(SshChannel& channel, ProgressMonitor* monitor, LogBase& log,
                                    bool& disconnected, IoOutcome& status, bool verbose);
    [[nodiscard]] bool sendReqExec(SshChannel& channel, const XString& command,
                                   ProgressMonitor* monitor, LogBase& log, bool& disconnected,
                                   IoOutcome& status, bool verbose);
    [[nodiscard]] bool sendReqSubsystem(SshChannel& channel, const XString& name,
                                        ProgressMonitor* monitor, LogBase& log, bool& disconnected,
                                        IoOutcome& status, bool verbose);
    [[nodiscard]] bool sendReqX11(SshChannel& channel, bool singleConnection,
                                  const XString& authProtocol, const XString& authCookie,
                                  uint32_t screen, ProgressMonitor* monitor, LogBase& log,
                                  bool& disconnected, IoOutcome& status, bool verbose);
    [[nodiscard]] bool sendReqPty(SshChannel& channel, const XString& terminal,
                                  const SshTermSize& size,
                                  const std::vector<std::string>& modeNames,
                                  const std::vector<uint32_t>& modeValues, ProgressMonitor* monitor,
                                  LogBase& log, bool& disconnected, IoOutcome& status,
                                  bool verbose);
    [[nodiscard]] bool sendWindowChange(uint32_t serverChannel, const SshTermSize& size,
                                        ProgressMonitor* monitor, LogBase& log, bool verbose);
    [[nodiscard]] bool sendSignal(uint32_t serverChannel, const XString& signal,
                                  ProgressMonitor* monitor, LogBase& log, bool verbose);
    [[nodiscard]] bool sendChannelData(SshChannel& channel, const unsigned char* data,
                                       uint32_t size, uint32_t largestPiece,
                                       ProgressMonitor* monitor, LogBase& log, bool verbose);
    // Appends the channel's data (or extended data) to out; io.idleTimeoutMs
    // bounds each packet as for readMessage.
    [[nodiscard]] bool readChannelData(SshChannel& channel, const SshChannelRead& how,
                                       DataBuffer& out, SshEnds& ends, const IoContext& io,
                                       IoOutcome& status);
    // What was kept for the channel while other waits ran: its data of the
    // kinds the read takes (data and extended data alike, in the order they
    // came, unless `how` asks for extended data only or skips it); when
    // there is none, its EOF and CLOSE. Extended data skipped is dropped
    // (and its window re-opened).
    [[nodiscard]] bool readQueuedChannelData(SshChannel& channel, const SshChannelRead& how,
                                             DataBuffer& out, SshEnds& ends,
                                             ProgressMonitor* monitor, LogBase& log, bool verbose);
    // The same, taking extended data only (extendedWanted) or data and
    // extended data alike.
    [[nodiscard]] bool readQueuedChannelData(SshChannel& channel, bool extendedWanted,
                                             DataBuffer& out, SshEnds& ends,
                                             ProgressMonitor* monitor, LogBase& log, bool verbose) {
        return readQueuedChannelData(channel, SshChannelRead{.readExtended = extendedWanted}, out,
                                     ends, monitor, log, verbose);
    }
    [[nodiscard]] bool sendChannelEof(uint32_t serverChannel, ProgressMonitor* monitor,
                                      LogBase& log, bool verbose);
    [[nodiscard]] bool sendChannelClose(SshChannel& channel, ProgressMonitor* monitor, LogBase& log,
                                        bool verbose);
    [[nodiscard]] bool sendIgnore(const DataBuffer& data, ProgressMonitor* monitor, LogBase& log,
                                  bool verbose);
    [[nodiscard]] bool sendChannelFailure(uint32_t serverChannel, ProgressMonitor* monitor,
                                          LogBase& log, bool verbose);
    [[nodiscard]] bool parseChannelData(const DataBuffer& payload, DataBuffer& out, LogBase& log);
    [[nodiscard]] bool parseChannelExtendedData(const DataBuffer& payload, uint32_t& typeCode,
                                                DataBuffer& out);

    // ---- Session log -------------------------------------------------------
    void sessionLogLine(const char* prefix, const char* text, const char* suffix);
    void sessionLogNumber(const char* prefix, int64_t number, const char* suffix);

    // What the ids stand for.
    static uint32_t cipherKeyBytes(int32_t cipher);
    static uint32_t cipherIvBytes(int32_t cipher);
    static int32_t cipherKeyBits(int32_t cipher);
    static const char* cipherFacadeName(int32_t cipher);
    static const char* cipherName(int32_t cipher);
    // AES-GCM and chacha20-poly1305: no separate MAC.
    static bool isAead(int32_t cipher);
    static uint32_t macKeyBytes(int32_t mac);
    static uint32_t macLength(int32_t mac);
    static int32_t macHashId(int32_t mac);
    static bool macIsEtm(int32_t mac);
    static const char* macName(int32_t mac);
    static const char* kexName(int32_t kex);
    static const char* hostKeyAlgName(int32_t alg);
    // The key type a host-key algorithm's key carries (ssh-rsa for rsa-sha2-*).
    static const char* hostKeyType(int32_t alg);
    // The hash id of the exchange hash and key derivation of a method.
    static int32_t kexHashId(int32_t kex);

private:
    // Steps of an exchange after both KEXINITs: the group request or e sent;
    // the group read; the reply checked, keys derived and NEWKEYS sent.
    [[nodiscard]] bool startDh(ProgressMonitor* monitor, LogBase& log, bool verbose);
    [[nodiscard]] bool sendDhInit(ProgressMonitor* monitor, LogBase& log, bool verbose);
    [[nodiscard]] bool finishDh(const DataBuffer& reply, ProgressMonitor* monitor, LogBase& log,
                                bool verbose);
    // A key-exchange message met in the message loop; false ends the wait.
    [[nodiscard]] bool handleKexMessage(uint32_t type, const DataBuffer& payload,
                                        ProgressMonitor* monitor, LogBase& log, bool verbose);
    // The message loop's handlers, one per message kind: each says whether
    // the wait goes on (kGoOn, then the end-of-message checks; kNextMessage
    // skips them), is met (kDone) or has failed (kFail).
    struct MessageWait;
    enum class WaitStep : uint8_t { kGoOn, kNextMessage, kDone, kFail };
    // readMessage's loop, without the closing after a reply left unread.
    [[nodiscard]] bool waitForMessage(int32_t condition, uint32_t totalTimeoutMs,
                                      SshChannel* channel, DataBuffer& msg, SshWaitResult& got,
                                      const IoContext& io, IoOutcome& status);
    void closeWithReplyDue(const IoOutcome& status, LogBase& log);
    WaitStep dispatchMessage(MessageWait& w);
    // Hands the message to the caller: kDone, or kGoOn while the server's
    // re-exchange runs (a second message is queued then).
    [[nodiscard]] WaitStep deliver(MessageWait& w);
    [[nodiscard]] WaitStep queueOrFail(MessageWait& w, int32_t site);
    WaitStep failWithReadFlags(MessageWait& w);
    WaitStep kexFailed(MessageWait& w);
    WaitStep onDisconnect(MessageWait& w);
    WaitStep onUnimplemented(MessageWait& w);
    WaitStep onServiceAccept(MessageWait& w);
    WaitStep onKexMessage(MessageWait& w);
    WaitStep onNewKeys(MessageWait& w);
    WaitStep onUserAuthReply(MessageWait& w);
    WaitStep onGlobalRequest(MessageWait& w);
    WaitStep onOpenReply(MessageWait& w);
    WaitStep onWindowAdjust(MessageWait& w);
    WaitStep onChannelData(MessageWait& w);
    WaitStep onExtendedData(MessageWait& w);
    WaitStep onChannelEof(MessageWait& w);
    WaitStep onChannelClose(MessageWait& w);
    WaitStep onChannelRequest(MessageWait& w);
    WaitStep onRequestReply(MessageWait& w);
    WaitStep onUnknownMessage(MessageWait& w);
    // Our messages held back while an exchange runs, sent after it.
    [[nodiscard]] bool flushHeld(ProgressMonitor* monitor, LogBase& log, bool verbose);
    // Window adjustments and exit status kept for this channel, applied.
    void applyQueuedControl(SshChannel& channel, LogBase& log);
    void applyExitStatus(SshChannel& channel, const DataBuffer& payload, LogBase& log);
    static void addToSendWindow(SshChannel& channel, uint32_t amount);
    // A channel opened: the window its owner asked for, the one granted.
    void noteChannel(uint32_t clientNum, uint32_t wanted, uint32_t granted, uint32_t maxPacket);
    void forgetChannel(uint32_t clientNum);
    // The receive window a channel may have, from `current`, towards
    // `wanted`: kFullChannelWindow, or more within the room that the data
    // waiting for the other channels leaves.
    uint32_t grantableWindow(uint32_t clientNum, uint32_t current, uint32_t wanted) const;
    // n bytes of the channel's data read (or dropped): off its receive
    // window, which is re-opened once half of it is used, as far as the
    // room for queued data allows (never below kFullChannelWindow, nor past
    // the window the channel asked for).
    [[nodiscard]] bool takeFromWindow(SshChannel& channel, uint32_t n, LogBase& log, bool verbose);
    // Takes channel data off the window we granted; for data past it or
    // over the maximum packet size, the reason (and nothing is taken).
    [[nodiscard]] const char* chargeReceiveWindow(MessageWait& w);
    // Ends the connection for a peer that broke the protocol: DISCONNECT
    // with reason 2, then the socket closed.
    WaitStep protocolError(MessageWait& w, const char* why);
    struct ChannelNote;
    ChannelNote* findChannel(uint32_t clientNum);
    // Removes a queued message, keeping the byte counts right.
    std::unique_ptr<DataBuffer> takeQueued(size_t index);
    // Keeps a data message for its channel's backlog (bounded by the
    // channel's window: one run per byte at most).
    void keepChannelData(ChannelNote& note, const DataBuffer& payload, LogBase& log);
    // Both CLOSEs have gone: what is still queued for the channel is
    // dropped and its note freed, unless data waits unread for it.
    void channelDone(uint32_t clientNum);
    // From the channel's backlog: the kinds the read takes appended to out
    // (extended data it skips dropped and counted in `dropped`).
    void takeBacklog(ChannelNote& note, const SshChannelRead& how, DataBuffer& out,
                     uint32_t& dropped);
    void clearQueue();
    // A request with want-reply 1 and the wait for its answer.
    [[nodiscard]] bool channelRequestWithReply(SshChannel& channel, const char* msgName,
                                               const DataBuffer& req, const char* const texts[5],
                                               ProgressMonitor* monitor, LogBase& log,
                                               bool& disconnected, IoOutcome& status, bool verbose);
    [[nodiscard]] bool readUserAuthReply(const char* failText, DataBuffer& reply, uint32_t& type,
                                         ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                         bool verbose);
    void logAuthFailure(const DataBuffer& reply, const char* partialName, LogBase& log);
    [[nodiscard]] bool keyboardInteractive(const char* user, const DataBuffer& password,
                                           ProgressMonitor* monitor, LogBase& log,
                                           IoOutcome& status, bool verbose,
                                           bool& passwordChangeRequested);

    [[nodiscard]] bool openConnection(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                      ProgressMonitor* monitor, LogBase& log);
    // Reads until a message other than IGNORE (and DEBUG when asked).
    [[nodiscard]] bool readSkipping(DataBuffer& payload, bool skipDebug, const char* failText,
                                    ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                    bool verbose);
    [[nodiscard]] bool runDhExchange(ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                     bool verbose);
    // Frames a payload (head then body, joined) as the next packet, sealed,
    // at the end of the outgoing buffer; flushPackets sends what is there.
    // Several data packets go out in one send that way.
    [[nodiscard]] bool framePacket(const uint8_t* head, uint32_t headSize, const uint8_t* body,
                                   uint32_t bodySize, LogBase& log, bool verbose);
    [[nodiscard]] bool flushPackets(ProgressMonitor* monitor, LogBase& log);
    void dropPacketsFrom(uint32_t start);
    [[nodiscard]] bool readPacketInner(DataBuffer& payload, const IoContext& io, bool verbose);
    // readPacket under a context of the caller's (the flags and the payload
    // cleared first).
    [[nodiscard]] bool readPacketIo(DataBuffer& payload, const IoContext& io, bool verbose);
    // The length of the packet at the read position from its first block
    // (decrypted in place where the cipher covers it), checked.
    [[nodiscard]] bool readPacketLength(const IoContext& io, bool verbose);
    // The last read stopped for a time-out or an abort with the connection
    // whole: what had arrived of a packet stays for the next read.
    bool readStopped() const;
    void failRead(bool someArrived);
    // At least count bytes unread in the input buffer, receiving as needed
    // (with the read flags set). Each receive waits the idle time-out of the
    // context: only silence ends it, however slowly the bytes come.
    [[nodiscard]] bool fillInput(uint32_t count, const IoContext& io);
    // The context of a socket call: the heartbeat, the idle time-out given
    // (0: the socket's own) and the bound of the step in progress.
    IoContext socketIo(LogBase& log, ProgressMonitor* monitor, uint32_t idleMs = 0) const;
    // A step that must end within the idle time-out however the server
    // trickles its part or keeps the line alive meanwhile (the
    // identification, each key exchange, each reply waited for, each wait
    // for the send window). ms: the bound (0: the idle time-out).
    void beginStep(uint32_t ms = 0);
    void endStep() { m_stepDeadline = 0; }
    // Channel data coming in is the server at work, not a stall: the step
    // in progress (a reply, the send window) gains a millisecond per byte,
    // never ending later than its own length from now. A link of 1 KB/s or
    // more keeps it going while the data flows; IGNORE or a trickle gains
    // nothing, and the windows bound how much data can come.
    void stretchStep(uint32_t dataBytes);
    // The step in force when it was made comes back when it goes, so a wait
    // that starts its own step leaves the caller's as it found it.
    class StepScope {
    public:
        explicit StepScope(SshTransport& t)
            : m_t(t), m_deadline(t.m_stepDeadline), m_ms(t.m_stepMs) {}
        ~StepScope() {
            m_t.m_stepDeadline = m_deadline;
            m_t.m_stepMs = m_ms;
        }
        StepScope(const StepScope&) = delete;
        StepScope& operator=(const StepScope&) = delete;

    private:
        SshTransport& m_t;
        uint64_t m_deadline;
        uint32_t m_ms;
    };
    // True for the waits that end with one reply of the server (not the
    // channel reads, which keep their own time-outs, nor the window waits,
    // which are steps of their own but leave nothing due when they end).
    static bool waitsForReply(int32_t condition);
    // The host-key list we offer, in order.
    std::vector<std::string> hostKeyPreference() const;
    // Each direction's keys, installed when NEWKEYS goes out (outgoing) and
    // when the server's arrives (incoming). False (and the socket closed)
    // when they cannot be installed.
    [[nodiscard]] bool activateOutgoing(LogBase& log);
    [[nodiscard]] bool activateIncoming(LogBase& log);
    // The session-log lines naming what the last negotiation chose.
    void logNegotiated();
    // The first exchange's host key against the known-hosts file: refused
    // when it differs or is revoked, recorded when new (unless strict).
    [[nodiscard]] bool checkKnownHost(const char* keyType, const StringBuffer& fingerprint,
                                      const std::string& sha256, LogBase& log);
    // The elliptic-curve exchanges (curve25519, ecdh-sha2-nistp*).
    bool isEcdhKex() const;

    TessaroSocket m_socket;
    bool m_tcpNoDelay = true;
    StringBuffer m_hostname;
    int32_t m_port = 22;
    uint32_t m_heartbeatMs = 0;
    IoOutcome m_readFlags;
    // The end of the step in progress as an IoContext deadline (0: none),
    // with the time-out it was counted from.
    uint64_t m_stepDeadline = 0;
    uint32_t m_stepMs = 0;

    StringBuffer m_clientIdentifier;
    StringBuffer m_serverVersion;
    bool m_rsaFirst = false;
    bool m_shortHmacKey = false;

    StringBuffer m_sessionLog;
    bool m_keepSessionLog = true;
    StringBuffer m_callTrace;
    bool m_trace = false;

    uint32_t m_outSeq = 0;
    uint32_t m_inSeq = 0;
    std::deque<std::unique_ptr<DataBuffer>> m_queue;
    // The queue's cost besides channel data (kMaxQueuedOther).
    uint64_t m_queuedOther = 0;
    // A stretch of one kind in a channel's kept data: data (94) or extended
    // data (95) with its type code.
    struct DataRun {
        uint32_t type;
        uint32_t code;
        uint32_t length;
    };
    // What the loop knows of each opened channel: its numbers, the window
    // its owner asked for and the maximum packet we announced, how much the
    // server may still send (the window, less the data that arrived, plus
    // the adjustments sent; 0 once it closed the channel, which gets no
    // window after that), the send window its adjustments added while
    // another wait ran, and the channel data that came while another wait
    // ran: both kinds in the order they came, in runs of one kind.
    struct ChannelNote {
        uint32_t client = 0, server = 0, wanted = 0, maxPacket = 0;
        uint64_t remaining = 0;
        uint64_t sendCredit = 0;
        bool closed = false;
        // Our CLOSE has gone out.
        bool closeSent = false;
        DataBuffer backlog;
        std::deque<DataRun> runs;
    };
    std::vector<std::unique_ptr<ChannelNote>> m_channels;
    // Data for channels never opened, bounded by one window.
    uint64_t m_unknownQueuedData = 0;
    bool m_disconnectReceived = false;
    bool m_lost = false;
    bool m_closedWithReplyDue = false;
    // Re-exchange state: 0 none; 1 our KEXINIT sent; 2 waiting for the
    // group (group exchange); 3 waiting for the reply; 4 NEWKEYS sent.
    int32_t m_kexStep = 0;
    bool m_serverKex = false;
    struct HeldMessage {
        std::string name;
        DataBuffer payload;
    };
    std::vector<std::unique_ptr<HeldMessage>> m_heldOut;
    // The payload being sent holds a secret: wipe the plain packet.
    bool m_secretPayload = false;

    Negotiated m_negotiated;
    // Strict key exchange: on once both sides offered it in the first
    // exchange; sequence numbers restart at every NEWKEYS.
    bool m_strictKex = false;
    // Until the first exchange's NEWKEYS has arrived.
    bool m_initialKex = false;
    bool m_offerMacNone = false;
    // The key-exchange name chosen (curve25519 has two).
    std::string m_kexName;
    SshPacketCipher m_out;
    SshPacketCipher m_in;
    bool m_firstIn = false;
    // Packets framed and not yet sent.
    DataBuffer m_outPacket;
    // Bytes received; those before m_inAt are taken.
    DataBuffer m_inBuffer;
    uint32_t m_inAt = 0;
    // The packet at m_inAt has had its first block read (and decrypted in
    // place where the cipher covers it); its length.
    bool m_lengthRead = false;
    uint32_t m_packetLength = 0;
    // readMessage takes only messages already received (for a sender that
    // picks up window adjustments between its sends).
    bool m_readOnlyArrived = false;

    DataBuffer m_I_C, m_I_S, m_hostKeyBlob, m_signature, m_H, m_sessionId;
    // The first exchange's host key; a re-exchange must show the same.
    DataBuffer m_firstHostKeyBlob;
    BigWords m_f;
    // Group exchange sizes hashed into H.
    uint32_t m_gexMin = kGexMinBits, m_gexN = 0, m_gexMax = kGexMaxBits;
    StringBuffer m_hostKeyFingerprint;
    StringBuffer m_hostKeySha256;
    TessaroDh m_dh;
    // An elliptic-curve exchange: our key pair and both public values.
    std::unique_ptr<ec::EcdhEphemeral> m_ecdh;
    DataBuffer m_ecdhClient, m_ecdhServer;
    // Key types the known-hosts file holds for this host, offered first.
    std::vector<std::string> m_recordedKeyTypes;
    DataBuffer m_keys[6];

public:
    // Policy for a host not on record.
    StringBuffer banner;
    int32_t disconnectCode = 0;
    StringBuffer disconnectReason;
};

// RFC 4253 section 7.2: the first `length` bytes of HASH(K || H || letter ||
// session id) || HASH(K || H || K1) || ..., HASH by hash id; at most
// kMaxDerivedKey bytes. kMpint is K as an SSH mpint with its length.
constexpr uint32_t kMaxDerivedKey = 256;
[[nodiscard]] bool deriveSshKey(int32_t hashId, uint32_t length, const DataBuffer& kMpint,
                                const DataBuffer& H, char letter, const DataBuffer& sessionId,
                                DataBuffer& out);

} // namespace tessaro
