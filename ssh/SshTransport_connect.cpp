// Connection set-up: TCP (direct or through a proxy), identification lines
// and the KEXINIT negotiation.
#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "net/proxy/ProxyConnect.h"
#include "platform/sshsettings.h"
#include "ssh/SshKnownHosts.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

#include <strings.h>

namespace tessaro {

namespace {

const char* const kKexList = "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-"
                             "sha1,diffie-hellman-group1-sha1,diffie-hellman-group14-sha1";
const char* const kCipherList = "aes256-cbc,aes128-cbc,twofish256-cbc,twofish128-cbc,blowfish-cbc,"
                                "3des-cbc,arcfour128,arcfour256";
const char* const kMacList = "hmac-sha1,hmac-md5,none";

struct Choice {
    const char* name;
    int32_t id;
    const char* logText;
};

const Choice kCipherChoices[] = {
    {"aes256-cbc", 1, "Encryption: 256-bit AES"},
    {"aes128-cbc", 2, "Encryption: 128-bit AES"},
    {"twofish256-cbc", 3, "Encryption: 256-bit Twofish"},
    {"twofish128-cbc", 4, "Encryption: 128-bit Twofish"},
    {"blowfish-cbc", 5, "Encryption: Blowfish"},
    {"3des-cbc", 6, "Encryption: 3DES"},
    {"arcfour128", 7, "Encryption: arcfour128"},
    {"arcfour256", 8, "Encryption: arcfour256"},
};
const Choice kMacChoices[] = {
    {"hmac-sha1", 1, "MAC: HMAC-SHA1"},
    {"hmac-md5", 2, "MAC: HMAC-MD5"},
    {"none", 0, "MAC: None"},
};
const Choice kCompChoices[] = {{"none", 0, "Compression: none"}};
const Choice kKexChoices[] = {
    {"diffie-hellman-group-exchange-sha256", 256, "Key Exchange: DH Group Exchange SHA256"},
    {"diffie-hellman-group-exchange-sha1", 160, "Key Exchange: DH Group Exchange SHA1"},
    {"diffie-hellman-group1-sha1", 1, "Key Exchange: DH Group 1"},
    {"diffie-hellman-group14-sha1", 14, "Key Exchange: DH Group 14"},
};

bool offered(const std::vector<std::string>& list, const char* name) {
    for (const std::string& s : list)
        if (strcasecmp(s.c_str(), name) == 0) return true;
    return false;
}

// The first of ours that the server lists.
template <size_t N>
bool choose(const Choice (&ours)[N], const std::vector<std::string>& theirs, int32_t& out,
            LogBase& log) {
    for (const Choice& c : ours) {
        if (offered(theirs, c.name)) {
            out = c.id;
            log.LogInfo(c.logText);
            return true;
        }
    }
    return false;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& n : v) s += (s.empty() ? "" : ",") + n;
    return s;
}

} // namespace

std::vector<std::string> SshTransport::hostKeyPreference() const {
    std::vector<std::string> order;
    for (const std::string& t : m_recordedKeyTypes)
        if (t == "ssh-rsa" || t == "ssh-dss") order.push_back(t);
    const char* base[2] = {"ssh-dss", "ssh-rsa"};
    if (m_rsaFirst) std::swap(base[0], base[1]);
    for (const char* b : base)
        if (!offered(order, b)) order.emplace_back(b);
    return order;
}

void SshTransport::buildKexInit(DataBuffer& out) {
    out.clear();
    out.appendByte(20);
    TessaroRand::randomBytes(16, out);
    sshwire::appendSshString(kKexList, out);
    sshwire::appendSshString(joined(hostKeyPreference()).c_str(), out);
    sshwire::appendSshString(kCipherList, out);
    sshwire::appendSshString(kCipherList, out);
    sshwire::appendSshString(kMacList, out);
    sshwire::appendSshString(kMacList, out);
    sshwire::appendSshString("none", out);
    sshwire::appendSshString("none", out);
    sshwire::appendSshString("", out);
    sshwire::appendSshString("", out);
    out.appendByte(0);
    sshwire::appendUint32(0, out);
}

bool SshTransport::sendKexInit(ProgressMonitor* monitor, LogBase& log, bool verbose) {
    DataBuffer payload;
    buildKexInit(payload);
    m_I_C.copyFrom(payload);
    if (!sendMessage("KEXINIT", payload, monitor, log, verbose)) {
        log.LogError("Error sending KEXINIT message to server");
        return false;
    }
    return true;
}

