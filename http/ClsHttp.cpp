/*
 * Carries the option accessors and the plain requests of the HTTP facade: GETs into text, memory,
 * a file or a response object, bodiless PUT and DELETE, and the POST of a MIME document. A request
 * takes the object's lock, opens a log context, points the event historian at the caller's event
 * and hands the trimmed URL with the shared options to the connection pool. The outcome lands in
 * m_lastResult or in a new response object, and the getters for the last header, type and date
 * read m_lastResult later. The GET, PUT and DELETE paths clear that result and set HttpMethod
 * before sending, so neither is left over from an earlier request. QuickGetStr can also queue its
 * URL for the worker thread and return at once.
 */
#include "http/ClsHttp.h"

#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttpResponse.h"
#include "http/HttpOperation.h"
#include "http/LoggedSocket2.h"
#include "http/TessaroUrl.h"
#include "platform/threads.h"
#include "platform/ticks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace tessaro {

namespace {

// One blank-separated word of at most max bytes starting at p (blanks
// before it skipped); false when there is none or it is longer.
bool nextWord(const char*& p, char* word, size_t max) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n')
        ++n;
    // The word buffer must hold max + 1 bytes, the last one for the NUL. On failure p has moved
    // past the blanks but still stands before the word.
    if (n == 0 || n > max) return false;
    std::memcpy(word, p, n);
    word[n] = '\0';
    p += n;
    return true;
}

// A decimal number at the start of p, as a scanf "%d" would read it.
bool nextInt(const char*& p, int& out) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    // No digits leave end at p. Values outside plus or minus 2147483647 are refused before the
    // cast to int, which could not hold them; p then stays in front of the number.
    if (end == p || v < -2147483647L || v > 2147483647L) return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

} // namespace

// Reads four pieces in fixed order: a word, a number, a word, a number; whatever follows the year
// is ignored. Out is cleared first, so each early return leaves it empty. A form with the month
// name before the day stops at the first nextInt, and one that joins day, month and year with
// hyphens yields a month word that matches no table entry.
void lastModifiedToDate(const char* value, StringBuffer& out) {
    out.clear();
    if (value == nullptr || *value == '\0') return;
    // Words longer than any weekday or month name cannot match anyway.
    char weekday[32];
    char month[32];
    int day = 0;
    int year = 0;
    const char* p = value;
    if (!nextWord(p, weekday, sizeof weekday - 1) || !nextInt(p, day) ||
        !nextWord(p, month, sizeof month - 1) || !nextInt(p, year))
        return;
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m) {
        if (strcasecmp(month, kMonths[m]) == 0) {
            char buf[48];
            // The table index counts from 0, so "Mar" matches at m = 2 and is printed as 03; a day
            // of 5 becomes 05. The longest possible result, with two 11-character numbers, has 26
            // characters and fits the buffer.
            std::snprintf(buf, sizeof buf, "%d-%02d-%02d", year, m + 1, day);
            out.append(buf);
            return;
        }
    }
}

ClsHttp::ClsHttp() {
    // The facade neither answers from nor writes to the response cache.
    m_options.cacheControl.serveFromCache = false;
    m_options.cacheControl.storeResponses = false;
}

ClsHttp::~ClsHttp() {
    // A running worker uses this object to its end: wait for it before
    // anything goes.
    waitForTask();
    // Taken only after the wait: the worker holds this lock during its task, so waiting with the
    // lock in hand could block both threads for good.
    CritSecExitor lock(*this);
}

LogBase& ClsHttp::opLog() {
    // The casts give both branches the one type LogBase, which the conditional needs to yield a
    // reference to the log itself.
    return m_inTask ? static_cast<LogBase&>(m_taskLog) : static_cast<LogBase&>(log());
}

// On the worker the name is only a further context inside the task log, which is not cleared here,
// so the entries the task has already made remain.
void ClsHttp::beginOp(const char* name) {
    if (m_inTask)
        m_taskLog.EnterContext(name, true);
    else
        beginOperation(name);
}

void ClsHttp::opResult(bool ok) {
    if (ok)
        opLog().LogInfo("Success.");
    else
        opLog().LogError("Failed.");
}

// Needs no lock, because it reads a compile-time constant and no member.
void ClsHttp::get_Version(XString& out) {
    out.setFromUtf8(kVersion);
}

