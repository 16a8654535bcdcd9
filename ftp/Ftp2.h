#pragma once

// The FTP client engine. Follows RFC 959 (FTP), RFC 2228 and RFC 4217 (AUTH
// TLS/SSL, PBSZ, PROT, CCC), RFC 2389 (FEAT), RFC 2428 (EPSV), RFC 3659 (SIZE,
// MDTM, REST, MLSD) and RFC 2289 (one-time passwords).

#include "core/containers/ExtPtrArray.h"
#include "core/os/FileInfo.h"
#include "core/os/SysTimeRec.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "ftp/listing/ListingHelpers.h"
#include "ftp/listing/ListingNameMap.h"
#include "net/socket/IoContext.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaro {

class ClsSocksClient;
class DataSource;
class Output;
class LogBase;
class ProgressMonitor;
class Socket2;

// Where the engine's reply reader gets its lines from: the control
// connection, or text (tests and the fuzz target).
class FtpLineSource {
public:
    virtual ~FtpLineSource() = default;
    // One line up to and including LF (the last line of a closed stream may
    // lack it). False when no line could be read.
    [[nodiscard]] virtual bool readLine(StringBuffer& line, LogBase& log) = 0;
};

// A remote name as a command carries it: the application's text (UTF-8,
// put in DirListingCharset when sent), or a name a listing or a PWD reply
// gave, which goes out as the bytes the server sent: bytes its charset
// cannot show must not be lost on the way back.
class RemoteName {
public:
    RemoteName() = default;
    // The application's text; implicit, so that text goes where a name does.
    RemoteName(const char* utf8) : m_text(utf8 ? utf8 : "") {} // NOLINT
    // The server's bytes, and the text they show as (UTF-8).
    static RemoteName listed(std::string_view bytes, const StringBuffer& shownUtf8);

    bool isListed() const { return m_listed; }
    // The name as the application reads it (logs, events, XML).
    const StringBuffer& text() const { return m_text; }
    // The server's bytes of a listed name (empty otherwise).
    const StringBuffer& bytes() const { return m_bytes; }
    // What a local file for the name is called: a listed name's bytes
    // (as file names here are bytes), else the text.
    const StringBuffer& localName() const { return m_listed ? m_bytes : m_text; }

private:
    StringBuffer m_text;
    StringBuffer m_bytes;
    bool m_listed = false;
};

// One FTP session: the control connection, the listening socket of active
// mode, the protocol settings, the login, the session log, the server's
// greeting, system type and features, and the listing of the current remote
// directory (entries in listing order and a map from each name to its
// index; the listing parsers below turn LIST and MLSD text into entries).
// No lock: one thread at a time.
class Ftp2 {
public:
    // Bounds on what a server can make the reply reader hold.
    static constexpr int32_t kMaxReplyText = 1024 * 1024;
    // The highest one-time-password count answered (each step is a hash).
    static constexpr int32_t kMaxOtpCount = 9999;

    // Echo-discard flags of readReply: a line "nnn STOR ..." (and the
    // others) that the flag names is taken for an echo and skipped.
    static constexpr int32_t kEchoStor = 1, kEchoAppe = 2, kEchoRetr = 4, kEchoList = 8;
    static constexpr int32_t kEchoAll = 15;

    Ftp2();
    virtual ~Ftp2();

    Ftp2(const Ftp2&) = delete;
    Ftp2& operator=(const Ftp2&) = delete;

    // ---- Connection and login ------------------------------------------------
    [[nodiscard]] bool connectDirect(ClsSocksClient* socks, LogBase& log, ProgressMonitor* pm,
                                     bool verbose);
    bool connectViaProxy(ClsSocksClient* socks, const char* proxyHost, int32_t proxyPort,
                         LogBase& log, ProgressMonitor* pm);
    [[nodiscard]] bool loginWithOtp(LogBase& log, ProgressMonitor* pm);
    // USER/PASS/ACCT; password and account may be null. utf8 tells that
    // the texts are UTF-8 (for the session log), else ANSI.
    [[nodiscard]] bool login(const char* user, const char* password, const char* account,
                             LogBase& log, ProgressMonitor* pm, bool utf8 = false);
    [[nodiscard]] bool proxyLogin(int32_t scheme, const char* proxyUser, const char* proxyPassword,
                                  LogBase& log, ProgressMonitor* pm);
    void quit(LogBase& log, ProgressMonitor* pm);
    bool checkConnected(bool asyncBusy, ProgressMonitor* pm, LogBase& log, bool verbose);
    bool isControlConnected();

    // ---- FTPS on the control connection --------------------------------------
    [[nodiscard]] bool authTls(LogBase& log, ProgressMonitor* pm, bool verbose);
    bool pbszProt(LogBase& log, ProgressMonitor* pm, bool& fallback, bool& refused,
                  int32_t verbosity);
    [[nodiscard]] bool clearCommandChannel(LogBase& log, ProgressMonitor* pm);
    bool isControlProtected() const { return m_tlsOnControl || m_ssl; }

