#pragma once

#include "net/conn/TlsChannel.h"

#include <memory>

namespace tessaro {

class SChannelTessaro;

// The TLS channel a client connection holds: one SChannelTessaro, to which
// every operation goes. With no channel every operation does nothing and
// answers false (0 for the fail reason).
class SChannel : public TlsChannel {
public:
    SChannel();
    ~SChannel() override;

    int32_t getFailReason() override;
    void setBindAddress(const char* ip, int32_t port) override;
    void setIdleTimeoutMs(uint32_t ms) override;
    void setConnectTimeoutSecs(uint32_t seconds) override;
    void setSslProtocol(const char* name) override;
    void setHostName(const StringBuffer& host) override;
    void setTcpNoDelay(bool on) override;
    bool isConnected(LogBase& log, bool verbose) override;
    bool getLocalHostname(StringBuffer& out, LogBase& log) override;
    [[nodiscard]] bool connect(const char* host, int32_t port, const IoContext& io,
                               bool& dnsFailedOut, const ExtPtrArray* clientCerts) override;
    [[nodiscard]] bool handshakeOnSocket(TessaroSocket& plainSocket, const IoContext& io,
                                         const ExtPtrArray* clientCerts) override;
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, const IoContext& io,
                                 IoOutcome& outcome) override;
    using TlsChannel::sendBytes;
    [[nodiscard]] bool receiveBytes(DataBuffer& out, const IoContext& io, IoOutcome& outcome,
                                    bool& endOfSession, int32_t calledFrom) override;
    [[nodiscard]] bool shutdown(bool closeSocket, const IoContext& io) override;
    void forceClose(LogBase& log) override;
    TessaroSocket& tcpSocket() override;
    void takeHeldBytes(DataBuffer& out) override;
    bool holdsReceived() override;
    bool serverCertVerified() override;
    void setRequireSslCertVerify(bool on) override;
    bool getRequireSslCertVerify() override;
    void setResumption(std::shared_ptr<const TlsSession> offer, const StringBuffer& peer,
                       bool keepSession) override;
    std::shared_ptr<const TlsSession> session() override;
    bool sessionResumed() override;

    // A send that keeps what the server sends meanwhile for the next reads
    // (SChannelTessaro::sendBytesCollecting).
    [[nodiscard]] bool sendBytesCollecting(const void* data, uint32_t length, const IoContext& io,
                                           IoOutcome& outcome);
    // Settings of the channel's connection (nothing without one).
    void setVerbose(bool on);
    void setRateMonitoring(bool on);
    void resetRateMonitors();
    void setReadTimeoutSecs(uint32_t seconds);
    void setPort(int32_t port);
    // Later connects go through this HTTP proxy's CONNECT ("http://" and
    // every "/" are removed from the host).
    void setHttpProxy(const char* host, int32_t port);

    SChannelTessaro* channel() { return m_channel.get(); }

private:
    std::unique_ptr<SChannelTessaro> m_channel;
};

} // namespace tessaro
