// Fetching the listing of the current remote directory (LIST or MLSD over a
// data connection), keeping it until CWD, a new pattern or the application
// drops it, and the lookups the component reads from it.

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileInfo.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "ftp/Ftp2.h"
#include "ftp/listing/ListingHelpers.h"
#include "net/conn/Socket2.h"
#include "platform/codepage.h"
#include "platform/ticks.h"

#include <cstdio>
#include <cstring>

namespace tessaro {

namespace {

// Memory output that refuses to grow past the listing cap.
class CappedListingOutput : public OutputDataBuffer {
public:
    CappedListingOutput(DataBuffer* buffer, uint64_t cap)
        : OutputDataBuffer(buffer), m_buffer(buffer), m_cap(cap) {}
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override {
        const uint64_t n = static_cast<uint64_t>(itemSize) * count;
        if (m_buffer->getSize() + n > m_cap) {
            m_overflow = true;
            return 0;
        }
        return OutputDataBuffer::write(data, itemSize, count, monitor, log);
    }
    bool overflow() const { return m_overflow; }

private:
    DataBuffer* m_buffer;
    uint64_t m_cap;
    bool m_overflow = false;
};

void dropData(std::unique_ptr<Socket2>& data, uint32_t heartbeatMs, ProgressMonitor* pm) {
    LogNull quiet;
    if (data)
        data->closeQuietly(IoContext{
            .log = quiet, .monitor = pm, .heartbeatMs = heartbeatMs, .idleTimeoutMs = 2000});
    data.reset();
}

} // namespace

bool Ftp2::ListDir(const char* pattern, bool fullListing, ClsSocksClient* socks, LogBase& log,
                   bool verbose, ProgressMonitor* pm, StringBuffer& out) {
    LogContextExitor ctx(log, "ListDir");
    // The pattern is the caller's, outer blanks and all: " a" names another
    // file than "a".
    StringBuffer pat(pattern ? pattern : "");
    while (pat.replaceAllOccurrences("**", "*") > 0) {
    }

    StringBuffer cmd(m_hasMlsd && fullListing ? "MLSD" : "LIST");
    if (pat.beginsWith("/"))
        log.LogInfo("Hint: It may be necessary to omit the leading / character in the pattern...");
    // A BSD server ignores patterns: the parsers filter by ListPattern.
    if (!m_isBsd && pat.getSize() != 0 && !pat.equals("*") && !pat.equals("*.*")) {
        if (pat.contains("*")) {
            if (cmd.beginsWith("MLSD"))
                log.LogInfo(
                    "MLSD is only used for full directory listings.  Using LIST instead...");
            cmd.setString("LIST");
        }
        cmd.appendChar(' ');
        cmd.append(pat.getString());
    }
    log.LogData("initialGreeting", m_greeting.getString());
    bool ok = readListingData(cmd.getString(), socks, log, verbose, pm, out);
    // A pattern listing is not the listing of ListPattern, whatever the
    // server: it never stands in the cache.
    if (!fullListing) m_listingValid = false;
    return ok;
}

bool Ftp2::ensureDirListing(ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log, bool verbose,
                            StringBuffer& out) {
    if (m_listingValid) return true;
    return ListDir(m_listPattern.getString(), true, socks, log, verbose, pm, out);
}

bool Ftp2::getTextDirListing(const char* pattern, StringBuffer& out, ClsSocksClient* socks,
                             LogBase& log, bool verbose, ProgressMonitor* pm) {
    return ListDir(pattern, false, socks, log, verbose, pm, out);
}

// What the steps of one listing share: the call's arguments, the data
// connection, the server's last reply and the bytes it sent.
struct Ftp2::ListingRead {
    const char* commandUtf8;
    ClsSocksClient* socks;
    LogBase& log;
    bool verbose;
    ProgressMonitor* pm;
    StringBuffer& out;