// Generates a locked getter and setter for an option held as an XString. The field argument is
// pasted after "m_options.", so it may also be a call such as socksHostname(); such a call has to
// return a reference to the stored text, or the setter would change only a temporary.
#define TS_HTTP_XSTRING(Name, field)                                                               \
    void ClsHttp::get_##Name(XString& out) {                                                       \
        CritSecExitor lock(*this);                                                                 \
        out.copyFromX(m_options.field);                                                            \
    }                                                                                              \
    void ClsHttp::put_##Name(const XString& v) {                                                   \
        CritSecExitor lock(*this);                                                                 \
        m_options.field.copyFromX(v);                                                              \
    }
// For these options the text is copied from XString to XString. The two macros below serve options
// held in another string type and differ in how the bytes are converted: as UTF-8, or taken raw
// with null stored as the empty text.
TS_HTTP_XSTRING(Login, Login)
TS_HTTP_XSTRING(Password, Password)
TS_HTTP_XSTRING(LoginDomain, LoginDomain)
TS_HTTP_XSTRING(ProxyLogin, ProxyLogin)
TS_HTTP_XSTRING(ProxyPassword, ProxyPassword)
TS_HTTP_XSTRING(SocksHostname, socksHostname())
TS_HTTP_XSTRING(SocksUsername, socksUsername())
TS_HTTP_XSTRING(SocksPassword, socksPassword())
#undef TS_HTTP_XSTRING

#define TS_HTTP_UTF8(Name, field)                                                                  \
    void ClsHttp::get_##Name(XString& out) {                                                       \
        CritSecExitor lock(*this);                                                                 \
        out.setFromUtf8(m_options.field.getString());                                              \
    }                                                                                              \
    void ClsHttp::put_##Name(const XString& v) {                                                   \
        CritSecExitor lock(*this);                                                                 \
        m_options.field.setString(v.getUtf8());                                                    \
    }
TS_HTTP_UTF8(UserAgent, UserAgent)
TS_HTTP_UTF8(Accept, Accept)
TS_HTTP_UTF8(SslProtocol, SslProtocol)
TS_HTTP_UTF8(RequiredContentType, RequiredContentType)
#undef TS_HTTP_UTF8

#define TS_HTTP_RAW(Name, field)                                                                   \
    void ClsHttp::get_##Name(XString& out) {                                                       \
        CritSecExitor lock(*this);                                                                 \
        out.setFromAnsi(m_options.field.getString());                                              \
    }                                                                                              \
    void ClsHttp::put_##Name(const char* raw) {                                                    \
        CritSecExitor lock(*this);                                                                 \
        m_options.field.setString(raw ? raw : "");                                                 \
    }
TS_HTTP_RAW(Referer, Referer)
TS_HTTP_RAW(AcceptCharset, AcceptCharset)
TS_HTTP_RAW(AcceptLanguage, AcceptLanguage)
TS_HTTP_RAW(Connection, ConnectionHeader)
#undef TS_HTTP_RAW

void ClsHttp::get_ProxyDomain(XString& out) {
    CritSecExitor lock(*this);
    out.setFromUtf8(m_options.ProxyDomain.getString());
}

void ClsHttp::put_ProxyDomain(const XString& v) {
    CritSecExitor lock(*this);
    StringBuffer host(v.getUtf8());
    // ASCII letters only: lower-casing single bytes of a UTF-8 name would
    // turn its lead bytes into other characters.
    for (int32_t i = 0; i < host.getSize(); ++i) {
        char* c = host.pCharAt(i);
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
    }
    host.replaceAllOccurrences("http://", "");
    host.replaceAllOccurrences("https://", "");
    host.removeChar('/');
    m_options.setProxyDomain(host.getString());
}

void ClsHttp::get_CookieDir(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.setSb(m_options.CookieDir);
}

// Gives the header of the last request as it was sent; the fields of the answer come from
// LastResponseHeader.
void ClsHttp::get_LastHeader(XString& out) {
    CritSecExitor lock(*this);
    out.setFromUtf8(m_lastResult.lastRequestHeader.getString());
}

void ClsHttp::get_FinalRedirectUrl(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.setSb(m_lastResult.finalRedirectUrl);
}

