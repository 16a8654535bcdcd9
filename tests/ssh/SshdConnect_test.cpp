// Key exchanges with a real OpenSSH sshd on 127.0.0.1: its default
// configuration, each key-exchange method, host-key algorithm, cipher and MAC
// it speaks by default (one family narrowed at a time) and, with the retired
// algorithms added for that test only, the old ones; each proven by encrypted
// messages answered under the new keys. Host keys checked against a
// known-hosts file; connects through SOCKS4, SOCKS5 and HTTP CONNECT proxies.
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "ssh/SshKnownHosts.h"
#include "tests/peers/SshdPeer.h"
#include "tests/ssh/SshTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

using namespace tessaro;
using tessaro::sshtest::KnownHostsFile;
using tessaro::sshtest::RecordingLog;
using tessaro::testpeer::SshdPeer;

namespace {

// Drives the client transport against live sshd processes and takes the expected answers from
// OpenSSH's own tools, run through the shell. A test starts a server, points the known-hosts
// settings at a private file, prepares a transport and connects, then checks the negotiated ids,
// the fingerprints and the logs. A finished key exchange is not enough: an encrypted request must
// also be answered. The known-hosts path and strictness are set outside the transport, so they
// must be in place before each connect.
std::string runText(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // No pipe gives an empty string, and the exit status is dropped, so callers must judge a
    // command by its text.
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    ::pclose(p);
    return out;
}

// "aa:bb:..." from "2048 MD5:aa:bb:... comment (RSA)".
std::string md5Hex(const std::string& pubFile) {
    std::string line = runText("ssh-keygen -l -E md5 -f '" + pubFile + "'");
    size_t at = line.find("MD5:");
    if (at == std::string::npos) return "?";
    // Skips the four characters of "MD5:" and takes 16 hex pairs with 15 colons, 16 * 2 + 15 = 47.
    // The "?" above can match no real fingerprint, so a failed command fails the comparison.
    return line.substr(at + 4, 47);
}

// Unlike md5Hex, this keeps the "SHA256:" prefix, because hostKeySha256() is compared with it
// included.
std::string sha256Of(const std::string& pubFile) {
    std::string line = runText("ssh-keygen -l -f '" + pubFile + "'");
    size_t at = line.find("SHA256:");
    size_t end = line.find(' ', at);
    return at == std::string::npos ? "?" : line.substr(at, end - at);
}

// True only if the key exchange succeeded and a service request was then answered under the new
// keys. Pass keep to look at the transport afterwards, also after a failure; without it the
// transport ends with this call.
bool connectOnce(int port, RecordingLog& log, SshTransport* keep = nullptr) {
    SshTransport local;
    SshTransport& t = keep ? *keep : local;
    sshtest::prepare(t, port);
    return sshtest::connect(t, log) && sshtest::serviceAccepted(t, log);
}

// Encrypted traffic both ways under the new keys: IGNORE messages of many
// sizes (the server drops the connection on one it cannot decrypt or
// authenticate), then SERVICE_REQUEST answered SERVICE_ACCEPT.
bool trafficFlows(SshTransport& t, RecordingLog& log) {
    // The sizes lie on both sides of a 16-byte cipher block, include an empty string and a large
    // one, and end with a small packet after the large. The server does not answer IGNORE, so a
    // packet it rejected may only show in the service request at the end.
    for (uint32_t size : {0u, 1u, 15u, 16u, 17u, 100u, 1000u, 4095u, 30000u, 7u}) {
        DataBuffer ignore;
        ignore.appendByte(2);
        std::string data(size, 'i');
        sshwire::appendSshBytes(data.data(), size, ignore);
        if (!t.sendMessage("IGNORE", ignore, nullptr, log, false)) return false;
    }
    return sshtest::serviceAccepted(t, log);
}

} // namespace

