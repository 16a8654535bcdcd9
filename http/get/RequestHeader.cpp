// The request heads of the GET flow: the request line, the three header
// styles and the authorization and cookie lines.
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/TessaroUrl.h"
#include "mime/MimeField.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// A value that would end its header line early.
bool breaksLine(const char* value) {
    // Null counts as harmless, which lets buildRequestHeader pass an absent query through the same
    // check.
    return value != nullptr && std::strpbrk(value, "\r\n") != nullptr;
}

// Writes the value without escaping, so it must already have passed breaksLine; the name has to
// bring its own colon and space.
void addLine(StringBuffer& out, const char* name, const StringBuffer& value) {
    out.append(name);
    out.appendSb(value);
    out.append("\r\n");
}

// Replaces what out held. Host "H" with port 8080 gives "h:8080"; with 80 or 443 it gives just
// "h".
void hostValue(const char* host, int32_t port, StringBuffer& out) {
    out.setString(host);
    if (port != 80 && port != 443) {
        out.appendChar(':');
        out.appendInt(port);
    }
    out.toLowerCase();
}

void rangeLine(const HttpControl& c, StringBuffer& out) {
    // Zero means a download from the start, so no line is written. A ResumePoint of 500 gives
    // "Range: bytes=500-", which asks for everything from that offset to the end. The buffer has
    // room for the 20 digits of the largest 64-bit value.
    if (c.ResumePoint == 0) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(c.ResumePoint));
    out.append("Range: bytes=");
    out.append(buf);
    out.append("-\r\n");
}

void acceptEncodingLine(const HttpControl& c, StringBuffer& out) {
    // The empty value is deliberate syntax: in HTTP it says that no content coding is wanted,
    // whereas leaving the line out would let the server choose.
    out.append(c.AllowGzip ? "Accept-Encoding: gzip\r\n" : "Accept-Encoding: \r\n");
}

// RFC 7617's charset: the login and password go as UTF-8, whatever the
// system's code page.
void basicLine(const char* header, const XString& login, const XString& password,
               StringBuffer& out) {
    DataBuffer both;
    both.appendCString(login.getUtf8());
    both.appendByte(':');
    both.appendCString(password.getUtf8());
    ContentCoding b64;
    // A header value must stay on one line, so wrapping is put out of reach and any CR or LF left
    // by the encoder is removed afterwards.
    b64.setLineLength(0x7FFFFFFF);
    StringBuffer text;
    b64.encodeBase64(both.getData(), both.getSize(), text);
    text.removeChar('\r');
    text.removeChar('\n');
    both.secureClear();
    // The caller's text holds both the field name and the scheme word, so one routine serves the
    // server's line and the proxy's.
    out.append(header);
    out.appendSb(text);
    out.append("\r\n");
    // Base64 is reversible, so the encoded text is wiped just like the plain pair above.
    text.blankAndClear();
}

} // namespace

void HttpClient::buildStartLine(const char* url, const char* path, const char* query,
                                HttpControl& control, StringBuffer& out, LogBase& log) {
    // An empty method means GET; any other text set in the control is sent as it stands.
    const char* method = control.HttpMethod.getSize() > 0 ? control.HttpMethod.getString() : "GET";
    out.append(method);
    out.appendChar(' ');
    StringBuffer proxyHost;
    int32_t proxyPort = 80;
    control.getProxy(url, proxyHost, proxyPort, log, 101);
    StringBuffer target;
    if (proxyHost.getSize() != 0 && !control.ProxyPartialUrl) {
        // The proxy gets the URL rebuilt from its parts: no user information
        // (a login goes in its own field, if at all) and no fragment, which
        // belongs to the caller alone.
        StringBuffer host, login, password, urlPath, urlQuery, fragment;
        int32_t port = 80;
        TessaroUrl::parseUrl(url, host, port, login, password, urlPath, urlQuery, fragment);
        const bool https = strncasecmp(url, "https:", 6) == 0;
        target.append(https ? "https://" : "http://");
        target.appendSb(host);
        // The port is left out only when it is the default of its own scheme: https with 443 drops
        // it, https with 80 writes ":80".
        if (port != (https ? 443 : 80)) {
            target.appendChar(':');
            target.appendInt(port);
        }
    }
    // The caller's path and query are used in both forms; those parsed from the URL above are not,
    // so the two forms cannot differ in them.
    target.append(path);
    if (query != nullptr && *query != '\0') {
        target.appendChar('?');
        target.append(query);
    }
    // Keeps the target exactly as sent, which with a proxy includes scheme and host.
    control.lastRequestPath.setSb(target);
    out.appendSb(target);
    out.append(" HTTP/1.1\r\n");
}

