#pragma once

// The SMTP client session. Follows RFC 5321 (SMTP: EHLO with a HELO
// fallback, MAIL, RCPT, DATA with dot-stuffing), RFC 3207 (STARTTLS), RFC 8314
// (implicit TLS on port 465), RFC 4954 (AUTH) with RFC 4616 (PLAIN) and
// RFC 2195 (CRAM-MD5), and RFC 3461 (delivery status notifications: RET,
// ENVID, NOTIFY). LOGIN and NTLM follow their vendors' descriptions; no RFC
// covers them.

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "mail/ConnectionKey.h"
#include "net/auth/TessaroSSPI.h"
#include "net/conn/LineReplyReader.h"
#include "net/conn/Socket2.h"
#include "net/socket/IoContext.h"
#include "net/socket/SocketReadParams.h"

#include <cstdint>
#include <vector>

namespace tessaro {

class ClsHttpProxyClient;
class ClsSocksClient;
class ExtPtrArray;
class LogBase;
class ProgressMonitor;
class SslClientCerts;

// The SMTP client of the mail manager: one connection (plain, implicit TLS
// or STARTTLS) that is opened, greeted, logged in, reused while everything
// it was made with stays the same (server, login and its method, hello
// name, local address, proxy, client certificates) and it is as secure as
// the settings ask, and closed. It reads every reply through
// the shared line reader and keeps a transcript of the dialogue (the session
// log) with credentials left out. The mail transaction is sendMime.
//
// One thread at a time; the owner serialises its use.
// The account an SMTP session logs in with; forcedAuthMethod, when not
// empty, names the one mechanism to use.
struct SmtpLogin {
    const XString& login;
    const XString& password;
    const XString& domain;
    const XString& forcedAuthMethod;
};

class SmtpConnImpl : public PackageExchange {
public:
    static constexpr int32_t kDefaultPort = 25;
    static constexpr uint32_t kDefaultChunkSize = 32767;
    // Commands and message data longer than this are cut in the session log.
    static constexpr int32_t kSessionLogPiece = 2500;
    // Most text one multi-line reply (greeting, EHLO) may hold.
    static constexpr int32_t kMaxReplyText = 1 << 20;
    // The session log keeps its newest part within this size.
    static constexpr int32_t kMaxSessionLog = 256 << 10;

    // Offered authentication methods, as bits of offeredMethods().
    enum Method : uint32_t {
        kCramMd5 = 1u << 0,
        kAnonymous = 1u << 1,
        kPlain = 1u << 2,
        kLogin = 1u << 3,
        kDigestMd5 = 1u << 4,
        kGssapi = 1u << 5,
        kKerberosV4 = 1u << 6,
        kNtlm = 1u << 7,
        kMsn = 1u << 8,
    };

    SmtpConnImpl();
    ~SmtpConnImpl() override;

    SmtpConnImpl(const SmtpConnImpl&) = delete;
    SmtpConnImpl& operator=(const SmtpConnImpl&) = delete;

    // ---- settings copied in before each connect ------------------------------
    void setImplicitTls(bool b) { m_implicitTls = b; }
    void setStartTls(bool b) { m_startTls = b; }
    void setAllOrNone(bool b) { m_allOrNone = b; }
    void setHelloName(const char* s) { m_helloName.setString(s); }
    // "http://" and every "/" are removed, as a script may give a URL.
    void setClientBindIp(const char* ip);
    void setDsn(const char* envelopeId, const char* notify, const char* ret);
    // An address of the next message's header that has no ASCII form
    // (empty: none): the message then needs SMTPUTF8 as a UTF-8 envelope
    // address does.
    void setHeaderUtf8Address(const char* address) { m_headerUtf8Address.setString(address); }
    void setHeartbeatMs(uint32_t ms) { m_heartbeatMs = ms; }
    void setReadTimeoutMs(uint32_t ms) { m_readTimeoutMs = ms; }
    void setSendChunkSize(uint32_t n) { m_chunkSize = n == 0 ? kDefaultChunkSize : n; }

    // ---- connection ------------------------------------------------------------
    // Connects (or reuses the open connection), greets, switches to TLS where
    // asked and logs in when a login and password are given.
    // The context gives the log, the monitor and the read time-out.
    [[nodiscard]] bool smtpConnect(const XString& host, int32_t port, const SmtpLogin& account,
                                   bool resetOnReuse, int32_t connectTimeoutSecs,
                                   SslClientCerts* clientCerts, ClsSocksClient* socks,
                                   ClsHttpProxyClient* httpProxy, const IoContext& io,
                                   IoOutcome& outcome);
    // True when the open connection serves the settings whose key is given
    // (RSET first when asked): it was made with the same key, and it is at
    // least as secure as the settings ask (a TLS connection serves settings
    // without TLS, a plain one never serves settings that ask for TLS).
    // Otherwise the connection is ended (QUIT, close) and false returned.
    // outOfStep: the server sent what nobody asked for while the connection
    // was unused; it is closed, and the call that wanted it fails.
    [[nodiscard]] bool ensureConnection(const ConnectionKey::Digest& key, bool resetOnReuse,
                                        LogBase& log, ProgressMonitor* monitor, bool& outOfStep);

