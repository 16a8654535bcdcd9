#pragma once

#include "net/IoOutcome.h"
#include "net/socket/IoContext.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class DataBuffer;
class ExtPtrArray;
class LogBase;
class StringBuffer;
class TessaroSocket;
class TlsSession;

// What the client connection (Socket2) and the dialer need of a TLS
// channel: a TLS client connection over its own TessaroSocket, started over
// a plain socket that is already connected (implicit TLS once the route
// stands, STARTTLS, or after a proxy handshake), which the channel then
// takes over.
//
// The operations mirror those of the socket: the context of the call,
// booleans, the reason in the log, and the same out-flags, plus
// endOfSession for a close-notify.
class TlsChannel {
public:
    virtual ~TlsChannel() = default;

    // Why the last connect or handshake failed: the socket's connect-fail
    // code, or a TLS-level code of the channel's own; 0 when none.
    virtual int32_t getFailReason() = 0;
    virtual void setBindAddress(const char* ip, int32_t port) = 0;
    virtual void setIdleTimeoutMs(uint32_t ms) = 0;
    virtual void setConnectTimeoutSecs(uint32_t seconds) = 0;
    virtual void setSslProtocol(const char* name) = 0;
    virtual void setHostName(const StringBuffer& host) = 0;
    virtual void setTcpNoDelay(bool on) = 0;
    virtual bool isConnected(LogBase& log, bool verbose) = 0;
    virtual bool getLocalHostname(StringBuffer& out, LogBase& log) = 0;

    // TCP connect to host:port and TLS handshake.
    [[nodiscard]] virtual bool connect(const char* host, int32_t port, const IoContext& io,
                                       bool& dnsFailedOut, const ExtPtrArray* clientCerts) = 0;
    // TLS handshake over a connected plain socket; the channel takes the
    // connection over (the socket is left closed).
    [[nodiscard]] virtual bool handshakeOnSocket(TessaroSocket& plainSocket, const IoContext& io,
                                                 const ExtPtrArray* clientCerts) = 0;
    // outcome: why the send failed, as TessaroSocket::sendBytes tells it.
    [[nodiscard]] virtual bool sendBytes(const void* data, uint32_t length, const IoContext& io,
                                         IoOutcome& outcome) = 0;
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, const IoContext& io) {
        IoOutcome ignored;
        return sendBytes(data, length, io, ignored);
    }
    // Appends the application data of what arrives.
    [[nodiscard]] virtual bool receiveBytes(DataBuffer& out, const IoContext& io,
                                            IoOutcome& outcome, bool& endOfSession,
                                            int32_t calledFrom) = 0;
    // Sends a close-notify; closes the socket too when closeSocket is set.
    [[nodiscard]] virtual bool shutdown(bool closeSocket, const IoContext& io) = 0;
    // Closes without a close-notify and forgets the session.
    virtual void forceClose(LogBase& log) = 0;
    // The TCP connection the channel runs on (throttles, keep-alive, and
    // taking the connection back as plain TCP after CCC).
    virtual TessaroSocket& tcpSocket() = 0;
    // Moves out the bytes received on the TCP connection that no record has
    // taken yet (after CCC they are the first plain bytes).
    virtual void takeHeldBytes(DataBuffer& out) = 0;
    // Whether the channel holds received bytes it has not handed out: records
    // taken off the socket and not opened yet, or data opened and kept.
    virtual bool holdsReceived() = 0;
    // Whether the server's certificate passed verification in the last
    // handshake; and whether verification is required at all.
    virtual bool serverCertVerified() = 0;
    virtual void setRequireSslCertVerify(bool on) = 0;
    virtual bool getRequireSslCertVerify() = 0;

    // For the next handshake: the session to offer (null: none), the server
    // it goes to as the caller names it ("host:port"), and whether a full
    // handshake keeps its session for later. A session is offered only to
    // the server and certificate name it was made with, and only when its
    // certificate passed the check the channel requires.
    virtual void setResumption(std::shared_ptr<const TlsSession> offer, const StringBuffer& peer,
                               bool keepSession) = 0;
    // The session of the connection: the one its full handshake kept, or
    // the one it resumed; null for neither.
    virtual std::shared_ptr<const TlsSession> session() = 0;
    // The last handshake resumed a session.
    virtual bool sessionResumed() = 0;
};

// The channel a new client connection gets; null while this build has no
// TLS, and the connection then refuses TLS with a clear error.
[[nodiscard]] std::unique_ptr<TlsChannel> createTlsChannel();

} // namespace tessaro
