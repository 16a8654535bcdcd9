#pragma once

#include "core/TessaroObject.h"
#include "core/output/Output.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/LoggedSocket2.h"
#include "net/auth/TessaroSSPI.h"

#include <cstdint>

namespace tessaro {

class HttpControl;
class LogBase;
class ProgressMonitor;
class SChannel;

// One HTTP or HTTPS connection of the pool: opened directly, through a SOCKS
// proxy or through an HTTP proxy tunnel, kept open between requests. As an
// Output it sends what is written to it over the connection (a streamed
// request body).
class HttpClient : public TessaroObject, public Output, public PackageExchange {
public:
    HttpClient();
    ~HttpClient() override;

    // Makes sure the connection to the server (or its proxy) is open;
    // newConnection tells whether it had to be opened.
    bool httpConnect(HttpControl& control, const char* host, int32_t port, bool tls, LogBase& log,
                     ProgressMonitor* monitor, bool& newConnection);
    bool connectSocket(TessaroSocket& socket, const char* host, int32_t port,
                       HttpControl& control, LogBase& log, ProgressMonitor* monitor);
    bool connectSChannel(SChannel& channel, const char* host, int32_t port, HttpControl& control,
                         LogBase& log, ProgressMonitor* monitor);
    // CONNECT through the HTTP proxy, then TLS inside the tunnel.
    bool proxySslConnect(const char* proxyHost, int32_t proxyPort, const char* host, int32_t port,
                         LoggedSocket2* connection, HttpControl& control,
                         ProgressMonitor* monitor, LogBase& log);
    void closeConnection(LogBase& log);
    void closeTls(SChannel& channel, HttpControl& control, ProgressMonitor* monitor, LogBase& log);
    void closeAll(HttpControl& control, ProgressMonitor* monitor, LogBase& log);

    const StringBuffer& getHost() const { return m_host; }
    int32_t getPort() const { return m_port; }
    void setSessionLogFile(const char* path) { m_socket.setSessionLogFile(path); }
    LoggedSocket2& connection() { return m_socket; }

    // The output role's settings (copied from the options before a streamed
    // send) and what the server said meanwhile.
    void setStream(bool tls, int32_t heartbeatMs, int32_t readTimeoutSec, int32_t chunkSize);
    DataBuffer& earlyResponse() { return m_socket.pending(); }

    // Output
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override;
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count,
                     ProgressMonitor* monitor, LogBase& log) override;
    void describe(StringBuffer& out) override { out.append("HTTP"); }

private:
    // Lower case, no scheme prefix, no '/', cut at ':', trimmed.
    static void cleanHost(const char* in, StringBuffer& out);
    void applyTlsOptions(SChannel& channel, HttpControl& control);

    StringBuffer m_host;
    int32_t m_port = 80;
    LoggedSocket2 m_socket;
    int32_t m_sendChunkSize = 65535;
    StringBuffer m_authScheme;
    bool m_streamTls = false;
    int32_t m_streamHeartbeatMs = 0;
    int32_t m_streamReadTimeoutSec = 30;
};

} // namespace tessaro
