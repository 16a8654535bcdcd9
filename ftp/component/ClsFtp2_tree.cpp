// Walks of the remote tree below the current remote directory: delete it,
// mirror it into a local folder, describe it as XML. The walks change the
// server's directory (CWD into each subfolder, CWD ".." back); locally every
// file and folder is made through the path policy from the open local root
// (nothing through a link, nothing outside it), and the process's current
// directory never changes. A walk goes at most kMaxTreeDepth levels down:
// a server may describe a tree of any depth, or one without end.

#include "core/log/LogBase.h"
#include "core/os/FileInfo.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/progress/ProgressEvent.h"
#include "core/xml/ClsXml.h"
#include "ftp/ClsFtp2.h"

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
    RemoteName name;
    FileTime64 time;
};

// The path below the local root of a listed name inside the folder rel:
// the name's own bytes (file names here are bytes, as the server's are).
std::string localPath(const std::string& rel, const RemoteName& name) {
    const StringBuffer& leaf = name.localName();
    std::string path = rel.empty() ? rel : rel + "/";
    path.append(leaf.getString(), static_cast<size_t>(leaf.getSize()));
    return path;
}

// The walk would go below its deepest level.
bool tooDeep(int32_t depth, const StringBuffer& remote, LogBase& log) {
    if (depth < ClsFtp2::kMaxTreeDepth) return false;
    log.LogError("The directory tree is deeper than a walk goes.");
    log.LogDataLong("maxDepth", ClsFtp2::kMaxTreeDepth);
    log.LogData("dir", remote.getString());
    return true;
}

// A folder's listed time on the local folder, through a handle the policy
// opens (the folder was made before).
void setDirTime(ExtractDir& dest, const std::string& rel, const FileTime64& utc, LogBase& log) {
    if (utc.get64() == 0) return; // not listed: the folder keeps its own
    TessaroHandle h;
    // Time stamps are kept where the file system allows; the failure is logged.
    if (dest.createDirectory(rel, &h, &log))
        (void)ExtractDir::setLastWriteTime(h, utc.get64(), &log);
}

} // namespace

bool ClsFtp2::enterRemoteDir(const RemoteName& name, ProgressMonitor* pm) {
    LogBase& lg = log();
    StringBuffer cur;
    if (!m_ftp->pwd(cur, lg, pm)) {
        lg.LogError("Failed to get current remote directory");
        return false;
    }
    if (walkAborted(pm)) return false;
    if (!m_ftp->cwd(name, lg, pm)) {
        lg.LogError("Failed to set remote directory");
        lg.LogData("dir", name.text().getString());
        return false;
    }
    return !walkAborted(pm);
}

bool ClsFtp2::walkFromHere(const std::function<bool()>& walk, ProgressMonitor* pm) {
    LogBase& lg = log();
    StringBuffer shown;
    RemoteName start;
    const bool known = m_ftp->pwd(shown, lg, pm, &start);
    if (!known) lg.LogError("Failed to get current remote directory");
    m_leftOut = false;
    if (walk()) {
        if (!m_leftOut) return true;
        // Done with everything else, but not with the whole tree.
        lg.LogError("The walk left listed entries out.");
        return false;
    }
    // The caller's next command (a DeleteMatching, say) must act where it
    // stood, not in the folder the walk stopped in; an abort goes back too.
    if (known && m_ftp->isControlConnected()) {
        LogContextExitor ctx(lg, "ReturnToStartDir");
        // The folder as the server named it, whatever its charset shows.
        if (!m_ftp->cwd(start, lg, nullptr))
            lg.LogError("Failed to return to the remote directory the walk started in.");
    }
    return false;
}

