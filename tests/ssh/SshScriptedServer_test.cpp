// Connects to a paramiko 2.12 server and to a raw scripted server
// (tests/peers/ssh_scripted_server.py): identification lines, the server
// quirks keyed on them, algorithm choice, and group exchange from a moduli
// file whose groups are known.
#include "ssh/TessaroDh.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/SshdPeer.h"
#include "tests/ssh/SshTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace tessaro;
using tessaro::sshtest::KnownHostsFile;
using tessaro::sshtest::RecordingLog;
using tessaro::testpeer::ChildProcess;

namespace {

// Runs the scripted server as a child process and learns its port from the first line it prints.
// The tests declare it before the transport, so the transport is destroyed first and the process
// object outlives the connection.
struct Server {
    explicit Server(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/ssh_scripted_server.py"});
        // Interpreter and script now fill places 0 and 1, so args[2] is the caller's first word,
        // the server's mode. The key and moduli paths are passed only to the paramiko mode.
        if (args[2] == "paramiko") {
            // Appends three options, each followed by an empty place for its value. Counted from
            // the end, the values sit at n - 5, n - 3 and n - 1, whatever number of arguments the
            // caller gave.
            for (const char* a : {"--rsa", "--dss", "--moduli"})
                args.push_back(a), args.push_back("");
            size_t n = args.size();
            args[n - 5] = sshtest::keys().dir + "/rsa";
            args[n - 3] = sshtest::keys().dir + "/dss";
            args[n - 1] = sshtest::keys().dir + "/moduli";
        }
        proc = std::make_unique<ChildProcess>(args);
        // Waits for the child's line before any test connects. Text that is not a number gives
        // port 0.
        port = std::atoi(proc->readLine().c_str());
    }
    std::unique_ptr<ChildProcess> proc;
    int port = 0;
};

} // namespace

// Every row gets its own server and transport, and must connect and then have its service request
// accepted. The FlowSsh and "old kinds only" rows offer the same two key kinds in the same order
// and both end with ssh-rsa, yet rsaFirst is set only for the first: the flag does not decide that
// choice.
TEST(SshScriptedServer, ParamikoConnectTable) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int32_t hostKey;
        bool rsaFirst;
    } cases[] = {
        // paramiko's own lists: curve25519@libssh.org, Ed25519 is not loaded,
        // so RSA with SHA-512 signatures.
        {"plain", {"paramiko"}, SshTransport::kHostKeyRsaSha512, false},
        // Of the two old kinds ssh-rsa comes first, for every server.
        {"FlowSsh",
         {"paramiko", "--version", "SSH-2.0-FlowSsh: WinSSHD 5.0", "--kex",
          "diffie-hellman-group1-sha1", "--keys", "ssh-dss,ssh-rsa"},
         SshTransport::kHostKeyRsa,
         true},
        {"old kinds only",
         {"paramiko", "--kex", "diffie-hellman-group14-sha1", "--keys", "ssh-dss,ssh-rsa"},
         SshTransport::kHostKeyRsa,
         false},
        {"SSH-1.99",
         {"paramiko", "--version", "SSH-1.99-paramiko", "--keys", "ssh-dss"},
         SshTransport::kHostKeyDss,
         false},
        {"text before the identification",
         {"paramiko", "--pre-lines", "2", "--kex", "diffie-hellman-group14-sha1"},
         SshTransport::kHostKeyRsaSha512,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(c.args);
        ASSERT_GT(server.port, 0);
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, server.port);
        RecordingLog log;
        ASSERT_TRUE(sshtest::connect(t, log)) << log.text;
        EXPECT_EQ(t.negotiated().hostKey, c.hostKey);
        EXPECT_EQ(t.rsaFirst(), c.rsaFirst);
        EXPECT_TRUE(sshtest::serviceAccepted(t, log)) << log.text;
        // The two lines asked for with --pre-lines are numbered from 0, and each must reach the
        // log.
        if (std::string(c.name) == "text before the identification") {
            size_t first = log.text.find("initialDataFromSshServer: Welcome, line 0");
            size_t second = log.text.find("initialDataFromSshServer: Welcome, line 1");
            EXPECT_NE(first, std::string::npos);
            EXPECT_NE(second, std::string::npos);
        }
    }
}