    // ---- Commands and replies ------------------------------------------------
    // Sends cmd + CRLF. Refused when the line holds CR, LF or NUL. logLine,
    // when given, is what the session log records instead of the command.
    [[nodiscard]] bool sendCommand(const StringBuffer& cmd, LogBase& log, ProgressMonitor* pm,
                                   const char* logLine = nullptr);
    // One reply. A reply that did not come whole (a time-out, a lost or
    // failed connection, an abort, a line that is no reply) closes the
    // control connection at once: what is still on its way would answer
    // the next command.
    [[nodiscard]] bool readReply(int32_t& code, StringBuffer& text, LogBase& log, bool& positive,
                                 ProgressMonitor* pm, int32_t echoFlags);
    // The reply that completes a command: preliminary (1xx) replies are
    // passed over, all within one idle time-out from the start.
    [[nodiscard]] bool readCompletionReply(int32_t& code, StringBuffer& text, LogBase& log,
                                           bool& positive, ProgressMonitor* pm, int32_t echoFlags);
    // The reader over any line source (the control connection's is used by
    // readReply). sessionLog, when given, receives what the session log gets.
    [[nodiscard]] static bool readReplyFrom(FtpLineSource& src, int32_t& code, StringBuffer& text,
                                            LogBase& log, bool& positive, ProgressMonitor* pm,
                                            uint32_t heartbeatMs, int32_t echoFlags,
                                            StringBuffer* sessionLog);
    // The argument in DirListingCharset ("ansi", "utf-8" or a charset name).
    // False, with the text named in the log, when the charset lacks one of
    // its characters: a name is never sent changed.
    [[nodiscard]] bool encodeCommandArg(const char* utf8, DataBuffer& out, LogBase& log);
    void parseFeat(bool viaProxy, const StringBuffer& reply);
    // A FEAT reply that announces UTF8 (RFC 2640).
    static bool featOffersUtf8(const StringBuffer& reply);

    [[nodiscard]] bool noop(LogBase& log, ProgressMonitor* pm);
    bool stat(StringBuffer& out, LogBase& log, ProgressMonitor* pm);
    [[nodiscard]] bool feat(bool viaProxy, StringBuffer& out, LogBase& log, ProgressMonitor* pm);
    bool syst(StringBuffer& out, LogBase& log, ProgressMonitor* pm);
    [[nodiscard]] bool sizeCmd(const char* nameUtf8, StringBuffer& out, LogBase& log,
                               ProgressMonitor* pm);
    bool mdtm(const RemoteName& name, StringBuffer& out, LogBase& log, ProgressMonitor* pm);
    [[nodiscard]] bool xcrc(const char* name, StringBuffer& out, LogBase& log, ProgressMonitor* pm);
    bool rest(const char* position, LogBase& log, ProgressMonitor* pm);
    [[nodiscard]] bool setTypeBinary(LogBase& log, ProgressMonitor* pm);
    bool mkd(const char* dirUtf8, LogBase& log, ProgressMonitor* pm);
    [[nodiscard]] bool cwd(const RemoteName& dir, LogBase& log, ProgressMonitor* pm);
    // The folder as text (a byte its charset cannot show is U+FFFD) and,
    // when asked, as a name that goes back as the server's bytes.
    bool pwd(StringBuffer& outUtf8, LogBase& log, ProgressMonitor* pm,
             RemoteName* asSent = nullptr);
    [[nodiscard]] bool dele(const RemoteName& name, LogBase& log, ProgressMonitor* pm);
    bool rename(const char* fromUtf8, const char* toUtf8, LogBase& log, ProgressMonitor* pm);
    [[nodiscard]] bool rmd(const RemoteName& dir, LogBase& log, ProgressMonitor* pm);
    // Sends the command line as it is (encoded) and reads the reply without
    // discarding echoes.
    [[nodiscard]] bool sendRawCommand(const char* cmdUtf8, int32_t& code, StringBuffer& reply,
                                      LogBase& log, ProgressMonitor* pm);

    // ---- Data connections and transfers -------------------------------------
    // Passive: EPSV or PASV, then a plain connection to the server.
    [[nodiscard]] std::unique_ptr<Socket2> passiveDataSocket(ClsSocksClient* socks, LogBase& log,
                                                             ProgressMonitor* pm);
    [[nodiscard]] bool DataConnect(ClsSocksClient* socks, Socket2& data, LogBase& log,
                                   const char* host, int32_t port, ProgressMonitor* pm);
    // Active: a listening port announced with PORT. refused521 tells that
    // the server refused PORT with 521.
    [[nodiscard]] bool activeDataSocket(LogBase& log, ProgressMonitor* pm, bool& refused521,
                                        int32_t verbosity);
    // The server's connection to our listening port; connections from any
    // other address are closed and the wait goes on within its limit.
    [[nodiscard]] std::unique_ptr<Socket2> acceptDataConnection(LogBase& log, ProgressMonitor* pm,
                                                                uint32_t maxWaitMs, bool& aborted);
    // Client TLS over a data connection; closedByServer when the server
    // closed it during the handshake.
    [[nodiscard]] bool convertDataToTls(Socket2& data, LogBase& log, ProgressMonitor* pm,
                                        bool& closedByServer);

