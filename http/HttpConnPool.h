#pragma once

#include "core/TessaroObject.h"
#include "core/text/XString.h"
#include "http/HttpControl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class DataBuffer;
class HttpClient;
class HttpControl;
class HttpRequest;
class HttpResult;
class LogBase;
class ProgressMonitor;
class StringBuffer;

// The kept-alive connections of one HTTP client object, least recently used
// first, and the request-level operations that run on them.
class HttpConnPool : public TessaroObject {
public:
    HttpConnPool();
    ~HttpConnPool() override;

    // Cap on pooled connections, least recently used dropped first; 0 means
    // no cap (and then a reused connection keeps its place).
    // Atomic: a script writes it without the facade's lock.
    std::atomic<int32_t> MaxConnections{10};

    // The pooled connection for a target: through a proxy the one to that
    // proxy (a TLS tunnel only for the same target), else the one to that
    // host and port; a new one when none matches, evicting the least
    // recently used one when the pool is full.
    HttpClient* getConnection(const char* host, int32_t port, bool tls, HttpControl& control,
                              LogBase& log);

    // GET into a local file: created anew (written beside the target and
    // renamed over it on success) or appended to (cut back to its old
    // length on failure).
    [[nodiscard]] bool quickGetToOutput(const char* url, HttpControl& control,
                                        const char* localPathUtf8, bool append, HttpResult& result,
                                        LogBase& log, ProgressMonitor* monitor);
    // Continues a download from the existing file's length.
    [[nodiscard]] bool resumeToOutput(const char* url, HttpControl& control,
                                      const char* localPathUtf8, HttpResult& result, LogBase& log,
                                      ProgressMonitor* monitor);
    [[nodiscard]] bool quickGet(const char* url, HttpControl& control, DataBuffer& body,
                                HttpResult& result, LogBase& log, ProgressMonitor* monitor);
    // GET and the body as UTF-8 text (charset from the head, the HTML META
    // tag, a UTF-8 preamble, else windows-1252). With `wellFormed`, it is set
    // when the text was checked to be well-formed UTF-8 without NULs, so
    // that a caller handing it on need not check it again.
    [[nodiscard]] bool quickGetText(const char* url, HttpControl& control, StringBuffer& text,
                                    HttpResult& result, LogBase& log, ProgressMonitor* monitor,
                                    bool* wellFormed = nullptr);

    // POST of a whole MIME document (its header lines continue the request
    // head); the answer's body goes to body.
    [[nodiscard]] bool sendMimePost(HttpControl& control, const char* url, const XString& mime,
                                    HttpResult& result, DataBuffer& body, LogBase& log,
                                    ProgressMonitor* monitor);

    // Sends a prepared request to domain:port (TLS when tls is set); the
    // answer's body goes to body.
    [[nodiscard]] bool sendRequest(HttpControl& control, const char* domain, int32_t port, bool tls,
                                   HttpRequest& request, HttpResult& result, DataBuffer& body,
                                   LogBase& log, ProgressMonitor* monitor, bool headerLog);

    int32_t size() const { return static_cast<int32_t>(m_connections.size()); }
    HttpClient* at(int32_t i) const { return m_connections[static_cast<size_t>(i)].get(); }

    XString sessionLogFilename;

private:
    [[nodiscard]] bool download(const char* url, HttpControl& control, const char* localPathUtf8,
                                bool append, bool resume, HttpResult& result, LogBase& log,
                                ProgressMonitor* monitor);

    std::vector<std::unique_ptr<HttpClient>> m_connections;
};

// Puts credentials found in a URL into the options and restores the
// options' own when the request is over.
class UrlCredentials {
public:
    UrlCredentials(const UrlCredentials&) = delete;
    UrlCredentials& operator=(const UrlCredentials&) = delete;
    explicit UrlCredentials(HttpControl& c) : m_control(c) {}
    ~UrlCredentials() {
        if (!m_set) return;
        m_control.Login.copyFromX(m_login);
        m_control.Password.copyFromX(m_password);
        m_password.secureClear();
    }
    void use(const char* login, const char* password) {
        m_login.copyFromX(m_control.Login);
        m_password.copyFromX(m_control.Password);
        m_control.Login.setFromUtf8(login);
        m_control.Password.setFromUtf8(password);
        m_set = true;
    }

private:
    HttpControl& m_control;
    XString m_login;
    XString m_password;
    bool m_set = false;
};

// The body as UTF-8 text by the rules of quickGetText (pageRules), or of
// the text answers to requests that carry a body: the same but for the
// HTML META tag, which is not looked for, and ANSI in place of
// windows-1252 where nothing names the charset. The body is used up (its
// block may become the text's). True when the text was checked to be
// well-formed UTF-8 without NULs.
bool httpBodyToUtf8(DataBuffer& body, const HttpResult& result, StringBuffer& text, LogBase& log,
                    bool pageRules = true);

} // namespace tessaro
