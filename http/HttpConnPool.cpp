#include "http/HttpConnPool.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/PathPolicy.h"
#include "core/output/OutputFile.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/LoggedSocket2.h"
#include "http/TessaroUrl.h"
#include "http/get/ContentDecoder.h"
#include "http/request/HttpRequest.h"
#include "mime/HtmlHelp.h"
#include "mime/MimeField.h"
#include "platform/codepage.h"
#include "platform/filelength.h"
#include "platform/files.h"

#include <cstring>
#include <optional>

namespace tessaro {

namespace {

// The URL as the pool sends it: trimmed, blanks escaped, and without the
// credentials it may carry (those go to the options for this request only).
struct PreparedUrl {
    StringBuffer url;
    StringBuffer host;
    int32_t port = 80;
    bool tls = false;
};

bool prepareUrl(const char* text, PreparedUrl& p, UrlCredentials& creds, LogBase& log) {
    p.url.setString(text != nullptr ? text : "");
    p.url.trimWhitespace();
    p.url.replaceAllOccurrences(" ", "%20");
    StringBuffer login, password, path, query, fragment;
    if (!TessaroUrl::parseUrl(p.url.getString(), p.host, p.port, login, password, path, query,
                              fragment) ||
        p.host.getSize() == 0) {
        log.LogError("Failed to parse URL");
        StringBuffer shown;
        maskSessionText(p.url.getString(), static_cast<uint32_t>(p.url.getSize()), shown);
        log.LogData("url", shown.getString());
        return false;
    }
    p.tls = p.url.beginsWithIgnoreCase("https:");
    if (login.getSize() > 0 && password.getSize() > 0) {
        creds.use(login.getString(), password.getString());
        StringBuffer inUrl("//");
        inUrl.appendSb(login);
        inUrl.appendChar(':');
        inUrl.appendSb(password);
        inUrl.appendChar('@');
        p.url.replaceFirstOccurrence(inUrl.getString(), "//");
        inUrl.blankAndClear();
    }
    password.blankAndClear();
    return true;
}

// Switches the cache off for one request.
class NoCacheScope {
public:
    explicit NoCacheScope(HttpControl& c)
        : m_control(c), m_fetch(c.cacheControl.serveFromCache),
          m_store(c.cacheControl.storeResponses) {
        c.cacheControl.serveFromCache = false;
        c.cacheControl.storeResponses = false;
    }
    ~NoCacheScope() {
        m_control.cacheControl.serveFromCache = m_fetch;
        m_control.cacheControl.storeResponses = m_store;
    }

private:
    HttpControl& m_control;
    bool m_fetch;
    bool m_store;
};

// A file appended to: starting a body again (or failing) cuts it back to
// the length it had before, so its old content is never lost.
class AppendedFile : public Output {
public:
    bool open(const XString& path, LogBase& log) {
        m_path.copyFromX(path);
        if (!m_file.openForAppend(path, log)) return false;
        m_base = m_file.sizeWritten();
        return true;
    }
    uint64_t baseLength() const { return m_base; }
    uint64_t length() const { return m_file.sizeWritten(); }
    void close() { m_file.close(); }
    // Closes the file at its old length.
    bool restore(LogBase& log) {
        m_file.close();
        if (platform::setFileLength(m_path.getUtf8(), static_cast<int64_t>(m_base))) return true;
        log.LogError("Failed to cut the file back to its old length.");
        return false;
    }
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override {
        return m_file.write(data, itemSize, count, monitor, log);
    }
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override {
        return m_file.write64(data, itemSize, count, monitor, log);
    }
    bool reset(LogBase& log) override {
        if (m_file.sizeWritten() == m_base) return true;
        return restore(log) && m_file.openForAppend(m_path, log);
    }
    void describe(StringBuffer& out) override { m_file.describe(out); }

private:
    OutputFile m_file;
    XString m_path;
    uint64_t m_base = 0;
};

// A target named as a gzip file (".gz", ".tgz") keeps the gzip coding
// applied first: the file is then the gzip file asked for.
bool keepsGzipName(const XString& target) {
    StringBuffer lower(target.getUtf8());
    lower.toLowerCase();
    return lower.endsWith(".gz") || lower.endsWith(".tgz");
}

// Undoes the content codings of the body written to the file from offset
// start on; a file named as a gzip file (gzipName) keeps the gzip coding
// applied first.
// A staged download (staged: not an append) takes the decoded file in one
// rename instead of having it copied in.
bool decodeDownloaded(const XString& file, uint64_t start, bool gzipName, const HttpResult& result,
                      uint64_t maxResponseSize, LogBase& log, ProgressMonitor* monitor,
                      StagedFile* staged) {
    ContentDecoder decoder;
    if (!decoder.readCodings(result.header, log)) return false;
    if (!decoder.coded()) return true;
    log.LogInfo("Download was compressed.  Decompressing...");
    bool tooLarge = false;
    XString decoded;
    if (!decoder.decodeFile(file, start, maxResponseSize, gzipName, tooLarge, log, monitor,
                            staged != nullptr ? &decoded : nullptr)) {
        if (tooLarge) {
            log.LogError("Content length more than the maximum allowed...");
            log.LogDataInt64("maxContentLength", static_cast<int64_t>(maxResponseSize));
        }
        return false;
    }
    if (decoded.getSizeUtf8() > 0) {
        const std::string full = decoded.getUtf8();
        const std::string leaf = full.substr(full.find_last_of("/\\") + 1);
        if (!staged->takeFileBeside(leaf, &log)) {
            (void)deleteFileX(decoded, nullptr); // cleanup; the failure is reported
            return false;
        }
    }
    log.LogDataInt64("DecompressedFileSize",
                     getFileSizeX(file, nullptr, nullptr) - static_cast<int64_t>(start));
    return true;
}

// What a resumed answer does with the file that held the first bytes.
enum class ResumeAnswer : uint8_t {
    Range,     // the bytes from the file's length on: added to it
    WholePage, // the whole page (the range ignored): it replaces the file
    Refused,   // another part of the page, or no part: the file stays
};

// The range a Content-Range value ("bytes 500-999/2550") gives: its first
// and last byte and the page's length; false for any other shape ("bytes
// */2550", an unknown length, a last byte before the first or past the end).
bool contentRangeOf(const char* value, uint64_t& first, uint64_t& last, uint64_t& total) {
    StringBuffer v(value);
    v.trimWhitespace();
    if (!v.beginsWithIgnoreCase("bytes ")) return false;
    const char* s = v.getString() + 6;
    while (*s == ' ')
        ++s;
    auto number = [&s](uint64_t& out) {
        if (*s < '0' || *s > '9') return false;
        uint64_t n = 0;
        for (; *s >= '0' && *s <= '9'; ++s) {
            if (n > (UINT64_MAX - 9) / 10) return false;
            n = n * 10 + static_cast<uint64_t>(*s - '0');
        }
        out = n;
        return true;
    };
    if (!number(first) || *s++ != '-' || !number(last) || *s++ != '/' || !number(total) ||
        *s != '\0')
        return false;
    return first <= last && last < total;
}

// A resumed answer: a 200 is the whole page; a 206 continues the file only
// when it is the rest of the page, from the file's length to the page's end,
// in one part whose body (bodyLength bytes) is exactly that range.
ResumeAnswer resumeAnswer(const HttpResult& result, uint64_t fileLength, uint64_t bodyLength,
                          LogBase& log) {
    const int32_t status = result.header.statusCode();
    if (status == 200) {
        if (fileLength != 0)
            log.LogInfo("The server sent the whole page, not the range asked for: it replaces "
                        "the file.");
        return ResumeAnswer::WholePage;
    }
    StringBuffer range, type;
    uint64_t first = 0, last = 0, total = 0;
    // Two ranges named: neither is taken for the rest of the page.
    int32_t ranges = 0;
    for (int32_t i = 0; i < result.header.fields().getNumFields(); ++i) {
        const MimeField* f = result.header.fields().getFieldAt(i);
        if (f != nullptr && f->nameEquals("Content-Range")) ++ranges;
    }
    (void)result.header.getField("Content-Type", type);
    type.trimWhitespace();
    if (status == 206 && ranges == 1 && !type.beginsWithIgnoreCase("multipart/") &&
        result.header.getField("Content-Range", range) &&
        contentRangeOf(range.getString(), first, last, total) && first == fileLength &&
        last + 1 == total && bodyLength == total - first)
        return ResumeAnswer::Range;
    log.LogError("The answer is not the rest of the page: the download cannot be resumed.");
    log.LogDataLong("status", status);
    log.LogData("contentRange", range.getString());
    log.LogDataInt64("fileLength", static_cast<int64_t>(fileLength));
    log.LogDataInt64("bodyLength", static_cast<int64_t>(bodyLength));
    return ResumeAnswer::Refused;
}

// Where a resumed download's answer goes: a 206 onto the end of the file
// (resumeAnswer then checks that it is the rest of the page); a 200, the
// whole page, into a file staged beside it; any other answer's body (a
// redirect's, an error page) nowhere. So the file never holds bytes that do
// not belong at its end, not even while they come, and a folder the caller
// may not write in still takes a resume. Each answer is placed by its
// status when its body begins.
class ResumedOutput : public Output {
public:
    ResumedOutput(AppendedFile& file, StagedFile& staged, const XString& target,
                  const HttpResponseHeader& head)
        : m_file(file), m_staged(staged), m_target(target), m_head(head) {}
    // The last answer went to the staged file.
    bool staging() const { return m_mode == Mode::Stage; }
    // Places an answer that had no body to write.
    [[nodiscard]] bool settle(LogBase& log) { return pick(log) != nullptr || m_mode == Mode::Drop; }
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override {
        Output* out = pick(log);
        if (m_mode == Mode::Drop) return count;
        return out != nullptr ? out->write(data, itemSize, count, monitor, log) : 0;
    }
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override {
        Output* out = pick(log);
        if (m_mode == Mode::Drop) return count;
        return out != nullptr ? out->write64(data, itemSize, count, monitor, log) : 0;
    }
    bool reset(LogBase& log) override {
        bool ok = true;
        if (m_mode == Mode::Append) ok = m_file.reset(log);
        if (m_mode == Mode::Stage) ok = m_staged.output().reset(log);
        m_mode = Mode::Undecided;
        return ok;
    }
    void describe(StringBuffer& out) override { m_file.describe(out); }

private:
    enum class Mode : uint8_t { Undecided, Append, Stage, Drop };
    // The output of the answer under way (none to drop its body, or when the
    // staged file cannot be made: the write fails then).
    Output* pick(LogBase& log) {
        if (m_mode == Mode::Undecided) {
            const int32_t status = m_head.statusCode();
            if (status == 206) {
                m_mode = Mode::Append;
            } else if (status == 200) {
                if (!m_staged.isOpen() && !m_staged.beginAtPath(m_target, &log)) return nullptr;
                m_mode = Mode::Stage;
            } else {
                m_mode = Mode::Drop;
            }
        }
        if (m_mode == Mode::Drop) return nullptr;
        return m_mode == Mode::Append ? static_cast<Output*>(&m_file) : &m_staged.output();
    }

