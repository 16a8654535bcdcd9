// Walks of the remote tree below the current remote directory: delete it,
// mirror it into a local folder, describe it as XML. The walks change the
// server's directory (CWD into each subfolder, CWD ".." back); locally they
// build every path from the local root and never change the process's
// current directory.

#include "core/log/LogBase.h"
#include "core/os/FileInfo.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/progress/ProgressEvent.h"
#include "core/xml/ClsXml.h"
#include "ftp/ClsFtp2.h"

#include <cstring>
#include <string>
#include <vector>

namespace tessaro {

namespace {

bool walkAborted(ProgressMonitor* pm) {
    return pm != nullptr && pm->abortRequested();
}

// Restores ListPattern when a walk ends, however it ends.
class ListPatternGuard {
public:
    explicit ListPatternGuard(Ftp2& ftp) : m_ftp(ftp), m_saved(ftp.m_listPattern) {
        m_ftp.setListPattern("*");
    }
    ~ListPatternGuard() { m_ftp.setListPattern(m_saved.getString()); }

private:
    Ftp2& m_ftp;
    StringBuffer m_saved;
};

struct SubDir {
    StringBuffer name;
    FileTime64 time;
};

// The local path of a listed name inside dir, in the form the file layer
// opens it (see cleanFileName), so that folders and the files inside them
// agree.
void appendLocalPath(const XString& dir, const StringBuffer& name, XString& out) {
    StringBuffer p(dir.getUtf8());
    if (p.getSize() != 0 && p.lastChar() != '/') p.appendChar('/');
    p.append(name.getString());
    XString joined;
    joined.setFromUtf8(p.getString());
    cleanFileName(joined, out);
}

void logSkippedName(LogBase& log, const StringBuffer& name) {
    log.LogInfo("Skipping a listed name that cannot be a path part.");
    log.LogData("name", name.getString());
}

} // namespace

bool ClsFtp2::isSafeListedName(const StringBuffer& name) {
    const int32_t n = name.getSize();
    if (n == 0 || name.equals(".") || name.equals("..")) return false;
    const char* s = name.getString();
    // A NUL inside the name cuts the C string short of the stored size.
    if (static_cast<int32_t>(std::strlen(s)) != n) return false;
    for (int32_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (c == '/' || c == '\\' || c == '\r' || c == '\n') return false;
    }
    const bool letter = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
    if (n >= 2 && letter && s[1] == ':') return false;
    return true;
}

bool ClsFtp2::enterRemoteDir(const char* name, ProgressMonitor* pm) {
    LogBase& lg = log();
    StringBuffer cur;
    if (!m_ftp->pwd(cur, lg, pm)) {
        lg.LogError("Failed to get current remote directory");
        return false;
    }
    if (walkAborted(pm)) return false;
    if (!m_ftp->cwd(name, lg, pm)) {
        lg.LogError("Failed to set remote directory");
        lg.LogData("dir", name);
        return false;
    }
    return !walkAborted(pm);
}

bool ClsFtp2::DeleteTree(ProgressEvent* event) {
    enterContext("DeleteTree");
    FtpOpMonitor pmp(event, 0);
    bool ok;
    {
        ListPatternGuard pattern(*m_ftp);
        ok = deleteTreeRecursive(StringBuffer("/"), pmp.get(), event);
    }
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::deleteTreeRecursive(const StringBuffer& path, ProgressMonitor* pm,
                                  ProgressEvent* event) {
    LogBase& lg = log();
    Ftp2& f = *m_ftp;
    f.m_listingValid = false;
    const int32_t n = entryCount(pm);
    if (n < 0) return false;

    for (int32_t i = 0; i < n; ++i) {
        if (entryIsDirectory(i, pm)) continue;
        if (walkAborted(pm)) return false;
        StringBuffer name;
        if (!entryName(i, name, pm)) return false;
        if (!isSafeListedName(name)) {
            logSkippedName(lg, name);
            continue;
        }
        StringBuffer full(path);
        full.append(name.getString());
        if (event != nullptr) {
            bool skip = false;
            event->VerifyDeleteFile(full.getString(), skip);
            if (skip) continue;
        }
        bool deleted = f.dele(name.getString(), lg, pm);
        if (walkAborted(pm)) return false;
        if (!deleted) {
            lg.LogError("Failed to delete file");
            lg.LogData("filename", full.getString());
            return false;
        }
    }

    std::vector<std::string> dirs;
    for (int32_t i = 0; i < n; ++i) {
        if (!entryIsDirectory(i, pm)) continue;
        StringBuffer name;
        if (!entryName(i, name, pm)) continue;
        if (name.equals(".") || name.equals("..")) continue;
        if (!isSafeListedName(name)) {
            logSkippedName(lg, name);
            continue;
        }
        dirs.emplace_back(name.getString());
    }

    for (const std::string& d : dirs) {
        StringBuffer full(path);
        full.append(d.c_str());
        if (event != nullptr) {
            bool skip = false;
            event->VerifyDeleteDir(full.getString(), skip);
            if (skip) continue;
        }
        if (!enterRemoteDir(d.c_str(), pm)) return false;
        full.appendChar('/');
        if (!deleteTreeRecursive(full, pm, event) || walkAborted(pm)) return false;
        if (!f.cwd("..", lg, pm)) {
            lg.LogError("Failed to move back up remote directory");
            return false;
        }
        if (walkAborted(pm)) return false;
        f.rmd(d.c_str(), lg, pm);
        if (walkAborted(pm)) return false;
    }
    return true;
}

bool ClsFtp2::DownloadTree(const XString& localRoot, ProgressEvent* event) {
    enterContext("DownloadTree");
    LogBase& lg = log();
    FtpOpMonitor pmp(event, 0);
    m_ftp->resetRateMonitors();
    XString root;
    root.copyFromX(localRoot);
    root.trim();
    if (root.getSizeUtf8() == 0 || !createDirectoryTree(root.getUtf8(), &lg)) {
        lg.LogError("Failed to create local root");
        lg.LogData("localRoot", localRoot.getUtf8());
        logSuccessFailed(false);
        leaveContext();
        return false;
    }
    bool ok;
    {
        ListPatternGuard pattern(*m_ftp);
        StringBuffer unusedXml;
        ok = downloadDir(StringBuffer("/"), root, WalkMode::Download, pmp.get(), event, unusedXml);
    }
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::DirTreeXml(XString& out, ProgressEvent* event) {
    out.clear();
    enterContext("DirTreeXml");
    FtpOpMonitor pmp(event, 0);
    StringBuffer xml("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<dirTree>");
    bool ok;
    {
        ListPatternGuard pattern(*m_ftp);
        XString noLocalDir;
        ok = downloadDir(StringBuffer("/"), noLocalDir, WalkMode::Xml, pmp.get(), event, xml);
    }
    xml.append("</dirTree>");
    if (ok) {
        ClsXml doc;
        StringBuffer normalised;
        if (doc.LoadXml(xml.getString(), false) && doc.getXml(normalised)) {
            out.setFromUtf8(normalised.getString());
        } else {
            log().LogError("Failed to load the directory tree XML.");
            ok = false;
        }
    }
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::downloadDir(const StringBuffer& path, const XString& localDir, WalkMode mode,
                          ProgressMonitor* pm, ProgressEvent* event, StringBuffer& xml) {
    LogBase& lg = log();
    Ftp2& f = *m_ftp;
    const uint32_t hb = static_cast<uint32_t>(f.m_heartbeatMs);
    f.m_listingValid = false;
    const int32_t n = entryCount(pm);
    if (n < 0) {
        lg.LogError("Failed to download directory listing");
        return false;
    }

    for (int32_t i = 0; i < n; ++i) {
        if (pm != nullptr && hb != 0 && pm->checkAbortAtInterval(hb)) return false;
        if (entryIsDirectory(i, pm) || entryIsLink(i, pm)) continue;
        StringBuffer name;
        if (!entryName(i, name, pm)) return false;
        if (!isSafeListedName(name)) {
            logSkippedName(lg, name);
            continue;
        }
        if (mode == WalkMode::Xml) {
            StringBuffer esc(name);
            esc.encodeXmlEntities();
            xml.append3("<file>", esc.getString(), "</file>");
            continue;
        }
        if (walkAborted(pm)) return false;
        StringBuffer remote(path);
        remote.append(name.getString());
        if (event != nullptr) {
            bool skip = false;
            event->BeginDownloadFile(remote.getString(), skip);
            if (skip) continue;
        }
        XString local;
        appendLocalPath(localDir, name, local);
        int64_t localSize = 0;
        bool refused = false;
        bool ok;
        {
            LogContextExitor ctx(lg, "DownloadFile");
            bool refused521 = false;
            ok = f.downloadToFile(name.getString(), this, pm, true, local.getUtf8(), lg, localSize,
                                  refused521, true);
            refused = refused521 || (f.m_lastTransferCode == 550 &&
                                     f.m_lastTransferReply.containsIgnoreCase("no access"));
        }
        if (walkAborted(pm)) return false;
        if (ok) {
            const FileInfo* e = f.getDirEntry(i);
            FileTime64 utc;
            if (e != nullptr && e->m_lastWrite.localToUtc(utc)) setFileTimeX(local, utc, lg);
        } else if (!refused) {
            Ftp2::sleepMs(5000);
            LogContextExitor ctx(lg, "RetryDownloadFile");
            bool refused521 = false;
            ok = f.downloadToFile(name.getString(), this, pm, true, local.getUtf8(), lg, localSize,
                                  refused521, true);
            refused = refused521 || (f.m_lastTransferCode == 550 &&
                                     f.m_lastTransferReply.containsIgnoreCase("no access"));
            if (walkAborted(pm)) return false;
        }
        if (!ok) {
            lg.LogError("Failed to download file");
            lg.LogData("filename", remote.getString());
            if (!refused) return false;
            lg.LogError("Check access permissions for this file");
        }
        if (event != nullptr)
            event->EndDownloadFile(remote.getString(), localSize > 0x7fffffff ? -1 : localSize);
    }

    std::vector<SubDir> dirs;
    for (int32_t i = 0; i < n; ++i) {
        if (!entryIsDirectory(i, pm) || entryIsLink(i, pm)) continue;
        SubDir d;
        if (!entryName(i, d.name, pm)) continue;
        if (d.name.equals(".") || d.name.equals("..")) continue;
        if (!isSafeListedName(d.name)) {
            logSkippedName(lg, d.name);
            continue;
        }
        const FileInfo* e = f.getDirEntry(i);
        if (e != nullptr && !e->m_lastWrite.localToUtc(d.time)) d.time = e->m_lastWrite;
        dirs.push_back(std::move(d));
    }

    for (const SubDir& d : dirs) {
        if (pm != nullptr && hb != 0 && pm->checkAbortAtInterval(hb)) return false;
        if (mode == WalkMode::Xml) {
            StringBuffer esc(d.name);
            esc.encodeXmlEntities();
            xml.append3("<dir name=\"", esc.getString(), "\">");
        }
        StringBuffer remote(path);
        remote.append(d.name.getString());
        bool skip = false;
        if (event != nullptr) event->VerifyDownloadDir(remote.getString(), skip);
        if (remote.contains("lost+found")) skip = true;
        if (skip) {
            if (mode == WalkMode::Xml) xml.append("</dir>");
            continue;
        }
        XString local;
        if (mode == WalkMode::Download) {
            appendLocalPath(localDir, d.name, local);
            if (!createDirectoryTree(local.getUtf8(), &lg)) {
                lg.LogError("Failed to create directory");
                lg.LogData("dir", d.name.getString());
                return false;
            }
            setFileTimeX(local, d.time, lg);
        }
        const bool entered = enterRemoteDir(d.name.getString(), pm);
        StringBuffer sub(remote);
        sub.appendChar('/');
        const bool ok = entered && downloadDir(sub, local, mode, pm, event, xml);
        if (mode == WalkMode::Xml) xml.append("</dir>");
        if (!ok || walkAborted(pm)) return false;
        if (!f.cwd("..", lg, pm)) {
            lg.LogError("Failed to move back up remote directory");
            return false;
        }
        if (walkAborted(pm)) return false;
        // Creating files inside moved the folder's time on: set it again.
        if (mode == WalkMode::Download) setFileTimeX(local, d.time, lg);
    }
    return true;
}

} // namespace tessaro