    // listedSize: the file's size by the listing's size fact (-1: none);
    // without one the size is asked with SIZE when the server tells it no
    // other way (before a resume, else after the transfer when its reply
    // announced none).
    [[nodiscard]] bool downloadToOutput(const RemoteName& remote, ClsSocksClient* socks,
                                        ProgressMonitor* pm, bool sizeAsTotal, Output& out,
                                        LogBase& log, DataBuffer* memory, bool& refused521,
                                        bool& temporary, int64_t listedSize = -1);
    // Into a new file beside the local path that replaces it when complete;
    // with RestartNext, appended to the file there (kept on failure).
    [[nodiscard]] bool downloadToFile(const char* remoteUtf8, ClsSocksClient* socks,
                                      ProgressMonitor* pm, bool sizeAsTotal,
                                      const char* localPathUtf8, LogBase& log, int64_t& localSize,
                                      bool& refused521);
    // A download into an output, repeated (up to five more times, five
    // seconds apart) while the failure looks temporary.
    [[nodiscard]] bool downloadRetrying(const RemoteName& remote, ClsSocksClient* socks,
                                        ProgressMonitor* pm, bool sizeAsTotal, Output& out,
                                        LogBase& log, bool& refused521, int64_t listedSize = -1);
    // The remote file's time by MDTM (UTC), when the server has MDTM.
    [[nodiscard]] bool remoteFileTime(const RemoteName& remote, FileTime64& out, LogBase& log,
                                      ProgressMonitor* pm);
    [[nodiscard]] bool downloadToMemory(const char* remoteUtf8, ClsSocksClient* socks,
                                        ProgressMonitor* pm, bool sizeAsTotal, DataBuffer& buffer,
                                        LogBase& log);
    [[nodiscard]] bool uploadFromSource(bool append, const char* remoteUtf8, DataSource& source,
                                        ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log,
                                        int32_t verbosity);
    bool putFile(const char* remoteUtf8, const char* localPathUtf8, ClsSocksClient* socks,
                 ProgressMonitor* pm, LogBase& log);
    [[nodiscard]] bool appendFile(const char* remoteUtf8, const char* localPathUtf8,
                                  ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log);
    bool putFromMemory(const char* remoteUtf8, const DataBuffer& bytes, ClsSocksClient* socks,
                       ProgressMonitor* pm, LogBase& log);
    [[nodiscard]] bool appendFromMemory(const char* remoteUtf8, const DataBuffer& bytes,
                                        ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log);
    void resetRateMonitors();
    // After a transfer failed on its data connection: the server's reply to
    // it, read so that replies and commands stay in step; when it does not
    // come, the session is closed.
    void readFailedTransferReply(LogBase& log, ProgressMonitor* pm);
    // SIZE of an uploaded file against the bytes it should hold; false,
    // with both logged, when they differ or SIZE gives no byte count. A
    // SIZE the server refuses leaves the upload unchecked (true).
    // The last command (SIZE) was refused with a 5xx on a session still
    // open.
    [[nodiscard]] bool sizeRefused();
    [[nodiscard]] bool remoteSizeMatches(const char* remoteUtf8, int64_t sent, LogBase& log,
                                         ProgressMonitor* pm);

    // Most memory reserved ahead for a download into memory, whatever size
    // the server announces; the buffer grows with the data beyond it.
    static constexpr uint32_t kMaxDownloadReserve = 64u << 20;
    // Connect to the address PASV names instead of the server's own (for
    // the rare server behind a translating router that needs it).
    bool m_honourPasvAddress = false;

    int64_t m_restartPosition = 0;
    bool m_partialTransfer = false;
    int32_t m_lastTransferCode = 0;
    StringBuffer m_lastTransferReply;
    uint64_t m_uploadRate = 0, m_downloadRate = 0;
    uint64_t m_bytesSent = 0, m_bytesReceived = 0;

    // ---- Settings ------------------------------------------------------------
    void setHostname(const char* host);
    const StringBuffer& hostname() const { return m_hostname; }
    void setUsername(const char* utf8);
    void setPassword(const char* utf8);
    void setAccount(const char* utf8);
    const XString& username() const { return m_username; }
    const XString& password() const { return m_password; }
    const XString& account() const { return m_account; }
    void setUseEpsv(bool on) {
        m_useEpsv = on;
        m_useEpsvSetByApp = true;
    }
    bool useEpsv() const { return m_useEpsv; }

