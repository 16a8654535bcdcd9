// The SSH client object: settings, Connect, login, re-key, Disconnect and
// the handling of a lost connection.
#include "ssh/client/ClsSsh.h"

#include "core/log/LogBase.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "ssh/client/ClsSshOp.h"

#include <cstring>
#include <string_view>

namespace tessaro {

// One identification for the object and the transport, naming the version.
static_assert(std::string_view(ClsSsh::kDefaultClientIdentifier) ==
              SshTransport::kDefaultClientIdentifier);
// Breaks the build when the version is changed in one constant but not in the other.
static_assert(std::string_view(ClsSsh::kDefaultClientIdentifier).ends_with(ClsSsh::kVersion));

// Each new object starts with one terminal mode already set, ERASE as 127 (the DEL character).
ClsSsh::ClsSsh() {
    m_clientIdentifier.setFromUtf8(kDefaultClientIdentifier);
    XString erase;
    erase.setFromUtf8("ERASE");
    (void)setTtyModeByName(erase, 127); // a known mode name: cannot fail
}

ClsSsh::~ClsSsh() {
    CritSecExitor lock(*this);
    m_transport.reset();
    m_channels.clear();
}

// Negative values become 0. A live transport gets the new value at once, together with the stored
// connect timeout; put_ConnectTimeoutMs alone only stores its value, which reaches a transport
// here or in the next Connect.
void ClsSsh::put_IdleTimeoutMs(int32_t ms) {
    CritSecExitor lock(*this);
    m_idleTimeoutMs = ms < 0 ? 0 : ms;
    if (m_transport)
        m_transport->setSocketTimeouts(static_cast<uint32_t>(m_idleTimeoutMs),
                                       static_cast<uint32_t>(m_connectTimeoutMs));
}

// The value is stored as given, so the getter returns a negative one unchanged; only the transport
// sees it as 0.
void ClsSsh::put_HeartbeatMs(int32_t ms) {
    m_heartbeatMs = ms;
    if (m_transport) m_transport->setHeartbeatMs(static_cast<uint32_t>(ms < 0 ? 0 : ms));
}

void ClsSsh::put_KeepSessionLog(bool on) {
    m_keepSessionLog = on;
    if (m_transport) m_transport->setKeepSessionLog(on);
}

void ClsSsh::put_TcpNoDelay(bool on) {
    m_tcpNoDelay = on;
    // Turning the option off during a connection only stores it; the next Connect hands it to the
    // new transport.
    if (on && m_transport) m_transport->setTcpNoDelay(true);
}

void ClsSsh::get_ChannelOpenFailReason(XString& out) const {
    out.setFromUtf8(m_channelOpenFailReason.getString());
}

void ClsSsh::get_DisconnectReason(XString& out) const {
    out.setFromUtf8(m_disconnectReason.getString());
}

void ClsSsh::get_SessionLog(XString& out) const {
    // The live transport's log wins; the saved copy is read only after the transport is gone.
    out.setFromUtf8(m_transport ? m_transport->sessionLog().getString()
                                : m_savedSessionLog.getString());
}

void ClsSsh::get_HostKeyFingerprint(XString& out) const {
    out.clear();
    if (m_transport) out.setFromUtf8(m_transport->hostKeyFingerprint().getString());
}

bool ClsSsh::get_IsConnected() {
    // A transport can still exist after its connection was lost, so both are checked. Each false
    // answer adds an error to the log, which matters to callers that poll. Nothing is dropped
    // here.
    if (m_transport && !m_transport->connectionLost()) return true;
    log().LogError("Must first connect to the SSH server.");
    return false;
}

// The session log belongs to the transport, so it has to be copied before the reset. Without
// `saveLog`, the log saved earlier stays. The channel table is not touched; Connect and Disconnect
// empty it themselves through deleteAllChannels.
void ClsSsh::dropTransport(bool saveLog) {
    if (!m_transport) return;
    if (saveLog) m_savedSessionLog.setSb(m_transport->sessionLog());
    m_transport.reset();
}

void ClsSsh::deleteAllChannels() {
    m_channels.clear();
}

bool ClsSsh::Connect(const XString& hostname, int32_t port, ProgressEvent* event) {
    Op op(*this, "Connect", event);
    m_authenticated = false;
    XString host;
    host.copyFromX(hostname);
    StringBuffer utf8(host.getUtf8());
    // Only the lower-case prefix is taken off; "SFTP://" stays part of the name.
    if (utf8.beginsWithIgnoreCase("sftp://")) host.replaceFirstUtf8("sftp://", "");
    op.log.LogData("hostname", host.getUtf8());
    op.log.LogDataLong("port", port);

    // Everything left from the previous connection goes before the new one is tried, so the
    // failure codes and reasons a script reads after this call do not come from an earlier server.
    dropTransport(false);
    deleteAllChannels();
    m_channelOpenFailCode = 0;
    m_channelOpenFailReason.clear();
    m_disconnectCode = 0;
    m_disconnectReason.clear();
    // A server met before may have asked for bare LF line ends; this one
    // has not said so yet.
    m_bareLf = false;

    m_transport = std::make_unique<SshTransport>();
    SshTransport& t = *m_transport;
    // All settings go in before connectAndKex, which opens the connection and runs the key
    // exchange; the identifier, for one, is sent at the very start of the SSH conversation.
    t.setHeartbeatMs(static_cast<uint32_t>(m_heartbeatMs < 0 ? 0 : m_heartbeatMs));
    t.setKeepSessionLog(m_keepSessionLog);
    t.setSocketTimeouts(static_cast<uint32_t>(m_idleTimeoutMs),
                        static_cast<uint32_t>(m_connectTimeoutMs));
    t.setHostname(host.getUtf8());
    t.setPort(port);
    t.setClientIdentifier(m_clientIdentifier.getAnsi());
    // The dialer sets TCP_NODELAY from the connect on, key exchange included.
    t.setTcpNoDelay(m_tcpNoDelay);

    IoOutcome status;
    // This object is itself the holder of the SOCKS and HTTP proxy settings through its base
    // classes, so both pointers refer to it.
    ClsSocksClient* socks = this;
    ClsHttpProxyClient* http = this;
    if (!t.connectAndKex(socks, http, op.monitor(), op.log, status, m_verboseLogging)) {
        dropTransport(false);
        return op.finish(false);
    }
    // Matches the text anywhere in the server's version line. The flag stays set until the next
    // Connect clears it.
    if (std::strstr(t.serverVersion().getString(), "SSH-2.0-Cisco-1.") != nullptr) {
        op.log.LogInfo("Cisco SSH server requires commands sent with bare-LF line endings (not "
                       "CRLF line endings).");
        m_bareLf = true;
    }
    // An SSH ignore message has no effect on the server, so it serves as a first packet after the
    // key exchange. Whether it could be sent decides the result of Connect.
    DataBuffer empty;
    return op.finish(t.sendIgnore(empty, op.monitor(), op.log, m_verboseLogging));
}

// Can be called without a connection; it then only clears the channels and the login state. The
// disconnect code and reason are kept for the script to read.
void ClsSsh::Disconnect() {
    Op op(*this, "Disconnect");
    if (m_transport) {
        m_savedSessionLog.setSb(m_transport->sessionLog());
        m_transport->closeSocket(op.log);
        m_transport.reset();
    }
    deleteAllChannels();
    m_authenticated = false;
}

bool ClsSsh::AuthenticatePw(const XString& login, const XString& password, ProgressEvent* event) {
    Op op(*this, "AuthenticatePw", event);
    // Cleared ahead of the early returns, so a call that fails before reaching the server does not
    // report a request from an earlier login.
    m_passwordChangeRequested = false;
    if (!op.needConnection(*this)) return op.finish(false);
    if (m_authenticated) {
        op.log.LogError("Already authenticated.");
        return op.finish(false);
    }
    IoOutcome status;
    const bool ok = m_transport->authenticatePassword(login, password, op.monitor(), op.log, status,
                                                      m_verboseLogging, m_passwordChangeRequested);
    if (ok) {
        m_authenticated = true;
    } else if (status.closed || status.fatal) {
        op.log.LogError("Socket connection lost.");
        dropTransport(true);
    }
    return op.finish(ok);
}

bool ClsSsh::ReKey(ProgressEvent* event) {
    Op op(*this, "ReKey", event);
    if (!op.needConnection(*this)) return op.finish(false);
    IoOutcome status;
    const bool ok = m_transport->reKey(op.monitor(), op.log, status, m_verboseLogging);
    // As with a login, a failure that leaves the socket usable keeps the transport; otherwise its
    // session log is saved as it is dropped.
    if (!ok && (status.closed || status.fatal)) {
        op.log.LogError("Socket connection lost.");
        dropTransport(true);
    }
    return op.finish(ok);
}

bool ClsSsh::SendIgnore(ProgressEvent* event) {
    Op op(*this, "SendIgnore", event);
    if (!op.needConnection(*this)) return op.finish(false);
    DataBuffer empty;
    return op.finish(m_transport->sendIgnore(empty, op.monitor(), op.log, m_verboseLogging));
}

// Sorts a failure by its most telling cause and then drops the transport. A failure that matches
// none of the cases, such as a timeout on a healthy connection, returns early and keeps it.
void ClsSsh::checkDisconnect(const IoOutcome& status, bool disconnectReceived) {
    if (!m_transport) return;
    LogBase& lg = log();
    // Tested first because a server usually closes the socket right after its disconnect message.
    // If the lost-connection case came earlier, the server's code and reason would not be
    // recorded.
    if (disconnectReceived || m_transport->disconnectReceived()) {
        lg.LogInfo("Received SSH disconnect!");
        // Copied into this object because the transport holding them is destroyed below; they stay
        // readable until the next Connect.
        m_disconnectCode = m_transport->disconnectCode;
        m_disconnectReason.setSb(m_transport->disconnectReason);
        lg.LogDataLong("disconnectCode", m_disconnectCode);
        lg.LogData("disconnectReason", m_disconnectReason.getString());
    } else if (m_transport->closedWithReplyDue()) {
        lg.LogError("The connection was closed after a reply did not come, all channels closed.");
    } else if (status.closed || status.fatal || m_transport->connectionLost()) {
        lg.LogError("Socket connection lost, all channels closed.");
    } else {
        return;
    }
    dropTransport(true);
}

void ClsSsh::traceOn() {
    if (!m_transport) return;
    m_transport->setTrace(true);
    // Replaces any earlier trace, and the leading line break puts the first entry on a line of its
    // own in the log.
    m_transport->callTrace().setString("\r\n");
}

void ClsSsh::traceOff() {
    // The transport may have been dropped since traceOn, for instance by checkDisconnect; its
    // trace went with it and nothing is logged.
    if (!m_transport) return;
    log().LogData("SshLog", m_transport->callTrace().getString());
    m_transport->setTrace(false);
    m_transport->callTrace().clear();
}

} // namespace tessaro