void ClsHttp::get_LastContentType(StringBuffer& out) {
    CritSecExitor lock(*this);
    // Cleared before the lookup, so the caller does not keep an older value when the answer had no
    // such field.
    out.clear();
    m_lastResult.header.getField("content-type", out);
}

void ClsHttp::get_LastModDate(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.clear();
    StringBuffer value;
    // With no such field in the last answer, out stays empty, the same result as for a date in
    // another form.
    if (!m_lastResult.header.getField("Last-Modified", value)) return;
    lastModifiedToDate(value.getString(), out);
}

namespace {

void trimmedUrl(const XString& url, StringBuffer& out) {
    out.setString(url.getUtf8());
    out.trimWhitespace();
}

// The URL with any password in it masked.
void logUrl(LogBase& log, const StringBuffer& url) {
    StringBuffer shown;
    maskSessionText(url.getString(), static_cast<uint32_t>(url.getSize()), shown);
    log.LogData("url", shown.getString());
}

} // namespace

// Either queues the GET for the worker or runs it here. In the background case the return value
// only tells whether the task was started: out is empty, wellFormed stays false, and event is not
// passed on. On the worker itself m_inTask is set, so the call takes the direct path and does not
// start a second task.
bool ClsHttp::QuickGetStr(const XString& url, StringBuffer& out, ProgressEvent* event,
                          bool* wellFormed) {
    if (wellFormed != nullptr) *wellFormed = false;
    {
        // The block ends the lock's scope before the direct path, where quickGetStrSync takes the
        // lock for itself.
        CritSecExitor lock(*this);
        if (m_runInBackground && !m_inTask) {
            out.clear();
            log().clear();
            log().EnterContext("QuickGetStr", true);
            if (!checkNotRunning(log())) return false;
            log().LeaveContext();
            // State, arguments and task code are set under the lock and before the thread starts,
            // so the worker finds them complete. The old arguments are cleared first, which leaves
            // the URL as the only one.
            m_running = true;
            m_finished = false;
            clearArgs();
            StringBuffer u;
            trimmedUrl(url, u);
            XString arg;
            arg.setFromUtf8(u.getString());
            addTextArg(arg);
            // Selects the operation that runTask performs, so the number has to stay in step with
            // the codes known there.
            m_taskCode = 2;
            return startBackgroundTask("QuickGetStr");
        }
    }
    return quickGetStrSync(url, out, event, wellFormed);
}

bool ClsHttp::quickGetStrSync(const XString& url, StringBuffer& out, ProgressEvent* event,
                              bool* wellFormed) {
    CritSecExitor lock(*this);
    HttpOperation op(*this, "QuickGetStr");
    StringBuffer u;
    trimmedUrl(url, u);
    opLog().LogDataLong("VerboseLogging", m_verboseLogging ? 1 : 0);
    ProgressMonitor monitor(progressRelay(event), 100);
    // The status test below reads this object. Without the clearing, a request that got no answer
    // could be judged by the status of the one before it.
    m_lastResult.clear();
    m_options.HttpMethod.setString("GET");
    bool ok = m_pool.quickGetText(u.getString(), m_options, out, m_lastResult, opLog(), &monitor,
                                  wellFormed);
    if (ok) opLog().LogDataLong("NumUtf8Bytes", out.getSize());
    // An answer such as 404 is a complete exchange for the connection, but counts as a failure for
    // the caller. The text already put into out is not removed.
    if (m_lastResult.header.statusCode() >= 400) ok = false;
    monitor.finish();
    return op.finish(ok);
}