    int32_t m_port = 21;
    bool m_ssl = false;
    bool m_authTls = false;
    bool m_authSsl = false;
    StringBuffer m_sslProtocol{"default"};
    StringBuffer m_clientIpAddress;
    int32_t m_connectTimeoutSecs = 60;
    int32_t m_idleTimeoutMs = 60000;
    int32_t m_readTimeoutMs = 60000;
    int32_t m_heartbeatMs = 0;
    uint32_t m_sendChunkSize = 65536;
    bool m_passive = false;
    bool m_passiveUseHostAddr = false;
    bool m_restartNext = false;
    bool m_autoXcrc = false;
    bool m_autoSyst = true;
    bool m_autoFeat = true;
    int32_t m_bandwidthThrottleUp = 0;
    int32_t m_bandwidthThrottleDown = 0;
    StringBuffer m_dirListingCharset{"ansi"};
    bool m_keepSessionLog = false;

    // ---- Session state (read by the component) -------------------------------
    bool m_connectVerified = false;
    bool m_loginVerified = false;
    int32_t m_connectFailReason = 0;
    // The last connect was refused by the server's (or proxy's) host.
    bool m_connectRefused = false;
    StringBuffer m_greeting;
    StringBuffer m_systemType;
    StringBuffer m_featText;
    bool m_hasMdtm = false, m_hasMlsd = false, m_hasXcrc = false, m_hasModeZ = false,
         m_hasSize = false;
    // The server answered SIZE as a command it does not know (500, 502):
    // not asked again in the session. Whether FEAT names SIZE does not
    // matter: many servers that answer it leave it out.
    bool m_sizeUnsupported = false;
    void noteSizeRefusal(int32_t code) {
        if (code == 500 || code == 502) m_sizeUnsupported = true;
    }
    bool m_isBsd = false; // BSD-44 SYST: LIST patterns are ignored, the parsers filter
    bool m_tlsOnControl = false;
    bool m_cccDone = false;       // the control channel went back to clear text
    bool m_dataProtected = false; // the server accepted PROT P
    bool m_binaryMode = false;
    bool m_quirkSecurePortal = false;
    bool m_quirkGis = false;
    bool m_viaProxy = false;
    // Status of the last reply read.
    bool m_readTimedOut = false, m_readAborted = false, m_readClosed = false;
    int32_t m_lastReplyCode = -1;

    StringBuffer getSessionLog() const { return m_sessionLog; }
    void setSessionLog(const char* text) { m_sessionLog.setString(text); }
    void clearSessionLog() { m_sessionLog.clear(); }
    const StringBuffer& getGreeting() const { return m_greeting; }
    Socket2& controlConnection() { return *m_control; }

    // The context of a control-connection send or read: the heartbeat, the
    // idle time-out ("IdleTimeoutMs") and the connect time-out
    // ("ConnectTimeout").
    IoContext controlIo(LogBase& log, ProgressMonitor* pm) const;

    // The clock of the engine's waits (the reconnect pause and the retry
    // pauses of transfers); tests replace it to run them at once.
    using SleepFn = void (*)(uint32_t ms);
    static void setSleep(SleepFn fn);
    static void sleepMs(uint32_t ms);

    // Detects the format of a LIST listing and adds its entries. A line
    // ends at its one line end (see ftplisting::TextLines): the bytes
    // before it are the line's, a name's CR and LF among them.
    void parseDirListing(const StringBuffer& text, LogBase& log);
    void parseMlsdListing(const StringBuffer& text, LogBase& log, bool verbose);
    // The same over the listing cut at every LF (StringBuffer::split, CR
    // kept), read as the text those lines were cut from.
    void parseDirListing(ExtPtrArray& lines, LogBase& log);
    void parseMlsdListing(ExtPtrArray& lines, LogBase& log, bool verbose);
    // The facts of one MLSD line (the text before the name) into an entry.
    [[nodiscard]] bool parseMlsdLine(const StringBuffer& facts, FileInfo& entry, LogBase& log);

    // Empties the entry list and the name map.
    void clearDirListing();
    int32_t getNumDirEntries() const { return static_cast<int32_t>(m_entries.size()); }
    // Lines of the current listing that could not be read at all (MLSD lines
    // without a type or without a name, Unix lines that fit no known shape):
    // entries a walk cannot see.
    int32_t unreadListingLines() const { return m_unreadListingLines; }
    // The entry as a FileInfo, made on first use and kept: changes made to it
    // stay. Null outside the list.
    FileInfo* getDirEntry(int32_t index) const;
    // The index the name map holds for a name, or -1.
    int32_t dirEntryIndexByName(const char* nameUtf8) const;
    // Flags, per entry, a name the listing holds more than once (as the
    // server sent it): which file such an entry stands for is not known.
    void repeatedEntryNames(std::vector<bool>& out) const;

    // Format tests, in the order parseDirListing tries them, and their parsers.
    bool isType0Listing(ExtPtrArray& lines, LogBase& log);
    bool isType1Listing(ExtPtrArray& lines, LogBase& log);
    bool isType3Listing(ExtPtrArray& lines, LogBase& log);
    bool isType2Listing(ExtPtrArray& lines, LogBase& log);
    bool isType4Listing(ExtPtrArray& lines, LogBase& log);
    bool isEdiListing(ExtPtrArray& lines, LogBase& log);
    bool isMvsListing(ExtPtrArray& lines, LogBase& log);
    bool isZosListing(ExtPtrArray& lines, LogBase& log);
    bool isGxsListing(ExtPtrArray& lines, LogBase& log);
    bool isAs400Listing(ExtPtrArray& lines, LogBase& log);
    bool isU1Listing(ExtPtrArray& lines, LogBase& log);
    bool isEnterpriseGatewayListing(ExtPtrArray& lines, LogBase& log);
    bool isCwayListing(ExtPtrArray& lines, LogBase& log);

