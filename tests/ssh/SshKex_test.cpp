// The exchange hash and the six derived keys recomputed by a python3 peer
// (tests/peers/ssh_kex_peer.py) from its own secret for every method and
// host-key kind, strict key exchange as the peer sees it on the wire, the
// server values the client must refuse, and the lists our KEXINIT offers.
#include "tests/peers/ChildProcess.h"
#include "tests/ssh/SshTestSupport.h"

#include <gtest/gtest.h>

using namespace tessaro;
using tessaro::sshtest::KnownHostsFile;
using tessaro::sshtest::RecordingLog;
using tessaro::testpeer::ChildProcess;

namespace {

struct KexPeer {
    explicit KexPeer(const std::string& kex, const std::string& key, const std::string& tamper = "",
                     bool strict = false) {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         TS_SOURCE_DIR "/tests/peers/ssh_kex_peer.py",
                                         "--kex",
                                         kex,
                                         "--key",
                                         key,
                                         "--rsa",
                                         sshtest::keys().dir + "/rsa",
                                         "--dss",
                                         sshtest::keys().dir + "/dss"};
        if (!tamper.empty()) {
            args.push_back("--tamper");
            args.push_back(tamper);
        }
        if (strict) args.push_back("--strict");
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
        uint32_t xBits; // 2 * numBits + 1; 0 for the elliptic-curve methods
        uint32_t hashBytes;
    } cases[] = {
        {"diffie-hellman-group1-sha1", "rsa", 257, 20},
        {"diffie-hellman-group14-sha1", "dss", 257, 20},
        {"diffie-hellman-group-exchange-sha1", "rsa", 257, 20},
        {"diffie-hellman-group-exchange-sha256", "dss", 257, 32},
        {"diffie-hellman-group14-sha256", "rsa-sha2-256", 257, 32},
        {"diffie-hellman-group16-sha512", "rsa-sha2-512", 257, 64},
        {"curve25519-sha256", "ed25519", 0, 32},
        {"curve25519-sha256@libssh.org", "ecdsa256", 0, 32},
        {"ecdh-sha2-nistp256", "ecdsa384", 0, 32},
        {"ecdh-sha2-nistp384", "ed25519", 0, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kex) + " " + c.key);
        KexPeer peer(c.kex, c.key);
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, peer.port);
        RecordingLog log;
        ASSERT_TRUE(sshtest::connect(t, log)) << log.text;
        EXPECT_EQ(peer.proc->readLine(), "CLIENT-STRICT=1");
        EXPECT_EQ(peer.proc->readLine(), "H=" + hexOf(t.exchangeHash()));
        std::string keys;
        for (char l = 'A'; l <= 'F'; ++l)
            keys += std::string(l == 'A' ? "" : " ") + l + "=" + hexOf(t.derivedKey(l));
        EXPECT_EQ(peer.proc->readLine(), keys);
        EXPECT_TRUE(t.sessionId().equals(t.exchangeHash()));
        // x has exactly 2 * 128 + 1 bits: the top bit set, the rest random.
        if (c.xBits) {
            EXPECT_EQ(bigWordsBitLength(&t.dh().x), c.xBits);
        }
        EXPECT_EQ(t.exchangeHash().getSize(), c.hashBytes);
        EXPECT_TRUE(sshtest::serviceAccepted(t, log)) << log.text;
    }
}

// Strict key exchange as the python peer sees it: the marker in our first
// KEXINIT, the sequence number of our first packet after NEWKEYS (restarted
// at 0 only when both sides offered it), ours expected of the server's, and
// no message other than the exchange's own in between.
TEST(SshKex, StrictKeyExchangeOnTheWire) {
    struct Case {
        bool strict;
        const char* tamper;
        bool connects;
        const char* seq; // the peer's report of our next packet
        bool accepted;   // the server's packet under its numbering read
        const char* logged;
    } cases[] = {
        {true, "", true, "SEQ=0", true, nullptr},
        {false, "", true, "SEQ=3", true, nullptr},
        {false, "ignore-kex", true, "SEQ=3", true, nullptr},
        {true, "ignore-kex", false, nullptr, false,
         "Strict key exchange: the server sent a message the key exchange does not allow."},
        {true, "ignore-first", false, nullptr, false,
         "Strict key exchange: the server sent other messages before its KEXINIT."},
        {true, "renumber", true, "SEQ=0", false, "does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.strict ? "strict " : "plain ") + c.tamper);
        KexPeer peer("curve25519-sha256", "ed25519", c.tamper, c.strict);
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, peer.port);
        RecordingLog log;
        const bool connected = sshtest::connect(t, log);
        EXPECT_EQ(connected, c.connects) << log.text;
        EXPECT_EQ(peer.proc->readLine(), "CLIENT-STRICT=1");
        if (connected) {
            EXPECT_EQ(t.strictKex(), c.strict);
            EXPECT_EQ(sshtest::serviceAccepted(t, log), c.accepted) << log.text;
            peer.proc->readLine(); // H
            peer.proc->readLine(); // keys
            EXPECT_EQ(peer.proc->readLine(), c.seq);
        }
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << log.text;
        }
    }
}