bool SshTransport::parseKexInit(const DataBuffer& payload, LogBase& log) {
    m_I_S.copyFrom(payload);
    if (sshwire::payloadMsgType(payload) != 20) {
        log.LogError("Unexpected message received.  Expected KEXINIT.");
        log.LogDataLong("msgType", static_cast<int32_t>(sshwire::payloadMsgType(payload)));
        log.LogDataHex("payload", payload.getData(), payload.getSize());
        return false;
    }
    static const char* const kSessionLines[8] = {
        "TRAN* Key Algorithms: ", "TRAN* Host Key Algorithms: ", "TRAN* Out Encryption: ",
        "TRAN* In Encryption: ",  "TRAN* Out MAC: ",             "TRAN* In MAC: ",
        "TRAN* Out Compress: ",   "TRAN* In Compress: "};
    static const char* const kContexts[10] = {"KeyExchangeAlgs", "HostKeyAlgs", "EncCS", "EncSC",
                                              "MacCS", "MacSC", "CompCS", "CompSC", "LangCS",
                                              "LangSC"};
    std::vector<std::string> lists[10];
    uint32_t cursor = 17;
    for (int i = 0; i < 10; ++i) {
        StringBuffer raw;
        if (!sshwire::parseNameList(payload, cursor, lists[i], raw)) {
            log.LogError("Error in KEXINIT message from server");
            return false;
        }
        if (i < 8) sessionLogLine(kSessionLines[i], raw.getString(), "\r\n");
        LogContextExitor ctx(log, kContexts[i]);
        for (const std::string& n : lists[i]) log.LogData("algorithm", n.c_str());
    }
    unsigned char follows = 0;
    if (!sshwire::readByte(payload, cursor, follows)) {
        log.LogError("Error in KEXINIT message from server");
        return false;
    }

    Negotiated& n = m_negotiated;
    n.cipherCS = n.cipherSC = n.macCS = n.macSC = n.compCS = n.compSC = 0;
    bool ok = true;
    auto step = [&](bool result, const char* failText) {
        if (!result) {
            log.LogError(failText);
            ok = false;
        }
    };
    step(choose(kCipherChoices, lists[3], n.cipherSC, log),
         "Unable to agree upon server-to-client encryption algorithm.");
    step(choose(kCipherChoices, lists[2], n.cipherCS, log),
         "Unable to agree upon client-to-server encryption algorithm.");
    step(choose(kMacChoices, lists[5], n.macSC, log),
         "Unable to agree upon server-to-client MAC algorithm.");
    step(choose(kMacChoices, lists[4], n.macCS, log),
         "Unable to agree upon client-to-server MAC algorithm.");
    step(choose(kCompChoices, lists[7], n.compSC, log),
         "Unable to agree upon server-to-client compression algorithm.");
    step(choose(kCompChoices, lists[6], n.compCS, log),
         "Unable to agree upon client-to-server compression algorithm.");
    step(choose(kKexChoices, lists[0], n.kex, log), "Unable to agree upon key exchange algorithm.");
    bool hostKeyOk = false;
    for (const std::string& name : hostKeyPreference()) {
        if (offered(lists[1], name.c_str())) {
            bool rsa = name == "ssh-rsa";
            n.hostKey = rsa ? kHostKeyRsa : kHostKeyDss;
            log.LogInfo(rsa ? "Host Key Algorithm: RSA" : "Host Key Algorithm: DSS");
            hostKeyOk = true;
            break;
        }
    }
    step(hostKeyOk, "Unable to agree upon host key algorithm.");
    return ok;
}

void SshTransport::dhKeySizes(uint32_t& numBits, uint32_t& pbits) const {
    int32_t c = m_negotiated.cipherCS;
    numBits = (c == kAes256 || c == kTwofish256 || c == kArcfour256) ? 256 : c == k3Des ? 192 : 128;
    uint32_t cap = m_negotiated.kex == kKexGexSha256 ? 256 : 160;
    if (numBits > cap) numBits = cap;
    pbits = 512u << ((numBits - 1) / 64);
}

bool SshTransport::openConnection(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                  ProgressMonitor* monitor, LogBase& log) {
    bool dnsFailed = false;
    int32_t reason = 0;
    const char* host = m_hostname.getString();
    uint32_t timeout = m_socket.getConnectTimeoutMs();
    int32_t version = socks ? socks->socksVersion() : 0;
    if (version == 4)
        return socks4Connect(m_socket, host, m_port, nullptr, m_heartbeatMs, timeout, log,
                             dnsFailed, monitor, reason, *socks);
    if (version == 5)
        return socks5Connect(m_socket, host, m_port, nullptr, m_heartbeatMs, timeout, log,
                             dnsFailed, monitor, reason, *socks);
    if (httpProxy && httpProxy->hasHttpProxy())
        return HttpProxyConnect(m_socket, host, m_port, nullptr, m_heartbeatMs, timeout, log,
                                dnsFailed, monitor, reason, *httpProxy);
    return m_socket.connect(host, m_port, 0, m_heartbeatMs, log, dnsFailed, monitor);
}