TEST(SshdConnect, DefaultConfigurationNegotiatesTheModernAlgorithms) {
    SshdPeer sshd;
    // The constructor reports a failed start only through the port, so it is tested before
    // anything connects.
    ASSERT_GT(sshd.port, 0);
    // Not strict, so the server's unknown key is recorded and accepted rather than refused.
    KnownHostsFile known;
    SshTransport t;
    // The library's own identification is passed in place of prepare's test name, because a check
    // further down looks for its prefix.
    sshtest::prepare(t, sshd.port, SshTransport::kDefaultClientIdentifier);
    RecordingLog log;
    ASSERT_TRUE(sshtest::connect(t, log)) << log.text;
    EXPECT_EQ(t.negotiated().kex, SshTransport::kKexCurve25519);
    EXPECT_EQ(t.negotiated().hostKey, SshTransport::kHostKeyEd25519);
    EXPECT_EQ(t.negotiated().cipherCS, SshTransport::kChaCha20Poly1305);
    EXPECT_EQ(t.negotiated().cipherSC, SshTransport::kChaCha20Poly1305);
    EXPECT_TRUE(t.strictKex());
    EXPECT_TRUE(trafficFlows(t, log)) << log.text;
    // The session log names what was agreed.
    const std::string slog = t.sessionLog().getString();
    // The MAC reads "implicit" because chacha20-poly1305 carries its own authentication tag, so no
    // separate MAC is agreed.
    for (const char* line :
         {"TRAN* Negotiated key exchange: curve25519-sha256\r\n",
          "TRAN* Negotiated host key: ssh-ed25519\r\n",
          "TRAN* Negotiated encryption out: chacha20-poly1305@openssh.com\r\n",
          "TRAN* Negotiated encryption in: chacha20-poly1305@openssh.com\r\n",
          "TRAN* Negotiated MAC in: implicit (authenticated cipher)\r\n",
          "TRAN* Strict key exchange: yes\r\n", "TRAN* Ed25519 signature verified\r\n",
          "TRAN* SSH Key Exchange Success.\r\n"})
        EXPECT_NE(slog.find(line), std::string::npos) << line << slog;
    // The identification names this library; sshd logs it.
    EXPECT_EQ(std::string(t.clientIdentifier().getString()).rfind("SSH-2.0-TessaroSSH_", 0), 0u);
    // The fingerprints are ssh-keygen's.
    std::string fp = t.hostKeyFingerprint().getString();
    // The fingerprint is the key type, its size in bits and the colon-separated MD5, joined by
    // spaces.
    EXPECT_EQ(fp, "ssh-ed25519 256 " + md5Hex(sshd.pub("ed25519")));
}

