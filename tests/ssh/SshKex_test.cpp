// The exchange hash and the six derived keys recomputed by a python3 peer
// (tests/peers/ssh_kex_peer.py) from its own secret, and the server values
// the client must refuse.
#include "tests/peers/ChildProcess.h"
#include "tests/ssh/SshTestSupport.h"

#include <gtest/gtest.h>

using namespace tessaro;
using tessaro::sshtest::KnownHostsFile;
using tessaro::sshtest::RecordingLog;
using tessaro::testpeer::ChildProcess;

namespace {

struct KexPeer {
    explicit KexPeer(const std::string& kex, const std::string& key, const std::string& tamper = "") {
        std::vector<std::string> args = {"/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/ssh_kex_peer.py",
                                         "--kex", kex, "--key", key,
                                         "--rsa", sshtest::keys().dir + "/rsa",
                                         "--dss", sshtest::keys().dir + "/dss"};
        if (!tamper.empty()) {
            args.push_back("--tamper");
            args.push_back(tamper);
        }
        proc = std::make_unique<ChildProcess>(args);
        port = std::atoi(proc->readLine().c_str());
    }
    std::unique_ptr<ChildProcess> proc;
    int port = 0;
};

std::string hexOf(const DataBuffer& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < d.getSize(); ++i) {
        s += digits[d.getData()[i] >> 4];
        s += digits[d.getData()[i] & 15];
    }
    return s;
}

} // namespace

TEST(SshKex, ExchangeHashAndKeysMatchPython) {
    struct Case {
        const char* kex;
        const char* key;
        uint32_t xBits; // 2 * numBits + 1
    } cases[] = {
        {"diffie-hellman-group1-sha1", "rsa", 257},
        {"diffie-hellman-group14-sha1", "dss", 257},
        {"diffie-hellman-group-exchange-sha1", "rsa", 257},
        {"diffie-hellman-group-exchange-sha256", "dss", 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kex) + " " + c.key);
        KexPeer peer(c.kex, c.key);
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, peer.port);
        RecordingLog log;
        ASSERT_TRUE(sshtest::connect(t, log)) << log.text;
        EXPECT_EQ(peer.proc->readLine(), "H=" + hexOf(t.exchangeHash()));
        std::string keys;
        for (char l = 'A'; l <= 'F'; ++l)
            keys += std::string(l == 'A' ? "" : " ") + l + "=" + hexOf(t.derivedKey(l));
        EXPECT_EQ(peer.proc->readLine(), keys);
        EXPECT_TRUE(t.sessionId().equals(t.exchangeHash()));
        // x has exactly 2 * 128 + 1 bits: the top bit set, the rest random.
        EXPECT_EQ(bigWordsBitLength(&t.dh().x), c.xBits);
        EXPECT_EQ(t.exchangeHash().getSize(), std::string(c.kex).find("sha256") != std::string::npos ? 32u : 20u);
    }
}

TEST(SshKex, BadServerValuesAreRefused) {
    struct Case {
        const char* kex;
        const char* key;
        const char* tamper;
        const char* logged;
    } cases[] = {
        {"diffie-hellman-group14-sha1", "rsa", "sig", "RSA signature verification failure."},
        {"diffie-hellman-group14-sha1", "dss", "sig", "DSS signature verification failure. (1)"},
        {"diffie-hellman-group14-sha1", "rsa", "blob", "Failed to parse RSA host key"},
        {"diffie-hellman-group14-sha1", "dss", "blob", "Failed to parse DSS host key"},
        {"diffie-hellman-group14-sha1", "rsa", "sigblob", "RSA signature verification failure."},
        {"diffie-hellman-group1-sha1", "dss", "sigblob", "DSS signature verification failure. (1)"},
        {"diffie-hellman-group14-sha1", "rsa", "f1", "The server's value f is out of range."},
        {"diffie-hellman-group1-sha1", "rsa", "fpm1", "The server's value f is out of range."},
        {"diffie-hellman-group-exchange-sha1", "rsa", "small",
         "The server's group is outside the sizes asked for."},
        {"diffie-hellman-group-exchange-sha256", "rsa", "gen1",
         "The server's group generator is out of range."},
        {"diffie-hellman-group14-sha1", "dss", "dssp", "Failed to get DSS key component values."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tamper) + " " + c.key);
        KexPeer peer(c.kex, c.key, c.tamper);
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, peer.port);
        RecordingLog log;
        EXPECT_FALSE(sshtest::connect(t, log));
        EXPECT_TRUE(log.has(c.logged)) << log.text;
        // Nothing of the failed exchange is recorded or installed.
        EXPECT_EQ(known.read(), "");
        EXPECT_EQ(std::string(t.sessionLog().getString()).find("TRAN> NEWKEYS"), std::string::npos);
    }
}