// Each server is limited to one key exchange method and one cipher, so the negotiation has one
// possible result and the group size depends on that pair alone. AES-256, for example, leads to
// 2048 bits with the SHA-1 method and to 4096 with the SHA-256 one.
TEST(SshScriptedServer, GroupExchangeWithParamiko) {
    struct Case {
        const char* kex;
        const char* cipher;
        int32_t kexId;
        uint32_t pbits;
    } cases[] = {
        {"diffie-hellman-group-exchange-sha1", "aes128-cbc", 160, 1024},
        {"diffie-hellman-group-exchange-sha1", "aes256-cbc", 160, 2048},
        {"diffie-hellman-group-exchange-sha1", "3des-cbc", 160, 2048},
        {"diffie-hellman-group-exchange-sha256", "aes128-cbc", 256, 1024},
        {"diffie-hellman-group-exchange-sha256", "aes256-cbc", 256, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kex) + " " + c.cipher);
        Server server({"paramiko", "--kex", c.kex, "--ciphers", c.cipher});
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, server.port);
        RecordingLog log;
        ASSERT_TRUE(sshtest::connect(t, log)) << log.text;
        EXPECT_EQ(t.negotiated().kex, c.kexId);
        uint32_t numBits = 0, pbits = 0;
        // Works out the sizes again from what was negotiated; the prime the server really sent is
        // then measured against the same number.
        t.dhKeySizes(numBits, pbits);
        EXPECT_EQ(pbits, c.pbits);
        // paramiko picks the group nearest the size asked for.
        EXPECT_EQ(bigWordsBitLength(&t.dh().p), c.pbits);
        if (c.pbits == 1024) {
            // A newly made TessaroDh already holds a prime. At 1024 bits the server's group must
            // be that same prime, so the whole number is compared and not just its length.
            TessaroDh oakley;
            EXPECT_EQ(bigWordsCompare(&t.dh().p, &oakley.p), 0);
        }
        EXPECT_TRUE(log.has("Received GEX Group."));
        EXPECT_TRUE(sshtest::serviceAccepted(t, log)) << log.text;
    }
}