    void parseType0Listing(ExtPtrArray& lines, LogBase& log);
    void parseType1Listing(ExtPtrArray& lines, LogBase& log);
    void parseType2Listing(ExtPtrArray& lines, LogBase& log);
    void parseType3Listing(ExtPtrArray& lines, LogBase& log);
    void parseType4Listing(ExtPtrArray& lines, LogBase& log);
    void parseEdiListing(ExtPtrArray& lines, LogBase& log);
    void parseMvsListing(ExtPtrArray& lines, LogBase& log);
    void parseZosListing(ExtPtrArray& lines, LogBase& log);
    void parseGxsListing(ExtPtrArray& lines, LogBase& log);
    void parseAs400Listing(ExtPtrArray& lines, LogBase& log);
    void parseU1Listing(ExtPtrArray& lines, LogBase& log);
    void parseEnterpriseGatewayListing(ExtPtrArray& lines, LogBase& log);
    void parseCwayListing(ExtPtrArray& lines, LogBase& log);

    // The current UTC time as the listing parsers see it (the year rule and
    // the mainframe formats' "now"); tests replace the clock.
    using UtcClock = void (*)(SysTimeRec& out);
    void setUtcClock(UtcClock clock) { m_utcClock = clock; }
    void currentUtc(SysTimeRec& out) const;

    // ---- Listing of the current remote directory ------------------------------
    // LIST or MLSD for the pattern ("**" read as "*"); MLSD only for a full
    // listing on a server that has it. out receives the listing as UTF-8.
    [[nodiscard]] bool ListDir(const char* pattern, bool fullListing, ClsSocksClient* socks,
                               LogBase& log, bool verbose, ProgressMonitor* pm, StringBuffer& out);
    // The cached listing, fetched with ListPattern when not valid.
    [[nodiscard]] bool ensureDirListing(ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log,
                                        bool verbose, StringBuffer& out);
    // Always LIST, for the pattern.
    bool getTextDirListing(const char* pattern, StringBuffer& out, ClsSocksClient* socks,
                           LogBase& log, bool verbose, ProgressMonitor* pm);
    // The exchange of one listing command; 550 gives an empty listing.
    [[nodiscard]] bool readListingData(const char* commandUtf8, ClsSocksClient* socks, LogBase& log,
                                       bool verbose, ProgressMonitor* pm, StringBuffer& out);
    // NLST of the current folder: its bytes as the server sent them, the
    // parsed listing left as it is. False when the server gave no list;
    // refused set when it will give none (it does not know NLST, or a 450
    // or 5xx reply refused it).
    [[nodiscard]] bool nameList(ClsSocksClient* socks, LogBase& log, ProgressMonitor* pm,
                                DataBuffer& out, bool& refused);
    // The parsed listing's entries held against an NLST of the same folder:
    // each entry named there once (a folder or a link, and a dotfile MLSD
    // lists, may be missing: servers leave them out), and none named inside
    // a name there that stands for no entry, where a listing line would hold
    // it. Names there that no entry stands for are never acted on, so they
    // disagree with nothing. The entries that disagree go to out (as the
    // application reads them); true when none does.
    bool listingAgreesWith(const DataBuffer& nameListBytes, std::vector<std::string>& out) const;
    // Whether the parsed listing holds a line that reads two ways with no
    // line of the listing to tell which (its name may be longer than read).
    bool listingUnsettled() const { return m_listingUnsettled; }
    // Whether such a line is read one way by no locale's style either: only
    // a name list then tells how to read it.
    bool listingNeedsNames() const { return m_listingNeedsNames; }
    // The last listing parsed again from its bytes, its unsettled lines
    // read as given.
    void rereadListing(ftplisting::ListingReading reading, LogBase& log);
    // For a listing whose lines read two ways: the one reading whose names
    // the name list confirms is kept (true); none, or more than one, leave
    // the usual reading and answer false.
    bool settleReading(const DataBuffer& nameListBytes, LogBase& log);
    // Without a name list, whether the usual reading of a listing whose
    // dates read two ways may be taken: it names no file the listing hides.
    bool usualReadingLikely() const;
    // Whether a call may act on the current listing: its entries held
    // against the folder's NLST once per listing (a listing without entries
    // needs none), and the verdict kept with the listing until it is listed
    // again. A server without NLST leaves the listing as it is, unless a
    // line of it reads as no entry or reads two ways: nothing tells what such
    // a line hides. False (the reasons logged) acts on nothing there.
    [[nodiscard]] bool listingMayBeActedOn(ClsSocksClient* socks, LogBase& log,
                                           ProgressMonitor* pm);
    // The directory flag of an entry; an entry the parser could not type is
    // settled by changing into it (and back).
    [[nodiscard]] bool probeIsDirectory(int32_t index, LogBase& log, ProgressMonitor* pm);
    // The entry's name as commands send it: the server's bytes.
    bool dirEntryRemoteName(int32_t index, RemoteName& out) const;
    // -1 when the name is not listed.
    int64_t dirEntrySizeByName(const char* nameUtf8) const;
    // The size an MLSD size fact gave the entry; -1 without one (any other
    // listing's sizes are only shown, never relied on).
    int64_t dirEntryListedSize(int32_t index) const;
    const StringBuffer& rawListing() const { return m_rawListing; }
    void setListPattern(const char* utf8) {
        m_listPattern.setString(utf8);
        m_listingValid = false;
    }
    // A listing held in memory is refused beyond this size.
    static constexpr uint64_t kMaxListingBytes = 256ull << 20;