// Adds the caller's own header fields as one block. With no fields it succeeds and leaves out
// alone; false means a field was refused, and the builders then give up the whole request.
bool HttpClient::appendExtraHeaders(HttpControl& control, StringBuffer& out, bool& hasContentType,
                                    LogBase& log) {
    hasContentType = false;
    if (control.extraHeader.getNumFields() == 0) return true;
    // All fields are checked before any is written, so a bad third field does not leave the first
    // two in out.
    for (int32_t i = 0; i < control.extraHeader.getNumFields(); ++i) {
        const MimeField* f = control.extraHeader.getFieldAt(i);
        if (f != nullptr && (breaksLine(f->getName()) || breaksLine(f->getValue()))) {
            log.LogError("A header field holds a line break.");
            return false;
        }
    }
    _tsCharset utf8;
    // 65001 is the UTF-8 code page, so the header text is assembled in UTF-8 whatever the system
    // uses.
    utf8.setByCodePage(65001);
    StringBuffer text;
    control.extraHeader.AssembleMimeHeader(text, nullptr, utf8, false, log, false, false);
    hasContentType = text.containsIgnoreCase("Content-Type");
    out.appendSb(text);
    // Ends the last field's line. A break already at the end of the text would turn this one into
    // the blank line that closes the head.
    out.append("\r\n");
    return true;
}

void HttpClient::addBasicAuth(HttpControl& c, StringBuffer& out, LogBase& log,
                              ProgressMonitor* monitor) {
    // Both parts are required: a login with an empty password sends no Authorization line.
    if ((c.Login.getSizeUtf8() == 0) || (c.Password.getSizeUtf8() == 0)) return;
    // The other schemes need an Authorization value of their own, so Basic must not add a
    // competing line.
    if (c.NTLMAuth || c.NegotiateAuth || c.DigestAuth) return;
    log.LogInfo("Adding Basic Authentication Header");
    // Only the login is logged, not the password.
    log.LogData("login", c.Login.getUtf8());
    if (monitor) monitor->progressInfo("HttpAuth", "Adding Basic Authentication Header");
    basicLine("Authorization: Basic ", c.Login, c.Password, out);
}

void HttpClient::addProxyBasicAuth(HttpControl& c, bool tls, StringBuffer& out, LogBase& log,
                                   ProgressMonitor* monitor) {
    if ((c.ProxyLogin.getSizeUtf8() == 0) || (c.ProxyPassword.getSizeUtf8() == 0)) return;
    // Never to the server itself, nor to it through a tunnel.
    if (!reachesProxy(tls)) return;
    // An empty method counts as Basic, and the name is compared without regard to case. Any other
    // method writes nothing here.
    if (c.ProxyAuthMethod.getSize() > 0 && !c.ProxyAuthMethod.equalsIgnoreCase("basic")) return;
    log.LogInfo("Adding Basic Proxy Authentication Header");
    log.LogData("login", c.ProxyLogin.getUtf8());
    if (monitor) monitor->progressInfo("HttpAuth", "Adding Proxy Authentication Header");
    basicLine("Proxy-Authorization: Basic ", c.ProxyLogin, c.ProxyPassword, out);
}