// Ciphers, MACs and compression are agreed for each direction, and both failures must be logged:
// the negotiation may not stop at the first. Host key and key exchange have no direction and give
// one line.
TEST(SshScriptedServer, IdentificationAndNegotiationFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<const char*> logged;
    } cases[] = {
        {"SSH-1.5 refused",
         {"raw", "--version", "SSH-1.5-OldServer"},
         {"The older SSH v1.* protocol is not supported.",
          "Tessaro only implements the SSH v2.0 (or greater) protocol."}},
        {"zlib only",
         {"raw", "--compression", "zlib"},
         {"Unable to agree upon server-to-client compression algorithm.",
          "Unable to agree upon client-to-server compression algorithm."}},
        {"no common cipher",
         {"raw", "--ciphers", "aes192-cbc,cast128-cbc"},
         {"Unable to agree upon server-to-client encryption algorithm.",
          "Unable to agree upon client-to-server encryption algorithm."}},
        {"no common host key",
         {"raw", "--keys", "ecdsa-sha2-nistp521,sk-ssh-ed25519@openssh.com"},
         {"Unable to agree upon host key algorithm."}},
        // "none" is not offered unless asked for.
        {"MAC none only",
         {"raw", "--macs", "none"},
         {"Unable to agree upon server-to-client MAC algorithm.",
          "Unable to agree upon client-to-server MAC algorithm."}},
        {"no common key exchange",
         {"raw", "--kex", "sntrup761x25519-sha512@openssh.com"},
         {"Unable to agree upon key exchange algorithm."}},
        {"too much text before the identification",
         {"raw", "--pre-bytes", "70000"},
         {"Too much text before the server's identification."}},
        {"a line too long", {"raw", "--long-line", "9000"}, {"Line is too long."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(c.args);
        KnownHostsFile known;
        SshTransport t;
        sshtest::prepare(t, server.port);
        RecordingLog log;
        EXPECT_FALSE(sshtest::connect(t, log));
        // A connect can fail for many reasons, so the logged texts are what tie the failure to the
        // row's cause.
        for (const char* text : c.logged)
            EXPECT_TRUE(log.has(text)) << text << "\n" << log.text;
    }
}

// The server spells its algorithm names in capitals, and they must still map to the usual
// identifiers. The connect itself cannot succeed here; what is checked is the state that the
// identification and KEXINIT left behind.
TEST(SshScriptedServer, NamesCompareWithoutCaseAndQuirksFollowTheVersion) {
    Server server({"raw", "--version", "SSH-2.0-3.2.0 F-SECURE SSH 2.1.0", "--ciphers",
                   "AES128-CBC", "--macs", "HMAC-MD5", "--keys", "SSH-RSA", "--kex",
                   "DIFFIE-HELLMAN-GROUP14-SHA1"});
    KnownHostsFile known;
    SshTransport t;
    sshtest::prepare(t, server.port);
    // Shorter time-outs limit how long the connect can wait for a server that will not carry on.
    t.setSocketTimeouts(1500, 3000);
    RecordingLog log;
    EXPECT_FALSE(sshtest::connect(t, log)); // the raw server stops after KEXINIT
    EXPECT_EQ(t.negotiated().cipherCS, SshTransport::kAes128);
    EXPECT_EQ(t.negotiated().macSC, SshTransport::kHmacMd5);
    EXPECT_EQ(t.negotiated().kex, SshTransport::kKexGroup14);
    EXPECT_EQ(t.negotiated().hostKey, SshTransport::kHostKeyRsa);
    EXPECT_TRUE(log.has("Encryption: 128-bit AES"));
    // The identification line alone sets this quirk, so it holds although no keys were ever made.
    EXPECT_TRUE(t.shortHmacKey());
    EXPECT_TRUE(log.has("Server has SSH-2 HMAC bug."));
    const std::string slog = t.sessionLog().getString();
    // The session log keeps the server's own spelling, while the line checked above uses the
    // client's name for the cipher.
    EXPECT_NE(slog.find("TRAN* In Encryption: AES128-CBC\r\n"), std::string::npos) << slog;
    EXPECT_NE(slog.find("TRAN< SSH-2.0-3.2.0 F-SECURE SSH 2.1.0\r\n"), std::string::npos);
}

// Needs no server: the negotiated values are set by hand and dhKeySizes is called on them. In each
// row numBits is the smaller of the cipher's key length and the hash's output: 3DES counts 192,
// which SHA-1 cuts to 160 and SHA-256 leaves alone. pbits then follows numBits: 128 gives 1024,
// 160 and 192 give 2048, 256 gives 4096. It is not the size of a fixed group, as the AES-128-GCM
// row shows with 1024 beside group 14.
TEST(SshScriptedServer, KeySizesFollowCipherAndMethod) {
    struct Case {
        int32_t cipher, kex;
        uint32_t numBits, pbits;
    } cases[] = {
        {SshTransport::kAes256, SshTransport::kKexGexSha1, 160, 2048},
        {SshTransport::kAes256, SshTransport::kKexGexSha256, 256, 4096},
        {SshTransport::k3Des, SshTransport::kKexGroup14, 160, 2048},
        {SshTransport::kAes128, SshTransport::kKexGroup1, 128, 1024},
        {SshTransport::kArcfour256, SshTransport::kKexGexSha256, 256, 4096},
        {SshTransport::kTwofish256, SshTransport::kKexGroup14, 160, 2048},
        {SshTransport::k3Des, SshTransport::kKexGexSha256, 192, 2048},
        {SshTransport::kBlowfish, SshTransport::kKexGexSha256, 128, 1024},
        {SshTransport::kChaCha20Poly1305, SshTransport::kKexGroup16Sha512, 256, 4096},
        {SshTransport::kAes128Gcm, SshTransport::kKexGroup14Sha256, 128, 1024},
        {SshTransport::kAes192Ctr, SshTransport::kKexGroup14, 160, 2048},
        {SshTransport::kAes256Gcm, SshTransport::kKexGexSha256, 256, 4096},
    };
    for (const Case& c : cases) {
        // A new transport for each row, so no sizes or choices carry over from the row before.
        SshTransport t;
        // Of the two directions only the client-to-server cipher is set; the expected sizes rest
        // on it.
        t.negotiated().cipherCS = c.cipher;
        t.negotiated().kex = c.kex;
        uint32_t numBits = 0, pbits = 0;
        t.dhKeySizes(numBits, pbits);
        EXPECT_EQ(numBits, c.numBits) << c.cipher << " " << c.kex;
        EXPECT_EQ(pbits, c.pbits) << c.cipher << " " << c.kex;
    }
}
