#pragma once

// The POP3 client session. Follows RFC 1939 (POP3: USER/PASS, STAT, LIST,
// UIDL, TOP, RETR, DELE, RSET, QUIT), RFC 2449 (CAPA), RFC 2595 (STLS) and
// RFC 8314 (implicit TLS on port 995). NTLM login follows its vendor's
// description; no RFC covers it.

#include "core/containers/ExtIntArray.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"
#include "net/auth/TessaroSSPI.h"
#include "net/conn/LineReplyReader.h"
#include "net/conn/Socket2.h"
#include "net/socket/SocketReadParams.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace tessaro {

class ClsEmail;
class Email2;
class ClsHttpProxyClient;
class ClsSocksClient;
class LogBase;
class ProgressMonitor;
class SslClientCerts;
class SystemCerts;

// The POP3 client session of the mail manager: connect (plain, implicit TLS
// or STLS), log in with USER/PASS or AUTH NTLM, and the mailbox commands.
// STAT, LIST and UIDL results are kept for the session. Replies are read
// through the shared line reader; the session log holds the dialogue with
// the password masked and message bodies left out.
//
// One thread at a time; the owner serialises its use.
class Pop3 : public PackageExchange {
public:
    static constexpr int32_t kDefaultPort = 110;
    static constexpr uint32_t kChunkSize = 4096;
    // Message numbers from LIST at or above this are ignored.
    static constexpr int32_t kMaxMessageNumber = 5000000;

    Pop3();
    ~Pop3() override;

    Pop3(const Pop3&) = delete;
    Pop3& operator=(const Pop3&) = delete;

    // ---- settings -------------------------------------------------------------
    void setHost(const char* host);
    void setUsername(const char* user);
    void setPassword(const char* password);
    void setPort(int32_t port) { m_port = port; }
    void setPopSsl(bool b) { m_popSsl = b; }
    void setPop3Spa(bool b) { m_spa = b; }
    void setUseStls(bool b) { m_useStls = b; }
    bool useStls() const { return m_useStls; }
    void setFetchCapabilities(bool b) { m_fetchCapa = b; }
    void setReadTimeoutMs(uint32_t ms) { m_readTimeoutMs = ms; }
    void setConnectTimeoutMs(uint32_t ms) { m_connectTimeoutMs = ms; }
    void setHeartbeatMs(uint32_t ms) { m_heartbeatMs = ms; }
    void setReceivedLogPath(const char* path) { m_receivedLog.setString(path); }
    // Progress units taken after each command sent and each reply read (0:
    // none), so that the many small replies of LIST and UIDL move a bar.
    void setProgressUnits(int32_t perCommand, int32_t perReply) {
        m_unitsPerCommand = perCommand;
        m_unitsPerReply = perReply;
    }

    // ---- session ----------------------------------------------------------------
    [[nodiscard]] bool ensureTransactionState(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                              SslClientCerts* clientCerts, ProgressMonitor* monitor,
                                              LogBase& log);
    [[nodiscard]] bool Pop3Connect(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                   SslClientCerts* clientCerts, ProgressMonitor* monitor,
                                   LogBase& log);
    [[nodiscard]] bool Pop3Authenticate(StringBuffer& reply, ProgressMonitor* monitor,
                                        LogBase& log);
    void close(ProgressMonitor* monitor, LogBase& log);

