#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "http/ClsBgTask.h"
#include "http/HttpConnPool.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"

#include <cstdint>
#include <memory>

namespace tessaro {

namespace platform {
class Thread;
}

class ClsHttpRequest;
class ClsHttpResponse;
class DataBuffer;
class ProgressEvent;
class ProgressMonitor;
class StringBuffer;
class XString;

// The HTTP client facade behind the TsHttp plug-in: the options, the
// connection pool and the outcome of the last request. The text accessors
// hold the object's lock; the numeric settings are atomics the wrapper
// reads and writes directly.
//
// A facade can also run one operation on a worker thread (ClsBgTask): the
// worker holds the lock for the whole task and logs into the task log.
// The destructor waits for a running worker.
class ClsHttp : public ClsBase, public TessaroCritSec, public ClsBgTask {
public:
    static constexpr const char* kVersion = "2.7.2";

    ClsHttp();
    ~ClsHttp() override;

    HttpControl& options() { return m_options; }
    HttpConnPool& pool() { return m_pool; }
    HttpResult& lastResult() { return m_lastResult; }

    void get_Version(XString& out);
    void get_Login(XString& out);
    void put_Login(const XString& v);
    void get_Password(XString& out);
    void put_Password(const XString& v);
    void get_LoginDomain(XString& out);
    void put_LoginDomain(const XString& v);
    void get_ProxyLogin(XString& out);
    void put_ProxyLogin(const XString& v);
    void get_ProxyPassword(XString& out);
    void put_ProxyPassword(const XString& v);
    void get_UserAgent(XString& out);
    void put_UserAgent(const XString& v);
    void get_Accept(XString& out);
    void put_Accept(const XString& v);
    void get_SslProtocol(XString& out);
    void put_SslProtocol(const XString& v);
    void get_RequiredContentType(XString& out);
    void put_RequiredContentType(const XString& v);
    // These four store the caller's bytes unchanged and read them back as
    // ANSI text.
    void get_Referer(XString& out);
    void put_Referer(const char* raw);
    void get_AcceptCharset(XString& out);
    void put_AcceptCharset(const char* raw);
    void get_AcceptLanguage(XString& out);
    void put_AcceptLanguage(const char* raw);
    void get_Connection(XString& out);
    void put_Connection(const char* raw);
    void get_ProxyDomain(XString& out);
    // Lower-cased, without "http://", "https://" and any "/"; a port stays.
    void put_ProxyDomain(const XString& v);
    void put_ProxyPort(int32_t port) { m_options.setProxyPort(port); }
    void get_CookieDir(StringBuffer& out);
    void get_SocksHostname(XString& out);
    void put_SocksHostname(const XString& v);
    void get_SocksUsername(XString& out);
    void put_SocksUsername(const XString& v);
    void get_SocksPassword(XString& out);
    void put_SocksPassword(const XString& v);
    void get_LastHeader(XString& out);
    void get_FinalRedirectUrl(StringBuffer& out);
    void get_LastContentType(StringBuffer& out);
    // "YYYY-MM-DD" from the last "Last-Modified", or empty.
    void get_LastModDate(StringBuffer& out);

    // The GET of a URL as UTF-8 text. `wellFormed`, when given, tells
    // whether the text was checked to be well-formed UTF-8 without NULs.
    [[nodiscard]] bool QuickGetStr(const XString& url, StringBuffer& out, ProgressEvent* event,
                                   bool* wellFormed = nullptr);
    bool quickGetStrSync(const XString& url, StringBuffer& out, ProgressEvent* event,
                         bool* wellFormed = nullptr);
    // Downloads to a local file: a new file, appended, or continued from
    // the file's length. An answer of 400 or above fails.
    [[nodiscard]] bool Download(const XString& url, const XString& localPath, ProgressEvent* event);
    bool DownloadAppend(const XString& url, const XString& localPath, ProgressEvent* event);
    [[nodiscard]] bool ResumeDownload(const XString& url, const XString& localPath,
                                      ProgressEvent* event);
    // GET into memory (content coding undone).
    [[nodiscard]] bool QuickGet(const char* urlUtf8, DataBuffer& out, ProgressEvent* event);
    // The same without lock or log context, for callers that hold both.
    [[nodiscard]] bool quickGetToMemory(const char* urlUtf8, DataBuffer& out,
                                        ProgressMonitor* monitor, LogBase& log);
    // The answer as a new object owned by the caller (any status), or null.
    ClsHttpResponse* QuickGetObj(const XString& url, ProgressEvent* event);
    // Bodiless PUT and DELETE; out receives the answer's text either way.
    [[nodiscard]] bool QuickPutStr(const XString& url, XString& out, ProgressEvent* event);
    bool QuickDeleteStr(const XString& url, XString& out, ProgressEvent* event);
    // POST of a whole MIME document; the answer as a new object owned by
    // the caller (any status), or null.
    ClsHttpResponse* PostMime(const XString& url, const XString& mime, ProgressEvent* event);
    // The last response's fields in UTF-8, without the status line.
    void LastResponseHeader(StringBuffer& out);

