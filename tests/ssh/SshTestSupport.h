#pragma once
// Shared pieces of the SSH transport tests: a private known-hosts file, a
// connect to 127.0.0.1, and the encrypted SERVICE_REQUEST that proves both
// directions' keys after NEWKEYS.
#include "core/text/DataBuffer.h"
#include "platform/sshsettings.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"
#include "tests/net/NetTestSupport.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tessaro::sshtest {

using nettest::RecordingLog;

// Points the known-hosts setting at a fresh file for the test's life.
struct KnownHostsFile {
    explicit KnownHostsFile(bool strict = false) {
        char tmpl[] = "/tmp/ts_known_hosts_XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd >= 0) ::close(fd);
        path = tmpl;
        platform::setSshKnownHostsPath(path);
        platform::setSshStrictHostKeys(strict);
    }
    ~KnownHostsFile() {
        std::remove(path.c_str());
        platform::resetSshSettings();
    }
    std::string read() const {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string& text) const { std::ofstream(path) << text; }
    std::string path;
};

inline void prepare(SshTransport& t, int port, const char* clientId = "SSH-2.0-TessaroTest_1.0") {
    t.setHostname("127.0.0.1");
    t.setPort(port);
    t.setClientIdentifier(clientId);
    t.setSocketTimeouts(10000, 5000);
}

inline bool connect(SshTransport& t, RecordingLog& log, ClsSocksClient* socks = nullptr,
                    ClsHttpProxyClient* http = nullptr) {
    SshReadStatus status;
    return t.connectAndKex(socks, http, nullptr, log, status, false);
}

// SERVICE_REQUEST "ssh-userauth" under the new keys, answered SERVICE_ACCEPT.
inline bool serviceAccepted(SshTransport& t, RecordingLog& log) {
    DataBuffer req;
    req.appendByte(5);
    sshwire::appendSshString("ssh-userauth", req);
    if (!t.sendMessage("SERVICE_REQUEST", req, nullptr, log, false)) return false;
    DataBuffer reply;
    for (int i = 0; i < 5; ++i) {
        if (!t.readPacket(reply, 0, nullptr, log, false)) return false;
        uint32_t type = sshwire::payloadMsgType(reply);
        if (type == 2 || type == 7) continue; // IGNORE, EXT_INFO
        if (type != 6) return false;
        uint32_t at = 1;
        StringBuffer name;
        return sshwire::readSshString(reply, at, name) && name.equals("ssh-userauth");
    }
    return false;
}

} // namespace tessaro::sshtest
