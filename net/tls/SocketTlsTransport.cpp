#include "net/tls/SocketTlsTransport.h"

#include "core/text/DataBuffer.h"
#include "net/socket/SocketReadParams.h"
#include "net/socket/TessaroSocket.h"

namespace tessaro {

SocketTlsTransport::~SocketTlsTransport() = default;

bool SocketTlsTransport::readExact(uint32_t count, DataBuffer& out, LogBase& log) {
    const uint32_t before = out.getSize();
    return m_socket.ReadN(count, out, m_params, log) && out.getSize() - before == count;
}

bool SocketTlsTransport::sendAll(const DataBuffer& bytes, LogBase& log) {
    return m_socket.sendDataBuffer(bytes, 4096, m_params.heartbeatMs, log, m_params.monitor);
}

bool SocketTlsTransport::waitReadable(LogBase& log) {
    return m_socket.waitReadable(m_params.heartbeatMs, m_socket.getIdleTimeoutMs(),
                                 m_params.monitor, m_params.fatal, m_params.aborted,
                                 m_params.timedOut, log);
}

bool SocketTlsTransport::isConnected() {
    return m_socket.isConnected();
}

void SocketTlsTransport::closeConnection(LogBase& log) {
    m_socket.close(log);
}

bool SocketTlsTransport::timedOut() const {
    return m_params.timedOut;
}

bool SocketTlsTransport::aborted() const {
    return m_params.aborted;
}

bool SocketTlsTransport::fatalError() const {
    return m_params.fatal;
}

uint32_t SocketTlsTransport::idleTimeoutMs() const {
    return m_socket.getIdleTimeoutMs();
}

} // namespace tessaro