    uint32_t hb = 0;
    bool dataTls = false;
    std::unique_ptr<Socket2> data{};
    bool mlsd = false;
    int32_t code = -1;
    StringBuffer reply{};
    bool positive = false;
    DataBuffer bytes{};
    DataBuffer encoded{};      // the command in DirListingCharset
    DataBuffer* raw = nullptr; // a name list: its bytes here, the listing kept
};

bool Ftp2::readListingData(const char* commandUtf8, ClsSocksClient* socks, LogBase& log,
                           bool verbose, ProgressMonitor* pm, StringBuffer& out) {
    ListingRead l{commandUtf8, socks, log, verbose, pm, out};
    l.hb = static_cast<uint32_t>(m_heartbeatMs);
    // A pattern the charset cannot carry is not sent at all.
    if (!encodeCommandArg(commandUtf8, l.encoded, log)) return false;
    if (!setTypeBinary(log, pm)) return false;
    if (!prepareDataProtection(log, pm, l.dataTls, verbose ? 1 : 0)) return false;

    const uint32_t start = platform::tickCountMs();
    out.clear();
    if (!openListingData(l) || !startListing(l)) return false;
    if (auto done = readyListingData(l)) return *done;
    if (!readListingBytes(l) || !finishListing(l)) return false;
    log.LogDataLong("ListTimeMS", static_cast<int32_t>(platform::tickCountMs() - start));
    return true;
}

// The data connection: passive, or the active listener.
bool Ftp2::openListingData(ListingRead& l) {
    LogBase& log = l.log;
    bool refused521 = false;
    if (m_passive) {
        log.LogInfo("Passive transfer mode");
        l.data = passiveDataSocket(l.socks, log, l.pm);
        if (!l.data) {
            log.LogError("Failed to setup passive data socket for LIST.");
            return false;
        }
    } else {
        log.LogInfo("Active transfer mode");
        if (!activeDataSocket(log, l.pm, refused521, l.verbose ? 1 : 0)) {
            log.LogError("Failed to setup active data socket.");
            log.LogInfo("Try using passive mode instead.");
            return false;
        }
    }
    return true;
}

// The command, the active data connection accepted, and the server's
// first reply (550 lets the listing end empty).
bool Ftp2::startListing(ListingRead& l) {
    LogBase& log = l.log;
    ProgressMonitor* pm = l.pm;
    StringBuffer cmd;
    cmd.appendN(l.encoded.getData(), static_cast<int32_t>(l.encoded.getSize()));
    l.mlsd = cmd.beginsWith("MLSD");
    {
        LogContextExitor sctx(log, "SendingFtpCommand");
        if (!sendCommand(cmd, log, pm)) {
            log.LogError("Failed to send command to FTP server");
            log.LogData("command", l.commandUtf8);
            dropData(l.data, l.hb, pm);
            if (!m_passive) m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
            return false;
        }
    }

    bool replyRead = false;
    if (!m_passive) {
        // Most servers connect right after their preliminary reply; a short
        // first wait lets a refusal (550) come in without a connection.
        bool aborted = false;
        {
            LogContextExitor actx(log, "AcceptingDataConnection1");
            l.data = acceptDataConnection(log, pm, 2000, aborted);
        }
        if (!l.data && !aborted) {
            LogContextExitor rctx(log, "ReadInitialReply1");
            if (readReply(l.code, l.reply, log, l.positive, pm,
                          kEchoStor | kEchoAppe | kEchoRetr)) {
                replyRead = true;
                if (!l.positive && l.code != 550) {
                    log.LogError("LIST failed");
                    log.LogData("FtpResponse5", l.reply.getString());
                    if (m_keepSessionLog) appendSessionLog("LIST failed (1)\r\n");
                    m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
                    return false;
                }
            }
            if (l.positive) {
                LogContextExitor actx(log, "AcceptingDataConnection2");
                l.data =
                    acceptDataConnection(log, pm, static_cast<uint32_t>(m_idleTimeoutMs), aborted);
                if (!l.data) {
                    log.LogError(aborted ? "Aborted while waiting for listDir data connection"
                                         : "Failed to accept listDir data connection");
                    m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
                    if (m_keepSessionLog) appendSessionLog("LIST failed (2)\r\n");
                    return false;
                }
            }
        }
        m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
        if (aborted && !l.data) {
            log.LogError("Aborted while waiting for listDir data connection");
            if (m_keepSessionLog) appendSessionLog("LIST failed (2)\r\n");
            return false;
        }
    }

    if (!replyRead) {
        LogContextExitor rctx(log, "ReadInitialReply2");
        if (!readReply(l.code, l.reply, log, l.positive, pm, kEchoStor | kEchoAppe | kEchoRetr)) {
            log.LogError("Failed to read reply from FTP server.");
            dropData(l.data, l.hb, pm);
            if (m_keepSessionLog) appendSessionLog("LIST failed (5)\r\n");
            return false;
        }
        if (!l.positive && l.code != 550) {
            log.LogError("LIST failed");
            log.LogData("FtpResponse6", l.reply.getString());
            dropData(l.data, l.hb, pm);
            if (m_keepSessionLog) appendSessionLog("LIST failed (4)\r\n");
            return false;
        }
    }
    return true;
}

// The old listing dropped; an empty listing for 550, a failure for a data
// connection that could not be protected, else the connection ready to read.
std::optional<bool> Ftp2::readyListingData(ListingRead& l) {
    LogBase& log = l.log;
    ProgressMonitor* pm = l.pm;
    // From here the old listing is gone whatever happens (a name list
    // leaves it).
    if (l.raw == nullptr) {
        m_listingValid = false;
        m_rawListing.clear();
        m_listingBytes.clear();
        clearDirListing();
    }
    log.LogDataLong("listDirStatusCode", l.code);
    if (l.code == 550) {
        // "No such file" for a pattern or an empty folder: an empty listing.
        dropData(l.data, l.hb, pm);
        if (l.raw == nullptr) m_listingValid = true;
        return true;
    }
    if (!l.data) {
        log.LogError("No data socket was created");
        if (m_keepSessionLog) appendSessionLog("LIST failed (3)\r\n");
        return false;
    }

    if (l.dataTls) {
        if (l.verbose) log.LogData("ssl_protocol_2", m_sslProtocol.getString());
        LogNull quiet;
        LogBase& tlsLog = l.verbose ? log : static_cast<LogBase&>(quiet);
        bool closedByServer = false;
        bool ok;
        {
            LogContextExitor tctx(tlsLog, "ConvertToTLS");
            ok = convertDataToTls(*l.data, tlsLog, pm, closedByServer);
        }
        if (!ok) {
            // A listing that could not be protected is no listing: a server
            // that closed the handshake, or sent its listing in clear, looks
            // the same here, and an empty folder must not stand for either.
            dropData(l.data, l.hb, pm);
            log.LogError(closedByServer ? "The server closed the listing's data connection during "
                                          "the TLS handshake."
                                        : "Failed to convert listDir data socket to TLS");
            if (m_keepSessionLog) appendSessionLog("LIST failed (6)\r\n");
            readFailedTransferReply(log, pm);
            return false;
        }
    }
    return std::nullopt;
}

// The listing's bytes, up to the cap; a read that failed or timed out
// fails the listing.
bool Ftp2::readListingBytes(ListingRead& l) {
    LogBase& log = l.log;
    ProgressMonitor* pm = l.pm;
    l.data->setIdleTimeoutMs(static_cast<uint32_t>(m_idleTimeoutMs));
    if (m_keepSessionLog) {
        StringBuffer note("\r\n(DirListingCharset: ");
        note.append(m_dirListingCharset.getString());
        note.append(")\r\n");
        appendSessionLog(note.getString());
    }

    LogContextExitor rctx(log, "ReadFtpDataChannel");
    CappedListingOutput sink(&l.bytes, kMaxListingBytes);
    LogNull quiet;
    IoOutcome io;
    uint64_t rate = 0, got = 0, total = 0;
    const bool readOk = l.data->readToOutput(
        sink, 4096,
        IoContext{.log = quiet,
                  .monitor = pm,
                  .heartbeatMs = l.hb,
                  .idleTimeoutMs = TessaroSocket::idleSetting(m_readTimeoutMs)},
        nullptr, io, rate, got, total);
    if (io.aborted) {
        log.LogError("LIST aborted by application.");
        dropData(l.data, l.hb, pm);
        return false;
    }
    if (io.closed) log.LogInfo("Data connection closed");
    if (io.fatal) log.LogInfo("Data read fatal error");
    if (io.timedOut) log.LogInfo("Data read timeout");
    if (sink.overflow()) {
        log.LogError("Directory listing is too large.");
        log.LogDataInt64("maxListingSize", static_cast<int64_t>(kMaxListingBytes));
        dropData(l.data, l.hb, pm);
        readFailedTransferReply(log, pm);
        return false;
    }
    if (m_keepSessionLog) {
        char line[96];
        std::snprintf(line, sizeof line, "read listing success = %d, listing size = %d\r\n",
                      readOk || io.closed ? 1 : 0, static_cast<int>(l.bytes.getSize()));
        appendSessionLog(line);
    }
    // A read that failed or timed out leaves a listing of unknown
    // completeness.
    if (io.timedOut || io.fatal || (!readOk && !io.closed)) {
        log.LogError("Failed to read directory listing data.");
        dropData(l.data, l.hb, pm);
        readFailedTransferReply(log, pm);
        return false;
    }
    return true;
}

// The listing's bytes parsed into entries; text receives them as the
// application reads them.
void Ftp2::parseListingBytes(const DataBuffer& bytes, bool mlsd, bool verbose, LogBase& log,
                             StringBuffer& text) {
    // The text the application reads: every byte the charset cannot show
    // is U+FFFD, none is dropped.
    const int32_t codePage = listingCodePage();
    showAsText(codePage, bytes.getData(), bytes.getSize(), text);

    // Where the parsers' marks (blanks, digits, "-", ";") are ASCII bytes,
    // the entries keep the names as the server sent them, so that commands
    // for them carry those bytes; other charsets are parsed as text.
    StringBuffer serverText;
    const bool asSent = keepsAscii(codePage);
    const bool same = asSent && static_cast<uint32_t>(text.getSize()) == bytes.getSize() &&
                      (bytes.getSize() == 0 ||
                       std::memcmp(text.getString(), bytes.getData(), bytes.getSize()) == 0);
    if (asSent && !same) serverText.appendN(bytes.getData(), static_cast<int32_t>(bytes.getSize()));
    const StringBuffer& parsed = asSent && !same ? serverText : text;
    m_namesCodePage = asSent ? codePage : 0;
    if (mlsd) {
        log.LogInfo("parsing MLSD listing...");
        log.LogDataLong("NumDirListingLines",
                        ftplisting::TextLines::count(ftplisting::lineText(parsed)));
        parseMlsdListing(parsed, log, verbose);
    } else {
        parseDirListing(parsed, log);
    }
}

void Ftp2::rereadListing(ftplisting::ListingReading reading, LogBase& log) {
    const bool mlsd = m_listedByMlsd;
    clearDirListing();
    m_listingReading = reading;
    StringBuffer text;
    parseListingBytes(m_listingBytes, mlsd, false, log, text);
    m_listingReading = ftplisting::ListingReading::Usual;
}

// The listing parsed and kept as UTF-8 text, and the server's final reply.
bool Ftp2::finishListing(ListingRead& l) {
    LogBase& log = l.log;
    ProgressMonitor* pm = l.pm;
    const DataBuffer& bytes = l.bytes;
    if (l.raw != nullptr) return finishNameList(l);
    StringBuffer text;
    parseListingBytes(bytes, l.mlsd, l.verbose, log, text);
    l.out.setSb(text);
    m_rawListing.setSb(text);
    m_listingBytes.clear();
    m_listingBytes.append(bytes.getData(), bytes.getSize());
    if (m_keepSessionLog) appendSessionLog(text.getString());
    dropData(l.data, l.hb, pm);

    if (!readCompletionReply(l.code, l.reply, log, l.positive, pm,
                             kEchoStor | kEchoAppe | kEchoRetr)) {
        log.LogError("LIST failed after reading data..");
        log.LogData("FtpResponse2", l.reply.getString());
        return false;
    }
    if (!l.positive) {
        log.LogError("LIST failed after reading data.");
        log.LogData("FtpResponse7", l.reply.getString());
        log.LogDataLong("statusCode2", l.code);
        return false;
    }
    m_listingValid = true;
    return true;
}

bool Ftp2::nameList(ClsSocksClient* socks, LogBase& log, ProgressMonitor* pm, DataBuffer& out,
                    bool& refused) {
    LogContextExitor ctx(log, "NameList");
    refused = false;
    out.clear();
    StringBuffer unused;
    ListingRead l{"NLST", socks, log, false, pm, unused};
    l.raw = &out;
    l.hb = static_cast<uint32_t>(m_heartbeatMs);
    if (!encodeCommandArg("NLST", l.encoded, log) || !setTypeBinary(log, pm)) return false;
    // The level PROT P set (for the listing before) stands until another
    // PROT: the name list needs no PBSZ and PROT of its own.
    if (isControlProtected() && m_dataProtected)
        l.dataTls = true;
    else if (!prepareDataProtection(log, pm, l.dataTls, 0))
        return false;
    if (!openListingData(l)) return false;
    // A server that does not know NLST, or that refuses it (proftpd's
    // limits answer 450, vsftpd's denied commands 550), gives no name list;
    // only a failed exchange (a data connection, a 4xx but 450) is worth
    // asking again.
    if (!startListing(l)) {
        refused = l.code == 450 || (l.code >= 500 && l.code <= 599);
        return false;
    }
    if (l.code == 550) {
        dropData(l.data, l.hb, pm);
        refused = true;
        return false;
    }
    if (auto done = readyListingData(l)) return *done;
    return readListingBytes(l) && finishListing(l);
}

bool Ftp2::finishNameList(ListingRead& l) {
    l.raw->clear();
    l.raw->append(l.bytes.getData(), l.bytes.getSize());
    dropData(l.data, l.hb, l.pm);
    if (!readCompletionReply(l.code, l.reply, l.log, l.positive, l.pm,
                             kEchoStor | kEchoAppe | kEchoRetr) ||
        !l.positive) {
        l.log.LogError("NLST failed after reading data.");
        l.log.LogData("reply", l.reply.getString());
        return false;
    }
    return true;
}

bool Ftp2::probeIsDirectory(int32_t index, LogBase& log, ProgressMonitor* pm) {
    FileInfo* e = getDirEntry(index);
    if (e == nullptr) return false;
    if (!e->m_isDirectory && !e->m_isFile) {
        // CWD clears the listing-valid flag; the probe does not change the
        // listed folder, so the cache stands.
        const bool valid = m_listingValid;
        bool back = true;
        RemoteName name;
        if (dirEntryRemoteName(index, name) && cwd(name, log, pm)) {
            e->m_isDirectory = 1;
            back = cwd("..", log, pm);
        } else {
            e->m_isFile = 1;
        }
        if (back) m_listingValid = valid;
    }
    return e->m_isDirectory != 0;
}

bool Ftp2::dirEntryRemoteName(int32_t index, RemoteName& out) const {
    out = RemoteName();
    const FileInfo* e = getDirEntry(index);
    if (e == nullptr) return false;
    if (m_namesCodePage == 0)
        out = RemoteName(e->m_path.getString());
    else
        out = RemoteName::listed(entryName(static_cast<size_t>(index)), e->m_path);
    return true;
}

int32_t Ftp2::listingCodePage() const {
    const StringBuffer& cs = m_dirListingCharset;
    if (cs.equalsIgnoreCase("utf-8") || cs.equalsIgnoreCase("utf8")) return 65001;
    if (cs.equalsIgnoreCase("ansi")) return platform::ansiCodePage();
    const int32_t codePage = charsetNameToCodePage(cs.getString());
    return codePage != 0 ? codePage : 65001;
}

int64_t Ftp2::dirEntrySizeByName(const char* nameUtf8) const {
    const FileInfo* e = getDirEntry(dirEntryIndexByName(nameUtf8));
    return e == nullptr ? -1 : e->m_size64;
}

int64_t Ftp2::dirEntryListedSize(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_entries.size()) return -1;
    const StoredEntry& e = m_entries[static_cast<size_t>(index)];
    return (e.flags & kEntrySizeKnown) != 0 ? e.size : -1;
}

} // namespace tessaro
