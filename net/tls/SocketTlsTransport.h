#pragma once

#include "net/tls/TlsTransport.h"

namespace tessaro {

class SocketReadParams;
class TessaroSocket;

// The TLS engine's connection over a TCP socket: exact reads and waits with
// the heartbeat, monitor and out-flags of one read-params record, sends in
// chunks of 4096 bytes.
class SocketTlsTransport : public TlsTransport {
public:
    SocketTlsTransport(TessaroSocket& socket, SocketReadParams& params)
        : m_socket(socket), m_params(params) {}
    ~SocketTlsTransport() override;

    bool readExact(uint32_t count, DataBuffer& out, LogBase& log) override;
    bool sendAll(const DataBuffer& bytes, LogBase& log) override;
    bool waitReadable(LogBase& log) override;
    bool isConnected() override;
    void closeConnection(LogBase& log) override;
    bool timedOut() const override;
    bool aborted() const override;
    bool fatalError() const override;
    uint32_t idleTimeoutMs() const override;

private:
    TessaroSocket& m_socket;
    SocketReadParams& m_params;
};

} // namespace tessaro