    // Listing state.
    StringBuffer m_listPattern;  // "*" by default
    int32_t m_listingType = 0;   // code of the format detected last
    bool m_listingValid = false; // cleared by CWD and ListPattern
    StringBuffer m_rawListing;   // the last listing as UTF-8 text
    DataBuffer m_listingBytes;   // the last listing as the server sent it
    // How the entries keep their names: the server's bytes, shown through
    // this code page (ASCII-keeping charsets: the parsers' marks are
    // ASCII there); or, with 0, UTF-8 text (other charsets, decoded first,
    // and names parsed from text given directly).
    int32_t m_namesCodePage = 0;
    // The listing came by MLSD: it lists dotfiles too.
    bool m_listedByMlsd = false;
    bool m_listingUnsettled = false;
    bool m_listingNeedsNames = false;
    // Its lines end both ways (or with a bare CR): a name's line break may
    // have planted a line.
    bool m_listingMixedEnds = false;
    ftplisting::ListingReading m_listingReading = ftplisting::ListingReading::Usual;

private:
    void initListing();
    // What listingMayBeActedOn found for the current listing (a new one
    // starts unchecked).
    enum class ListingVerdict : uint8_t { Unchecked, ActOn, Refused };
    ListingVerdict m_listingVerdict = ListingVerdict::Unchecked;
    // The check itself: its verdict, or none when the name list could not
    // be fetched (worth asking again later).
    [[nodiscard]] std::optional<bool> checkListing(ClsSocksClient* socks, LogBase& log,
                                                   ProgressMonitor* pm);
    // The reader of readReply within the given bounds.
    [[nodiscard]] bool readReplyIn(const IoContext& io, int32_t& code, StringBuffer& text,
                                   bool& positive, int32_t echoFlags);
    // Reads `wanted` final replies of an ended transfer, all within one
    // IdleTimeoutMs from the start; preliminary 1xx ones may come between.
    // False when one did not come.
    [[nodiscard]] bool readFinalTransferReplies(int wanted, LogBase& log, ProgressMonitor* pm);
    // The steps of a RETR, sharing one record of the transfer.
    struct Retrieval;
    void abortRetrData(Retrieval& r);
    [[nodiscard]] bool askRetrSize(Retrieval& r);
    // No size yet from SIZE, the listing or the 150 reply (and the listing
    // format can be held to one).
    bool sizeStillUntold(const Retrieval& r) const;
    [[nodiscard]] bool openRetrData(Retrieval& r);
    [[nodiscard]] bool sendRetr(Retrieval& r);
    [[nodiscard]] bool readyRetrData(Retrieval& r);
    [[nodiscard]] bool receiveRetrData(Retrieval& r);
    [[nodiscard]] bool finishRetr(Retrieval& r);
    [[nodiscard]] bool retrIsWhole(Retrieval& r);
    // The steps of a STOR or APPE, sharing one record of the transfer.
    struct Store;
    [[nodiscard]] bool resumeStore(Store& s);
    [[nodiscard]] bool appendStartSize(Store& s);
    [[nodiscard]] bool openStoreData(Store& s);
    [[nodiscard]] bool sendStore(Store& s);
    [[nodiscard]] bool sendStoreData(Store& s);
    [[nodiscard]] bool verifyStore(Store& s);
    // The steps of a listing, sharing one record of the exchange.
    struct ListingRead;
    [[nodiscard]] bool openListingData(ListingRead& l);
    [[nodiscard]] bool startListing(ListingRead& l);
    [[nodiscard]] std::optional<bool> readyListingData(ListingRead& l);
    [[nodiscard]] bool readListingBytes(ListingRead& l);
    [[nodiscard]] bool finishListing(ListingRead& l);
    void parseListingBytes(const DataBuffer& bytes, bool mlsd, bool verbose, LogBase& log,
                           StringBuffer& text);
    [[nodiscard]] bool finishNameList(ListingRead& l);
    // PBSZ/PROT before a transfer on a protected session; dataTls tells
    // whether the data connection runs TLS. False when the server refused
    // to protect the data (it never goes in the clear then).
    [[nodiscard]] bool prepareDataProtection(LogBase& log, ProgressMonitor* pm, bool& dataTls,
                                             int32_t verbosity);
    bool appendOrPutFile(bool append, const char* remoteUtf8, const char* localPathUtf8,
                         ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log);
    void appendSessionLog(const char* text);
    // Appends ANSI reply text to the session log as UTF-8.
    void logReplyText(const StringBuffer& ansi);
    void closeControlAtOnce(LogBase& log);
    // A session whose replies no longer match its commands ends at once,
    // with nothing more sent; why goes to the log when it was open.
    void closeOutOfStep(LogBase& log, const char* why);
    // Replies waiting before a command is sent are read and logged; false
    // when the session ended (closed, or never quiet).
    [[nodiscard]] bool dropUnaskedReplies(LogBase& log, ProgressMonitor* pm);
    void applyControlSocketSettings(LogBase& log);
    [[nodiscard]] bool readGreeting(int32_t& code, StringBuffer& text, LogBase& log,
                                    ProgressMonitor* pm);
    // Sends "VERB arg" and reads the reply with every echo flag.
    [[nodiscard]] bool simpleCommand(const char* verb, const DataBuffer* arg, int32_t& code,
                                     StringBuffer& reply, bool& positive, LogBase& log,
                                     ProgressMonitor* pm, bool& sent, bool argIsCharset = false);
    bool endOfLogin(const char* message, LogBase& log, ProgressMonitor* pm);
    // Asks FEAT before the login whether the server takes UTF-8; false when
    // it does not say so (or refuses FEAT), and when the command failed.
    [[nodiscard]] bool askUtf8BeforeLogin(bool& utf8, LogBase& log, ProgressMonitor* pm);
    // One text a login sends (user, password, host ...), named as the log
    // names it; a secret's characters never reach the log.
    struct LoginPart {
        const char* name;
        const XString& text;
        bool secret;
    };
    // How a login's parts go, for the direct and the proxy login alike:
    // UTF-8 to a server whose FEAT (asked only when a part is not ASCII)
    // announces UTF8, else the ANSI code page. False when FEAT failed, or
    // when the code page lacks a character of a part (the part is logged).
    [[nodiscard]] bool loginCharset(std::initializer_list<LoginPart> parts, bool& utf8,
                                    LogBase& log, ProgressMonitor* pm);
    // "VERB name" with the name in DirListingCharset; the errors logged for
    // an empty name and a negative reply (the reply under replyName).
    [[nodiscard]] bool nameCommand(const char* verb, const RemoteName& name,
                                   const StringBuffer& text, const char* emptyError,
                                   const char* failError, const char* replyName, LogBase& log,
                                   ProgressMonitor* pm);
    // The argument for a name: a listed name's own bytes, else text (the
    // name's, as the command trimmed it) in DirListingCharset.
    [[nodiscard]] bool encodeName(const RemoteName& name, const char* text, DataBuffer& out,
                                  LogBase& log);
    // The code page of DirListingCharset; UTF-8 for a name we do not know
    // (text in it is taken as it comes).
    int32_t listingCodePage() const;
    // Bytes in the code page as UTF-8 text: a byte it does not define
    // reads as U+FFFD (none is dropped); the bytes as they are when
    // nothing converts.
    static void showAsText(int32_t codePage, const void* bytes, size_t n, StringBuffer& outUtf8);
    // The same with the argument already encoded.
    [[nodiscard]] bool encodedNameCommand(const char* verb, const DataBuffer& arg,
                                          const char* failError, const char* replyName,
                                          LogBase& log, ProgressMonitor* pm);

