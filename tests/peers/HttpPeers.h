#pragma once

// Real web servers and proxies on 127.0.0.1 for the HTTP transport tests,
// each with a temporary configuration, stopped (by its own process id) when
// the object goes: nginx (plain, with a 1 KiB request-body limit), openssl
// s_server serving files over TLS, dante (SOCKS4), microsocks (SOCKS5) and
// tinyproxy (HTTP CONNECT).

#include "tests/peers/ChildProcess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tessaro::testpeer {

// A temporary folder, readable by the servers' unprivileged users.
inline std::string makePeerDir(const char* name) {
    std::string tmpl = std::string("/tmp/ts-") + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return std::string();
    ::chmod(buf.data(), 0755);
    return buf.data();
}

inline void removePeerDir(const std::string& dir) {
    if (!dir.empty() && dir.rfind("/tmp/ts-", 0) == 0) std::system(("rm -rf " + dir).c_str());
}

// nginx serving dir/www/ (the caller puts files there); keep-alive on.
// httpExtra goes into its http block (gzip, a log format and access log
// ...); without an access_log there, none is written.
class NginxServer {
public:
    explicit NginxServer(std::string httpExtra = "") {
        dir = makePeerDir("nginx");
        port = freeLoopbackPort();
        const std::string d = dir + "/";
        std::system(("mkdir -p " + d + "www " + d + "tmp && chmod 755 " + d + "www").c_str());
        // "@DIR@" in the extra text stands for the server's folder.
        for (size_t at; (at = httpExtra.find("@DIR@")) != std::string::npos;)
            httpExtra.replace(at, 5, dir);
        std::ofstream(d + "nginx.conf")
            << "worker_processes 1;\npid " << d << "nginx.pid;\nerror_log " << d
            << "error.log;\nevents { worker_connections 64; }\nhttp {\n"
            << (httpExtra.find("access_log") == std::string::npos ? " access_log off;\n" : "")
            << httpExtra << "\n"
            << " client_body_temp_path " << d << "tmp/body;\n proxy_temp_path " << d
            << "tmp/proxy;\n fastcgi_temp_path " << d << "tmp/fcgi;\n uwsgi_temp_path " << d
            << "tmp/uwsgi;\n scgi_temp_path " << d << "tmp/scgi;\n keepalive_timeout 30;\n"
            << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << d
            << "www;\n  client_max_body_size 1k;\n }\n}\n";
    }
    // Starts the server once the files are in place.
    bool start() {
        m_child = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"});
        return waitForPort(port);
    }
    std::string www() const { return dir + "/www/"; }
    ~NginxServer() {
        m_child.reset();
        removePeerDir(dir);
    }
    std::string dir;
    int port = 0;

private:
    std::unique_ptr<ChildProcess> m_child;
};

// openssl s_server answering GET requests with the files of a folder
// (HTTP/1.0, the body ends when the connection closes).
class TlsFileServer {
public:
    TlsFileServer(const std::string& pkiDir, const std::string& cert, const std::string& wwwDir,
                  const std::vector<std::string>& flags) {
        port = freeLoopbackPort();
        std::string cmd = "cd '" + wwwDir + "' && exec /usr/bin/openssl s_server -quiet -WWW " +
                          "-accept 127.0.0.1:" + std::to_string(port) + " -cert '" + pkiDir + "/" +
                          cert + "' -key '" + pkiDir + "/server.key'";
        for (const std::string& f : flags)
            cmd += " '" + f + "'";
        m_child = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", cmd});
        ready = waitForPort(port);
    }
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
};

