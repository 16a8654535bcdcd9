#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/IoOutcome.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

class ProgressEvent;
class SshChannel;
class SshTransport;

// The SSH client object behind the script class: its settings, one transport
// per Connect (dropped on Disconnect, a failed Connect or a lost connection),
// the table of channels opened through it with their received bytes, and what
// a script reads after a failure (disconnect and open-failure reasons, the
// session log of the last connection).
class ClsSsh : public ClsBase,
               public ClsSocksClient,
               public TessaroCritSec,
               public ClsHttpProxyClient {
public:
    static constexpr const char* kVersion = "2.1.5";
    // The identification line names this library and its version; a text
    // imitating another program would bring on the server's workarounds for
    // that program's old faults.
    static constexpr const char* kDefaultClientIdentifier = "SSH-2.0-TessaroSSH_2.1.5";
    // The receive window each new channel offers. It is re-opened when 32 KiB
    // or less are left, so a larger window keeps a bulk download from waiting
    // a round trip for every refill.
    static constexpr uint32_t kChannelWindowSize = 0x200000;

    ClsSsh();
    ~ClsSsh() override;

    // ---- Settings ----------------------------------------------------------
    int32_t get_IdleTimeoutMs() const { return m_idleTimeoutMs; }
    void put_IdleTimeoutMs(int32_t ms);
    int32_t get_ConnectTimeoutMs() const { return m_connectTimeoutMs; }
    void put_ConnectTimeoutMs(int32_t ms) { m_connectTimeoutMs = ms < 0 ? 0 : ms; }
    int32_t get_ReadTimeoutMs() const { return m_readTimeoutMs; }
    void put_ReadTimeoutMs(int32_t ms) { m_readTimeoutMs = ms < 0 ? 0 : ms; }
    int32_t get_MaxPacketSize() const { return m_maxPacketSize; }
    void put_MaxPacketSize(int32_t n) { m_maxPacketSize = n; }
    int32_t get_HeartbeatMs() const { return m_heartbeatMs; }
    void put_HeartbeatMs(int32_t ms);
    bool get_KeepSessionLog() const { return m_keepSessionLog; }
    void put_KeepSessionLog(bool on);
    bool get_VerboseLogging() const { return m_verboseLogging; }
    void put_VerboseLogging(bool on) { m_verboseLogging = on; }
    bool get_TcpNoDelay() const { return m_tcpNoDelay; }
    void put_TcpNoDelay(bool on);
    void get_ClientIdentifier(XString& out) const { out.copyFromX(m_clientIdentifier); }
    void put_ClientIdentifier(const XString& id) { m_clientIdentifier.copyFromX(id); }
    bool get_PasswordChangeRequested() const { return m_passwordChangeRequested; }
    int32_t get_ChannelOpenFailCode() const { return m_channelOpenFailCode; }
    void get_ChannelOpenFailReason(XString& out) const;
    int32_t get_DisconnectCode() const { return m_disconnectCode; }
    void get_DisconnectReason(XString& out) const;
    void get_SessionLog(XString& out) const;
    void get_HostKeyFingerprint(XString& out) const;
    void get_Version(XString& out) const { out.setFromUtf8(kVersion); }
    // Logs "Must first connect to the SSH server." when false.
    bool get_IsConnected();
    // Whether the bare-LF conversion of sent text is on (diagnostics, tests).
    bool bareLf() const { return m_bareLf; }
    uint32_t channelWindowSize() const { return m_channelWindowSize; }
    // For the benchmark that compares window sizes.
    void setChannelWindowSize(uint32_t n) { m_channelWindowSize = n; }

    // ---- Connection and login ----------------------------------------------
    [[nodiscard]] bool Connect(const XString& hostname, int32_t port, ProgressEvent* event);
    void Disconnect();
    [[nodiscard]] bool AuthenticatePw(const XString& login, const XString& password,
                                      ProgressEvent* event);
    [[nodiscard]] bool ReKey(ProgressEvent* event);
    [[nodiscard]] bool SendIgnore(ProgressEvent* event);

    // ---- Channels ----------------------------------------------------------
    [[nodiscard]] int32_t OpenSessionChannel(ProgressEvent* event);
    [[nodiscard]] int32_t OpenDirectTcpIpChannel(const XString& hostname, int32_t port,
                                                 ProgressEvent* event);
    [[nodiscard]] int32_t OpenCustomChannel(const XString& channelType, ProgressEvent* event);
    [[nodiscard]] bool SendReqPty(int32_t channel, const XString& termEnvVar, int32_t widthInChars,
                                  int32_t heightInRows, int32_t pixWidth, int32_t pixHeight,
                                  ProgressEvent* event);
    [[nodiscard]] bool SendReqX11Forwarding(int32_t channel, bool singleConnection,
                                            const XString& authProt, const XString& authCookie,
                                            int32_t screenNum, ProgressEvent* event);
    [[nodiscard]] bool SendReqSetEnv(int32_t channel, const XString& name, const XString& value,
                                     ProgressEvent* event);
    [[nodiscard]] bool SendReqShell(int32_t channel, ProgressEvent* event);
    [[nodiscard]] bool SendReqExec(int32_t channel, const XString& command, ProgressEvent* event);
    [[nodiscard]] bool SendReqSubsystem(int32_t channel, const XString& subsystemName,
                                        ProgressEvent* event);
    [[nodiscard]] bool SendReqWindowChange(int32_t channel, int32_t widthInChars,
                                           int32_t heightInRows, int32_t pixWidth,
                                           int32_t pixHeight, ProgressEvent* event);
    [[nodiscard]] bool SendReqSignal(int32_t channel, const XString& signalName,
                                     ProgressEvent* event);
    [[nodiscard]] bool SendReqXonXoff(int32_t channel, bool clientCanDo, ProgressEvent* event);
    [[nodiscard]] bool SetTtyMode(const XString& name, int32_t value);
    void ClearTtyModes();
    [[nodiscard]] bool ChannelSendString(int32_t channel, const XString& text,
                                         const XString& charset, ProgressEvent* event);
    [[nodiscard]] bool ChannelSendEof(int32_t channel, ProgressEvent* event);
    [[nodiscard]] bool ChannelSendClose(int32_t channel, ProgressEvent* event);
    bool ChannelReceivedEof(int32_t channel);
    bool ChannelReceivedClose(int32_t channel);
    bool ChannelReceivedExitStatus(int32_t channel);
    int32_t GetChannelExitStatus(int32_t channel);
    bool ChannelIsOpen(int32_t channel);
    int32_t NumOpenChannels();
    int32_t GetChannelNumber(int32_t index);
    [[nodiscard]] bool GetChannelType(int32_t index, XString& out);

    // ---- Receiving ---------------------------------------------------------
    int32_t ChannelRead(int32_t channel, ProgressEvent* event);
    int32_t ChannelPoll(int32_t channel, int32_t pollTimeoutMs, ProgressEvent* event);
    int32_t ChannelReadAndPoll(int32_t channel, int32_t pollTimeoutMs, ProgressEvent* event);
    int32_t ChannelReadAndPoll2(int32_t channel, int32_t pollTimeoutMs, int32_t maxNumBytes,
                                ProgressEvent* event);
    [[nodiscard]] bool ChannelReceiveToClose(int32_t channel, ProgressEvent* event);
    [[nodiscard]] bool ChannelReceiveUntilMatch(int32_t channel, const XString& matchPattern,
                                                const XString& charset, bool caseSensitive,
                                                ProgressEvent* event);
    [[nodiscard]] bool GetReceivedText(int32_t channel, const XString& charset, XString& out);
    [[nodiscard]] bool PeekReceivedText(int32_t channel, const XString& charset, XString& out);
    [[nodiscard]] bool GetReceivedTextS(int32_t channel, const XString& substr,
                                        const XString& charset, XString& out);
    int32_t GetReceivedNumBytes(int32_t channel);

    // ---- Internal ----------------------------------------------------------
    // After a failed read or request: drops the transport when the server
    // disconnected or the socket is gone, keeping its session log.
    void checkDisconnect(const IoOutcome& status, bool disconnectReceived);
    SshChannel* findChannel(int32_t clientNum);
    int32_t serverChannelNum(int32_t clientNum);
    // Drops channels with nothing left to read that received CLOSE (any
    // state at all with `all`).
    void removeChannel(bool all, bool logIt);
    [[nodiscard]] bool setTtyModeByName(const XString& name, int32_t value);
    const std::vector<std::string>& ttyModeNames() const { return m_ttyModeNames; }
    const std::vector<uint32_t>& ttyModeValues() const { return m_ttyModeValues; }
    SshTransport* transport() { return m_transport.get(); }

private:
    struct Op;
    // Logs the number as "channel" and finds it; null with the error
    // "Channel not found" when it is not in the table.
    SshChannel* channelArg(Op& op, int32_t channel);
    std::unique_ptr<SshChannel> newChannel(const char* type);
    void addChannel(std::unique_ptr<SshChannel> channel);
    void deleteAllChannels();
    void dropTransport(bool saveLog);
    [[nodiscard]] int32_t openChannel(Op& op, std::unique_ptr<SshChannel> channel,
                                      const char* doneText, bool logServerNum);
    // One channel request: the frame, the channel lookup, the send and a
    // lost connection handled.
    template <class LogArgs, class Send>
    [[nodiscard]] bool channelRequest(const char* context, int32_t channel, ProgressEvent* event,
                                      LogArgs logArgs, Send send);
    // Call trace on around channel traffic; logged as "SshLog" after.
    void traceOn();
    void traceOff();
    [[nodiscard]] bool readInto(Op& op, SshChannel& ch, uint32_t idleMs, int32_t site, bool& eof,
                                bool& close, bool& disconnected, IoOutcome& status);
    int32_t channelReadAndPollInner(int32_t channel, int32_t pollTimeoutMs, int32_t maxNumBytes,
                                    ProgressEvent* event);
    [[nodiscard]] bool receivedText(const char* context, int32_t channel, const XString& charset,
                                    XString& out, bool take);

    StringBuffer m_savedSessionLog;
    bool m_authenticated = false;
    bool m_keepSessionLog = false;
    bool m_verboseLogging = false;
    bool m_passwordChangeRequested = false;
    XString m_clientIdentifier;
    std::vector<std::unique_ptr<SshChannel>> m_channels;
    int32_t m_nextChannelNum = 0;
    int32_t m_heartbeatMs = 0;
    int32_t m_idleTimeoutMs = 30000;
    int32_t m_connectTimeoutMs = 30000;
    int32_t m_readTimeoutMs = 0;
    uint32_t m_channelWindowSize = kChannelWindowSize;
    int32_t m_maxPacketSize = 0x8000;
    bool m_bareLf = false;
    int32_t m_channelOpenFailCode = 0;
    StringBuffer m_channelOpenFailReason;
    int32_t m_disconnectCode = 0;
    StringBuffer m_disconnectReason;
    std::vector<std::string> m_ttyModeNames;
    std::vector<uint32_t> m_ttyModeValues;
    bool m_tcpNoDelay = true;
    std::unique_ptr<SshTransport> m_transport;
};

} // namespace tessaro
