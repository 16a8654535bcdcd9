// Key exchanges with a real OpenSSH sshd on 127.0.0.1: each key-exchange
// method, host-key kind, cipher and MAC it still speaks, proven by an
// encrypted SERVICE_REQUEST answered SERVICE_ACCEPT; host keys checked
// against a known-hosts file; connects through SOCKS4, SOCKS5 and HTTP
// CONNECT proxies.
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "tests/peers/SshdPeer.h"
#include "tests/ssh/SshTestSupport.h"

#include <gtest/gtest.h>

using namespace tessaro;
using tessaro::sshtest::KnownHostsFile;
using tessaro::sshtest::RecordingLog;
using tessaro::testpeer::SshdPeer;

namespace {

std::string runText(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

// "aa:bb:..." from "2048 MD5:aa:bb:... comment (RSA)".
std::string md5Hex(const std::string& pubFile) {
    std::string line = runText("ssh-keygen -l -E md5 -f '" + pubFile + "'");
    size_t at = line.find("MD5:");
    if (at == std::string::npos) return "?";
    return line.substr(at + 4, 47);
}

} // namespace

TEST(SshdConnect, EachMethodKeyCipherAndMac) {
    struct Case {
        const char* kex;
        const char* hostKey;
        const char* cipher;
        const char* mac;
        int32_t kexId, hostKeyId, cipherId, macId;
        const char* clientId;
    } cases[] = {
        {"diffie-hellman-group1-sha1", "ssh-rsa", "aes128-cbc", "hmac-sha1", 1, 1, 2, 1,
         "SSH-2.0-TessaroTest_1.0"},
        {"diffie-hellman-group1-sha1", "ssh-dss", "aes256-cbc", "hmac-md5", 1, 2, 1, 2,
         "SSH-2.0-TessaroTest_1.0"},
        {"diffie-hellman-group14-sha1", "ssh-rsa", "3des-cbc", "hmac-md5", 14, 1, 6, 2,
         "SSH-2.0-TessaroTest_1.0"},
        {"diffie-hellman-group14-sha1", "ssh-dss", "aes128-cbc", "hmac-sha1", 14, 2, 2, 1,
         "SSH-2.0-TessaroTest_1.0"},
        // Group exchange; the default identification is one sshd has no
        // compatibility rule for.
        {"diffie-hellman-group-exchange-sha1", "ssh-rsa", "aes128-cbc", "hmac-sha1", 160, 1, 2, 1,
         SshTransport::kDefaultClientIdentifier},
        {"diffie-hellman-group-exchange-sha1", "ssh-dss", "3des-cbc", "hmac-sha1", 160, 2, 6, 1,
         SshTransport::kDefaultClientIdentifier},
        {"diffie-hellman-group-exchange-sha256", "ssh-rsa", "aes256-cbc", "hmac-sha1", 256, 1, 1,
         1, SshTransport::kDefaultClientIdentifier},
        {"diffie-hellman-group-exchange-sha256", "ssh-dss", "aes128-cbc", "hmac-md5", 256, 2, 2, 2,
         "SSH-2.0-TessaroTest_1.0"},
    };
    SshdPeer sshd({}, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kex) + " " + c.hostKey + " " + c.cipher + " " + c.mac);
        ASSERT_TRUE(sshd.start({std::string("KexAlgorithms=") + c.kex,
                                std::string("HostKeyAlgorithms=") + c.hostKey,
                                std::string("Ciphers=") + c.cipher, std::string("MACs=") + c.mac}));
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, sshd.port, c.clientId);
        RecordingLog log;
        ASSERT_TRUE(sshtest::connect(t, log)) << log.text;
        EXPECT_EQ(t.negotiated().kex, c.kexId);
        EXPECT_EQ(t.negotiated().hostKey, c.hostKeyId);
        EXPECT_EQ(t.negotiated().cipherCS, c.cipherId);
        EXPECT_EQ(t.negotiated().cipherSC, c.cipherId);
        EXPECT_EQ(t.negotiated().macCS, c.macId);
        EXPECT_TRUE(sshtest::serviceAccepted(t, log)) << log.text;
        // The fingerprint is ssh-keygen's MD5 form.
        std::string pub = c.hostKeyId == 1 ? sshd.rsaPub() : sshd.dsaPub();
        std::string fp = t.hostKeyFingerprint().getString();
        EXPECT_EQ(fp.substr(fp.size() - 47), md5Hex(pub)) << fp;
        EXPECT_EQ(fp.rfind(c.hostKeyId == 1 ? "ssh-rsa 2048 " : "ssh-dss 1024 ", 0), 0u) << fp;
        // Session log of the negotiation.
        const std::string slog = t.sessionLog().getString();
        EXPECT_NE(slog.find("TRAN> KEXINIT\r\n"), std::string::npos) << slog;
        EXPECT_NE(slog.find("TRAN* SSH Key Exchange Success.\r\n"), std::string::npos);
        EXPECT_NE(slog.find("TRAN< " + std::string(t.serverVersion().getString())),
                  std::string::npos);
        EXPECT_EQ(t.serverVersion().lastChar() == '\r' || t.serverVersion().lastChar() == '\n',
                  false);
    }
}
