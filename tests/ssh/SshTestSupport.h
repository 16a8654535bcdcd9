#pragma once
// Shared pieces of the SSH transport tests: a private known-hosts file, a
// connect to 127.0.0.1, and the encrypted SERVICE_REQUEST that proves both
// directions' keys after NEWKEYS.
#include "core/text/DataBuffer.h"
#include "platform/sshsettings.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"
#include "ssh/TessaroDh.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/SshdPeer.h"

#include <cstdio>
#include <cstdlib>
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
    IoOutcome status;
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

// Host keys in PEM for the python peers and a moduli file for group
// exchange, made once per program.
struct PeerKeys {
    PeerKeys() {
        char tmpl[] = "/tmp/ts_sshkeys_XXXXXX";
        dir = ::mkdtemp(tmpl);
        testpeer::runQuiet("ssh-keygen -q -m PEM -t rsa -b 2048 -N '' -f " + dir + "/rsa");
        testpeer::runQuiet("ssh-keygen -q -m PEM -t dsa -N '' -f " + dir + "/dss");
        // Oakley group 2 as the only 1024-bit group, then the system's larger ones.
        TessaroDh dh;
        DataBuffer p;
        dh.p.toBytes(p);
        std::string hex;
        static const char* digits = "0123456789ABCDEF";
        for (uint32_t i = 0; i < p.getSize(); ++i) {
            hex += digits[p.getData()[i] >> 4];
            hex += digits[p.getData()[i] & 15];
        }
        std::ofstream(dir + "/moduli") << "20200101000000 2 6 100 1023 2 " << hex << "\n";
        std::string append = "grep -E ' (2047|4095) ' /etc/ssh/moduli >> " + dir + "/moduli";
        EXPECT_EQ(std::system(append.c_str()), 0);
    }
    ~PeerKeys() { testpeer::runQuiet("rm -rf " + dir); }
    std::string dir;
};

inline PeerKeys& keys() {
    static PeerKeys k;
    return k;
}

} // namespace tessaro::sshtest
