// Single files, text up- and downloads, the one-command directory and file
// operations, the entry count and deleting by pattern.

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/os/FileInfo.h"
#include "core/os/FileSys.h"
#include "core/progress/ProgressEvent.h"
#include "ftp/ClsFtp2.h"
#include "platform/codepage.h"
#include "platform/ticks.h"

namespace tessaro {

namespace {

// A local path loses its outer blanks; a remote name or pattern never does:
// " a" and "a" are two names on a server.
void trimmedLocal(const XString& in, StringBuffer& out) {
    out.setString(in.getUtf8());
    out.trimWhitespace();
}

} // namespace

// Downloads one remote file to a local path. The event may veto the transfer first; a vetoed
// download returns false, the same result as a failed one.
bool ClsFtp2::GetFile(const XString& remotePath, const XString& localPath, ProgressEvent* event) {
    enterContext("GetFile");
    StringBuffer remote, local;
    remote.setString(remotePath.getUtf8());
    trimmedLocal(localPath, local);
    FtpOpMonitor pmp(event, 0);
    bool skip = false;
    if (event != nullptr) {
        event->BeginDownloadFile(localPath.getUtf8(), skip);
        if (skip) log().LogInfo("Application skipping download from BeginDownloadFile callback.");
    }
    m_ftp->resetRateMonitors();
    bool ok = false;
    if (!skip) {
        // The tick count is 32 bits wide and wraps. The unsigned subtraction below still gives the
        // right time across a wrap: a start of 4294967290 and an end of 10 yield 16 ms.
        const uint32_t start = platform::tickCountMs();
        int64_t size = 0;
        bool refused = false;
        ok = m_ftp->downloadToFile(remote.getString(), this, pmp.get(), true, local.getString(),
                                   log(), size, refused);
        log().LogDataLong("TotalTimeMs", static_cast<int32_t>(platform::tickCountMs() - start));
        // The end callback comes only after a successful download. A size above 0x7fffffff is
        // reported as -1: 3000000000 bytes arrive as -1, while 2147483647 is passed on unchanged.
        if (ok && event != nullptr)
            event->EndDownloadFile(local.getString(), size > 0x7fffffff ? -1 : size);
    }
    // Reached after a skipped or failed download too, so the monitor is finished on each path. It
    // is tested first because there may be none.
    if (pmp.get()) pmp.get()->finish();
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

// Uploads one local file. The argument checks and the size lookup come before the transfer, so a
// bad argument or an unreadable local file is reported without a command to the server.
bool ClsFtp2::PutFile(const XString& localPath, const XString& remotePath, ProgressEvent* event) {
    enterContext("PutFile");
    LogBase& lg = log();
    StringBuffer local, remote;
    trimmedLocal(localPath, local);
    remote.setString(remotePath.getUtf8());
    if (localPath.getSizeUtf8() == 0) {
        lg.LogError("Local filename argument is an empty string!");
        leaveContext();
        return false;
    }
    if (remotePath.getSizeUtf8() == 0) {
        lg.LogError("Remote filename argument is an empty string!");
        leaveContext();
        return false;
    }
    lg.LogData("LocalFilename", localPath.getUtf8());
    lg.LogData("RemoteFilename", remotePath.getUtf8());
    m_ftp->resetRateMonitors();
    lg.LogDataLong("IdleTimeoutMs", m_ftp->m_idleTimeoutMs);
    lg.LogDataLong("ReceiveTimeoutMs", m_ftp->m_readTimeoutMs);
    lg.LogDataLong("ConnectTimeoutSeconds", m_ftp->m_connectTimeoutSecs);
    const uint32_t start = platform::tickCountMs();
    bool sizeOk = false;
    int64_t size = getFileSizeByName(local.getString(), &sizeOk, &lg);
    if (!sizeOk) {
        lg.LogError("Failed to get file size.");
        logSuccessFailed(false);
        leaveContext();
        return false;
    }
    FtpOpMonitor pmp(event, 0);
    // The monitor needs the total before the first byte goes out, which is why the file size is
    // looked up earlier and a failed lookup ends the call.
    if (pmp.get()) pmp.get()->reset(size);
    m_ftp->m_bytesSent = 0;
    bool ok = m_ftp->putFile(remote.getString(), local.getString(), this, pmp.get(), lg);
    if (pmp.get()) pmp.get()->finish();
    lg.LogDataLong("TotalTime", static_cast<int32_t>(platform::tickCountMs() - start));
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

// Like PutFile, but the data is added to the remote file. When the local size cannot be read, the
// call returns false before any transfer starts.
bool ClsFtp2::AppendFile(const XString& localPath, const XString& remotePath,
                         ProgressEvent* event) {
    enterContext("AppendFile");
    LogBase& lg = log();
    lg.LogData("LocalFilename", localPath.getUtf8());
    lg.LogData("RemoteFilename", remotePath.getUtf8());
    StringBuffer local, remote;
    trimmedLocal(localPath, local);
    remote.setString(remotePath.getUtf8());
    bool sizeOk = false;
    int64_t size = getFileSizeByName(local.getString(), &sizeOk, &lg);
    bool ok = false;
    if (sizeOk) {
        FtpOpMonitor pmp(event, 0);
        if (pmp.get()) pmp.get()->reset(size);
        m_ftp->m_bytesSent = 0;
        ok = m_ftp->appendFile(remote.getString(), local.getString(), this, pmp.get(), lg);
        if (pmp.get()) pmp.get()->finish();
    }
    leaveContext();
    return ok;
}

// Common part of the two text uploads: converts the text to the target charset in memory, then
// stores or appends the bytes. The caller has already opened the log context and closes it
// afterwards, so this method must do neither.
bool ClsFtp2::putText(bool append, const XString& remotePath, const XString& text,
                      const char* charset, ProgressEvent* event) {
    LogBase& lg = log();
    StringBuffer remote;
    remote.setString(remotePath.getUtf8());
    // A null or an empty charset both mean UTF-8.
    const char* cs = (charset != nullptr && *charset) ? charset : "utf-8";
    if (!append) lg.LogData("charset", cs);
    const StringBuffer& utf8 = text.getCurrentUtf8Sb();
    const auto* src = reinterpret_cast<const uint8_t*>(utf8.getString());
    const uint32_t n = static_cast<uint32_t>(utf8.getSize());
    DataBuffer bytes;
    EncodingConvert conv;
    StringBuffer csName(cs);
    csName.trimWhitespace();
    bool exact = true;
    // The text is already held as UTF-8, so for this charset the bytes are taken over without a
    // conversion and exact stays true.
    if (csName.equalsIgnoreCase("utf-8") || csName.equalsIgnoreCase("utf8"))
        bytes.append(src, n);
    else if (csName.equalsIgnoreCase("ansi"))
        exact = conv.convertToAnsi(65001, src, n, bytes);
    else
        exact = conv.convertByNames("utf-8", csName.getString(), src, n, bytes);
    // An unknown charset or a failed conversion: the text as it is. A text
    // the charset holds only in part is still sent, with a line saying so.
    if (n != 0 && bytes.getSize() == 0)
        bytes.append(src, n);
    else if (!exact)
        lg.LogInfo("Some characters of the text have no form in the charset.");

    // Created after the conversion because the total is the number of bytes sent, not the length
    // of the UTF-8 text: "é" takes two bytes in UTF-8 but one in iso-8859-1.
    FtpOpMonitor pmp(event, bytes.getSize());
    m_ftp->m_bytesSent = 0;
    bool ok;
    if (append) {
        ok = m_ftp->appendFromMemory(remote.getString(), bytes, this, pmp.get(), lg);
    } else {
        m_ftp->resetRateMonitors();
        lg.LogDataLong("IdleTimeoutMs", m_ftp->m_idleTimeoutMs);
        lg.LogDataLong("ReadTimeoutMs", m_ftp->m_readTimeoutMs);
        ok = m_ftp->putFromMemory(remote.getString(), bytes, this, pmp.get(), lg);
    }
    if (pmp.get()) pmp.get()->finish();
    return ok;
}

bool ClsFtp2::PutFileFromTextData(const XString& remotePath, const XString& text,
                                  const char* charset, ProgressEvent* event) {
    enterContext("PutFileFromTextData");
    bool ok = putText(false, remotePath, text, charset, event);
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::AppendFileFromTextData(const XString& remotePath, const XString& text,
                                     const char* charset, ProgressEvent* event) {
    enterContext("AppendFileFromTextData");
    bool ok = putText(true, remotePath, text, charset, event);
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

// Downloads a file into memory and decodes it to text. The result is cleared first, so a failed
// download leaves it empty instead of holding an earlier text.
bool ClsFtp2::GetRemoteFileTextData(const XString& remotePath, XString& out, const char* charset,
                                    ProgressEvent* event) {
    enterContext("GetRemoteFileTextData");
    out.clear();
    StringBuffer remote;
    remote.setString(remotePath.getUtf8());
    FtpOpMonitor pmp(event, 0);
    m_ftp->resetRateMonitors();
    DataBuffer data;
    bool ok = m_ftp->downloadToMemory(remote.getString(), this, pmp.get(), true, data, log());
    if (ok) {
        // Read in the charset the text data is sent in; bytes that do not
        // decode show as U+FFFD.
        StringBuffer csName(charset != nullptr && *charset ? charset : "ansi");
        csName.trimWhitespace();
        int32_t codePage = csName.equalsIgnoreCase("ansi")
                               ? platform::ansiCodePage()
                               : charsetNameToCodePage(csName.getString());
        // A charset name that maps to no code page is read as UTF-8, whose code page number is
        // 65001.
        if (codePage == 0) codePage = 65001;
        // The text ends at no NUL: each one reads as a blank.
        unsigned char* p = data.getData();
        // Must run before the conversion, on the raw bytes. The code page matters because a zero
        // byte is not always a NUL character: in little-endian UTF-16 the letter A is 41 00.
        blankNulCharacters(codePage, p, data.getSize());
        DataBuffer utf8;
        // Bytes the code page does not define become replacement characters.
        (void)EncodingConvert().convertReplacing(codePage, 65001, p, data.getSize(), utf8);
        // The length is passed along, so the end of the text does not depend on a terminator in
        // the converted buffer.
        out.setFromUtf8N(reinterpret_cast<const char*>(utf8.getData()),
                         static_cast<int32_t>(utf8.getSize()));
    }
    if (pmp.get()) pmp.get()->finish();
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

// Frame for commands that take one name. Name is deduced from the first parameter of cmd, so
// commands with different parameter types can share it as long as a UTF-8 C string converts to
// that type. The argument goes out untrimmed, because blanks are part of a remote name.
template <class Name>
bool ClsFtp2::singleCommand(const char* context, const char* argName, const XString& arg,
                            ProgressEvent* event,
                            bool (Ftp2::*cmd)(Name, LogBase&, ProgressMonitor*)) {
    enterContext(context);
    log().LogData(argName, arg.getUtf8());
    FtpOpMonitor pmp(event, 0);
    bool ok = ((*m_ftp).*cmd)(arg.getUtf8(), log(), pmp.get());
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::DeleteRemoteFile(const XString& name, ProgressEvent* event) {
    return singleCommand("DeleteRemoteFile", "filename", name, event, &Ftp2::dele);
}

bool ClsFtp2::CreateRemoteDir(const XString& name, ProgressEvent* event) {
    return singleCommand("CreateRemoteDir", "dir", name, event, &Ftp2::mkd);
}

bool ClsFtp2::RemoveRemoteDir(const XString& name, ProgressEvent* event) {
    return singleCommand("RemoveRemoteDir", "dir", name, event, &Ftp2::rmd);
}

bool ClsFtp2::ChangeRemoteDir(const XString& name, ProgressEvent* event) {
    return singleCommand("ChangeRemoteDir", "dir", name, event, &Ftp2::cwd);
}

bool ClsFtp2::RenameRemoteFile(const XString& existing, const XString& newName,
                               ProgressEvent* event) {
    enterContext("RenameRemoteFile");
    log().LogData("existingFilename", existing.getUtf8());
    log().LogData("newFilename", newName.getUtf8());
    FtpOpMonitor pmp(event, 0);
    bool ok = m_ftp->rename(existing.getUtf8(), newName.getUtf8(), log(), pmp.get());
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

// The output is written only on success; after a failure it still holds what the caller had in it.
bool ClsFtp2::GetCurrentRemoteDir(XString& out, ProgressEvent* event) {
    enterContext("GetCurrentRemoteDir");
    FtpOpMonitor pmp(event, 0);
    StringBuffer dir;
    bool ok = m_ftp->pwd(dir, log(), pmp.get());
    if (ok) out.setFromUtf8(dir.getString());
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

// Returns the number of entries, files and directories together, or -1 on failure. An empty folder
// gives 0 and counts as a success, hence the n >= 0 test for the log.
int32_t ClsFtp2::NumFilesAndDirs(ProgressEvent* event) {
    enterContext("NumFilesAndDirs");
    FtpOpMonitor pmp(event, 0);
    m_leftOut = false;
    // Loads the listing, if need be, before listingActionable judges it. A failed listing gives -1
    // and skips that check.
    int32_t n = entryCount(pmp.get());
    // A count of entries a name planted is no count of the folder.
    if (n >= 0 && !listingActionable(pmp.get())) n = -1;
    log().LogDataLong("N", n);
    logSuccessFailed(n >= 0);
    leaveContext();
    return n;
}

// Lists the folder by pattern, picks the files that may be deleted and deletes them one by one.
// Returns the number deleted, 0 when nothing matched, or -1 when the listing, a deletion or the
// selection was incomplete. After -1 some files may already be gone.
int32_t ClsFtp2::DeleteMatching(const XString& pattern, ProgressEvent* event) {
    enterContext("DeleteMatching");
    LogBase& lg = log();
    const uint32_t start = platform::tickCountMs();
    StringBuffer pat(pattern.getUtf8());
    lg.LogData("pattern", pat.getString());
    int32_t result = -1;
    bool listed;
    {
        // The monitor covers the listing only and ends with this block; the check, the selection
        // and the deletions below run without one.
        FtpOpMonitor pmp(event, 0);
        StringBuffer text;
        listed =
            m_ftp->ListDir(pat.getString(), false, this, lg, m_verboseListing, pmp.get(), text);
    }
    if (listed) {
        // The walks' rule: only names inside this folder, each sent as the
        // server listed it; and only names the pattern matches here, whatever
        // the server made of it (or of the lines it sent).
        m_leftOut = false;
        std::vector<ListedItem> files;
        // The pattern goes through lineText just as actionableEntries does with each listed name,
        // so both sides are compared in the same form.
        const ftplisting::NamePattern only(ftplisting::lineText(pat));
        // Nothing in a folder whose listings disagree.
        if (listingActionable(nullptr)) actionableEntries(files, nullptr, nullptr, &only);
        lg.LogDataLong("fileCount", static_cast<int32_t>(files.size()));
        result = 0;
        for (const ListedItem& file : files) {
            lg.LogData("filename", file.name.text().getString());
            // The first failed deletion ends the loop: with three files and a failure on the
            // second, one is deleted, the third is not tried and the result is -1.
            if (!m_ftp->dele(file.name, lg, nullptr)) {
                result = -1;
                break;
            }
            ++result;
        }
        // A matching file left out is not deleted either.
        if (result < 0 || m_leftOut) {
            lg.LogError("Not all files transferred");
            result = -1;
        }
    }
    // Whole seconds, rounded down: 1999 ms are logged as 1.
    lg.LogDataLong("elapsedTimeInSeconds",
                   static_cast<int32_t>((platform::tickCountMs() - start) / 1000));
    leaveContext();
    return result;
}

} // namespace tessaro