    AppendedFile& m_file;
    StagedFile& m_staged;
    const XString& m_target;
    const HttpResponseHeader& m_head;
    Mode m_mode = Mode::Undecided;
};

// A 407 asking for NTLM: the connection is re-opened as an authenticated
// tunnel to the request's target, and the request may go once more.
bool retryAfterProxyNtlm(HttpClient& conn, const PreparedUrl& p, HttpControl& c, HttpResult& result,
                         const char* line, LogBase& log, ProgressMonitor* monitor) {
    const bool ntlm = HttpClient::proxyWantsNtlm(result);
    const bool negotiate = HttpClient::proxyWantsNegotiate(result);
    if (!ntlm && !negotiate) return false;
    StringBuffer proxyHost;
    int32_t proxyPort = 80;
    c.getProxy(p.tls ? "https://" : "http://", proxyHost, proxyPort, log, 100);
    if (proxyHost.getSize() == 0) return false;
    // NTLM needs the proxy login; Negotiate can do with the credential cache.
    const bool useNtlm = ntlm && (!negotiate || c.ProxyLogin.getSizeUtf8() > 0);
    const bool opened =
        useNtlm ? conn.proxyConnectNtlm(proxyHost.getString(), proxyPort, p.host.getString(),
                                        p.port, c, monitor, log)
                : conn.proxyConnectNegotiate(proxyHost.getString(), proxyPort, p.host.getString(),
                                             p.port, c, monitor, log);
    if (!opened) return false;
    log.LogInfo(line);
    result.clearForRetry();
    return true;
}

// The charset a byte-order mark at the start of the page names, and the
// mark's length; null without one. FF FE 00 00 also begins UTF-16LE text
// whose first character is a NUL: it is a UTF-32 mark only where the head
// names no UTF-16 (utf16Named), as the HTML standard knows no UTF-32 mark.
const char* markedCharset(const unsigned char* d, uint32_t n, bool utf16Named,
                          uint32_t& markLength) {
    struct Mark {
        const char* bytes;
        uint32_t length;
        const char* charset;
    };
    static const Mark kMarks[] = {{"\xFF\xFE\0\0", 4, "utf-32"},
                                  {"\0\0\xFE\xFF", 4, "utf-32be"},
                                  {"\xEF\xBB\xBF", 3, "utf-8"},
                                  {"\xFF\xFE", 2, "utf-16le"},
                                  {"\xFE\xFF", 2, "utf-16be"}};
    for (const Mark& m : kMarks) {
        if (m.length == 4 && utf16Named) continue;
        if (n < m.length || std::memcmp(d, m.bytes, m.length) != 0) continue;
        markLength = m.length;
        return m.charset;
    }
    markLength = 0;
    return nullptr;
}

// A final login challenge (401, 407) whose body did not decode: the body
// was left out only for a login that went on, so the call fails now as for
// any other answer that does not decode.
bool challengeStandsUndecoded(const HttpResult& result, LogBase& log) {
    const int32_t status = result.header.statusCode();
    if (!result.challengeBodyLeftOut || (status != 401 && status != 407)) return false;
    StringBuffer codings;
    (void)result.header.getField("Content-Encoding", codings); // named in the log only
    log.LogError("The login challenge is the final answer, and its body does not decode.");
    log.LogData("contentEncoding", codings.getString());
    return true;
}

} // namespace

HttpConnPool::HttpConnPool() = default;
HttpConnPool::~HttpConnPool() = default;

HttpClient* HttpConnPool::getConnection(const char* host, int32_t port, bool tls,
                                        HttpControl& control, LogBase& log) {
    StringBuffer proxyHost;
    int32_t proxyPort = 80;
    control.getProxy(tls ? "https://" : "http://", proxyHost, proxyPort, log, 100);
    // A SOCKS proxy needs its version, which a script cannot set: the SOCKS
    // texts alone route nothing, and a script that set them should see that.
    if (control.socksVersion() == 0 &&
        (control.socksHostname().getSizeUtf8() > 0 || control.socksUsername().getSizeUtf8() > 0 ||
         control.socksPassword().getSizeUtf8() > 0))
        log.LogInfo(proxyHost.getSize() > 0
                        ? "SocksHostname, SocksUsername and SocksPassword are not used (no SOCKS "
                          "version is set): the request goes through the HTTP proxy, not SOCKS."
                        : "SocksHostname, SocksUsername and SocksPassword are not used (no SOCKS "
                          "version is set): the request goes direct.");
    StringBuffer wanted(host);
    wanted.toLowerCase();
    for (size_t i = 0; i < m_connections.size();) {
        HttpClient* c = m_connections[i].get();
        if (c == nullptr) {
            m_connections.erase(m_connections.begin() + static_cast<long>(i));
            continue;
        }
        bool match;
        if (proxyHost.getSize() > 0) {
            match = c->getProxyPort() == proxyPort &&
                    c->getProxyHost().equalsIgnoreCase(proxyHost.getString()) && c->isTls() == tls;
            // A tunnel leads to one server only.
            if (match && (tls || c->isTunnel()))
                match = c->getPort() == port && c->getHost().equalsIgnoreCase(wanted.getString());
        } else {
            match = c->getProxyHost().getSize() == 0 && c->getPort() == port &&
                    c->getHost().equalsIgnoreCase(wanted.getString());
        }
        if (match) {
            if (MaxConnections.load() != 0 && i + 1 != m_connections.size()) {
                std::unique_ptr<HttpClient> taken = std::move(m_connections[i]);
                m_connections.erase(m_connections.begin() + static_cast<long>(i));
                m_connections.push_back(std::move(taken));
            }
            c->setSessionLogFile(sessionLogFilename.getUtf8());
            return c;
        }
        ++i;
    }
    const int32_t max = MaxConnections.load();
    if (max > 0) {
        while (m_connections.size() >= static_cast<size_t>(max))
            m_connections.erase(m_connections.begin());
    }
    auto fresh = std::make_unique<HttpClient>();
    fresh->presetRoute(wanted.getString(), port, tls, proxyHost.getString(),
                       proxyHost.getSize() > 0 ? proxyPort : 0);
    fresh->setSessionLogFile(sessionLogFilename.getUtf8());
    m_connections.push_back(std::move(fresh));
    return m_connections.back().get();
}

bool HttpConnPool::quickGetToOutput(const char* url, HttpControl& control,
                                    const char* localPathUtf8, bool append, HttpResult& result,
                                    LogBase& log, ProgressMonitor* monitor) {
    return download(url, control, localPathUtf8, append, false, result, log, monitor);
}

bool HttpConnPool::resumeToOutput(const char* url, HttpControl& control, const char* localPathUtf8,
                                  HttpResult& result, LogBase& log, ProgressMonitor* monitor) {
    return download(url, control, localPathUtf8, true, true, result, log, monitor);
}

bool HttpConnPool::download(const char* url, HttpControl& control, const char* localPathUtf8,
                            bool append, bool resume, HttpResult& result, LogBase& log,
                            ProgressMonitor* monitor) {
    UrlCredentials creds(control);
    PreparedUrl p;
    if (!prepareUrl(url, p, creds, log)) return false;
    HttpClient* conn = getConnection(p.host.getString(), p.port, p.tls, control, log);
    XString target;
    target.setFromUtf8(localPathUtf8 != nullptr ? localPathUtf8 : "");
    const bool existed = fileExistsUtf8(target.getUtf8(), nullptr);
    log.LogDataLong("localFileAlreadyExists", existed ? 1 : 0);
    // A device or a pipe has no end to add to: it gets the body as a new
    // download would, written into it.
    if (append && platform::nodeKind(target.getUtf8()) == platform::NodeKind::Other) {
        log.LogInfo("The target is not a regular file: the body is written into it.");
        append = resume = false;
    }

    // A new download is staged (beside the file a link names, or in the
    // temporary directory for a device or a pipe) and put in place only when
    // it succeeded; appends are cut back on failure.
    StagedFile staged;
    AppendedFile appended;
    XString written;
    uint64_t oldLength = 0;
    if (append) {
        if (!appended.open(target, log)) return false;
        oldLength = appended.baseLength();
        written.copyFromX(target);
    } else {
        if (!staged.beginAtPath(target, &log, StagedFile::NonFile::Buffered)) return false;
        written.setFromUtf8(staged.stagedPath().c_str());
    }
    const uint64_t savedResume = control.ResumePoint;
    if (resume) control.ResumePoint = oldLength;
    // Bytes added to a file must be the resource itself, not a compressed
    // form of it (a range of gzip output cannot be decoded on its own).
    const bool savedGzip = control.AllowGzip;
    if (append) control.AllowGzip = false;
    // A new download's body is decoded as it arrives: a device or a FIFO
    // gets the page as it is decoded, and no coded copy waits on disk.
    // An append has no staged file to decode into: its body stays as it came.
    std::optional<DecodingOutput> decoding;
    if (!append) {
        decoding.emplace(staged.output(), result.header, control.MaxResponseSize.load(),
                         keepsGzipName(target));
        decoding->beforeDecoding = [&staged, &log] { return staged.streamIntoNode(&log); };
        decoding->whenFailing = [&staged] { staged.giveUpNodeWrites(); };
    }
    std::optional<ResumedOutput> resumed;
    if (resume) resumed.emplace(appended, staged, target, result.header);

    bool ok;
    {
        NoCacheScope noCache(control);
        LogContextExitor ctx(log, resume ? "QuickGetToOutput_ResumeDownload"
                                         : "QuickGetToOutput_Download");
        Output& out = resumed  ? static_cast<Output&>(*resumed)
                      : append ? static_cast<Output&>(appended)
                               : static_cast<Output&>(*decoding);
        ok = conn->handle401(p.url.getString(), 0, control, true, out, result, log, monitor, false);
        if (ok && retryAfterProxyNtlm(*conn, p, control, result,
                                      resume ? "Retrying resume download after proxy "
                                               "authentication..."
                                             : "Retrying Download after proxy authentication...",
                                      log, monitor)) {
            ok = out.reset(log) && conn->handle401(p.url.getString(), 0, control, true, out, result,
                                                   log, monitor, false);
        }
    }
    control.ResumePoint = savedResume;
    control.AllowGzip = savedGzip;
    const int32_t status = result.header.statusCode();
    bool good = ok && status < 400;
    // Whether the body came whole, decoded or not.
    const bool transferred = good;
    if (decoding) {
        // A failed call (a silent server, an abort) ends here even while a
        // reader of the target has stopped taking the page.
        if (!ok) staged.giveUpNodeWrites();
        bool tooLarge = false;
        if (!decoding->finish(tooLarge, log)) good = false;
        if (tooLarge) {
            log.LogError("Content length more than the maximum allowed...");
            log.LogDataInt64("maxContentLength",
                             static_cast<int64_t>(control.MaxResponseSize.load()));
        }
    }
    if (resumed && good && !resumed->settle(log)) good = false;
    // A whole page sent to a resume was staged: it is the new file.
    const bool wholePage = resumed && resumed->staging();
    // The bytes went onto the file itself (not a staged one).
    const bool ontoFile = append && !wholePage;
    const bool decoded = decoding && decoding->decoded();
    const uint64_t finalLength = ontoFile  ? appended.length()
                                 : decoded ? decoding->received()
                                           : static_cast<uint64_t>(staged.output().getPosition());
    const uint64_t added = wholePage ? finalLength : finalLength - oldLength;
    if (decoded && staged.streamsIntoNode()) {
        // Those bytes are the reader's now, whatever this call answers.
        log.LogDataInt64("decodedBytesWrittenToTarget", static_cast<int64_t>(decoding->handedOn()));
        if (!good) log.LogData("target", target.getUtf8());
    }
    // A resumed answer continues the file only as the rest of the page, an
    // empty or a new file too; a whole page (200) takes the file's place
    // below.
    const ResumeAnswer answer =
        resume && good ? resumeAnswer(result, oldLength, added, log) : ResumeAnswer::Range;
    if (answer == ResumeAnswer::Refused) good = false;
    if (resume) log.LogDataInt64("numBytesDownloaded", static_cast<int64_t>(added));
    if (transferred && answer != ResumeAnswer::Refused)
        log.LogDataInt64("DownloadNumBytes", static_cast<int64_t>(finalLength));
    if (decoded && good)
        log.LogDataInt64("DecompressedFileSize", static_cast<int64_t>(decoding->handedOn()));
    appended.close();
    // The file gets the resource, not a coded form of it: the same rule as
    // a body held in memory. A staged download takes the decoded file in
    // one rename rather than a copy of it.
    if (wholePage) {
        written.setFromUtf8(staged.stagedPath().c_str());
        oldLength = 0;
    }
    if (good && finalLength > oldLength && !decoded)
        good = decodeDownloaded(written, oldLength, !ontoFile && keepsGzipName(target), result,
                                control.MaxResponseSize.load(), log, monitor,
                                ontoFile ? nullptr : &staged);
    if (!good) {
        if (append && existed) {
            // Keep what the file held before.
            appended.restore(log);
        } else if (append) {
            // The file this call made, where a link led to nothing too.
            std::string made;
            if (platform::resolveFinalLinks(target.getUtf8(), made))
                (void)platform::deleteFile(made.c_str()); // cleanup; the failure is reported
        }
        return false; // a staged file goes with the object
    }
    return ontoFile || staged.commit(&log);
}

bool HttpConnPool::quickGet(const char* url, HttpControl& control, DataBuffer& body,
                            HttpResult& result, LogBase& log, ProgressMonitor* monitor) {
    LogContextExitor ctx(log, "QuickGet");
    UrlCredentials creds(control);
    PreparedUrl p;
    if (!prepareUrl(url, p, creds, log)) return false;
    HttpClient* conn = getConnection(p.host.getString(), p.port, p.tls, control, log);
    body.clear();
    bool ok = conn->getToMemory(p.url.getString(), control, body, result, log, monitor, false);
    if (ok && retryAfterProxyNtlm(*conn, p, control, result,
                                  "Retrying after proxy authentication...", log, monitor)) {
        body.clear();
        ok = conn->getToMemory(p.url.getString(), control, body, result, log, monitor, false);
    }
    return ok && !challengeStandsUndecoded(result, log);
}

bool HttpConnPool::sendMimePost(HttpControl& control, const char* url, const XString& mime,
                                HttpResult& result, DataBuffer& body, LogBase& log,
                                ProgressMonitor* monitor) {
    UrlCredentials creds(control);
    PreparedUrl p;
    if (!prepareUrl(url, p, creds, log)) {
        log.LogError("No hostname");
        return false;
    }
    if (p.port == 0) p.port = 80;
    HttpClient* conn = getConnection(p.host.getString(), p.port, p.tls, control, log);
    return conn->postMimeAndRead(control, p.host.getString(), p.port, p.tls, p.url.getString(),
                                 mime, result, body, IoContext{.log = log, .monitor = monitor}) &&
           !challengeStandsUndecoded(result, log);
}

bool HttpConnPool::sendRequest(HttpControl& control, const char* domain, int32_t port, bool tls,
                               HttpRequest& request, HttpResult& result, DataBuffer& body,
                               LogBase& log, ProgressMonitor* monitor, bool headerLog) {
    PreparedUrl p;
    p.host.setString(domain != nullptr ? domain : "");
    p.host.trimWhitespace();
    if (p.host.getSize() == 0) {
        log.LogError("No domain");
        return false;
    }
    p.port = port == 0 ? 80 : port;
    p.tls = tls;
    const bool ntlmAtStart = control.NTLMAuth;
    const bool negotiateAtStart = control.NegotiateAuth;
    HttpClient* conn = getConnection(p.host.getString(), p.port, p.tls, control, log);
    bool fresh = false;
    if (!conn->httpConnect(control, p.host.getString(), p.port, p.tls, log, monitor, fresh))
        return false;
    bool ok = conn->sendRequestAndRead(control, p.host.getString(), p.port, p.tls, request, result,
                                       body, log, monitor, headerLog);
    if (!ok) {
        if (monitor && monitor->abortRequested()) return false;
        if (!result.connectionLost || fresh) return false;
        if (!HttpClient::mayResendAfterClose(request.verbName(), log)) return false;
        result.connectionLost = false;
        conn->closeConnection(log);
        if (monitor)
            monitor->progressInfo("HttpInfo", "Existing connection with HTTP server no longer "
                                              "open, restarting with new connection.");
        if (!conn->httpConnect(control, p.host.getString(), p.port, p.tls, log, monitor, fresh)) {
            log.LogError("Failed to establish connection on retry.");
            return false;
        }
        ok = conn->sendRequestAndRead(control, p.host.getString(), p.port, p.tls, request, result,
                                      body, log, monitor, headerLog);
        if (!ok) return false;
    }
    if (retryAfterProxyNtlm(*conn, p, control, result,
                            "Retrying SynchronousRequest after proxy authentication...", log,
                            monitor)) {
        ok = conn->sendRequestAndRead(control, p.host.getString(), p.port, p.tls, request, result,
                                      body, log, monitor, headerLog);
        if (!ok) return false;
    }
    const bool refused = result.header.statusCode() == 401 && !ntlmAtStart;
    const bool retryNtlm = refused && result.header.offersNtlm();
    const bool retryNegotiate =
        refused && !negotiateAtStart && !retryNtlm && result.header.offersNegotiate();
    if (retryNtlm || retryNegotiate) {
        log.LogInfo(retryNtlm ? "Re-trying with NTLM authentication..."
                              : "Re-trying with Negotiate authentication...");
        // NTLM logs in a connection: it starts on a fresh one.
        if (retryNtlm) conn->closeConnection(log);
        if (!conn->httpConnect(control, p.host.getString(), p.port, p.tls, log, monitor, fresh)) {
            log.LogError("Failed to establish connection on retry.");
            return false;
        }
        // The login for this request only: a later request to another
        // server starts no exchange it did not ask for.
        if (retryNtlm)
            control.NTLMAuth = true;
        else
            control.NegotiateAuth = true;
        ok = conn->sendRequestAndRead(control, p.host.getString(), p.port, p.tls, request, result,
                                      body, log, monitor, headerLog);
        if (retryNtlm)
            control.NTLMAuth = false;
        else
            control.NegotiateAuth = false;
    }
    return ok && !challengeStandsUndecoded(result, log);
}

bool httpBodyToUtf8(DataBuffer& body, const HttpResult& result, StringBuffer& text, LogBase& log,
                    bool pageRules) {
    text.clear();
    uint32_t size = body.getSize();
    // A closing NUL: the charset is looked for in the page as it is, and
    // valid UTF-8 becomes the text without a copy (a page may be gigabytes).
    if (!body.appendByte(0)) return false;
    const char* page = reinterpret_cast<const char*>(body.getData());
    // Most large pages are plain ASCII: known once, it spares the checks
    // and the conversion below.
    const bool ascii = body.is7bit();
    // As browsers read a page: a byte-order mark first, then the head's
    // charset, then the HTML META tag.
    StringBuffer headCharset;
    result.header.getCharset(headCharset);
    headCharset.trimWhitespace();
    const int32_t headCodePage = charsetNameToCodePage(headCharset.getString());
    StringBuffer charset;
    uint32_t markLength = 0;
    if (const char* marked = markedCharset(
            body.getData(), size, headCodePage == 1200 || headCodePage == 1201, markLength)) {
        if (markLength == 3)
            log.LogInfo("Response begins with utf-8 preamble.");
        else
            log.LogInfo("Response begins with a byte-order mark.");
        charset.setString(marked);
    } else {
        charset.setSb(headCharset);
        if (charset.getSize() > 0) log.LogData("ResponseHdrCharset", charset.getString());
    }
    if (pageRules && charset.getSize() == 0 && !ascii) {
        StringBuffer type;
        result.header.getField("content-type", type);
        if (type.containsIgnoreCase("text/html")) {
            HtmlHelp::getCharsetFromText(page, charset, true);
            charset.trimWhitespace();
            if (charset.getSize() > 0) log.LogData("HtmlCharset", charset.getString());
            // The tag was read as ASCII, so the page cannot be UTF-16 (or
            // UTF-32): as browsers do, such a name means UTF-8.
            if (codeUnitWidth(charsetNameToCodePage(charset.getString())) > 1) {
                log.LogInfo("A META charset of UTF-16 in an ASCII-readable page means utf-8.");
                charset.setString("utf-8");
            }
        }
    }
    int32_t codePage = charsetNameToCodePage(charset.getString());
    // A name this library has no decoder for is read as no name at all.
    if (codePage > 0 && !EncodingConvert::hasDecoder(codePage)) {
        log.LogInfo("No decoder for the charset; it is not used.");
        log.LogData("charset", charset.getString());
        codePage = 0;
    }
    if (codePage <= 0) {
        if (pageRules) {
            log.LogInfo("No charset specified, assuming Windows-1252");
            codePage = 1252;
        } else {
            // Answers to requests that carry a body read as ANSI text.
            codePage = platform::ansiCodePage();
            if (!EncodingConvert::hasDecoder(codePage)) codePage = 1252;
        }
    }
    const bool utf8 = codePage == 65001 || codePage == 20127;
    if (!utf8) {
        log.LogInfo("Converting to utf-8 charset.");
        log.LogDataLong("ConvertFromCodePage", codePage);
    }
    body.shorten(1);
    // Text for display: a NUL in it shows as a space, whatever the charset,
    // a code unit of zeros in the charset actually used.
    blankNulCharacters(codePage, body.getData(), size);
    // ASCII reads the same in UTF-8 and in the pages that keep it.
    const bool asIs =
        utf8 ? ascii || isWellFormedUtf8(body.getData(), size) : ascii && keepsAscii(codePage);
    if (asIs) {
        if (body.appendByte(0) && text.takeDataBuffer(body)) return true;
        body.shorten(1);
    }
    DataBuffer bytes;
    EncodingConvert conv;
    // What does not decode shows as U+FFFD (a last unit cut short too)
    // instead of vanishing or cutting the page short. The replacing form's
    // false only says a mark stands in for something.
    (void)conv.convertReplacing(utf8 ? 65001 : codePage, 65001, body.getData(), size, bytes);
    body.freeData();
    bytes.replaceByte(0, ' ');
    // The converted block becomes the text: the page is not held twice.
    if (!bytes.appendByte(0) || !text.takeDataBuffer(bytes)) text.clear();
    return false;
}

bool HttpConnPool::quickGetText(const char* url, HttpControl& control, StringBuffer& text,
                                HttpResult& result, LogBase& log, ProgressMonitor* monitor,
                                bool* wellFormed) {
    text.clear();
    if (wellFormed != nullptr) *wellFormed = false;
    DataBuffer body;
    bool ok = quickGet(url, control, body, result, log, monitor);
    if (!ok || body.getSize() == 0) return ok;
    const bool checked = httpBodyToUtf8(body, result, text, log);
    if (wellFormed != nullptr) *wellFormed = checked;
    return ok;
}

} // namespace tessaro
