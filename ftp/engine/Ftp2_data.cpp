// Data connections of the FTP engine: passive (EPSV, PASV), active (PORT
// and accept) and their TLS conversion.

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "ftp/Ftp2.h"
#include "ftp/engine/FtpReplyParse.h"
#include "net/conn/Socket2.h"
#include "net/proxy/ClsSocksClient.h"
#include "net/tls/TlsSession.h"
#include "platform/ticks.h"

#include <cstdio>

namespace tessaro {

namespace {

// Counts all PORT commands of one setup, whether repeated or sent with a new port. Seven waits of
// 1600 ms fit between eight commands, so the pauses add up to at most 11.2 seconds.
constexpr int kMaxPortCommands = 8;
constexpr uint32_t kPortRetryWaitMs = 1600;

// Null, or a version other than 4 or 5, means the data connection is made directly.
bool viaSocks(ClsSocksClient* socks) {
    return socks != nullptr && (socks->socksVersion() == 4 || socks->socksVersion() == 5);
}

} // namespace

// Opens the outgoing connection of a passive transfer with the control connection's time-outs and
// abort handling. TLS is not started here; convertDataToTls does that as a separate step.
bool Ftp2::DataConnect(ClsSocksClient* socks, Socket2& data, LogBase& log, const char* host,
                       int32_t port, ProgressMonitor* pm) {
    LogContextExitor ctx(log, "DataConnect");
    log.LogData("hostname", host);
    log.LogDataLong("port", port);
    data.setConnectTimeoutSecs(static_cast<uint32_t>(m_connectTimeoutSecs));
    data.setIdleTimeoutMs(static_cast<uint32_t>(m_idleTimeoutMs));
    // Binds to a local address only if one is configured; otherwise the system picks it.
    if (m_clientIpAddress.getSize() != 0) {
        log.LogData("ClientIpAddr", m_clientIpAddress.getString());
        data.setClientBindIp(m_clientIpAddress.getString());
    }
    data.setSslProtocol(m_sslProtocol.getString());
    // connect reports these two details, but callers here need only success or failure, so they
    // are dropped.
    bool dnsFailed = false;
    int32_t reason = 0;
    return data.connect(host, port, false, controlIo(log, pm), dnsFailed, reason, nullptr, socks,
                        nullptr);
}

// Asks the server for a port and connects to it. The caller owns the returned socket; null means
// failure, with the reason logged.
std::unique_ptr<Socket2> Ftp2::passiveDataSocket(ClsSocksClient* socks, LogBase& log,
                                                 ProgressMonitor* pm) {
    int32_t code = -1;
    StringBuffer reply;
    bool positive = false;
    // A local copy, so the reply is parsed by the form of the command really sent, even after a
    // fallback has changed the setting.
    bool epsv = m_useEpsv;
    for (;;) {
        if (!sendCommand(StringBuffer(epsv ? "EPSV" : "PASV"), log, pm)) {
            log.LogError("Failed to send PASV/EPSV command.");
            if (!isControlConnected()) log.LogError("No longer connected to FTP server.");
            return nullptr;
        }
        if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) {
            log.LogError("Failed to get response to PASV/EPSV command");
            return nullptr;
        }
        // Success is 227 for PASV and 229 for EPSV, so a 200 must answer something earlier. One
        // more reply is read and takes its place; a second stray one is not skipped.
        if (code == 200) {
            log.LogInfo("Out-of-sync response, auto-correcting...");
            log.LogData("reply", reply.getString());
            if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) {
                log.LogError("Failed to get response to PASV/EPSV command");
                return nullptr;
            }
        }
        // Runs at most once, since epsv is false on the next round: a 500 to PASV leaves the loop
        // and fails below.
        if (epsv && code == 500) {
            // Until a later FEAT lists EPSV again.
            m_useEpsv = false;
            epsv = false;
            continue;
        }
        break;
    }
    if (!positive) {
        log.LogError("PASV response status code indicates an error. ");
        log.LogDataLong("statusCode", code);
        return nullptr;
    }
    // The parsers get an upper-case copy, while the log keeps the reply as the server wrote it.
    StringBuffer upper(reply);
    upper.toUpperCase();

    // The data connection goes to the server we are talking to: its address
    // on the control connection, or through SOCKS the tunnel's target.
    StringBuffer serverAddr;
    // Through SOCKS the control socket's peer is the proxy, so its address would be the wrong
    // target; the host name is resolved by way of the proxy connection instead.
    if (viaSocks(socks))
        serverAddr.setSb(m_hostname);
    else
        serverAddr.setString(m_control->getConnectedIp());
    StringBuffer host;
    int32_t port = 0;
    bool privateAnnounced = false;
    if (epsv) {
        int fail = ftpreply::parseEpsv(upper, port);
        if (fail != 0) {
            // parseEpsv's failure number, 1 to 4, is the index here, and the number of dots tells
            // the cases apart in a log. A new failure number there needs a new entry here.
            static const char* const kMsg[] = {
                "", "Unrecognized EPSV reply.", "Unrecognized EPSV reply..",
                "Unrecognized EPSV reply...", "Unrecognized EPSV reply...."};
            log.LogError(kMsg[fail]);
            log.LogData("epsv_reply", reply.getString());
            return nullptr;
        }
        log.LogData("EPSV_reply", reply.getString());
        // An EPSV reply carries only a port, never an address.
        host.setSb(serverAddr);
    } else {
        uint8_t h[4];
        if (!ftpreply::parsePasv(upper, h, port)) {
            log.LogError("Malformed PASV reply");
            log.LogData("ReplyText", reply.getString());
            return nullptr;
        }
        char announced[20];
        std::snprintf(announced, sizeof announced, "%u.%u.%u.%u", h[0], h[1], h[2], h[3]);
        // A 192.168.x.x address is reachable only inside its own network, so a failed connection
        // to one earns the hint further down. Other private ranges are not looked for.
        privateAnnounced = h[0] == 192 && h[1] == 168;
        // The announced address is used only if the caller asked for it and did not also ask for
        // the host's address; the latter setting wins.
        if (m_honourPasvAddress && !m_passiveUseHostAddr) {
            host.setString(announced);
        } else {
            host.setSb(serverAddr);
            if (m_passiveUseHostAddr) log.LogData("PassiveHostAddress", host.getString());
            // This compares text, so through SOCKS, where host may be a name, the message can
            // appear even if both mean the same machine.
            if (!host.equals(announced)) {
                log.LogInfo("Not connecting to the address the PASV reply names.");
                log.LogData("announcedAddr", announced);
            }
        }
    }
    log.LogData("hostAddr", host.getString());
    auto data = std::make_unique<Socket2>();
    if (!DataConnect(socks, *data, log, host.getString(), port, pm)) {
        if (privateAnnounced && m_honourPasvAddress)
            log.LogInfo("Try setting the PassiveUseHostAddr property = true");
        return nullptr;
    }
    return data;
}