// The style used when no browser is imitated: optional lines come from the control, and an empty
// setting leaves its line out. It can fail only in appendExtraHeaders, and out then already holds
// the request line, so the caller must not send it.
bool HttpClient::BuildGetRequest(const RequestTarget& target, HttpControl& c,
                                 const char* extraHeader, HttpResult& result, StringBuffer& out,
                                 LogBase& log, ProgressMonitor* monitor) {
    const char* host = target.host;
    const char* path = target.path;
    log.LogInfo("-- BuildGetRequest --");
    out.clear();
    buildStartLine(target.url, path, target.query, c, out, log);
    // Appended raw right after the request line, so it has to consist of whole lines, each ending
    // in CRLF.
    if (extraHeader != nullptr) out.append(extraHeader);
    bool hasContentType = false;
    if (!appendExtraHeaders(c, out, hasContentType, log)) return false;
    rangeLine(c, out);
    if (c.Accept.getSize() > 0) addLine(out, "Accept: ", c.Accept);
    // The scheme word is kept in the client and the value in the control: scheme "S" and value "v"
    // give "Authorization: S v".
    if (c.pendingAuthorization.getSize() > 0) {
        out.append("Authorization: ");
        out.appendSb(m_authScheme);
        out.appendChar(' ');
        out.appendSb(c.pendingAuthorization);
        out.append("\r\n");
    }
    // A field of that name set by the caller replaces the default, so the request does not carry
    // two.
    if (!c.extraHeader.hasField("Accept-Encoding")) acceptEncodingLine(c, out);
    if (c.AcceptCharset.getSize() > 0) addLine(out, "Accept-Charset: ", c.AcceptCharset);
    if (c.AcceptLanguage.getSize() > 0) addLine(out, "Accept-Language: ", c.AcceptLanguage);
    if (c.Referer.getSize() > 0) addLine(out, "Referer: ", c.Referer);
    if (c.UserAgent.getSize() > 0) addLine(out, "User-Agent: ", c.UserAgent);
    addCookieHeader(c, host, path, target.tls, out, log, monitor);
    addBasicAuth(c, out, log, monitor);
    addProxyBasicAuth(c, target.tls, out, log, monitor);
    // The Host line can be switched off only in this style; the two browser styles always write
    // it.
    if (c.AddHostHeader) {
        StringBuffer hv;
        hostValue(host, target.port, hv);
        addLine(out, "Host: ", hv);
    }
    if (c.ConnectionHeader.getSize() > 0) addLine(out, "Connection: ", c.ConnectionHeader);
    // Saved before the closing blank line, so the stored copy ends with the last header's CRLF.
    result.lastRequestHeader.setSb(out);
    out.append("\r\n");
    return true;
}

// Imitates a browser's set and order of headers. Of the control's plain header settings only
// Referer and AcceptLanguage are honoured; Accept, AcceptCharset, UserAgent, ConnectionHeader and
// AddHostHeader have no effect here.
bool HttpClient::BuildIeGetRequest(const RequestTarget& target, HttpControl& c,
                                   const char* extraHeader, HttpResult& result, StringBuffer& out,
                                   LogBase& log, ProgressMonitor* monitor) {
    const char* host = target.host;
    const char* path = target.path;
    log.LogInfo("-- BuildIeGetRequest --");
    out.clear();
    buildStartLine(target.url, path, target.query, c, out, log);
    bool hasContentType = false;
    if (!appendExtraHeaders(c, out, hasContentType, log)) return false;
    rangeLine(c, out);
    // "*/" "*" stays two literals: tools that scan comments take a slash-star
    // inside a string for the start of one.
    out.append("Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
               "application/vnd.ms-excel, application/msword, application/x-shockwave-flash, "
               "*/"
               "*\r\n");
    if (c.Referer.getSize() > 0) addLine(out, "Referer: ", c.Referer);
    // The language line is always present: the control's value if set, otherwise a fixed default,
    // unlike BuildGetRequest, which omits it.
    if (c.AcceptLanguage.getSize() > 0)
        addLine(out, "Accept-Language: ", c.AcceptLanguage);
    else
        out.append("Accept-Language: en-us\r\n");
    // Here the extra lines come after the language line, not straight after the request line as in
    // BuildGetRequest.
    if (extraHeader != nullptr) out.append(extraHeader);
    if (c.pendingAuthorization.getSize() > 0) {
        out.append("Authorization: ");
        out.appendSb(m_authScheme);
        out.appendChar(' ');
        out.appendSb(c.pendingAuthorization);
        out.append("\r\n");
    }
    acceptEncodingLine(c, out);
    out.append("User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0; .NET "
               "CLR 1.1.4322; .NET CLR 1.0.3705; .NET CLR 2.0.50727; .NET CLR 3.0.04506.648; "
               ".NET CLR 3.5.21022; .NET CLR 3.0.4506.2152; .NET CLR 3.5.30729)\r\n");
    addCookieHeader(c, host, path, target.tls, out, log, monitor);
    addBasicAuth(c, out, log, monitor);
    addProxyBasicAuth(c, target.tls, out, log, monitor);
    out.append("Connection: Keep-Alive\r\n");
    StringBuffer hv;
    hostValue(host, target.port, hv);
    addLine(out, "Host: ", hv);
    result.lastRequestHeader.setSb(out);
    out.append("\r\n");
    return true;
}