bool SshTransport::readServerVersion(ProgressMonitor* monitor, LogBase& log) {
    uint32_t total = 0;
    for (;;) {
        DataBuffer line;
        if (!m_socket.receiveThrottled(line, m_heartbeatMs, log, monitor, true,
                                       kMaxLineBeforeVersion)) {
            log.LogError("Failed to read intial protocol version string");
            StringBuffer shown;
            escapeBytesForLog(line.getData(), line.getSize(), shown, 76);
            log.LogData("bytesReceived", shown.getString());
            return false;
        }
        StringBuffer text;
        text.appendN(line.getData(), static_cast<int32_t>(line.getSize()));
        log.LogData("initialDataFromSshServer", text.getString());
        if (text.beginsWith("SSH-")) {
            if (text.contains("FlowSsh")) {
                log.LogInfo("Preference will be given to RSA host key algorithm for FlowSsh...");
                m_rsaFirst = true;
            }
            while (text.getSize() > 0 && (text.lastChar() == '\r' || text.lastChar() == '\n'))
                text.shorten(1);
            m_serverVersion.setSb(text);
            return true;
        }
        total += line.getSize();
        if (total > kMaxTextBeforeVersion) {
            log.LogError("Too much text before the server's identification.");
            return false;
        }
    }
}

bool SshTransport::connectAndKex(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                 ProgressMonitor* monitor, LogBase& log, SshReadStatus& status,
                                 bool verbose) {
    LogContextExitor ctx(log, "connectAndKex");
    m_socket.close(log);
    clearQueue();
    m_heldOut.clear();
    m_kexStep = 0;
    m_serverKex = false;
    m_disconnectReceived = false;
    // A new connection is a new session: its first exchange sets the id.
    m_sessionId.clear();
    m_firstHostKeyBlob.clear();
    banner.clear();

    if (!openConnection(socks, httpProxy, monitor, log)) {
        log.LogError("Failed to establish initial TCP/IP connection");
        return false;
    }
    log.LogInfo("Established TCP/IP connection with SSH server");
    m_sessionLog.clear();
    sessionLogLine("TRAN* ", "Established TCP/IP connection with SSH server", "\r\n");

    log.LogData("clientIdentifier", m_clientIdentifier.getString());
    StringBuffer idLine(m_clientIdentifier);
    idLine.append("\r\n");
    if (!m_socket.sendBytes(idLine.getString(), static_cast<uint32_t>(idLine.getSize()), 0,
                            m_heartbeatMs, log, monitor)) {
        log.LogError("Failed to send intial protocol version string");
        return false;
    }
    sessionLogLine("TRAN> ", m_clientIdentifier.getString(), "\r\n");

    if (!readServerVersion(monitor, log)) return false;
    if (m_serverVersion.beginsWith("SSH-1") && !m_serverVersion.beginsWith("SSH-1.99")) {
        log.LogError("The older SSH v1.* protocol is not supported.");
        log.LogError("Tessaro only implements the SSH v2.0 (or greater) protocol.");
        return false;
    }
    if (m_serverVersion.contains("F-SECURE")) {
        static const char* const kBuggy[] = {"2.1.0", "2.2.0", "2.3.0", "2.0.", "2.1 "};
        for (const char* v : kBuggy) {
            if (m_serverVersion.contains(v)) {
                m_shortHmacKey = true;
                log.LogInfo("Server has SSH-2 HMAC bug.");
                break;
            }
        }
    }
    sessionLogLine("TRAN< ", m_serverVersion.getString(), "\r\n");
    log.LogData("serverVersion", m_serverVersion.getString());

    // Offer first the key types on record for this host.
    SshKnownHosts known;
    if (known.load(platform::sshKnownHostsPath().c_str(), log))
        m_recordedKeyTypes = known.keyTypesFor(m_hostname.getString(), m_port);

    if (!sendKexInit(monitor, log, verbose)) return false;
    DataBuffer payload;
    if (!readSkipping(payload, true, "Failed to read 1st key exchange packet", monitor, log, status,
                      verbose))
        return false;
    if (!parseKexInit(payload, log)) return false;
    uint32_t numBits = 0, pbits = 0;
    dhKeySizes(numBits, pbits);
    log.LogDataLong("numBits", static_cast<int32_t>(numBits));
    log.LogDataLong("pbits", static_cast<int32_t>(pbits));
    return runDhExchange(monitor, log, status, verbose);
}

bool SshTransport::readSkipping(DataBuffer& payload, bool skipDebug, const char* failText,
                                ProgressMonitor* monitor, LogBase& log, SshReadStatus& status,
                                bool verbose) {
    for (;;) {
        if (!readPacket(payload, 0, monitor, log, verbose)) {
            status = m_readFlags;
            log.LogError(failText);
            return false;
        }
        uint32_t type = sshwire::payloadMsgType(payload);
        sessionLogLine("TRAN< ", msgTypeName(type), "\r\n");
        if (type == 2) {
            if (verbose) log.LogInfo("Received SSH2_MSG_IGNORE");
            continue;
        }
        if (type == 4 && skipDebug) {
            if (verbose) log.LogInfo("Received SSH2_MSG_DEBUG");
            continue;
        }
        return true;
    }
}

} // namespace tessaro