// Opens a listening port and announces it with PORT. On success m_listener is left listening, and
// acceptDataConnection later takes the server's connection from it. refused521 is set only for a
// 521 reply.
bool Ftp2::activeDataSocket(LogBase& log, ProgressMonitor* pm, bool& refused521,
                            int32_t verbosity) {
    refused521 = false;
    const uint32_t start = platform::tickCountMs();
    int portCommands = 0;
    bool newPort = true;
    StringBuffer arg;
    for (;;) {
        if (newPort) {
            // A retry with a new port must first release the listener of the round before.
            m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
            if (verbosity >= 0)
                log.LogInfo("Using ephemeral port range for Active data connection.");
            m_listener->setClientBindIp(m_clientIpAddress.getString());
            if (!m_listener->listenAnyPort(log)) return false;
            StringBuffer listenIp, localIp;
            int32_t dataPort = 0, controlPort = 0;
            // The port comes from the listener but the address from the control connection's local
            // end, which is the address that already carries traffic to this server.
            if (!m_listener->getLocalIpAndPort(listenIp, dataPort, log) ||
                !m_control->getLocalIpAndPort(localIp, controlPort, log) ||
                localIp.getSize() == 0) {
                log.LogError(
                    "Failed to get socket's IP address. Socket may already be disconnected.");
                return false;
            }
            if (pm && pm->event()) pm->event()->ComponentEvent7(0, dataPort);
            if (verbosity >= 0) log.LogDataLong("dataPort", dataPort);
            arg.setSb(localIp);
            arg.replaceChar('.', ',');
            arg.appendChar(',');
            arg.appendInt(dataPort / 256);
            arg.appendChar(',');
            arg.appendInt(dataPort % 256);
            if (verbosity >= 0) log.LogData("MyIP", localIp.getString());
            newPort = false;
        }
        StringBuffer cmd("PORT ");
        cmd.appendSb(arg);
        if (!sendCommand(cmd, log, pm)) return false;
        ++portCommands;
        int32_t code = -1;
        StringBuffer reply;
        bool positive = false;
        if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) return false;
        // These replies concern the command and not the port, so the same line is sent again. The
        // second text shows PORT arriving without its first letter.
        const bool notUnderstood = reply.containsIgnoreCase("command not understood") ||
                                   reply.containsIgnoreCase("Command ORT not implemented");
        const bool illegal = reply.containsIgnoreCase("Illegal PORT Command");
        if (notUnderstood || illegal) {
            log.LogData("PortReply", reply.getString());
            // Checked before the wait, so the last failure returns without a pointless pause.
            if (portCommands >= kMaxPortCommands) return false;
            sleepMs(kPortRetryWaitMs);
            if (notUnderstood) {
                log.LogInfo("Retrying PORT command.");
            } else {
                log.LogInfo("Retrying with new port.");
                // The server objected to the address or port itself, so repeating the same
                // argument would not help.
                newPort = true;
            }
            continue;
        }
        if (positive) {
            if (verbosity >= 0)
                log.LogDataLong("SetupDataSocketTimeMS",
                                static_cast<int32_t>(platform::tickCountMs() - start));
            return true;
        }
        log.LogData("PortReply", reply.getString());
        if (code == 521) refused521 = true;
        if (code == 504) {
            log.LogInfo("Possible solutions: (1) try calling ClearControlChannel (if using "
                        "AuthTls/AuthSsl) or (2) try using passive mode.");
            log.LogInfo("or.. (3) try setting the ForcePortIpAddress property equal to the "
                        "keyword \"control\"");
        }
        return false;
    }
}