    // Sends one command and reads its (multi-line) reply; true when the code
    // is the expected one. logAs, when given, goes to the session log in
    // place of the command (for commands that carry credentials).
    [[nodiscard]] bool sendCommand(const char* command, int32_t expected, LogBase& log,
                                   ProgressMonitor* monitor, bool& sent, int32_t& code,
                                   StringBuffer& reply, SocketReadParams& rp, bool dataTerminator,
                                   const char* logAs = nullptr);
    [[nodiscard]] bool sendRaw(const void* bytes, uint32_t n, LogBase& log,
                               ProgressMonitor* monitor);
    bool sendData(const void* bytes, uint32_t n, LogBase& log, ProgressMonitor* monitor);
    [[nodiscard]] bool sendRset(LogBase& log, ProgressMonitor* monitor);
    bool sendNoop(LogBase& log, ProgressMonitor* monitor);
    void sendQuit(LogBase& log, ProgressMonitor* monitor);
    bool isConnected(LogBase& log);
    void closeConnection(LogBase& log, ProgressMonitor* monitor);
    void closeAndForget();

    // ---- authentication (SmtpAuth.cpp) --------------------------------------------
    [[nodiscard]] bool authLogin(const char* login, const char* password, LogBase& log,
                                 ProgressMonitor* monitor, SocketReadParams& rp);
    [[nodiscard]] bool authPlain(const char* login, const char* password, LogBase& log,
                                 ProgressMonitor* monitor, SocketReadParams& rp);
    [[nodiscard]] bool authCramMd5(const char* login, const char* password, LogBase& log,
                                   ProgressMonitor* monitor, SocketReadParams& rp);
    // fallBack: no NTLM (or MSN) could be offered; the caller may try LOGIN.
    // Nothing has been sent then.
    [[nodiscard]] bool authNtlm(const char* domain, const char* login, const char* password,
                                LogBase& log, bool& fallBack, ProgressMonitor* monitor,
                                SocketReadParams& rp);
    [[nodiscard]] bool authMsn(const char* domain, const char* login, const char* password,
                               LogBase& log, bool& fallBack, ProgressMonitor* monitor,
                               SocketReadParams& rp);
    [[nodiscard]] bool exchangePackage(DataBuffer& received, const DataBuffer& toSend,
                                       LogBase& log) override;
    bool sendFinal(const DataBuffer& toSend, LogBase& log) override;

    // ---- mail transaction (SmtpSend.cpp) ------------------------------------------
    // MAIL, RCPT for each recipient (StringBuffer items), DATA and the
    // dot-stuffed text. True only when the server accepted the message.
    // Text holding 8-bit bytes is declared so in MAIL, and is refused before
    // MAIL when the server does not offer 8BITMIME.
    [[nodiscard]] bool sendMime(const StringBuffer& sender, const ExtPtrArray& recipients,
                                const StringBuffer& mime, LogBase& log, ProgressMonitor* monitor,
                                const char* sentLogPath, int32_t& accepted, int32_t& tried,
                                IoOutcome& outcome, bool& retry);

    // ---- state ------------------------------------------------------------------------
    const StringBuffer& sessionLog() const { return m_sessionLog; }
    int32_t lastReplyCode() const { return m_lastReplyCode; }
    bool dsnOffered() const { return m_dsnOffered; }
    bool smtpUtf8Offered() const { return m_smtpUtf8Offered; }
    bool eightBitMimeOffered() const { return m_eightBitMimeOffered; }
    uint32_t offeredMethods() const { return m_methods; }
    bool connectedWithTls() const { return m_connImplicitTls || m_connStartTls; }
    Socket2& socket() { return m_socket; }