bool ClsFtp2::DeleteTree(ProgressEvent* event) {
    enterContext("DeleteTree");
    FtpOpMonitor pmp(event, 0);
    bool ok;
    {
        ListPatternGuard pattern(*m_ftp);
        ok = walkFromHere(
            [&] { return deleteTreeRecursive(StringBuffer("/"), 0, pmp.get(), event); }, pmp.get());
    }
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::deleteTreeRecursive(const StringBuffer& path, int32_t depth, ProgressMonitor* pm,
                                  ProgressEvent* event) {
    LogBase& lg = log();
    Ftp2& f = *m_ftp;
    f.m_listingValid = false;
    if (entryCount(pm) < 0) return false;
    if (!listingActionable(pm)) return !walkAborted(pm);
    std::vector<ListedItem> files, dirs;
    actionableEntries(files, &dirs, pm);

    for (const ListedItem& file : files) {
        if (walkAborted(pm)) return false;
        const RemoteName& name = file.name;
        StringBuffer full(path);
        full.appendSb(name.text());
        if (event != nullptr) {
            bool skip = false;
            event->VerifyDeleteFile(full.getString(), skip);
            if (skip) continue;
        }
        bool deleted = f.dele(name, lg, pm);
        if (walkAborted(pm)) return false;
        if (!deleted) {
            lg.LogError("Failed to delete file");
            lg.LogData("filename", full.getString());
            return false;
        }
    }

    for (const ListedItem& item : dirs) {
        const RemoteName& d = item.name;
        StringBuffer full(path);
        full.appendSb(d.text());
        if (event != nullptr) {
            bool skip = false;
            event->VerifyDeleteDir(full.getString(), skip);
            if (skip) continue;
        }
        if (tooDeep(depth, full, lg)) return false;
        if (!enterRemoteDir(d, pm)) return false;
        full.appendChar('/');
        if (!deleteTreeRecursive(full, depth + 1, pm, event) || walkAborted(pm)) return false;
        if (!f.cwd("..", lg, pm)) {
            lg.LogError("Failed to move back up remote directory");
            return false;
        }
        if (walkAborted(pm)) return false;
        // A folder still holding entries the walk skipped (by the caller's
        // choice or an unsafe name) stays, which is not a failed delete.
        (void)f.rmd(d, lg, pm);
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
    ExtractDir dest;
    // Listed names are single names here: a "\" in one is its own.
    dest.setBackslashSeparates(false);
    if (root.getSizeUtf8() == 0 || !dest.open(root, true, &lg)) {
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
        ok = walkFromHere(
            [&] {
                return downloadDir(StringBuffer("/"), std::string(), 0, WalkMode::Download,
                                   pmp.get(), event, &dest, unusedXml);
            },
            pmp.get());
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
        ok = walkFromHere(
            [&] {
                return downloadDir(StringBuffer("/"), std::string(), 0, WalkMode::Xml, pmp.get(),
                                   event, nullptr, xml);
            },
            pmp.get());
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

bool ClsFtp2::downloadDir(const StringBuffer& path, const std::string& localRel, int32_t depth,
                          WalkMode mode, ProgressMonitor* pm, ProgressEvent* event,
                          ExtractDir* dest, StringBuffer& xml) {
    LogBase& lg = log();
    Ftp2& f = *m_ftp;
    const uint32_t hb = static_cast<uint32_t>(f.m_heartbeatMs);
    f.m_listingValid = false;
    if (entryCount(pm) < 0) {
        lg.LogError("Failed to download directory listing");
        return false;
    }
    if (!listingActionable(pm)) return !walkAborted(pm);
    std::vector<ListedItem> files, dirItems;
    actionableEntries(files, &dirItems, pm);
    // Links are neither fetched nor followed.
    auto isLink = [&f](const ListedItem& item) {
        const FileInfo* e = f.getDirEntry(item.index);
        return e != nullptr && e->m_isLink != 0;
    };

    for (const ListedItem& file : files) {
        if (pm != nullptr && hb != 0 && pm->checkAbortAtInterval(hb)) return false;
        if (isLink(file)) continue;
        const int32_t i = file.index;
        const RemoteName& name = file.name;
        if (mode == WalkMode::Xml) {
            StringBuffer esc(name.text());
            esc.encodeXmlEntities();
            xml.append3("<file>", esc.getString(), "</file>");
            continue;
        }
        if (walkAborted(pm)) return false;
        StringBuffer remote(path);
        remote.appendSb(name.text());
        if (event != nullptr) {
            bool skip = false;
            event->BeginDownloadFile(remote.getString(), skip);
            if (skip) continue;
        }
        const std::string local = localPath(localRel, name);
        int64_t localSize = 0;
        bool refused = false;
        // One try: a new file beside its name below the root, the download,
        // and the name given only when it succeeded (a failure leaves what
        // stood there). A name the policy refuses fails the walk.
        auto fetch = [&](StagedFile& out, const char* context) {
            LogContextExitor ctx(lg, context);
            lg.LogData("localFilename", local.c_str());
            if (!out.begin(*dest, local, &lg)) return false;
            // Always a new file: nothing to resume.
            f.m_restartNext = false;
            f.m_restartPosition = 0;
            bool refused521 = false;
            // An MLSD size fact is the size the file is held to.
            const bool got = f.downloadRetrying(name, this, pm, true, out.output(), lg, refused521,
                                                f.dirEntryListedSize(i));
            refused = refused521 || (f.m_lastTransferCode == 550 &&
                                     f.m_lastTransferReply.containsIgnoreCase("no access"));
            localSize = out.output().getPosition();
            if (!got) out.abandon();
            return got;
        };
        bool ok;
        {
            StagedFile out;
            ok = fetch(out, "DownloadFile");
            if (ok) {
                const FileInfo* e = f.getDirEntry(i);
                FileTime64 utc;
                // An entry listed without a time keeps the download's.
                if (e != nullptr && e->m_lastWrite.get64() != 0 && e->m_lastWrite.localToUtc(utc))
                    (void)ExtractDir::setLastWriteTime(out.handle(), utc.get64(), &lg); // logged
                ok = out.commit(&lg);
            }
        }
        if (walkAborted(pm)) return false;
        if (!ok && !refused) {
            Ftp2::sleepMs(5000);
            StagedFile out;
            ok = fetch(out, "RetryDownloadFile");
            FileTime64 utc;
            if (ok && f.remoteFileTime(name, utc, lg, pm))
                (void)ExtractDir::setLastWriteTime(out.handle(), utc.get64(), &lg); // logged
            ok = ok && out.commit(&lg);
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
    for (ListedItem& item : dirItems) {
        if (isLink(item)) continue;
        SubDir d;
        d.name = std::move(item.name);
        const FileInfo* e = f.getDirEntry(item.index);
        if (e != nullptr && e->m_lastWrite.get64() != 0 && !e->m_lastWrite.localToUtc(d.time))
            d.time = e->m_lastWrite;
        dirs.push_back(std::move(d));
    }

    for (const SubDir& d : dirs) {
        if (pm != nullptr && hb != 0 && pm->checkAbortAtInterval(hb)) return false;
        if (mode == WalkMode::Xml) {
            StringBuffer esc(d.name.text());
            esc.encodeXmlEntities();
            xml.append3("<dir name=\"", esc.getString(), "\">");
        }
        StringBuffer remote(path);
        remote.appendSb(d.name.text());
        bool skip = false;
        if (event != nullptr) event->VerifyDownloadDir(remote.getString(), skip);
        if (remote.contains("lost+found")) skip = true;
        if (skip) {
            if (mode == WalkMode::Xml) xml.append("</dir>");
            continue;
        }
        if (tooDeep(depth, remote, lg)) {
            if (mode == WalkMode::Xml) xml.append("</dir>");
            return false;
        }
        std::string local;
        if (mode == WalkMode::Download) {
            local = localPath(localRel, d.name);
            if (!dest->createDirectory(local, nullptr, &lg)) {
                lg.LogError("Failed to create directory");
                lg.LogData("dir", d.name.text().getString());
                return false;
            }
            setDirTime(*dest, local, d.time, lg);
        }
        const bool entered = enterRemoteDir(d.name, pm);
        StringBuffer sub(remote);
        sub.appendChar('/');
        const bool ok = entered && downloadDir(sub, local, depth + 1, mode, pm, event, dest, xml);
        if (mode == WalkMode::Xml) xml.append("</dir>");
        if (!ok || walkAborted(pm)) return false;
        if (!f.cwd("..", lg, pm)) {
            lg.LogError("Failed to move back up remote directory");
            return false;
        }
        if (walkAborted(pm)) return false;
        // Creating files inside moved the folder's time on: set it again.
        if (mode == WalkMode::Download) setDirTime(*dest, local, d.time, lg);
    }
    return true;
}

} // namespace tessaro