// What our KEXINIT offers, in order: the retired algorithms last, the strict
// marker in the first exchange only, "none" as a MAC only when asked for.
TEST(SshKex, OurKexInitListsTheModernAlgorithmsFirst) {
    auto lists = [](SshTransport& t) {
        DataBuffer kexinit;
        RecordingLog quiet;
        EXPECT_TRUE(t.buildKexInit(kexinit, quiet));
        std::vector<std::string> out;
        uint32_t at = 17;
        for (int i = 0; i < 10; ++i) {
            std::vector<std::string> names;
            StringBuffer raw;
            EXPECT_TRUE(sshwire::parseNameList(kexinit, at, names, raw));
            out.push_back(raw.getString());
        }
        return out;
    };
    SshTransport t;
    std::vector<std::string> l = lists(t);
    EXPECT_EQ(l[0], "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
                    "ecdh-sha2-nistp384,diffie-hellman-group16-sha512,"
                    "diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256,"
                    "diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha1,"
                    "diffie-hellman-group1-sha1,kex-strict-c-v00@openssh.com");
    EXPECT_EQ(l[1], "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,rsa-sha2-512,"
                    "rsa-sha2-256,ssh-rsa,ssh-dss");
    const std::string ciphers =
        "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,"
        "aes192-ctr,aes256-ctr,aes256-cbc,aes128-cbc,twofish256-cbc,twofish128-cbc,"
        "blowfish-cbc,3des-cbc,arcfour128,arcfour256";
    EXPECT_EQ(l[2], ciphers);
    EXPECT_EQ(l[3], ciphers);
    const std::string macs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,"
                             "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-md5";
    EXPECT_EQ(l[4], macs);
    EXPECT_EQ(l[5], macs);
    t.setOfferMacNone(true);
    EXPECT_EQ(lists(t)[4], macs + ",none");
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
        {"curve25519-sha256", "ed25519", "sig", "Ed25519 signature verification failure."},
        {"curve25519-sha256", "ed25519", "blob", "Failed to decode the Ed25519 host key."},
        {"ecdh-sha2-nistp256", "ecdsa256", "sig", "ECDSA signature verification failure."},
        {"ecdh-sha2-nistp384", "ecdsa384", "blob", "Failed to decode the ECDSA host key."},
        {"curve25519-sha256", "ecdsa384", "sigblob", "Expected an ECDSA signature"},
        {"diffie-hellman-group14-sha256", "rsa-sha2-256", "sig",
         "RSA signature verification failure."},
        // A SHA-1 signature where SHA-512 was agreed.
        {"diffie-hellman-group16-sha512", "rsa-sha2-512", "signame",
         "RSA signature verification failure."},
        {"curve25519-sha256", "ed25519", "qoff", "The server's key-exchange value is not usable."},
        {"ecdh-sha2-nistp256", "rsa", "qoff", "The server's key-exchange value is not usable."},
        // A key blob signed with bytes after its key: the signature holds,
        // the blob must still end with the key (it is what known_hosts keeps).
        {"diffie-hellman-group14-sha1", "rsa", "trailing",
         "The host key blob has bytes after its last field."},
        {"diffie-hellman-group14-sha1", "dss", "trailing",
         "The host key blob has bytes after its last field."},
        {"curve25519-sha256", "ed25519", "trailing",
         "The host key blob has bytes after its last field."},
        {"ecdh-sha2-nistp256", "ecdsa256", "trailing",
         "The host key blob has bytes after its last field."},
        // e = 1: a server without any private key "signs" H.
        {"diffie-hellman-group14-sha1", "rsa", "e1",
         "RSA public exponent must be odd and at least 3."},
        {"diffie-hellman-group14-sha256", "rsa-sha2-256", "e1",
         "RSA public exponent must be odd and at least 3."},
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