TEST(SshdConnect, EachDefaultAlgorithmOneFamilyAtATime) {
    // A row restricts the server, not the client: with one choice left in a family, that choice
    // must come out, while the other families settle as usual. The two curve25519 names share one
    // id.
    struct Case {
        const char* option;                // narrows one family; the others stay at sshd's default
        int32_t kex, hostKey, cipher, mac; // 0: not checked
        // Names the server key whose fingerprints must match; null skips that check, as in the
        // rows that leave the host key open.
        const char* hostKeyFile;
    } cases[] = {
        {"KexAlgorithms=curve25519-sha256", SshTransport::kKexCurve25519, 0, 0, 0, nullptr},
        {"KexAlgorithms=curve25519-sha256@libssh.org", SshTransport::kKexCurve25519, 0, 0, 0,
         nullptr},
        {"KexAlgorithms=ecdh-sha2-nistp256", SshTransport::kKexEcdhP256, 0, 0, 0, nullptr},
        {"KexAlgorithms=ecdh-sha2-nistp384", SshTransport::kKexEcdhP384, 0, 0, 0, nullptr},
        {"KexAlgorithms=diffie-hellman-group16-sha512", SshTransport::kKexGroup16Sha512, 0, 0, 0,
         nullptr},
        {"KexAlgorithms=diffie-hellman-group14-sha256", SshTransport::kKexGroup14Sha256, 0, 0, 0,
         nullptr},
        {"KexAlgorithms=diffie-hellman-group-exchange-sha256", SshTransport::kKexGexSha256, 0, 0, 0,
         nullptr},
        {"HostKeyAlgorithms=ssh-ed25519", 0, SshTransport::kHostKeyEd25519, 0, 0, "ed25519"},
        {"HostKeyAlgorithms=ecdsa-sha2-nistp256", 0, SshTransport::kHostKeyEcdsaP256, 0, 0,
         "ecdsa"},
        {"HostKeyAlgorithms=ecdsa-sha2-nistp384", 0, SshTransport::kHostKeyEcdsaP384, 0, 0,
         "ecdsa384"},
        {"HostKeyAlgorithms=rsa-sha2-512", 0, SshTransport::kHostKeyRsaSha512, 0, 0, "rsa"},
        {"HostKeyAlgorithms=rsa-sha2-256", 0, SshTransport::kHostKeyRsaSha256, 0, 0, "rsa"},
        {"Ciphers=chacha20-poly1305@openssh.com", 0, 0, SshTransport::kChaCha20Poly1305, 0,
         nullptr},
        {"Ciphers=aes128-gcm@openssh.com", 0, 0, SshTransport::kAes128Gcm, 0, nullptr},
        {"Ciphers=aes256-gcm@openssh.com", 0, 0, SshTransport::kAes256Gcm, 0, nullptr},
        {"Ciphers=aes128-ctr", 0, 0, SshTransport::kAes128Ctr, SshTransport::kHmacSha256Etm,
         nullptr},
        {"Ciphers=aes192-ctr", 0, 0, SshTransport::kAes192Ctr, SshTransport::kHmacSha256Etm,
         nullptr},
        {"Ciphers=aes256-ctr", 0, 0, SshTransport::kAes256Ctr, SshTransport::kHmacSha256Etm,
         nullptr},
        // MACs matter only beside a cipher that does not authenticate.
        {"MACs=hmac-sha2-256-etm@openssh.com", 0, 0, SshTransport::kAes256Ctr,
         SshTransport::kHmacSha256Etm, nullptr},
        {"MACs=hmac-sha2-512-etm@openssh.com", 0, 0, SshTransport::kAes128Ctr,
         SshTransport::kHmacSha512Etm, nullptr},
        {"MACs=hmac-sha2-256", 0, 0, SshTransport::kAes192Ctr, SshTransport::kHmacSha256, nullptr},
        {"MACs=hmac-sha2-512", 0, 0, SshTransport::kAes128Ctr, SshTransport::kHmacSha512, nullptr},
    };
    // One peer object serves every row and is started again with the row's options, so it is not
    // started here.
    SshdPeer sshd({}, false);
    // All four keys are needed, because the host-key rows ask for each type in turn and the server
    // can only offer a type it has a key for.
    sshd.hostKeys = {"rsa", "ecdsa", "ecdsa384", "ed25519"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        std::vector<std::string> options = {c.option};
        // A MAC row also narrows the ciphers to one without its own tag.
        if (std::string(c.option).rfind("MACs=", 0) == 0)
            options.push_back(std::string("Ciphers=") + SshTransport::cipherName(c.cipher));
        ASSERT_TRUE(sshd.start(options));
        // A new file for each row, so that a key recorded in an earlier row cannot decide this
        // one.
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, sshd.port);
        RecordingLog log;
        ASSERT_TRUE(sshtest::connect(t, log)) << log.text;
        if (c.kex) {
            EXPECT_EQ(t.negotiated().kex, c.kex);
        }
        if (c.hostKey) {
            EXPECT_EQ(t.negotiated().hostKey, c.hostKey);
        }
        // Each direction is negotiated separately, so both are checked.
        if (c.cipher) {
            EXPECT_EQ(t.negotiated().cipherCS, c.cipher);
            EXPECT_EQ(t.negotiated().cipherSC, c.cipher);
        }
        // Zero for the ciphers that authenticate themselves. The CTR rows give a value because CTR
        // alone does not protect integrity, so a MAC must have been agreed.
        if (c.mac) {
            EXPECT_EQ(t.negotiated().macCS, c.mac);
            EXPECT_EQ(t.negotiated().macSC, c.mac);
        }
        EXPECT_TRUE(t.strictKex());
        EXPECT_TRUE(trafficFlows(t, log)) << log.text;
        if (c.hostKeyFile) {
            std::string fp = t.hostKeyFingerprint().getString();
            // The last 47 characters are the MD5 part, whatever key type and bit size stand before
            // it.
            EXPECT_EQ(fp.substr(fp.size() - 47), md5Hex(sshd.pub(c.hostKeyFile))) << fp;
            EXPECT_EQ(std::string(t.hostKeySha256().getString()),
                      sha256Of(sshd.pub(c.hostKeyFile)));
        }
    }
}

