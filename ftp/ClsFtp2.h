#pragma once

#include "core/ClsBase.h"
#include "core/log/Logger.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "ftp/Ftp2.h"
#include "net/proxy/ClsSocksClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

class ExtractDir;
class ProgressEvent;

// The monitor of one operation: made only when the caller gave an event.
class FtpOpMonitor {
public:
    FtpOpMonitor(ProgressEvent* event, uint32_t total) {
        if (event != nullptr) m_ptr.create(event, total);
    }
    ProgressMonitor* get() const { return m_ptr.get(); }
    void release() { m_ptr.release(); }

private:
    ProgressMonitorPtr m_ptr;
};

// The FTP client object behind the script class: one engine for its whole
// life, the FTP-proxy and client-address settings, and the frame every
// public operation runs in. Transfers, commands and listings are the
// engine's; this class adds the connect sequence, the single-file and
// current-directory operations and the tree walks.
// No lock: one thread at a time.
class ClsFtp2 : public ClsBase, public ClsSocksClient {
public:
    static constexpr const char* kVersion = "2.6.9";

    ClsFtp2();
    ~ClsFtp2() override;

    Ftp2& engine() { return *m_ftp; }

    // ---- Settings with a conversion or a side effect ----
    // Trimmed, every "/" removed, lower-cased, "ftp:" removed.
    void put_Hostname(const XString& host);
    void get_Hostname(XString& out) const;
    void put_Username(const XString& v) { m_ftp->setUsername(v.getUtf8()); }
    void get_Username(XString& out) const { out.copyFromX(m_ftp->username()); }
    void put_Password(const XString& v) { m_ftp->setPassword(v.getUtf8()); }
    void put_Account(const XString& v) { m_ftp->setAccount(v.getUtf8()); }
    // Seconds outside, milliseconds in the engine.
    void put_ReadTimeout(int32_t seconds) { m_ftp->m_readTimeoutMs = seconds * 1000; }
    int32_t get_ReadTimeout() const { return m_ftp->m_readTimeoutMs / 1000; }
    void put_UseEpsv(bool on) { m_ftp->setUseEpsv(on); }
    // Writing the pattern drops the cached listing.
    void put_ListPattern(const XString& v) { m_ftp->setListPattern(v.getUtf8()); }
    void get_ListPattern(XString& out) const { out.setFromUtf8(m_ftp->m_listPattern.getString()); }
    // Negative values are ignored.
    void put_ProxyMethod(int32_t m) {
        if (m >= 0) m_proxyMethod = m;
    }
    int32_t get_ProxyMethod() const { return m_proxyMethod; }
    // Lower-cased, "http://", "https://" and every "/" removed.
    void put_ProxyHostname(const XString& host);
    int32_t get_ConnectFailReason() const { return m_connectFailReason; }
    void get_Greeting(XString& out) const { out.setFromAnsi(m_ftp->getGreeting().getString()); }
    void get_SessionLog(XString& out) const;
    void get_AsyncLog(XString& out);
    bool get_AsyncFinished() const { return true; }
    bool get_AsyncSuccess() const { return false; }

    int32_t m_proxyPort = 21;
    XString m_proxyUsername;
    XString m_proxyPassword;
    StringBuffer m_clientIpAddress;
    XString m_syncPreview;
    // Off while the settings probes run other public operations.
    bool m_logOnEntry = true;

    // ---- Connection ----
    [[nodiscard]] bool Connect(ProgressEvent* event);
    bool Disconnect(ProgressEvent* event);
    [[nodiscard]] bool Noop(ProgressEvent* event);
    bool ConvertToTls(ProgressEvent* event);
    [[nodiscard]] bool ClearControlChannel(ProgressEvent* event);
    bool IsConnected();
    [[nodiscard]] bool Syst(XString& out, ProgressEvent* event);
    bool Feat(XString& out, ProgressEvent* event);
    [[nodiscard]] bool Stat(XString& out, ProgressEvent* event);
    void ClearDirCache() { m_ftp->m_listingValid = false; }
    void ClearSessionLog() { m_ftp->clearSessionLog(); }
    void AsyncAbort() { m_asyncAbort = true; }

    // ---- Files and the current remote directory ----
    [[nodiscard]] bool GetFile(const XString& remotePath, const XString& localPath,
                               ProgressEvent* event);
    bool PutFile(const XString& localPath, const XString& remotePath, ProgressEvent* event);
    [[nodiscard]] bool AppendFile(const XString& localPath, const XString& remotePath,
                                  ProgressEvent* event);
    bool PutFileFromTextData(const XString& remotePath, const XString& text, const char* charset,
                             ProgressEvent* event);
    [[nodiscard]] bool AppendFileFromTextData(const XString& remotePath, const XString& text,
                                              const char* charset, ProgressEvent* event);
    // The file's bytes as text in the charset ("ansi", "utf-8" or any name),
    // the charset PutFileFromTextData sends in.
    [[nodiscard]] bool GetRemoteFileTextData(const XString& remotePath, XString& out,
                                             const char* charset, ProgressEvent* event);
    [[nodiscard]] bool RenameRemoteFile(const XString& existing, const XString& newName,
                                        ProgressEvent* event);
    bool DeleteRemoteFile(const XString& name, ProgressEvent* event);
    [[nodiscard]] bool CreateRemoteDir(const XString& name, ProgressEvent* event);
    bool RemoveRemoteDir(const XString& name, ProgressEvent* event);
    [[nodiscard]] bool ChangeRemoteDir(const XString& name, ProgressEvent* event);
    bool GetCurrentRemoteDir(XString& out, ProgressEvent* event);
    // Entries of the current listing, -1 when it cannot be fetched.
    int32_t NumFilesAndDirs(ProgressEvent* event);
    // Files deleted, -1 when the listing or a deletion failed.
    int32_t DeleteMatching(const XString& pattern, ProgressEvent* event);

