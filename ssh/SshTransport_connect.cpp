// Connection set-up: TCP (direct or through a proxy), identification lines
// and the KEXINIT negotiation.
#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "crypto/AlgorithmIds.h"
#include "net/conn/Dialer.h"
#include "platform/sshsettings.h"
#include "ssh/SshKnownHosts.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

#include <strings.h>

namespace tessaro {

namespace {

// Our preferences, best first: the SHA-1 and older algorithms stay, last,
// for old servers.
const char* const kStrictKexClient = "kex-strict-c-v00@openssh.com";
// Looked for in the server's key exchange list and never offered by us. Both markers stay out of
// kKexChoices, because they are flags and must not be picked as a method.
const char* const kStrictKexServer = "kex-strict-s-v00@openssh.com";

// One algorithm: its name on the wire, the id used inside the program, and the line logged when it
// is chosen. The position in an array is the preference, both in what is offered and in what is
// chosen.
struct Choice {
    const char* name;
    int32_t id;
    const char* logText;
};

// Used for both directions and for both offering and choosing, so moving or adding a row changes
// all of these together.
const Choice kCipherChoices[] = {
    {"chacha20-poly1305@openssh.com", SshTransport::kChaCha20Poly1305,
     "Encryption: chacha20-poly1305"},
    {"aes128-gcm@openssh.com", SshTransport::kAes128Gcm, "Encryption: 128-bit AES-GCM"},
    {"aes256-gcm@openssh.com", SshTransport::kAes256Gcm, "Encryption: 256-bit AES-GCM"},
    {"aes128-ctr", SshTransport::kAes128Ctr, "Encryption: 128-bit AES-CTR"},
    {"aes192-ctr", SshTransport::kAes192Ctr, "Encryption: 192-bit AES-CTR"},
    {"aes256-ctr", SshTransport::kAes256Ctr, "Encryption: 256-bit AES-CTR"},
    {"aes256-cbc", SshTransport::kAes256, "Encryption: 256-bit AES"},
    {"aes128-cbc", SshTransport::kAes128, "Encryption: 128-bit AES"},
    {"twofish256-cbc", SshTransport::kTwofish256, "Encryption: 256-bit Twofish"},
    {"twofish128-cbc", SshTransport::kTwofish128, "Encryption: 128-bit Twofish"},
    {"blowfish-cbc", SshTransport::kBlowfish, "Encryption: Blowfish"},
    {"3des-cbc", SshTransport::k3Des, "Encryption: 3DES"},
    {"arcfour128", SshTransport::kArcfour128, "Encryption: arcfour128"},
    {"arcfour256", SshTransport::kArcfour256, "Encryption: arcfour256"},
};
// "none" has to stay the last row: buildKexInit and chooseAlgorithms leave it out by stopping one
// entry early.
const Choice kMacChoices[] = {
    {"hmac-sha2-256-etm@openssh.com", SshTransport::kHmacSha256Etm, "MAC: HMAC-SHA256 (ETM)"},
    {"hmac-sha2-512-etm@openssh.com", SshTransport::kHmacSha512Etm, "MAC: HMAC-SHA512 (ETM)"},
    {"hmac-sha2-256", SshTransport::kHmacSha256, "MAC: HMAC-SHA256"},
    {"hmac-sha2-512", SshTransport::kHmacSha512, "MAC: HMAC-SHA512"},
    {"hmac-sha1", SshTransport::kHmacSha1, "MAC: HMAC-SHA1"},
    {"hmac-md5", SshTransport::kHmacMd5, "MAC: HMAC-MD5"},
    // Offered only when asked for.
    {"none", SshTransport::kMacNone, "MAC: None"},
};
// With this single entry, negotiation fails if the server doesn't list "none" for both directions.
const Choice kCompChoices[] = {{"none", 0, "Compression: none"}};
// Two rows may share an id: both curve25519 names lead to the same method, and m_kexName records
// which name was agreed.
const Choice kKexChoices[] = {
    {"curve25519-sha256", SshTransport::kKexCurve25519, "Key Exchange: curve25519-sha256"},
    {"curve25519-sha256@libssh.org", SshTransport::kKexCurve25519,
     "Key Exchange: curve25519-sha256@libssh.org"},
    {"ecdh-sha2-nistp256", SshTransport::kKexEcdhP256, "Key Exchange: ECDH P-256"},
    {"ecdh-sha2-nistp384", SshTransport::kKexEcdhP384, "Key Exchange: ECDH P-384"},
    {"diffie-hellman-group16-sha512", SshTransport::kKexGroup16Sha512,
     "Key Exchange: DH Group 16 SHA512"},
    {"diffie-hellman-group14-sha256", SshTransport::kKexGroup14Sha256,
     "Key Exchange: DH Group 14 SHA256"},
    {"diffie-hellman-group-exchange-sha256", SshTransport::kKexGexSha256,
     "Key Exchange: DH Group Exchange SHA256"},
    {"diffie-hellman-group-exchange-sha1", SshTransport::kKexGexSha1,
     "Key Exchange: DH Group Exchange SHA1"},
    {"diffie-hellman-group14-sha1", SshTransport::kKexGroup14, "Key Exchange: DH Group 14"},
    {"diffie-hellman-group1-sha1", SshTransport::kKexGroup1, "Key Exchange: DH Group 1"},
};
// The default order, which hostKeyPreference rearranges for hosts already on record. The three RSA
// rows use the same kind of key and differ in the signature's hash.
const Choice kHostKeyChoices[] = {
    {"ssh-ed25519", SshTransport::kHostKeyEd25519, "Host Key Algorithm: Ed25519"},
    {"ecdsa-sha2-nistp256", SshTransport::kHostKeyEcdsaP256, "Host Key Algorithm: ECDSA P-256"},
    {"ecdsa-sha2-nistp384", SshTransport::kHostKeyEcdsaP384, "Host Key Algorithm: ECDSA P-384"},
    {"rsa-sha2-512", SshTransport::kHostKeyRsaSha512, "Host Key Algorithm: RSA SHA-512"},
    {"rsa-sha2-256", SshTransport::kHostKeyRsaSha256, "Host Key Algorithm: RSA SHA-256"},
    {"ssh-rsa", SshTransport::kHostKeyRsa, "Host Key Algorithm: RSA"},
    {"ssh-dss", SshTransport::kHostKeyDss, "Host Key Algorithm: DSS"},
};

// A pointer, not an array reference: GCC 12 merges the identical copies of a
// template over the lists' lengths and then warns of reads past the shorter.
std::string namesOf(const Choice* list, size_t count) {
    // Builds the comma-separated form that KEXINIT uses, for example "aes128-ctr,aes192-ctr". A
    // count below the array's length leaves out the last rows.
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        if (!s.empty()) s += ',';
        s += list[i].name;
    }
    return s;
}

// Compares without regard to case. An empty list offers nothing and gives false.
bool offered(const std::vector<std::string>& list, const char* name) {
    for (const std::string& s : list)
        if (strcasecmp(s.c_str(), name) == 0) return true;
    return false;
}

// The first of ours that the server lists.
template <size_t N>
bool choose(const Choice (&ours)[N], const std::vector<std::string>& theirs, int32_t& out,
            LogBase& log) {
    // Our order decides, as SSH lets the client's preference win: if the server lists aes256-ctr
    // before aes128-ctr, aes128-ctr is still taken. Without a match, out keeps its old value.
    for (const Choice& c : ours) {
        if (offered(theirs, c.name)) {
            out = c.id;
            log.LogInfo(c.logText);
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> SshTransport::hostKeyPreference() const {
    // Key types on record for the host come first, so that the key shown is
    // one the known-hosts file can confirm; an ssh-rsa key is asked for with
    // its SHA-2 signatures before the SHA-1 one.
    std::vector<std::string> order;
    // A name already in the list keeps its earlier, better place, so the default list can be added
    // whole at the end without duplicates.
    auto add = [&](const char* name) {
        if (!offered(order, name)) order.emplace_back(name);
    };
    for (const std::string& t : m_recordedKeyTypes) {
        // With ssh-rsa on record the result is rsa-sha2-512, rsa-sha2-256, ssh-rsa, ssh-ed25519,
        // the two ECDSA names and ssh-dss. A recorded type that isn't in kHostKeyChoices adds
        // nothing.
        if (t == "ssh-rsa") {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
        }
        for (const Choice& c : kHostKeyChoices)
            if (t == c.name && t != "rsa-sha2-512" && t != "rsa-sha2-256") add(c.name);
    }
    for (const Choice& c : kHostKeyChoices)
        add(c.name);
    return order;
}

// Writes the KEXINIT payload: type 20, a 16-byte random cookie, ten name lists, one flag byte and
// a reserved zero. It fails only when no random bytes are available. What is offered here must
// match what chooseAlgorithms accepts, since both sides work out the result from the same two
// lists.
bool SshTransport::buildKexInit(DataBuffer& out, LogBase& log) {
    out.clear();
    out.appendByte(20);
    if (!TessaroRand::randomBytes(16, out)) {
        log.LogError("No random bytes for the KEXINIT cookie.");
        return false;
    }
    // The strict key-exchange marker goes only into the first exchange's list.
    std::string kex = namesOf(kKexChoices, std::size(kKexChoices));
    // The session id is set by the first exchange, so an empty one means that this is the first.
    if (m_sessionId.getSize() == 0) kex += std::string(",") + kStrictKexClient;
    const size_t macCount = sizeof kMacChoices / sizeof kMacChoices[0];
    const std::string macs = namesOf(kMacChoices, m_offerMacNone ? macCount : macCount - 1);
    const std::string ciphers = namesOf(kCipherChoices, std::size(kCipherChoices));
    std::string hostKeys;
    for (const std::string& h : hostKeyPreference())
        hostKeys += (hostKeys.empty() ? "" : ",") + h;
    // The protocol fixes the order: key exchange, host key, then cipher, MAC, compression and
    // language, each as client-to-server followed by server-to-client. parseKexInit and
    // chooseAlgorithms rely on the same positions.
    sshwire::appendSshString(kex.c_str(), out);
    sshwire::appendSshString(hostKeys.c_str(), out);
    sshwire::appendSshString(ciphers.c_str(), out);
    sshwire::appendSshString(ciphers.c_str(), out);
    sshwire::appendSshString(macs.c_str(), out);
    sshwire::appendSshString(macs.c_str(), out);
    sshwire::appendSshString("none", out);
    sshwire::appendSshString("none", out);
    sshwire::appendSshString("", out);
    sshwire::appendSshString("", out);
    // Zero says that no guessed key exchange packet follows this message.
    out.appendByte(0);
    sshwire::appendUint32(0, out);
    return true;
}

bool SshTransport::sendKexInit(ProgressMonitor* monitor, LogBase& log, bool verbose) {
    DataBuffer payload;
    if (!buildKexInit(payload, log)) return false;
    // The exact bytes are kept because the exchange hash covers both sides' KEXINIT payloads.
    // Building the message again would give another random cookie and so a different hash.
    m_I_C.copyFrom(payload);
    if (!sendMessage("KEXINIT", payload, monitor, log, verbose)) {
        log.LogError("Error sending KEXINIT message to server");
        return false;
    }
    return true;
}

// Keeps the server's payload for the exchange hash, splits it into its ten name lists and passes
// them to chooseAlgorithms. True means that every algorithm was agreed, not merely that the
// message could be read.
bool SshTransport::parseKexInit(const DataBuffer& payload, LogBase& log) {
    m_I_S.copyFrom(payload);
    if (sshwire::payloadMsgType(payload) != 20) {
        log.LogError("Unexpected message received.  Expected KEXINIT.");
        log.LogDataLong("msgType", static_cast<int32_t>(sshwire::payloadMsgType(payload)));
        log.LogDataHex("payload", payload.getData(), payload.getSize());
        return false;
    }
    static const char* const kSessionLines[8] = {
        "TRAN* Key Algorithms: ", "TRAN* Host Key Algorithms: ",
        "TRAN* Out Encryption: ", "TRAN* In Encryption: ",
        "TRAN* Out MAC: ",        "TRAN* In MAC: ",
        "TRAN* Out Compress: ",   "TRAN* In Compress: "};
    static const char* const kContexts[10] = {"KeyExchangeAlgs", "HostKeyAlgs", "EncCS",  "EncSC",
                                              "MacCS",           "MacSC",       "CompCS", "CompSC",
                                              "LangCS",          "LangSC"};
    std::vector<std::string> lists[10];
    // The lists start after the type byte and the 16-byte cookie: 1 + 16 = 17.
    uint32_t cursor = 17;
    for (int i = 0; i < 10; ++i) {
        StringBuffer raw;
        if (!sshwire::parseNameList(payload, cursor, lists[i], raw)) {
            log.LogError("Error in KEXINIT message from server");
            return false;
        }
        // There are only eight session log labels; the two language lists, at indexes 8 and 9, go
        // to the ordinary log alone.
        if (i < 8) sessionLogLine(kSessionLines[i], raw.getString(), "\r\n");
        LogContextExitor ctx(log, kContexts[i]);
        for (const std::string& n : lists[i])
            log.LogData("algorithm", n.c_str());
    }
    unsigned char follows = 0;
    if (!sshwire::readByte(payload, cursor, follows)) {
        log.LogError("Error in KEXINIT message from server");
        return false;
    }
    return chooseAlgorithms(lists, log);
}

// Fills m_negotiated from the server's lists, using our order of preference. The indexes follow
// KEXINIT: 0 key exchange, 1 host key, 2 and 3 ciphers, 4 and 5 MACs, 6 and 7 compression, with
// the client-to-server list first in each pair.
bool SshTransport::chooseAlgorithms(const std::vector<std::string> (&lists)[10], LogBase& log) {
    Negotiated& n = m_negotiated;
    n.cipherCS = n.cipherSC = n.macCS = n.macSC = n.compCS = n.compSC = 0;
    bool ok = true;
    // Records a failure and carries on, so that one attempt logs each algorithm kind that couldn't
    // be agreed.
    auto step = [&](bool result, const char* failText) {
        if (!result) {
            log.LogError(failText);
            ok = false;
        }
    };
    // A MAC is only chosen for a direction whose cipher does not
    // authenticate by itself; "none" only when we offered it.
    const size_t macCount = sizeof kMacChoices / sizeof kMacChoices[0];
    auto chooseMac = [&](int32_t cipher, const std::vector<std::string>& theirs, int32_t& out) {
        if (isAead(cipher)) {
            out = kMacNone;
            log.LogInfo("MAC: implicit (authenticated cipher)");
            return true;
        }
        // The bound is the same as in buildKexInit: "none" can be chosen only if it was offered.
        for (size_t i = 0; i < (m_offerMacNone ? macCount : macCount - 1); ++i) {
            if (offered(theirs, kMacChoices[i].name)) {
                out = kMacChoices[i].id;
                log.LogInfo(kMacChoices[i].logText);
                return true;
            }
        }
        return false;
    };
    // Ciphers must be chosen before MACs, because chooseMac looks at the cipher of its direction
    // to decide whether a MAC is needed at all.
    step(choose(kCipherChoices, lists[3], n.cipherSC, log),
         "Unable to agree upon server-to-client encryption algorithm.");
    step(choose(kCipherChoices, lists[2], n.cipherCS, log),
         "Unable to agree upon client-to-server encryption algorithm.");
    step(chooseMac(n.cipherSC, lists[5], n.macSC),
         "Unable to agree upon server-to-client MAC algorithm.");
    step(chooseMac(n.cipherCS, lists[4], n.macCS),
         "Unable to agree upon client-to-server MAC algorithm.");
    step(choose(kCompChoices, lists[7], n.compSC, log),
         "Unable to agree upon server-to-client compression algorithm.");
    step(choose(kCompChoices, lists[6], n.compCS, log),
         "Unable to agree upon client-to-server compression algorithm.");
    // Written out instead of calling choose because the agreed name is kept as well as the id.
    m_kexName.clear();
    bool kexOk = false;
    for (const Choice& c : kKexChoices) {
        if (offered(lists[0], c.name)) {
            n.kex = c.id;
            m_kexName = c.name;
            log.LogInfo(c.logText);
            kexOk = true;
            break;
        }
    }
    step(kexOk, "Unable to agree upon key exchange algorithm.");
    bool hostKeyOk = false;
    // Walks the same preference that was offered, so a key type on record wins over the default
    // order whenever the server has it.
    for (const std::string& name : hostKeyPreference()) {
        if (!offered(lists[1], name.c_str())) continue;
        for (const Choice& c : kHostKeyChoices) {
            if (name == c.name) {
                n.hostKey = c.id;
                log.LogInfo(c.logText);
                hostKeyOk = true;
            }
        }
        if (hostKeyOk) break;
    }
    step(hostKeyOk, "Unable to agree upon host key algorithm.");
    // Strict key exchange is agreed in the first exchange only and holds for
    // the whole connection.
    if (m_sessionId.getSize() == 0) m_strictKex = offered(lists[0], kStrictKexServer);
    // Logged only on full agreement; after a failure some of the fields would not describe a real
    // choice.
    if (ok) logNegotiated();
    return ok;
}

void SshTransport::logNegotiated() {
    const Negotiated& n = m_negotiated;
    // With an authenticated cipher the MAC id is kMacNone, which on its own would read in the log
    // as if the data were unprotected.
    auto macText = [](int32_t cipher, int32_t mac) {
        return isAead(cipher) ? "implicit (authenticated cipher)" : macName(mac);
    };
    sessionLogLine("TRAN* Negotiated key exchange: ", m_kexName.c_str(), "\r\n");
    sessionLogLine("TRAN* Negotiated host key: ", hostKeyAlgName(n.hostKey), "\r\n");
    sessionLogLine("TRAN* Negotiated encryption out: ", cipherName(n.cipherCS), "\r\n");
    sessionLogLine("TRAN* Negotiated encryption in: ", cipherName(n.cipherSC), "\r\n");
    sessionLogLine("TRAN* Negotiated MAC out: ", macText(n.cipherCS, n.macCS), "\r\n");
    sessionLogLine("TRAN* Negotiated MAC in: ", macText(n.cipherSC, n.macSC), "\r\n");
    sessionLogLine("TRAN* Strict key exchange: ", m_strictKex ? "yes" : "no", "\r\n");
}

void SshTransport::dhKeySizes(uint32_t& numBits, uint32_t& pbits) const {
    // The key size of the cipher out, capped by the strength of the method's
    // hash.
    const int32_t bits = cipherKeyBits(m_negotiated.cipherCS);
    // Falls back to 128 when the cipher's size isn't positive. This also keeps numBits - 1 below
    // from wrapping.
    numBits = bits > 0 ? static_cast<uint32_t>(bits) : 128;
    uint32_t cap = kexHashId(m_negotiated.kex) == hashid::kSha1 ? 160 : 256;
    if (numBits > cap) numBits = cap;
    // The prime grows with the key size: 128 bits give 512 << 1 = 1024, 160 and 192 give 2048, and
    // 256 gives 4096. AES-256 with a SHA-1 method is capped at 160 and so gets 2048.
    pbits = 512u << ((numBits - 1) / 64);
}

// Opens the TCP connection on m_socket, directly or through the proxy settings passed in. The
// DialResult is not handed on; callers learn only whether it worked.
bool SshTransport::openConnection(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                  ProgressMonitor* monitor, LogBase& log) {
    Route route;
    route.host.setSb(m_hostname);
    route.port = m_port;
    route.useProxySettings(socks, httpProxy);
    route.tcpNoDelay = m_tcpNoDelay;
    DialResult result;
    return dialTcp(route, m_socket, socketIo(log, monitor), result);
}

// Reads lines until one starts with "SSH-" and keeps it as m_serverVersion. The protocol lets a
// server send other lines first, so these are logged and passed over, within a limit on their
// total size.
bool SshTransport::readServerVersion(ProgressMonitor* monitor, LogBase& log) {
    uint32_t total = 0;
    const IoContext io = socketIo(log, monitor);
    for (;;) {
        DataBuffer line;
        if (!m_socket.receiveThrottled(line, io, true, kMaxLineBeforeVersion)) {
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
            // The line ending has to go because the exchange hash uses the identification string
            // without its CR and LF.
            while (text.getSize() > 0 && (text.lastChar() == '\r' || text.lastChar() == '\n'))
                text.shorten(1);
            m_serverVersion.setSb(text);
            return true;
        }
        // Only lines before the identification are counted. Without this total, a server could
        // keep sending text for ever and the loop would not end.
        total += line.getSize();
        if (total > kMaxTextBeforeVersion) {
            log.LogError("Too much text before the server's identification.");
            return false;
        }
    }
}

// Drops any old connection and its state, connects, exchanges identification lines and KEXINITs,
// then runs the key exchange. The order matters: state is reset before the first byte, recorded
// host keys are loaded before our KEXINIT is built, and the server's KEXINIT is parsed before key
// sizes are computed. After a false return the socket may still be open.
bool SshTransport::connectAndKex(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                 ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                 bool verbose) {
    LogContextExitor ctx(log, "connectAndKex");
    closeSocket(log);
    m_outPacket.clear();
    clearQueue();
    m_heldOut.clear();
    m_kexStep = 0;
    m_serverKex = false;
    m_disconnectReceived = false;
    m_lost = false;
    m_closedWithReplyDue = false;
    // A new connection is a new session: its first exchange sets the id.
    m_sessionId.clear();
    m_firstHostKeyBlob.clear();
    banner.clear();
    // and starts in the clear at sequence number 0.
    m_out.clear();
    m_in.clear();
    // Sequence numbers enter each packet's integrity check, so both sides must count from the same
    // start.
    m_outSeq = m_inSeq = 0;
    m_strictKex = false;
    // Together with m_strictKex, this makes readSkipping refuse IGNORE and DEBUG during the first
    // exchange.
    m_initialKex = true;

    if (!openConnection(socks, httpProxy, monitor, log)) {
        log.LogError("Failed to establish initial TCP/IP connection");
        return false;
    }
    log.LogInfo("Established TCP/IP connection with SSH server");
    // Cleared only once the connection stands, so a failed TCP connect leaves the previous session
    // log readable.
    m_sessionLog.clear();
    sessionLogLine("TRAN* ", "Established TCP/IP connection with SSH server", "\r\n");

    log.LogData("clientIdentifier", m_clientIdentifier.getString());
    // A copy gets the line ending; m_clientIdentifier stays without it, which is the form the
    // exchange hash needs.
    StringBuffer idLine(m_clientIdentifier);
    idLine.append("\r\n");
    // The identification and the first key exchange each come within the
    // idle time-out, however the server trickles them.
    beginStep();
    // Ends the time limit on whichever return is taken, so that it can't run on into later reads.
    struct StepEnd {
        SshTransport& t;
        ~StepEnd() { t.endStep(); }
    } stepEnd{*this};
    if (!m_socket.sendBytes(idLine.getString(), static_cast<uint32_t>(idLine.getSize()), 0,
                            socketIo(log, monitor))) {
        log.LogError("Failed to send intial protocol version string");
        return false;
    }
    sessionLogLine("TRAN> ", m_clientIdentifier.getString(), "\r\n");

    if (!readServerVersion(monitor, log)) return false;
    // Starts the limit afresh, so that time spent on the identification isn't taken from the key
    // exchange.
    beginStep();
    // A server that says 1.99 speaks version 2 and also accepts version 1 clients, so it is let
    // through.
    if (m_serverVersion.beginsWith("SSH-1") && !m_serverVersion.beginsWith("SSH-1.99")) {
        log.LogError("The older SSH v1.* protocol is not supported.");
        log.LogError("Tessaro only implements the SSH v2.0 (or greater) protocol.");
        return false;
    }
    if (m_serverVersion.contains("F-SECURE")) {
        // These are matched as substrings: "2.0." covers all of 2.0.x, and the space in "2.1 "
        // keeps it from matching 2.1.x releases that aren't listed.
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
    // Failing to load the known hosts doesn't stop the connection; it only means that the recorded
    // types aren't refreshed. This must come before sendKexInit, whose host key list depends on
    // them.
    if (known.load(platform::sshKnownHostsPath().c_str(), log))
        m_recordedKeyTypes = known.keyTypesFor(m_hostname.getString(), m_port);

    if (!sendKexInit(monitor, log, verbose)) return false;
    DataBuffer payload;
    if (!readSkipping(payload, true, "Failed to read 1st key exchange packet", monitor, log, status,
                      verbose))
        return false;
    if (!parseKexInit(payload, log)) return false;
    // Whether strict mode applies is known only after the KEXINIT is parsed, so the check looks
    // back: a count of 1 means that it was the first packet. An IGNORE ahead of it was skipped by
    // readSkipping but makes the count 2.
    if (m_strictKex && m_inSeq != 1) {
        // Strict key exchange: the server's KEXINIT must be its first packet.
        log.LogError("Strict key exchange: the server sent other messages before its KEXINIT.");
        return false;
    }
    uint32_t numBits = 0, pbits = 0;
    dhKeySizes(numBits, pbits);
    log.LogDataLong("numBits", static_cast<int32_t>(numBits));
    log.LogDataLong("pbits", static_cast<int32_t>(pbits));
    return runDhExchange(monitor, log, status, verbose);
}

// Returns the next packet that matters to a key exchange. IGNORE is passed over, and DEBUG too if
// skipDebug is set; any other type goes to the caller, who must check it. This must stay ahead of
// neither branch in strict mode: the refusal is tested before the skipping.
bool SshTransport::readSkipping(DataBuffer& payload, bool skipDebug, const char* failText,
                                ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                bool verbose) {
    for (;;) {
        if (!readPacket(payload, 0, monitor, log, verbose)) {
            // The read's flags are handed to the caller, so that it can tell why the exchange
            // stopped.
            status = m_readFlags;
            log.LogError(failText);
            return false;
        }
        uint32_t type = sshwire::payloadMsgType(payload);
        sessionLogLine("TRAN< ", msgTypeName(type), "\r\n");
        if (m_strictKex && m_initialKex && (type == 2 || type == 4)) {
            // Under strict key exchange nothing may come between the first
            // exchange's messages (the CVE-2023-48795 mitigation).
            log.LogError("Strict key exchange: the server sent a message the key exchange does "
                         "not allow.");
            log.LogDataLong("msgType", static_cast<int32_t>(type));
            return false;
        }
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