// A python3 server from tests/peers/ that records every request raw in
// dir/requests.bin; `args` follow its port and record file, and `env` (given
// the peer's directory) adds environment lines.
class RecordingPythonServer {
public:
    RecordingPythonServer(const char* dirName, const char* script,
                          const std::vector<std::string>& args = {},
                          std::vector<std::string> (*env)(const std::string& dir) = nullptr) {
        dir = makePeerDir(dirName);
        port = freeLoopbackPort();
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(TS_SOURCE_DIR) + "/tests/peers/" + script,
                                      std::to_string(port), dir + "/requests.bin"};
        argv.insert(argv.end(), args.begin(), args.end());
        m_child = std::make_unique<ChildProcess>(argv, env ? env(dir) : std::vector<std::string>{});
        ready = waitForPort(port);
    }
    ~RecordingPythonServer() {
        m_child.reset();
        removePeerDir(dir);
    }
    // Everything recorded so far, and forgetting it.
    std::string takeRequests() {
        std::ifstream f(dir + "/requests.bin", std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::remove((dir + "/requests.bin").c_str());
        return s;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string dir;
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
};

// A python server of tests/peers that speaks TLS when given a certificate
// and its key (PEM files), reached then as https://localhost.
class PythonHttpServer : public RecordingPythonServer {
public:
    PythonHttpServer(const char* dirName, const char* script)
        : RecordingPythonServer(dirName, script) {}
    PythonHttpServer(const char* dirName, const char* script, const std::string& certFile,
                     const std::string& keyFile)
        : RecordingPythonServer(dirName, script, {certFile, keyFile}), tls(true) {}
    std::string url(const std::string& path) const {
        return tls ? "https://localhost:" + std::to_string(port) + path
                   : RecordingPythonServer::url(path);
    }
    // The host name a request object is sent to.
    std::string host() const { return tls ? "localhost" : "127.0.0.1"; }
    bool tls = false;
    // The lines the server has written so far to the record file with
    // this suffix.
    int linesIn(const char* suffix) const {
        std::ifstream f(dir + "/requests.bin" + suffix);
        int n = 0;
        for (std::string line; std::getline(f, line);)
            ++n;
        return n;
    }
};

// tests/peers/http_scripted_server.py: crafted answers chosen by the path.
class ScriptedHttpServer : public PythonHttpServer {
public:
    ScriptedHttpServer() : PythonHttpServer("httpscript", "http_scripted_server.py") {}
    ScriptedHttpServer(const std::string& certFile, const std::string& keyFile)
        : PythonHttpServer("httpscript", "http_scripted_server.py", certFile, keyFile) {}
    // Connections the server has closed on purpose so far, each counted once
    // the client's system has taken the close.
    int closes() const { return linesIn(".closed"); }
};

// tests/peers/http_surplus_server.py: answers followed by bytes beyond
// their framing, placed as the path asks (with the answer, in a TLS record
// of their own, in a record cut in two, later).
class SurplusHttpServer : public PythonHttpServer {
public:
    SurplusHttpServer() : PythonHttpServer("httpsurplus", "http_surplus_server.py") {}
    SurplusHttpServer(const std::string& certFile, const std::string& keyFile)
        : PythonHttpServer("httpsurplus", "http_surplus_server.py", certFile, keyFile) {}
    // Surplus bytes sent while the connection was idle, so far.
    int lateSent() const { return linesIn(".late"); }
};

// dante as a SOCKS4 proxy (no authentication) on loopback.
class DanteSocks4 {
public:
    DanteSocks4() {
        dir = makePeerDir("dante");
        port = freeLoopbackPort();
        std::ofstream(dir + "/sockd.conf")
            << "logoutput: " << dir << "/sockd.log\ninternal: 127.0.0.1 port = " << port
            << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
            << "user.unprivileged: nobody\n"
            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
        m_child = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/danted", "-f", dir + "/sockd.conf", "-N", "1"});
        ready = waitForPort(port);
    }
    ~DanteSocks4() {
        m_child.reset();
        removePeerDir(dir);
    }
    std::string dir;
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
};

// microsocks as a SOCKS5 proxy, with a login when user is not empty.
class MicroSocks {
public:
    explicit MicroSocks(const std::string& user = "", const std::string& pass = "") {
        port = freeLoopbackPort();
        std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                         std::to_string(port)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
        m_child = std::make_unique<ChildProcess>(argv);
        ready = waitForPort(port);
    }
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
};

// tinyproxy allowing CONNECT to one port, with Basic login when user is
// not empty.
class Tinyproxy {
public:
    Tinyproxy(int connectPort, const std::string& user = "", const std::string& pass = "") {
        dir = makePeerDir("tinyproxy");
        port = freeLoopbackPort();
        std::ofstream conf(dir + "/tinyproxy.conf");
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
             << "LogLevel Critical\nAllow 127.0.0.1\nConnectPort " << connectPort << "\n";
        if (!user.empty()) conf << "BasicAuth " << user << " " << pass << "\n";
        conf.close();
        m_child = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
        ready = waitForPort(port);
    }
    ~Tinyproxy() {
        m_child.reset();
        removePeerDir(dir);
    }
    std::string dir;
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace tessaro::testpeer