// The retired algorithms, kept after the new ones for old servers: sshd is
// given them back for this test only.
TEST(SshdConnect, RetiredMethodsKeysCiphersAndMacsStillWork) {
    // Each row fixes all four families by name, leaving the server one possible outcome.
    struct Case {
        const char* kex;
        const char* hostKey;
        const char* cipher;
        const char* mac;
        // Written as plain numbers, so the test also pins the values of the ids: renumbering a
        // constant makes it fail.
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
        {"diffie-hellman-group-exchange-sha256", "ssh-rsa", "aes256-cbc", "hmac-sha1", 256, 1, 1, 1,
         SshTransport::kDefaultClientIdentifier},
        {"diffie-hellman-group-exchange-sha256", "ssh-dss", "aes128-cbc", "hmac-md5", 256, 2, 2, 2,
         "SSH-2.0-TessaroTest_1.0"},
    };
    SshdPeer sshd({}, false);
    // Set before the first start, so that every row runs with the retired algorithms available.
    sshd.legacy = true;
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
        EXPECT_TRUE(trafficFlows(t, log)) << log.text;
        // The fingerprint is ssh-keygen's MD5 form.
        std::string pub = c.hostKeyId == 1 ? sshd.rsaPub() : sshd.dsaPub();
        std::string fp = t.hostKeyFingerprint().getString();
        EXPECT_EQ(fp.substr(fp.size() - 47), md5Hex(pub)) << fp;
        // rfind with position 0 can only match at the very start, so comparing its result with 0
        // tests for a prefix. It pins the type name and key size that the 47-character comparison
        // leaves out.
        EXPECT_EQ(fp.rfind(c.hostKeyId == 1 ? "ssh-rsa 2048 " : "ssh-dss 1024 ", 0), 0u) << fp;
        // Session log of the negotiation.
        const std::string slog = t.sessionLog().getString();
        EXPECT_NE(slog.find("TRAN> KEXINIT\r\n"), std::string::npos) << slog;
        EXPECT_NE(slog.find("TRAN* SSH Key Exchange Success.\r\n"), std::string::npos);
        // The server's identification line is logged as received data, and the next check makes
        // sure the stored copy has lost its line ending.
        EXPECT_NE(slog.find("TRAN< " + std::string(t.serverVersion().getString())),
                  std::string::npos);
        EXPECT_EQ(t.serverVersion().lastChar() == '\r' || t.serverVersion().lastChar() == '\n',
                  false);
    }
}