    // ---- Settings probes ----
    // The proxy method whose login works (1 to 8), 0 when none does, -1
    // when the proxy cannot be reached.
    int32_t DetermineProxyMethod();
    // Tries the port, data-mode and security combinations in turn; the
    // outcome of each as an XML report. Always true.
    [[nodiscard]] bool DetermineSettings(XString& report);
    // The raw LIST text for the pattern.
    [[nodiscard]] bool GetTextDirListing(const XString& pattern, XString& out,
                                         ProgressEvent* event);

    // ---- Tree walks below the current remote directory ----
    [[nodiscard]] bool DeleteTree(ProgressEvent* event);
    bool DownloadTree(const XString& localRoot, ProgressEvent* event);
    [[nodiscard]] bool DirTreeXml(XString& out, ProgressEvent* event);

    // A name a server listed (its bytes) that a walk may use as a path
    // part: not empty, not "." or "..", no "/", NUL, CR or LF, no drive
    // prefix; no "\" where the server takes it for a separator.
    static bool isSafeListedName(const StringBuffer& name, bool backslashSeparates);
    // The tree walks go at most this many folders below where they start.
    static constexpr int32_t kMaxTreeDepth = 100;

private:
    enum class WalkMode { Download, Xml };

    // The operation frame: clears the log when entry logging is on, enters
    // the context, logs the build information.
    void enterContext(const char* name);
    void leaveContext() { log().LeaveContext(); }
    void applyPortTlsRule();
    [[nodiscard]] bool connectOnce(ProgressMonitor* pm);
    bool socketErrorBeforeGreeting() const;
    template <class Name>
    [[nodiscard]] bool singleCommand(const char* context, const char* argName, const XString& arg,
                                     ProgressEvent* event,
                                     bool (Ftp2::*cmd)(Name, LogBase&, ProgressMonitor*));
    // Syst, Feat and Stat: one command, its reply text handed out.
    [[nodiscard]] bool replyQuery(const char* context, XString& out, ProgressEvent* event,
                                  bool (ClsFtp2::*query)(StringBuffer&, ProgressMonitor*));
    [[nodiscard]] bool systQuery(StringBuffer& reply, ProgressMonitor* pm);
    bool featQuery(StringBuffer& reply, ProgressMonitor* pm);
    [[nodiscard]] bool statQuery(StringBuffer& reply, ProgressMonitor* pm);
    // PWD, then CWD into the listed name, with the walks' abort checks.
    [[nodiscard]] bool enterRemoteDir(const RemoteName& name, ProgressMonitor* pm);
    bool putText(bool append, const XString& remotePath, const XString& text, const char* charset,
                 ProgressEvent* event);

    // Entries of the cached listing (fetched first when not valid), -1
    // when it cannot be fetched.
    int32_t entryCount(ProgressMonitor* pm);

    // An entry of the current listing that a call may act on.
    struct ListedItem {
        int32_t index;
        RemoteName name;
    };
    // Whether a call may act on the current listing at all (see
    // Ftp2::listingMayBeActedOn); when not, m_leftOut is set.
    [[nodiscard]] bool listingActionable(ProgressMonitor* pm);
    // The entries of the current listing a call may act on, in listing
    // order: files, and folders when dirs is given (else entries listed as
    // folders are passed over). "." and ".." are no entries. A name that is
    // no single name inside the folder, a name listed twice, and the lines
    // the listing could not read, are logged and left out, which sets
    // m_leftOut. With only given, entries whose name it does not match are
    // passed over (whatever the server was asked to list, a call acts only
    // on the names it asked for).
    void actionableEntries(std::vector<ListedItem>& files, std::vector<ListedItem>* dirs,
                           ProgressMonitor* pm, const ftplisting::NamePattern* only = nullptr);

    // Runs a tree walk from the current remote folder; a walk that fails
    // below it brings the session back there.
    [[nodiscard]] bool walkFromHere(const std::function<bool()>& walk, ProgressMonitor* pm);
    // depth: how many folders below the start path is.
    [[nodiscard]] bool deleteTreeRecursive(const StringBuffer& path, int32_t depth,
                                           ProgressMonitor* pm, ProgressEvent* event);
    // localRel: the folder below dest's root that mirrors path (download
    // mode; dest is null in XML mode).
    [[nodiscard]] bool downloadDir(const StringBuffer& path, const std::string& localRel,
                                   int32_t depth, WalkMode mode, ProgressMonitor* pm,
                                   ProgressEvent* event, ExtractDir* dest, StringBuffer& xml);

    std::unique_ptr<Ftp2> m_ftp;
    int32_t m_proxyMethod = 0;
    XString m_proxyHostname;
    int32_t m_connectFailReason = 0;
    bool m_portRule = true;
    bool m_verboseListing = false;
    bool m_asyncAbort = false;
    // Set when a call left a listed entry out (see actionableEntries).
    bool m_leftOut = false;
    Logger m_asyncLog;

public:
    void get_ProxyHostname(XString& out) const { out.copyFromX(m_proxyHostname); }
};

} // namespace tessaro