    // ---- Operations with request objects ----
    // The answers are new objects owned by the caller (any status), or null.
    ClsHttpResponse* GetHead(const XString& url, ProgressEvent* event);
    ClsHttpResponse* PostXml(const XString& url, const XString& xml, const XString& charset,
                             ProgressEvent* event);
    // The caller's request becomes an url-encoded POST of the URL's path and
    // query (TLS for https URLs and for port 443).
    ClsHttpResponse* PostUrlEncoded(const XString& url, ClsHttpRequest& request,
                                    ProgressEvent* event);
    ClsHttpResponse* SynchronousRequest(const XString& domain, int32_t port, bool tls,
                                        ClsHttpRequest& request, ProgressEvent* event);
    // PUT of a text in a charset, its Content-MD5 and gzip coding on request;
    // out receives the answer's text. The outcome stays in lastResult.
    [[nodiscard]] bool PutText(const XString& url, const XString& text, const XString& charset,
                               const XString& contentType, bool md5, bool gzip, XString& out,
                               ProgressEvent* event);
    [[nodiscard]] bool PostBinary(const XString& url, const DataBuffer& bytes,
                                  const XString& contentType, bool md5, bool gzip, XString& out,
                                  ProgressEvent* event);
    [[nodiscard]] bool PutBinary(const XString& url, const DataBuffer& bytes,
                                 const XString& contentType, bool md5, bool gzip, XString& out,
                                 ProgressEvent* event);
    // An XML-RPC call by POST or PUT; out receives the answer's XML.
    [[nodiscard]] bool XmlRpc(const XString& url, const XString& xmlIn, XString& out,
                              ProgressEvent* event);
    bool XmlRpcPut(const XString& url, const XString& xmlIn, XString& out, ProgressEvent* event);

    // Sends once: in object mode a new response (null on failure), in
    // buffer mode the body to body and the outcome to lastResult (null).
    ClsHttpResponse* sendPreparedRequest(const char* domain, int32_t port, bool tls,
                                         ClsHttpRequest& request, ProgressMonitor* monitor,
                                         bool bufferMode, DataBuffer* body, bool& success,
                                         LogBase& log, bool verbose);
    // The same, then one GET of the Location of a 302 answer.
    ClsHttpResponse* followPostRedirect(const char* domain, int32_t port, bool tls,
                                        ClsHttpRequest& request, ProgressMonitor* monitor,
                                        bool bufferMode, DataBuffer* body, bool& success,
                                        LogBase& log, bool verbose);
    void addStandardHeaders(ClsHttpRequest& request, const char* host);
    static void computeContentMd5(const DataBuffer& bytes, StringBuffer& out);
    [[nodiscard]] bool sendBodyRequest(const char* method, const char* url, const DataBuffer& bytes,
                                       const XString& contentType, bool md5, bool gzip,
                                       XString& out, ProgressMonitor* monitor, LogBase& log);

    bool verboseLogging() const { return m_verboseLogging; }
    void setVerboseLogging(bool on) { m_verboseLogging = on; }

    // ---- Background task (library calls; no script member reaches them) ----
    // Starts the operation of a task code with the arguments added so far
    // (addTextArg, addIntArg, addBytesArg); false when a task runs or no
    // thread could be started.
    [[nodiscard]] bool StartTask(int32_t taskCode);
    bool startBackgroundTask(const char* operationName);
    // The worker's entry; the argument is the facade.
    static void backgroundThreadProc(void* facade);
    // Waits until the running task (if any) has ended.
    void waitForTask();
    // Results of the last task: text, bytes, and the kept response.
    void getTaskText(XString& out);
    void getTaskBytes(DataBuffer& out);
    ClsHttpResponse* lastResponse() { return m_lastResponse.get(); }

    // The log of the operation running now: the task log on the worker.
    LogBase& opLog();
    // Every operation's progress passes through the event historian: the
    // history is cleared, the caller's event becomes its target (none
    // after the operation) and abort questions without one get "no".
    ProgressEvent* progressRelay(ProgressEvent* event);
    // Opens an operation's context in that log (the object's own log is
    // cleared first); opResult logs "Success." or "Failed." there.
    void beginOp(const char* name);
    void opResult(bool ok);

private:
    // Runs the operation of the task code (on the worker, lock held).
    void runTask();
    [[nodiscard]] bool downloadFrame(const char* name, const XString& url, const XString& localPath,
                                     int32_t kind, ProgressEvent* event);
    [[nodiscard]] bool xmlRpcFrame(const char* name, bool put, const XString& url,
                                   const XString& xmlIn, XString& out, ProgressEvent* event);
    bool binaryFrame(const char* name, const char* method, const XString& url,
                     const DataBuffer& bytes, const XString& contentType, bool md5, bool gzip,
                     XString& out, ProgressEvent* event);
    [[nodiscard]] bool textWithMethod(const char* name, const char* method, const XString& url,
                                      XString& out, ProgressEvent* event);

    HttpControl m_options;
    HttpConnPool m_pool;
    HttpResult m_lastResult;
    bool m_verboseLogging = false;
    // Set while the worker runs an operation (it holds the lock then).
    bool m_inTask = false;
    std::unique_ptr<platform::Thread> m_worker;
    std::unique_ptr<ClsHttpResponse> m_lastResponse;
};

// The date of a "Last-Modified" value that starts "Weekday, DD Mon YYYY" as
// "YYYY-MM-DD"; the empty text for any other form.
void lastModifiedToDate(const char* value, StringBuffer& out);

} // namespace tessaro