// Shared body of the three downloads. Kind 0 writes a new file, 1 appends and 2 resumes; the first
// two share quickGetToOutput and differ there in the flag kind == 1, while 2 goes to
// resumeToOutput. The kind also decides what is logged: time and length for 0, the masked URL and
// the session log name for 2.
bool ClsHttp::downloadFrame(const char* name, const XString& url, const XString& localPath,
                            int32_t kind, ProgressEvent* event) {
    CritSecExitor lock(*this);
    HttpOperation op(*this, name);
    StringBuffer u;
    trimmedUrl(url, u);
    if (kind == 0) opLog().LogDataLong("backgroundThread", 0);
    if (kind == 2) logUrl(opLog(), u);
    if (kind == 2 && m_pool.sessionLogFilename.getSizeUtf8() > 0)
        opLog().LogData("sessionLogFilename", m_pool.sessionLogFilename.getUtf8());
    ProgressMonitor monitor(progressRelay(event), 100);
    m_lastResult.clear();
    // A download fetches: an upload before it leaves its method behind.
    m_options.HttpMethod.setString("GET");
    const uint32_t start = platform::tickCountMs();
    bool ok = kind == 2 ? m_pool.resumeToOutput(u.getString(), m_options, localPath.getUtf8(),
                                                m_lastResult, opLog(), &monitor)
                        : m_pool.quickGetToOutput(u.getString(), m_options, localPath.getUtf8(),
                                                  kind == 1, m_lastResult, opLog(), &monitor);
    if (kind == 0) {
        opLog().LogElapsedMs("totalElapsedMs", start);
        opLog().LogDataInt64("ContentLength",
                             static_cast<int64_t>(m_lastResult.header.getContentLength()));
    }
    // Applies to all three kinds, so a 404 fails the call even when the pool reported a finished
    // transfer.
    if (m_lastResult.header.statusCode() >= 400) ok = false;
    // A failed new or appended download leaves its progress unfinished; a resumed one is finished
    // in either case.
    if (ok || kind == 2) monitor.finish();
    if (kind == 2) return ok;
    return op.finish(ok);
}

bool ClsHttp::Download(const XString& url, const XString& localPath, ProgressEvent* event) {
    return downloadFrame("Download", url, localPath, 0, event);
}

bool ClsHttp::DownloadAppend(const XString& url, const XString& localPath, ProgressEvent* event) {
    return downloadFrame("DownloadAppend", url, localPath, 1, event);
}

bool ClsHttp::ResumeDownload(const XString& url, const XString& localPath, ProgressEvent* event) {
    return downloadFrame("ResumeDownload", url, localPath, 2, event);
}

bool ClsHttp::QuickGet(const char* urlUtf8, DataBuffer& out, ProgressEvent* event) {
    CritSecExitor lock(*this);
    HttpOperation op(*this, "QuickGet");
    // Called even when no monitor is made below, because it also drops the history and the target
    // left by the previous operation.
    ProgressEvent* sink = progressRelay(event);
    std::unique_ptr<ProgressMonitor> monitor;
    // Without a listener and without recording, the monitor stays null, which quickGetToMemory
    // accepts.
    if (event != nullptr || eventHistorian().recording())
        monitor = std::make_unique<ProgressMonitor>(sink, 0);
    StringBuffer u(urlUtf8 != nullptr ? urlUtf8 : "");
    u.trimWhitespace();
    return quickGetToMemory(u.getString(), out, monitor.get(), opLog());
}

// Returns the historian and not the event itself, so the result is never null, even for a null
// event. The history is cleared on each call, so the events of one operation must be read before
// the next one starts.
ProgressEvent* ClsHttp::progressRelay(ProgressEvent* event) {
    EventHistorian& h = eventHistorian();
    h.history().clear();
    h.setTarget(event);
    h.setAbortAnswer(false);
    return &h;
}

// The caller must hold the lock, as this changes m_lastResult and the shared options. HttpMethod
// is still "GET" afterwards.
bool ClsHttp::quickGetToMemory(const char* urlUtf8, DataBuffer& out, ProgressMonitor* monitor,
                               LogBase& log) {
    StringBuffer u(urlUtf8 != nullptr ? urlUtf8 : "");
    u.trimWhitespace();
    m_lastResult.clear();
    m_options.HttpMethod.setString("GET");
    bool ok = m_pool.quickGet(u.getString(), m_options, out, m_lastResult, log, monitor);
    if (monitor) monitor->finish();
    if (m_lastResult.header.statusCode() >= 400) return false;
    return ok;
}