    // The text with every line end made CRLF (a bare CR or LF included) and
    // every line starting "." given one more ".".
    static void dotStuff(const StringBuffer& in, StringBuffer& out);
    // True when a byte of the text has its high bit set.
    static bool holdsEightBit(const StringBuffer& text);
    // True (with an error logged) when a value for a command holds CR, LF or
    // NUL, which would let it end the command and start another.
    static bool refusedInCommand(const char* what, const char* value, int32_t n, LogBase& log);
    // True (with an error logged) when an envelope address (the role says
    // which: "sender", "recipient") is not one mailbox: a list, angle
    // brackets, a blank or a control character outside quotes.
    static bool refusedAsMailbox(const char* role, const char* address, LogBase& log);
    // The address as the envelope carries it: its domain as IDNA A-label.
    // The first address whose local part is non-ASCII is kept in
    // utf8Address. False (with an error logged) when the domain has no
    // A-label.
    // The sender and the recipients as MAIL and RCPT carry them, each
    // checked first (see refusedAsMailbox, envelopeAddress); smtpUtf8 tells
    // whether an address (of the envelope or the header) needs SMTPUTF8.
    // False (with an error logged) when one of them cannot be sent.
    [[nodiscard]] bool prepareEnvelope(const StringBuffer& sender, const ExtPtrArray& recipients,
                                       StringBuffer& fromAddr, std::vector<StringBuffer>& rcpts,
                                       bool& smtpUtf8, LogBase& log);
    [[nodiscard]] static bool envelopeAddress(const char* address, StringBuffer& out,
                                              const char*& utf8Address, LogBase& log);

private:
    // Reply readers.
    [[nodiscard]] bool readSingleLine(int32_t expected, StringBuffer& line, LogBase& log,
                                      SocketReadParams& rp);
    // The same under the caller's context (a step spanning several lines).
    [[nodiscard]] bool readSingleLine(int32_t expected, StringBuffer& line, const IoContext& io,
                                      SocketReadParams& rp);
    bool readReply(int32_t expected, StringBuffer& line, LogBase& log, SocketReadParams& rp,
                   bool withDsn);
    [[nodiscard]] bool readFullReply(int32_t expected, StringBuffer& text, LogBase& log,
                                     SocketReadParams& rp);
    void logReadFailure(LogBase& log, const SocketReadParams& rp);
    // EHLO (or HELO) with the hello name; reads and parses the reply.
    [[nodiscard]] bool sendEhlo(const char* logName, const char* errorText, LogBase& log,
                                ProgressMonitor* monitor, SocketReadParams& rp, bool& accepted);
    void parseEhloLine(const StringBuffer& line);
    void helloName(StringBuffer& out, LogBase& log);
    [[nodiscard]] bool startTls(int32_t connectTimeoutSecs, SslClientCerts* clientCerts,
                                LogBase& log, ProgressMonitor* monitor, SocketReadParams& rp);
    [[nodiscard]] bool heloPath(const StringBuffer& host, const char* login, const char* password,
                                const StringBuffer& forced, LogBase& log, ProgressMonitor* monitor,
                                SocketReadParams& rp);
    // The method the offered flags choose, then its dialogue. LOGIN, PLAIN
    // and CRAM-MD5 send the login as UTF-8; NTLM and MSN hand it to the
    // security packages in the ANSI code page.
    [[nodiscard]] bool authenticate(const SmtpLogin& account, LogBase& log,
                                    ProgressMonitor* monitor, SocketReadParams& rp);
    void applyForcedMethod(const StringBuffer& forced);
    void forget();
    // The context of a send or read: the session's heartbeat and read
    // time-out. A reply is read with the read time-out as its bound.
    IoContext ioFor(LogBase& log, ProgressMonitor* monitor) const;
    IoContext replyIo(LogBase& log, const SocketReadParams& rp) const {
        return ioFor(log, rp.monitor).withIdleBudget();
    }
    // A command answered by 250; on failure the socket is closed.
    [[nodiscard]] bool simpleCommand(const char* command, LogBase& log, ProgressMonitor* monitor);
    void appendToSessionLog(const char* text, int32_t n);
    // Nothing may wait between two exchanges: true (the connection closed
    // and forgotten, the reason logged) when the server sent what no
    // command asked for, or - before a command (afterReply false) - when it
    // has closed the connection. After a reply the close alone leaves the
    // reply good, and so does a goodbye (221 or 421) behind it: the
    // connection is closed then, the reply stands.
    [[nodiscard]] bool unaskedBytes(bool afterReply, LogBase& log);

    StringBuffer m_sessionLog;
    bool m_connImplicitTls = false;
    bool m_connStartTls = false;
    // What the open connection was made with (see ConnectionKey); none
    // while no connection has been made since the last close.
    ConnectionKey::Digest m_connKey{};
    bool m_haveConnKey = false;
    // The local address connections are made from, as set.
    StringBuffer m_clientBindIp;
    Socket2 m_socket;
    LineReplyReader m_reader;
    bool m_implicitTls = false;
    bool m_startTls = false;
    bool m_allOrNone = false;
    uint32_t m_heartbeatMs = 0;
    uint32_t m_readTimeoutMs = 0;
    uint32_t m_chunkSize = kDefaultChunkSize;
    int32_t m_lastReplyCode = 0;
    bool m_dsnOffered = false;
    // The server takes UTF-8 addresses (RFC 6531).
    bool m_smtpUtf8Offered = false;
    // The server takes 8-bit message data (RFC 6152); never after HELO.
    bool m_eightBitMimeOffered = false;
    StringBuffer m_dsnEnvId;
    StringBuffer m_dsnNotify;
    StringBuffer m_dsnRet;
    StringBuffer m_headerUtf8Address;
    uint32_t m_methods = 0;
    StringBuffer m_helloName;
    StringBuffer m_hostForHelo;
};

} // namespace tessaro