    StringBuffer m_hostname;
    XString m_username;
    XString m_password;
    XString m_account;
    bool m_useEpsv = false;
    bool m_useEpsvSetByApp = false;
    StringBuffer m_sessionLog;
    std::unique_ptr<Socket2> m_control;
    std::unique_ptr<Socket2> m_listener;

    // Stores the entry under its name with its index and appends it.
    void addDirEntry(const ftplisting::ListedEntry& entry);
    // Unix lines: the test of one line, and one line's entry.
    // What every line of one Unix listing shares: the name filter, "now"
    // for the year rule (read once per listing), the column where the
    // listing's names start, for lines whose date ls padded after its year,
    // and whether a line named its month in a word not read here.
    struct Type0Filter {
        ftplisting::NamePattern pattern{""}; // in the form the names are kept in
        SysTimeRec now;
        // Screen columns from the end of the size field to the names, -1
        // when the listing does not tell; known once a padded line asked.
        int32_t nameColumn = -1;
        bool columnKnown = false;
        bool utf8 = true; // the listing's text is UTF-8 (else a byte is a column)
        bool foreignMonths = false;
        // The date shapes of the listing's lines that read one way only
        // (a bit per shape); known once a line that reads two ways asked.
        uint64_t agreedShapes = 0;
        // A recent line shows its date alone: the style prints no times, so
        // a time-shaped word after a date begins a name, whatever its age.
        bool recentDateOnly = false;
        const SysTimeRec* clock() const { return recentDateOnly ? nullptr : &now; }
        bool shapesKnown = false;
        ftplisting::ListingReading reading = ftplisting::ListingReading::Usual;
        bool unsettled = false;  // a line read two ways that no line settled
        bool needsNames = false; // ... and that no locale's style reads one way
        // A listing whose month words are not all English: its words are
        // gathered (pass 1) and its entries dated again by their months in
        // the locale lists (pass 2, from entry retimeAt on).
        uint8_t pass = 0;
        static constexpr size_t kMaxMonthWords = 64;
        std::vector<std::string> monthWords;
        std::unordered_map<std::string, size_t> wordIndex; // a word's place in monthWords
        size_t wordsPastCap = 0;                           // lines whose word was not gathered
        std::vector<int> wordMonths;
        size_t retimeAt = 0;
    };
    static bool isType0Line(std::string_view line);
    // A line that lists no entry of any format: blank, or a heading such
    // as "total 12".
    static bool isListingHeading(std::string_view line);
    Type0Filter type0Filter() const;
    // Padded: the line's name may start after padding, and the listing's
    // name column is not known yet.
    // Ambiguous: the line's date may end at more than one field, and the
    // shapes the other lines agree on are not known yet.
    enum class LineRead { Entry, NoEntry, Unreadable, Padded, Ambiguous };
    // NoEntry: a line that lists nothing (empty, a heading such as "total 8"),
    // or an entry the pattern filter drops.
    LineRead parseType0Line(std::string_view line, Type0Filter& filter);
    // The column where the names of a Unix listing start, as its lines that
    // are not padded show it; -1 when they do not agree.
    static int32_t type0NameColumn(std::string_view listing, const Type0Filter& filter);
    // The date shapes of a Unix listing's lines that read one way only.
    // The shapes of lines read one way; recentDateOnly: one of them shows a
    // recent date without a time.
    static uint64_t type0AgreedShapes(std::string_view listing, const SysTimeRec& now,
                                      bool& recentDateOnly);
    // The lines of a Unix listing into entries.
    void parseType0Text(std::string_view listing);
    // One pass over a Unix listing's lines (see Type0Filter::pass).
    void readType0Lines(std::string_view listing, Type0Filter& filter);
    // Runs the format tests over the lines (their line ends cut) and the
    // parser of the first that holds.
    void detectAndParse(ExtPtrArray& lines, LogBase& log);
    // One MLSD line without its line end.
    void parseMlsdText(std::string_view line, LogBase& log, bool verbose);
    // Date of the Unix-like formats: day, month name, year-or-time fields.
    void setUnixDate(std::string_view day, std::string_view month, std::string_view yearOrTime,
                     ftplisting::ListedEntry& entry, const SysTimeRec* now = nullptr);
    // Room for the entries and names a listing of this many lines and bytes
    // can give (the name block only reserves address space: untouched
    // pages cost no memory).
    void prepareNameMap(int32_t expectedEntries, uint64_t expectedNameBytes);
    // A listed month and day without a year: this year, or last year when
    // that date still lies ahead.
    // now: the current UTC time when the caller read it already.
    int listedYear(int month, int day, const SysTimeRec* now = nullptr) const;