// Differs from the other styles mainly in order and fixed values: Host comes directly after the
// request line, and authorization and Referer follow the connection lines. AcceptCharset,
// AcceptLanguage and Referer from the control still apply.
bool HttpClient::BuildFireFoxGetRequest(const RequestTarget& target, HttpControl& c,
                                        const char* extraHeader, HttpResult& result,
                                        StringBuffer& out, LogBase& log, ProgressMonitor* monitor) {
    const char* host = target.host;
    const char* path = target.path;
    log.LogInfo("-- BuildFireFoxGetRequest --");
    out.clear();
    buildStartLine(target.url, path, target.query, c, out, log);
    StringBuffer hv;
    hostValue(host, target.port, hv);
    addLine(out, "Host: ", hv);
    out.append("User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.1.3) "
               "Gecko/20090824 Firefox/3.5.3 (.NET CLR 3.5.30729)\r\n");
    if (extraHeader != nullptr) out.append(extraHeader);
    bool hasContentType = false;
    // On failure out already holds the request line, Host and User-Agent, so its contents are
    // unusable when false is returned.
    if (!appendExtraHeaders(c, out, hasContentType, log)) return false;
    rangeLine(c, out);
    out.append("Accept: text/xml,application/xml,application/xhtml+xml,text/html;q=0.9,text/"
               "plain;q=0.8,image/png,*/"
               "*;q=0.5\r\n");
    if (c.AcceptCharset.getSize() > 0)
        addLine(out, "Accept-Charset: ", c.AcceptCharset);
    else
        out.append("Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n");
    acceptEncodingLine(c, out);
    if (c.AcceptLanguage.getSize() > 0)
        addLine(out, "Accept-Language: ", c.AcceptLanguage);
    else
        out.append("Accept-Language: en-us,en;q=0.5\r\n");
    out.append("Keep-Alive: 300\r\n");
    // Fixed along with the Keep-Alive line above; the control's ConnectionHeader is not consulted
    // in this style.
    out.append("Connection: keep-alive\r\n");
    if (c.pendingAuthorization.getSize() > 0) {
        out.append("Authorization: ");
        out.appendSb(m_authScheme);
        out.appendChar(' ');
        out.appendSb(c.pendingAuthorization);
        out.append("\r\n");
    }
    if (c.Referer.getSize() > 0) addLine(out, "Referer: ", c.Referer);
    addCookieHeader(c, host, path, target.tls, out, log, monitor);
    addBasicAuth(c, out, log, monitor);
    addProxyBasicAuth(c, target.tls, out, log, monitor);
    result.lastRequestHeader.setSb(out);
    out.append("\r\n");
    return true;
}

// Entry point of the three styles: it checks the values first and then hands over to exactly one
// builder. The builders write these values unchecked, so calling one directly would skip this
// test. A refusal here leaves out and result untouched.
bool HttpClient::buildRequestHeader(const RequestTarget& target, HttpControl& c,
                                    const char* extraHeader, HttpResult& result, StringBuffer& out,
                                    LogBase& log, ProgressMonitor* monitor) {
    const char* host = target.host;
    const char* path = target.path;
    const char* query = target.query;
    // Values the script set must not smuggle in header lines of their own.
    const char* values[] = {c.UserAgent.getString(),
                            c.Referer.getString(),
                            c.Accept.getString(),
                            c.ConnectionHeader.getString(),
                            c.AcceptCharset.getString(),
                            c.AcceptLanguage.getString(),
                            c.HttpMethod.getString(),
                            c.Login.getUtf8(),
                            c.Password.getUtf8(),
                            c.ProxyLogin.getUtf8(),
                            c.ProxyPassword.getUtf8(),
                            path,
                            query,
                            host};
    // Every value is tested, even one the chosen style will not send. Login and password are
    // included because Base64 would hide a line break from any later look at the head. Fields in
    // extraHeader are tested separately by appendExtraHeaders.
    for (const char* v : values) {
        if (breaksLine(v)) {
            log.LogError("A request header value or the URL holds a CR or LF; not sent.");
            return false;
        }
    }
    // MimicIE is asked first, so it wins when both flags are set.
    if (c.MimicIE) return BuildIeGetRequest(target, c, extraHeader, result, out, log, monitor);
    if (c.MimicFirefox)
        return BuildFireFoxGetRequest(target, c, extraHeader, result, out, log, monitor);
    return BuildGetRequest(target, c, extraHeader, result, out, log, monitor);
}

} // namespace tessaro