// Waits for the server to connect to the port activeDataSocket announced. Null means no
// connection; aborted tells whether the caller stopped the wait.
std::unique_ptr<Socket2> Ftp2::acceptDataConnection(LogBase& log, ProgressMonitor* pm,
                                                    uint32_t maxWaitMs, bool& aborted) {
    aborted = false;
    const uint32_t start = platform::tickCountMs();
    StringBuffer server(m_control->getConnectedIp());
    for (;;) {
        // Unsigned subtraction gives the right elapsed time even if the tick counter wraps in
        // between.
        uint32_t elapsed = platform::tickCountMs() - start;
        // Each accept gets only what is left: of 30000 ms, 12000 spent leaves 18000. The floor of
        // 1 avoids passing 0.
        uint32_t left = maxWaitMs > elapsed ? maxWaitMs - elapsed : 1;
        std::unique_ptr<Socket2> conn =
            m_listener->acceptNextConnection(left, controlIo(log, pm), aborted);
        if (!conn) return nullptr;
        // Only the server may deliver the data.
        if (server.getSize() == 0 || server.equals(conn->getConnectedIp())) return conn;
        log.LogError("Closed a data connection from an unexpected address.");
        log.LogData("remoteAddr", conn->getConnectedIp());
        conn->forceCloseAll(log);
        // Turning a stranger away does not restart the clock, so repeated wrong connections cannot
        // stretch the wait past maxWaitMs.
        if (platform::tickCountMs() - start >= maxWaitMs) return nullptr;
    }
}

// Starts TLS on a data connection that is already open, whether passive or accepted.
bool Ftp2::convertDataToTls(Socket2& data, LogBase& log, ProgressMonitor* pm,
                            bool& closedByServer) {
    closedByServer = false;
    data.setIdleTimeoutMs(static_cast<uint32_t>(m_idleTimeoutMs));
    data.setSslProtocol(m_sslProtocol.getString());
    // The data connection checks the same certificate as the control one.
    data.setRequireSslCertVerify(true);
    // The socket was opened by address or accepted, so it may not know the host name the
    // certificate is to be checked against.
    if (m_hostname.getSize() != 0) data.setTlsHostName(m_hostname.getString());
    // The data connection reaches the control connection's server: it offers
    // that session (under the same certificate name), as the server expects.
    if (std::shared_ptr<const TlsSession> session = m_control->tlsSession())
        data.offerTlsSession(session, session->peer);
    bool ignored = false;
    // The handshake is bounded by the idle time-out, from its start.
    bool ok = data.convertToTls(controlIo(log, pm).withIdleBudget(), nullptr, ignored);
    if (!ok) {
        LogNull quiet;
        // Lets the caller tell a server that hung up from a handshake that failed on a live
        // connection. The probe's own messages go to a null log so they do not bury the real
        // error.
        closedByServer = !data.isConnected(quiet, false);
    } else if (data.tlsSessionResumed()) {
        // A full handshake is a success too; resumption is only noted.
        log.LogInfo("The data connection resumed the control connection's TLS session.");
    }
    return ok;
}

} // namespace tessaro