    // A listing can hold millions of entries: they are kept packed, with
    // their names in one block (4 length bytes, then the name, at nameAt);
    // the access time is the write time.
    struct StoredEntry {
        uint32_t nameAt;
        uint8_t flags;
        int64_t size;
        uint64_t lastWrite;
        uint64_t creation;
    };
    // kEntryMonthWord: dated from a month's name (read by the Unix parser);
    // kEntrySizeKnown: the size is an MLSD size fact.
    static constexpr uint8_t kEntryDirectory = 1, kEntryFile = 2, kEntryLink = 4,
                             kEntryMonthWord = 8, kEntrySizeKnown = 16;
    std::string_view entryName(size_t index) const;
    // A kept name as the application reads it.
    void shownName(std::string_view stored, StringBuffer& outUtf8) const;
    // UTF-8 text in the form names are kept in; false when the listing's
    // charset cannot hold it (no listed name is that text then).
    bool keptForm(std::string_view utf8, std::string& out) const;
    // A kept name as the name map's key: up to its first NUL, as a C string.
    static std::string_view nameKey(std::string_view name) {
        return name.substr(0, name.find('\0'));
    }
    // The name map's key of an entry (its nameKey).
    static std::string_view entryKey(const void* self, int32_t index);
    std::vector<StoredEntry> m_entries;
    std::vector<char> m_entryNames;
    ftplisting::ListingNameMap m_dirNames{&Ftp2::entryKey, this};
    // The FileInfo records getDirEntry handed out; from then on each one is
    // its entry.
    mutable std::vector<std::unique_ptr<FileInfo>> m_entryViews;
    int32_t m_unreadListingLines = 0;
    UtcClock m_utcClock = nullptr;
};

} // namespace tessaro