TEST(SshdConnect, KnownHostsFirstContactAndChangedKeys) {
    SshdPeer sshd;
    ASSERT_GT(sshd.port, 0);
    const std::string name = "[127.0.0.1]:" + std::to_string(sshd.port);
    {
        // Strict: an unknown host is refused and nothing is recorded.
        KnownHostsFile known(true);
        RecordingLog log;
        EXPECT_FALSE(connectOnce(sshd.port, log));
        EXPECT_TRUE(log.has("not on record")) << log.text;
        // A refusal must not leave a record behind, or the next attempt would find the key and
        // pass.
        EXPECT_EQ(known.read(), "");
    }
    // Created only after the strict block has closed: the destructor of the file in there resets
    // the settings and would undo this one's path. Both blocks below share this file, the first
    // filling it with the record that the second contradicts.
    KnownHostsFile known;
    {
        // Accept-new: the key is recorded under "[host]:port", then accepted.
        RecordingLog log;
        SshTransport t;
        ASSERT_TRUE(connectOnce(sshd.port, log, &t)) << log.text;
        // The key type is followed by "AAAA" because the key blob opens with a four-byte length
        // whose first three bytes are zero.
        EXPECT_EQ(known.read().rfind(name + " ssh-ed25519 AAAA", 0), 0u) << known.read();
        EXPECT_EQ(std::string(t.hostKeySha256().getString()), sha256Of(sshd.pub("ed25519")));
        RecordingLog again;
        // With strict checking on, the second connect can only pass because the first one left a
        // record.
        platform::setSshStrictHostKeys(true);
        EXPECT_TRUE(connectOnce(sshd.port, again)) << again.text;
        const std::string text = known.read();
        // One line end means one record: meeting a known key again adds nothing.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
    {
        // New host keys on the same port: refused before NEWKEYS, both
        // fingerprint forms of the presented key logged.
        ASSERT_TRUE(sshd.makeKeys());
        // The record is filed under the port, so the server has to come back on the same one. On
        // another port the host would only be unknown, and the changed-key path would not be
        // reached.
        ASSERT_TRUE(sshd.start({}, true));
        // Accept-new takes hosts without a record, not hosts whose key has changed, so both modes
        // must refuse.
        for (bool strict : {false, true}) {
            platform::setSshStrictHostKeys(strict);
            RecordingLog log;
            SshTransport t;
            EXPECT_FALSE(connectOnce(sshd.port, log, &t));
            EXPECT_TRUE(log.has("differs from the one on record")) << log.text;
            EXPECT_TRUE(
                log.has("hostKeyFingerprint: ssh-ed25519 256 " + md5Hex(sshd.pub("ed25519"))))
                << log.text;
            EXPECT_TRUE(log.has("hostKeySha256: " + sha256Of(sshd.pub("ed25519"))));
            // Without NEWKEYS in the log, the client stopped before it switched to keys agreed
            // with this server.
            EXPECT_EQ(std::string(t.sessionLog().getString()).find("TRAN> NEWKEYS"),
                      std::string::npos);
        }
    }
}

// How a known-hosts file's verdict on the server's key shows: refused as
// revoked, refused as not on record, or taken (the connection goes on).
enum class HostVerdict { kRevoked, kRefused, kTaken, kOther };

// Callers compare the results with EXPECT_EQ, which compares addresses for const char pointers.
// That works because each verdict comes from a single return statement here; keep it so if
// verdicts are added.
const char* verdictName(HostVerdict v) {
    switch (v) {
    case HostVerdict::kRevoked:
        return "revoked";
    case HostVerdict::kRefused:
        return "refused";
    case HostVerdict::kTaken:
        return "taken";
    default:
        return "other";
    }
}

// OpenSSH's ssh against the same server and file, asking for the host key
// algorithms given: it stops at the host key or goes on to a login that
// fails (no method is allowed).
HostVerdict opensshVerdict(const std::string& dir, int port, const std::string& file, bool strict,
                           const std::string& algorithms) {
    // Its own configuration file and an empty global file keep the machine's settings out of the
    // verdict. Batch mode and the closed input stop ssh from waiting for a prompt, and stderr is
    // merged in because ssh reports its verdicts there.
    const std::string out = runText(
        "ssh -F '" + dir + "/ssh_config' -o UserKnownHostsFile='" + file +
        "' -o GlobalKnownHostsFile='" + dir + "/no_global' -o StrictHostKeyChecking=" +
        (strict ? "yes" : "accept-new") + " -o HostKeyAlgorithms=" + algorithms +
        " -o BatchMode=yes -o PubkeyAuthentication=no -o PasswordAuthentication=no"
        " -o KbdInteractiveAuthentication=no -o GSSAPIAuthentication=no -o ConnectTimeout=20"
        " -p " +
        std::to_string(port) + " tester@127.0.0.1 true </dev/null 2>&1");
    // Tested first because ssh also prints "Host key verification failed" for a revoked key, which
    // would read as an ordinary refusal. "Permission denied" means taken, since login only begins
    // once the host key has been accepted.
    if (out.find("REVOKED HOST KEY") != std::string::npos) return HostVerdict::kRevoked;
    if (out.find("Permission denied") != std::string::npos) return HostVerdict::kTaken;
    if (out.find("Host key verification failed") != std::string::npos) return HostVerdict::kRefused;
    // Anything else, such as a timeout, is a failure of the test and not a verdict, so ssh's
    // output is shown.
    ADD_FAILURE() << out;
    return HostVerdict::kOther;
}

// Turns one connection into a verdict, taking the reason for a refusal from the log text, so those
// log phrases must stay as they are. It changes the path and strictness without putting them back;
// the caller's KnownHostsFile does that. When not strict, the connect may add a record to the
// file.
HostVerdict ourVerdict(int port, const std::string& file, bool strict) {
    platform::setSshKnownHostsPath(file);
    platform::setSshStrictHostKeys(strict);
    RecordingLog log;
    const bool ok = connectOnce(port, log);
    if (ok) return HostVerdict::kTaken;
    if (log.has("marked as revoked")) return HostVerdict::kRevoked;
    if (log.has("not on record")) return HostVerdict::kRefused;
    ADD_FAILURE() << log.text;
    return HostVerdict::kOther;
}

// "type base64" of the first line of a .pub file.
std::string pubKeyLine(const std::string& file) {
    std::string line = testhelp::readAll(file);
    line = line.substr(0, line.find('\n'));
    // The inner find gives the first space and the outer one the second, so "type base64 comment"
    // loses its comment. Without a comment the outer find fails and substr keeps the whole line.
    return line.substr(0, line.find(' ', line.find(' ') + 1));
}

// @revoked records of the server's key written plain or as a certificate of
// it, a revoked certificate authority, and lines whose type word is another
// key type's or no type's, with the server offering its plain key or a
// certificate of it: for each host key type, ours and OpenSSH's ssh reach
// the same verdict, the one expected. Our client asks for plain keys only,
// so a certificate offered is put to the file's check directly.
TEST(SshdConnect, RevokedKeysAndTypeWordsAsOpenSshReadsThem) {
    if (runText("command -v ssh").empty()) GTEST_SKIP() << "OpenSSH's ssh is not installed";
    KnownHostsFile restore; // puts the settings back at the end
    // kind is also the suffix of the key file names. The two algorithm fields decide what ssh asks
    // for, and so whether the server offers its plain key or its certificate.
    const struct {
        const char* kind;
        const char* plainAlgorithms;
        const char* certAlgorithm;
    } types[] = {
        {"ed25519", "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com"},
        {"ecdsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
        {"rsa", "rsa-sha2-512,rsa-sha2-256", "rsa-sha2-512-cert-v01@openssh.com"},
    };
    for (const auto& type : types) {
        SCOPED_TRACE(type.kind);
        const std::string kind = type.kind;
        SshdPeer sshd({}, false);
        const std::string& d = sshd.dir;
        // The steps are joined by &&, so "made" is printed only if each of them worked. They
        // create the empty configuration files and an authority key, then sign the server's public
        // key as a host certificate for 127.0.0.1. The peer's key files must therefore exist
        // before it is started.
        ASSERT_EQ(runText("cd '" + d +
                          "' && touch ssh_config no_global && ssh-keygen -q -t ed25519"
                          " -N '' -C '' -f ca && ssh-keygen -q -s ca -I host -h -n"
                          " 127.0.0.1 hk_" +
                          kind + ".pub >keygen.log 2>&1 && echo made"),
                  "made\n");
        sshd.hostKeys = {kind};
        // The server now holds a plain key and a certificate for that same key, and offers
        // whichever the client's algorithm list asks for.
        ASSERT_TRUE(sshd.start({"HostCertificate=" + d + "/hk_" + kind + "-cert.pub"}));
        const std::string plain = pubKeyLine(d + "/hk_" + kind + ".pub");
        const std::string cert = pubKeyLine(d + "/hk_" + kind + "-cert.pub");
        const std::string ca = pubKeyLine(d + "/ca.pub");
        // Only the base64 part, so that rows can put another type word in front of the same key.
        const std::string blob = plain.substr(plain.find(' ') + 1);
        // Has to name a real type other than the server's, so RSA gets the Ed25519 word and the
        // others get RSA's.
        const std::string otherWord = kind == "rsa" ? "ssh-ed25519" : "ssh-rsa";
        const std::string name = "[127.0.0.1]:" + std::to_string(sshd.port);
        struct Row {
            const char* what;
            std::string text;
            bool strict;
            // kOther as the certificate verdict marks a row that is not tried with a certificate.
            HostVerdict plainOffered, certOffered;
        };
        // The revoked rows are not strict, so a refusal can only come from the mark. The type-word
        // rows are strict, because accept-new would simply record an unmatched key and take it.
        // Revoking the authority leaves the plain key acceptable but must reject the certificate
        // it signed.
        const Row rows[] = {
            {"revoked plain", "@revoked " + name + " " + plain + "\n", false, HostVerdict::kRevoked,
             HostVerdict::kRevoked},
            {"revoked as a certificate", "@revoked " + name + " " + cert + "\n", false,
             HostVerdict::kRevoked, HostVerdict::kRevoked},
            {"revoked certificate, unended", "@revoked " + name + " " + cert, false,
             HostVerdict::kRevoked, HostVerdict::kRevoked},
            {"revoked authority", "@revoked " + name + " " + ca + "\n", false, HostVerdict::kTaken,
             HostVerdict::kRevoked},
            {"type word of another type", name + " " + otherWord + " " + blob + "\n", true,
             HostVerdict::kRefused, HostVerdict::kOther},
            {"type word of no type", name + " ssh-nonesuch " + blob + "\n", true,
             HostVerdict::kRefused, HostVerdict::kOther},
            {"own type word", name + " " + plain + "\n", true, HostVerdict::kTaken,
             HostVerdict::kOther},
        };
        // Copied into a vector so that the RSA-only rows can be added and run through the same
        // loop.
        std::vector<Row> all(std::begin(rows), std::end(rows));
        if (kind == "rsa") {
            // RSA's signature names stand for its key type, in both forms.
            const std::string certBlob = cert.substr(cert.find(' ') + 1);
            all.push_back({"revoked, word rsa-sha2-512",
                           "@revoked " + name + " rsa-sha2-512 " + blob + "\n", false,
                           HostVerdict::kRevoked, HostVerdict::kRevoked});
            all.push_back(
                {"revoked certificate, word rsa-sha2-256-cert",
                 "@revoked " + name + " rsa-sha2-256-cert-v01@openssh.com " + certBlob + "\n",
                 false, HostVerdict::kRevoked, HostVerdict::kRevoked});
            // Strict, so the key is taken only if this word is accepted for an RSA key.
            all.push_back({"word rsa-sha2-256", name + " rsa-sha2-256 " + blob + "\n", true,
                           HostVerdict::kTaken, HostVerdict::kOther});
        }
        for (const auto& row : all) {
            SCOPED_TRACE(row.what);
            // Each client gets its own copy, because a connect in accept-new mode may write to the
            // file and change what the other one reads.
            const std::string ours = d + "/ours_known", theirs = d + "/theirs_known";
            ASSERT_TRUE(testhelp::writeAll(ours, row.text));
            ASSERT_TRUE(testhelp::writeAll(theirs, row.text));
            const HostVerdict o = ourVerdict(sshd.port, ours, row.strict);
            const HostVerdict t =
                opensshVerdict(d, sshd.port, theirs, row.strict, type.plainAlgorithms);
            // OpenSSH is held to the expected verdict first and our client to OpenSSH second, so a
            // failure shows whether the table or our code disagrees.
            EXPECT_EQ(verdictName(t), verdictName(row.plainOffered));
            EXPECT_EQ(verdictName(o), verdictName(t));
            if (row.certOffered == HostVerdict::kOther) continue;
            // The certificate offered: whether it counts as revoked.
            ASSERT_TRUE(testhelp::writeAll(theirs, row.text));
            const HostVerdict tc =
                opensshVerdict(d, sshd.port, theirs, row.strict, type.certAlgorithm);
            // Written again because the earlier connect may have recorded the plain key in it.
            ASSERT_TRUE(testhelp::writeAll(ours, row.text));
            SshKnownHosts known;
            LogNull quiet;
            ASSERT_TRUE(known.load(ours.c_str(), quiet));
            // The check takes the raw key blob, so the type word is dropped and the rest decoded
            // from base64.
            const std::string certBase64 = cert.substr(cert.find(' ') + 1);
            DataBuffer certBlob;
            ContentCoding cc;
            ASSERT_TRUE(cc.decodeBase64(certBase64.c_str(),
                                        static_cast<uint32_t>(certBase64.size()), certBlob));
            const bool ourRevoked = known.check("127.0.0.1", sshd.port, type.certAlgorithm,
                                                certBlob) == SshKnownHosts::Result::kRevoked;
            EXPECT_EQ(verdictName(tc), verdictName(row.certOffered));
            // Only revoked or not is compared: the direct check makes no connection, so its other
            // results need not line up with what ssh went on to do.
            EXPECT_EQ(ourRevoked, tc == HostVerdict::kRevoked);
        }
    }
}

TEST(SshdConnect, KnownHostsFromKeyscanPlainAndHashed) {
    SshdPeer sshd;
    ASSERT_GT(sshd.port, 0);
    // ssh-keyscan records only the RSA key: the host offers others, so RSA
    // (with its SHA-2 signatures) must be asked for first for the strict
    // check to pass.
    std::string scan =
        runText("ssh-keyscan -t rsa -p " + std::to_string(sshd.port) + " 127.0.0.1 2>/dev/null");
    // Without a scanned key both rounds would fail later for a reason that has nothing to do with
    // the client.
    ASSERT_NE(scan.find("ssh-rsa"), std::string::npos) << scan;
    for (bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "plain");
        KnownHostsFile known(true);
        // The leading comment line also shows that loading passes over lines that are not records.
        // The file is strict, so the connect can succeed only through the scanned key.
        known.write("# made by ssh-keyscan\n" + scan);
        if (hashed) {
            ASSERT_EQ(
                std::system(("ssh-keygen -q -H -f '" + known.path + "' >/dev/null 2>&1").c_str()),
                0);
            // Proves that the hashing really happened; otherwise the second round would just
            // repeat the plain one.
            ASSERT_EQ(known.read().find("127.0.0.1"), std::string::npos);
            ASSERT_NE(known.read().find("|1|"), std::string::npos);
        }
        RecordingLog log;
        SshTransport t;
        EXPECT_TRUE(connectOnce(sshd.port, log, &t)) << log.text;
        // Without a record the client settles on Ed25519, as the default-configuration test shows,
        // so RSA here means that the file changed its preference.
        EXPECT_EQ(t.negotiated().hostKey, SshTransport::kHostKeyRsaSha512);
        // Another port of the same host is a different host.
        SshdPeer other;
        RecordingLog otherLog;
        // Still strict, and the record names the first server's port, so this server counts as
        // unknown.
        EXPECT_FALSE(connectOnce(other.port, otherLog));
    }
}

TEST(SshdConnect, ThroughProxies) {
    SshdPeer sshd;
    ASSERT_GT(sshd.port, 0);
    KnownHostsFile known;
    // Uses a fresh transport for each route, with one proxy pointer set and the other null. All
    // routes share one known-hosts file that is not strict, so the first can record the server's
    // key and the later ones meet it again.
    auto viaProxies = [&](ClsSocksClient* socks, ClsHttpProxyClient* http) {
        RecordingLog log;
        SshTransport t;
        sshtest::prepare(t, sshd.port);
        bool ok = sshtest::connect(t, log, socks, http) && sshtest::serviceAccepted(t, log);
        EXPECT_TRUE(ok) << log.text;
        return ok;
    };
    {
        int port = testpeer::freeLoopbackPort();
        testpeer::ChildProcess proxy(
            {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
        // The proxy needs a moment to open its port, and connecting before then would fail.
        ASSERT_TRUE(testpeer::waitForPort(port));
        ClsSocksClient socks;
        socks.setSocksVersion(5);
        socks.setSocksPort(port);
        socks.socksHostname().setFromUtf8("127.0.0.1");
        EXPECT_TRUE(viaProxies(&socks, nullptr));
    }
    {
        testpeer::ChildProcess proxy(
            {"/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/scripted_proxy.py", "socks4"});
        // The script chooses its own port and prints it as its first line, so reading that line
        // takes the place of waiting for the port.
        int port = std::atoi(proxy.readLine().c_str());
        ClsSocksClient socks;
        socks.setSocksVersion(4);
        socks.setSocksPort(port);
        socks.socksHostname().setFromUtf8("127.0.0.1");
        // SOCKS4 requests carry a user id but no password.
        socks.socksUsername().setFromUtf8("bob");
        EXPECT_TRUE(viaProxies(&socks, nullptr));
    }
    {
        int port = testpeer::freeLoopbackPort();
        const std::string conf = sshd.dir + "/tinyproxy.conf";
        // ConnectPort limits CONNECT to the ports listed, so sshd's port has to be named. The
        // stream is a temporary that closes at the end of the statement, so the file is complete
        // before the proxy reads it.
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 5\n"
                            << "LogLevel Critical\nAllow 127.0.0.1\nConnectPort " << sshd.port
                            << "\n";
        // With -d tinyproxy stays in the foreground, so the process started here is the proxy
        // itself and not a parent that exits at once.
        testpeer::ChildProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", conf});
        ASSERT_TRUE(testpeer::waitForPort(port));
        ClsHttpProxyClient http;
        http.proxyHostname().setFromUtf8("127.0.0.1");
        http.setHttpProxyPort(port);
        EXPECT_TRUE(viaProxies(nullptr, &http));
    }
}