// The outcome goes into the response object, not into m_lastResult, which is cleared and gets back
// only the request header. After this call LastHeader therefore has a value, while the content
// type and date must be read from the returned object.
ClsHttpResponse* ClsHttp::QuickGetObj(const XString& url, ProgressEvent* event) {
    CritSecExitor lock(*this);
    HttpOperation op(*this, "QuickGetObj");
    StringBuffer u;
    trimmedUrl(url, u);
    auto response = std::make_unique<ClsHttpResponse>();
    ProgressMonitor monitor(progressRelay(event), 100);
    m_lastResult.clear();
    m_options.HttpMethod.setString("GET");
    StringBuffer text;
    bool ok =
        m_pool.quickGetText(u.getString(), m_options, text, response->result(), opLog(), &monitor);
    m_options.HttpMethod.clear();
    monitor.finish();
    m_lastResult.lastRequestHeader.setSb(response->result().lastRequestHeader);
    // Null means that the pool reported a failure; the unique_ptr then frees the unused response.
    // The status is not tested here, unlike in QuickGetStr.
    if (!ok) return nullptr;
    response->body().append(text.getString(), static_cast<uint32_t>(text.getSize()));
    StringBuffer host;
    // The domain is the host of the URL that was asked for, also when redirects led elsewhere.
    TessaroUrl::getUrlHost(u.getString(), host);
    response->domain().setSb(host);
    return response.release();
}

bool ClsHttp::textWithMethod(const char* name, const char* method, const XString& url, XString& out,
                             ProgressEvent* event) {
    CritSecExitor lock(*this);
    HttpOperation op(*this, name);
    out.clear();
    StringBuffer u;
    trimmedUrl(url, u);
    if (std::strcmp(method, "PUT") == 0) {
        logUrl(opLog(), u);
        if (m_pool.sessionLogFilename.getSizeUtf8() > 0)
            opLog().LogData("sessionLogFilename", m_pool.sessionLogFilename.getUtf8());
    }
    ProgressMonitor monitor(progressRelay(event), 100);
    m_lastResult.clear();
    // The method travels in the shared options, so it is set just before the call and cleared
    // right after it, before a result is judged. Otherwise a later request that does not set its
    // own could go out as PUT or DELETE.
    m_options.HttpMethod.setString(method);
    StringBuffer text;
    bool ok = m_pool.quickGetText(u.getString(), m_options, text, m_lastResult, opLog(), &monitor);
    m_options.HttpMethod.clear();
    // Appended before the status test, so the caller can read the server's error text even though
    // the call returns false.
    out.appendUtf8(text.getString());
    if (m_lastResult.header.statusCode() >= 400) ok = false;
    monitor.finish();
    return ok;
}

ClsHttpResponse* ClsHttp::PostMime(const XString& url, const XString& mime, ProgressEvent* event) {
    CritSecExitor lock(*this);
    HttpOperation op(*this, "PostMime");
    StringBuffer u;
    trimmedUrl(url, u);
    logUrl(opLog(), u);
    opLog().LogDataLong("mimeSizeInChars", mime.getNumChars());
    if (m_pool.sessionLogFilename.getSizeUtf8() > 0)
        opLog().LogData("sessionLogFilename", m_pool.sessionLogFilename.getUtf8());
    auto response = std::make_unique<ClsHttpResponse>();
    ProgressMonitor monitor(progressRelay(event), 100);
    // Body and result are written straight into the response object. HttpMethod is not touched,
    // and of m_lastResult only the request header is replaced, so its other fields still describe
    // an earlier request.
    bool ok = m_pool.sendMimePost(m_options, u.getString(), mime, response->result(),
                                  response->body(), opLog(), &monitor);
    monitor.finish();
    m_lastResult.lastRequestHeader.setSb(response->result().lastRequestHeader);
    if (!ok) return nullptr;
    StringBuffer host;
    TessaroUrl::getUrlHost(u.getString(), host);
    response->domain().setSb(host);
    return response.release();
}

bool ClsHttp::QuickPutStr(const XString& url, XString& out, ProgressEvent* event) {
    return textWithMethod("QuickPutStr", "PUT", url, out, event);
}

bool ClsHttp::QuickDeleteStr(const XString& url, XString& out, ProgressEvent* event) {
    return textWithMethod("QuickDeleteStr", "DELETE", url, out, event);
}

void ClsHttp::LastResponseHeader(StringBuffer& out) {
    CritSecExitor lock(*this);
    HttpOperation op(*this, "LastResponseHeader");
    out.clear();
    _tsCharset utf8;
    // Code page 65001 is UTF-8, the charset in which the fields are written out.
    utf8.setByCodePage(65001);
    m_lastResult.header.getFieldsText(out, utf8, opLog());
}

} // namespace tessaro