    // ---- mailbox commands ----------------------------------------------------------
    // A count or size that is not a plain decimal number (a sign, no digits,
    // a count beyond int32) fails STAT; a size beyond 32 bits is kept as
    // the largest it can show.
    [[nodiscard]] bool stat(ProgressMonitor* monitor, LogBase& log, int32_t& count, uint32_t& size);
    int32_t messageCount(ProgressMonitor* monitor, LogBase& log);
    uint32_t mailboxSize(ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool list(ProgressMonitor* monitor, LogBase& log);
    // The reply's lines that name a message ("number id") go to lines.
    [[nodiscard]] bool uidl(ProgressMonitor* monitor, LogBase& log, ExtPtrArray& lines);
    int32_t sizeOf(int32_t msgNum) const;
    // Whether the last LIST named every message from first to last.
    bool listNames(int32_t first, int32_t last) const;
    // What numberOfUidl gives for an id the last UIDL listed for more than
    // one message, or for a message it also listed under another id: such
    // an id names no one message.
    static constexpr int32_t kUidlRepeated = -2;
    // The message number of a unique id, -1 when unknown, kUidlRepeated
    // when it names no one message.
    int32_t numberOfUidl(const char* uid) const;
    // The unique id of a message number, empty when unknown.
    std::string uidlOf(int32_t msgNum) const;
    // New e-mails (owned by the caller), or null.
    ClsEmail* fetchHeader(int32_t numBodyLines, int32_t msgNum, ProgressMonitor* monitor,
                          LogBase& log);
    ClsEmail* fetchFull(int32_t msgNum, SystemCerts* certs, ProgressMonitor* monitor, LogBase& log);
    // The raw reply text of TOP (numBodyLines >= 0) or RETR (-1), dot line
    // included.
    [[nodiscard]] bool retrieve(int32_t msgNum, int32_t numBodyLines, StringBuffer& text,
                                ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool markForDelete(int32_t msgNum, ProgressMonitor* monitor, LogBase& log);
    bool noop(ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool rset(ProgressMonitor* monitor, LogBase& log);
    bool quit(ProgressMonitor* monitor, LogBase& log);

    [[nodiscard]] bool exchangePackage(DataBuffer& received, const DataBuffer& toSend,
                                       LogBase& log) override;
    bool sendFinal(const DataBuffer& toSend, LogBase& log) override;

    // ---- state ---------------------------------------------------------------------
    bool inTransaction() const { return m_inTransaction; }
    // The last command failed because it could not be sent, or its reply
    // did not come, in time (the connection is then closed; a slow server
    // is no lost connection).
    bool lastCommandTimedOut() const { return m_rp.timedOut; }
    // The last command failed because the server sent what no command asked
    // for: its replies could no longer be matched to commands, and the
    // session was ended. Asking again would not make its answers trustworthy.
    bool lastCommandOutOfStep() const { return m_outOfStep; }
    bool listKnown() const { return m_listKnown; }
    bool uidlKnown() const { return m_uidlKnown; }
    int32_t port() const { return m_port; }
    bool popSsl() const { return m_popSsl; }
    const StringBuffer& sessionLog() const { return m_sessionLog; }
    const StringBuffer& greeting() const { return m_greeting; }
    int32_t loginCount() const { return m_loginCount; }
    Socket2& socket() { return m_socket; }

private:
    // Sends a line of the dialogue; a failed send ends the session (its
    // outcome becomes the command's, so a time-out stays one).
    [[nodiscard]] bool sendLine(const char* data, uint32_t n, ProgressMonitor* monitor,
                                LogBase& log);
    // Closes at once, nothing more sent, and forgets what the session knew.
    void endSession(ProgressMonitor* monitor);
    [[nodiscard]] bool sendCommand(const char* command, ProgressMonitor* monitor, LogBase& log);
    // One line, checked for "+OK" when check is set.
    [[nodiscard]] bool cmdOneLine(const char* command, StringBuffer& reply, bool check,
                                  ProgressMonitor* monitor, LogBase& log);
    // endsReply: the line is the whole reply, so nothing may follow it.
    [[nodiscard]] bool readOneLine(StringBuffer& reply, bool check, ProgressMonitor* monitor,
                                   LogBase& log, bool endsReply = true);
    // A status line, then lines up to one that is exactly "."; lines whose
    // trimmed length is keepBelow or more are left out.
    [[nodiscard]] bool cmdMultiLine(const char* command, StringBuffer& status, ExtPtrArray& lines,
                                    int32_t keepBelow, ProgressMonitor* monitor, LogBase& log);
    // After a read that timed out or failed fatally (a line or message over
    // its bound, a broken stream) the rest of the reply is still to come:
    // the session ends without another command, QUIT included. A read that
    // found the connection closed or reset ends the session too.
    void closeIfOutOfStep(ProgressMonitor* monitor, LogBase& log);
    // Between two exchanges nothing may wait: true (the session ended, the
    // reason logged) when the server sent what no command asked for, or -
    // before a command (afterReply false) - when it has ended the connection.
    // After a reply the end of the connection alone leaves the reply good.
    [[nodiscard]] bool unaskedBytes(bool afterReply, ProgressMonitor* monitor, LogBase& log);
    // Ends the session over a status line found inside a list (LIST, UIDL,
    // CAPA) or heading a message read out of step; false.
    bool strayStatusLine(ProgressMonitor* monitor, LogBase& log);
    // For a fetched text whose first line reads as a status line: true when
    // the size LIST gave shows it is the stored message (TOP: when RETR
    // shows the message begins with that line); otherwise the reply was read
    // out of step, and the session ends.
    [[nodiscard]] bool statusLeadIsStored(int32_t msgNum, bool top, const StringBuffer& text,
                                          ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool readMultiLineResponse(StringBuffer& status, StringBuffer& body,
                                             ProgressMonitor* monitor, LogBase& log);
    bool checkStatus(const StringBuffer& reply, LogBase& log);
    [[nodiscard]] bool sendTokenLine(const DataBuffer& token, LogBase& log);
    bool stls(SslClientCerts* clientCerts, LogBase& log);
    [[nodiscard]] bool loginUserPass(StringBuffer& reply, ProgressMonitor* monitor, LogBase& log);
    bool authNtlm(StringBuffer& reply, ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] ClsEmail* makeEmail(StringBuffer& text, bool headerOnly, int32_t msgNum,
                                      SystemCerts* certs, ProgressMonitor* monitor, LogBase& log);
    // Tells the application's event about an e-mail just downloaded.
    static void reportReceived(Email2& e, int32_t size, ProgressMonitor* monitor);
    bool isMarked(int32_t msgNum) const;
    // Takes n progress units; false (logged) when the application asked to
    // stop.
    [[nodiscard]] bool consumeUnits(int32_t n, ProgressMonitor* monitor, LogBase& log);
    // The context of a send or read: the session's heartbeat and read
    // time-out.
    IoContext ioFor(LogBase& log, ProgressMonitor* monitor) const;

    int32_t m_loginCount = 0;
    bool m_inTransaction = false;
    bool m_settingsChanged = false;
    // What the session in transaction was made with (see ConnectionKey).
    std::array<uint8_t, 32> m_sessionKey{};
    bool m_haveSessionKey = false;
    std::map<std::string, int32_t> m_uidlMap;
    std::map<int32_t, std::string> m_uidls;
    ExtIntArray m_marked;
    std::map<int32_t, int32_t> m_sizes;
    int32_t m_count = 0;
    uint32_t m_mailboxSize = 0;
    bool m_outOfStep = false;
    Socket2 m_socket;
    LineReplyReader m_reader;
    StringBuffer m_sessionLog;
    SocketReadParams m_rp;
    StringBuffer m_greeting;
    bool m_uidlKnown = false;
    bool m_listKnown = false;
    bool m_statKnown = false;
    StringBuffer m_host;
    StringBuffer m_user;
    bool m_fetchCapa = false;
    bool m_useStls = false;
    StringBuffer m_password;
    int32_t m_port = kDefaultPort;
    bool m_spa = false;
    bool m_popSsl = false;
    uint32_t m_readTimeoutMs = 30000;
    uint32_t m_heartbeatMs = 0;
    uint32_t m_connectTimeoutMs = 30000;
    StringBuffer m_receivedLog;
    int32_t m_unitsPerCommand = 0;
    int32_t m_unitsPerReply = 0;
};

} // namespace tessaro
