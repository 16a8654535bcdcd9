// The TLS channel against `openssl s_server` on 127.0.0.1 left at its
// defaults: handshake and echo for every TLS 1.2 suite, group and signature
// scheme we offer (RSA and ECDSA certificates), a client certificate signed
// with each scheme the server may ask for, server certificates refused with
// their reason, renegotiation; and, on purpose, servers that speak only the
// older versions.

#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "net/tls/SChannel.h"
#include "net/tls/SChannelTessaro.h"
#include "pki/SystemCerts.h"
#include "platform/certstore.h"
#include "tests/net/tls/PkiSuite.h"
#include "tests/net/tls/TlsTestSupport.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace tessaro;
using namespace tessaro::testpeer;
using namespace tls_test;

namespace {

class TlsChannelPeer : public PkiSuite {};

// Reads until a line end has arrived (or a read fails).
std::string readLine(SChannelTessaro& ch, RecordingLog& log) {
    std::string got;
    for (int i = 0; i < 20 && got.find('\n') == std::string::npos; ++i) {
        DataBuffer buf;
        IoOutcome io;
        bool eos = false;
        if (!ch.receiveBytes(buf, IoContext{.log = log, .idleTimeoutMs = 5000}, io, eos, 1)) break;
        got.append(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
    }
    return got;
}

// Sends a line and reads until the reversed line is back.
std::string echo(SChannelTessaro& ch, const std::string& line, RecordingLog& log) {
    const std::string msg = line + "\n";
    if (!ch.sendBytes(msg.data(), uint32_t(msg.size()),
                      IoContext{.log = log, .idleTimeoutMs = 5000}))
        return "<send>";
    return readLine(ch, log);
}

struct EchoCase {
    const char* what;
    const char* protocol; // our setting
    const char* cert;     // the server's certificate and key
    const char* key;
    std::vector<std::string> serverFlags;
    uint16_t suite;
    int32_t minor;
    uint16_t group; // 0: RSA key transport
};

class TlsEcho : public TlsChannelPeer, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(TlsEcho, HandshakeVerifyAndEcho) {
    ASSERT_TRUE(ok);
    const auto& c = GetParam();
    OpensslServer server(*pki, c.cert, c.serverFlags, c.key);
    ASSERT_TRUE(server.ready);
    SChannelTessaro ch;
    ch.setSslProtocol(c.protocol);
    RecordingLog log;
    bool dnsFailed = false;
    ASSERT_TRUE(ch.connect("localhost", server.port,
                           IoContext{.log = log, .connectTimeoutMs = 5000}, dnsFailed, nullptr))
        << log.allErrors();
    EXPECT_TRUE(ch.serverCertVerified());
    EXPECT_EQ(ch.protocol().negotiatedSuite(), c.suite);
    EXPECT_EQ(ch.protocol().minorVersion(), c.minor);
    EXPECT_EQ(ch.protocol().negotiatedGroup(), c.group);
    // OpenSSL answers the extended master secret at every version.
    EXPECT_TRUE(ch.protocol().extendedMasterSecret());
    EXPECT_TRUE(ch.protocol().secureRenegotiation());
    // s_server reverses what one read gives it, up to 16 KiB: one long line
    // and one short one.
    std::string big(8000, 'a');
    big[0] = 'z';
    std::string back = echo(ch, big, log);
    std::string expect(big.rbegin(), big.rend());
    EXPECT_EQ(back, expect + "\n") << log.allErrors();
    EXPECT_EQ(echo(ch, "hello", log), "olleh\n");
    EXPECT_TRUE(ch.shutdown(true, IoContext{.log = log, .idleTimeoutMs = 5000}));
    EXPECT_FALSE(ch.isConnected(log, false));
}

std::string caseName(const ::testing::TestParamInfo<EchoCase>& info) {
    std::string n;
    for (const char* p = info.param.what; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

const char* kRsa = "server.pem";
const char* kRsaKey = "server.key";
const char* kEc = "ecserver.pem";
const char* kEcKey = "ec.key";

// Every server at its defaults but for the one choice the case pins down
// (a suite, a group, a signature scheme).
INSTANTIATE_TEST_SUITE_P(
    Tls12, TlsEcho,
    ::testing::Values(
        EchoCase{"defaults RSA", "default", kRsa, kRsaKey, {}, 0xC02F, 3, 0x001D},
        EchoCase{"defaults ECDSA P-256", "", kEc, kEcKey, {}, 0xC02B, 3, 0x001D},
        EchoCase{
            "ECDSA P-384 key", "TLS 1.2", "ec384server.pem", "ec384.key", {}, 0xC02B, 3, 0x001D},
        EchoCase{
            "TLS 1.3 switched off", "default", kRsa, kRsaKey, {"-no_tls1_3"}, 0xC02F, 3, 0x001D},
        EchoCase{"ECDHE-RSA-AES256-GCM",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
                 0xC030,
                 3,
                 0x001D},
        EchoCase{"ECDHE-ECDSA-AES256-GCM",
                 "default",
                 kEc,
                 kEcKey,
                 {"-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
                 0xC02C,
                 3,
                 0x001D},
        EchoCase{"ECDHE-RSA-CHACHA20",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
                 0xCCA8,
                 3,
                 0x001D},
        EchoCase{"ECDHE-ECDSA-CHACHA20",
                 "default",
                 kEc,
                 kEcKey,
                 {"-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
                 0xCCA9,
                 3,
                 0x001D},
        EchoCase{"P-256", "default", kRsa, kRsaKey, {"-groups", "P-256"}, 0xC02F, 3, 0x0017},
        EchoCase{"P-384 ECDSA", "default", kEc, kEcKey, {"-groups", "P-384"}, 0xC02B, 3, 0x0018},
        EchoCase{"PKCS1 SHA-256 signature",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-sigalgs", "RSA+SHA256"},
                 0xC02F,
                 3,
                 0x001D},
        EchoCase{"PKCS1 SHA-512 signature",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-sigalgs", "RSA+SHA512"},
                 0xC02F,
                 3,
                 0x001D},
        EchoCase{"PSS SHA-384 signature",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-sigalgs", "rsa_pss_rsae_sha384"},
                 0xC02F,
                 3,
                 0x001D},
        EchoCase{"ECDSA SHA-384 signature",
                 "default",
                 kEc,
                 kEcKey,
                 {"-sigalgs", "ECDSA+SHA384"},
                 0xC02B,
                 3,
                 0x001D},
        EchoCase{"RSA AES128-GCM",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-cipher", "AES128-GCM-SHA256"},
                 0x009C,
                 3,
                 0},
        EchoCase{"RSA AES256-GCM",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-cipher", "AES256-GCM-SHA384"},
                 0x009D,
                 3,
                 0},
        EchoCase{"RSA AES128-SHA256",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-cipher", "AES128-SHA256"},
                 0x003C,
                 3,
                 0},
        EchoCase{"RSA AES256-SHA256",
                 "default",
                 kRsa,
                 kRsaKey,
                 {"-cipher", "AES256-SHA256"},
                 0x003D,
                 3,
                 0},
        EchoCase{
            "RSA AES128-SHA", "default", kRsa, kRsaKey, {"-cipher", "AES128-SHA"}, 0x002F, 3, 0}),
    caseName);

// Servers that speak nothing newer than TLS 1.0 or 1.1, loosened on purpose
// (no current OpenSSL allows those versions at its default security level).
// The last one speaks TLS 1.3 and sets the downgrade signal in its random,
// which a client that offered only TLS 1.1 must not hold against it.
INSTANTIATE_TEST_SUITE_P(OldProtocolVersions, TlsEcho,
                         ::testing::Values(EchoCase{"TLS 1.0 only server",
                                                    "default",
                                                    kRsa,
                                                    kRsaKey,
                                                    {"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"},
                                                    0x002F,
                                                    1,
                                                    0},
                                           EchoCase{
                                               "TLS 1.1 only server",
                                               "default",
                                               kRsa,
                                               kRsaKey,
                                               {"-tls1_1", "-cipher", "AES256-SHA:@SECLEVEL=0"},
                                               0x0035,
                                               2,
                                               0},
                                           EchoCase{"TLS 1.0 asked for",
                                                    "TLS 1.0",
                                                    kRsa,
                                                    kRsaKey,
                                                    {"-cipher", "AES128-SHA:@SECLEVEL=0"},
                                                    0x002F,
                                                    1,
                                                    0},
                                           EchoCase{"TLS 1.1 asked for",
                                                    " Tls1.1 ",
                                                    kRsa,
                                                    kRsaKey,
                                                    {"-cipher", "AES256-SHA:@SECLEVEL=0"},
                                                    0x0035,
                                                    2,
                                                    0}),
                         caseName);
// The local openssl serves no triple-DES, RC4 or SSL 3.0: those paths are
// checked against the oracle in TlsKeys_test.cpp.

// Counts the transfer-rate reports.
class RateEvent : public ProgressEvent {
public:
    void SendRate(uint32_t, uint32_t) override { ++sent; }
    void ReceiveRate(uint32_t, uint32_t) override { ++received; }
    void ProgressInfo(const char* name, const char* value) override {
        info += std::string(name) + "=" + value + ";";
    }
    int sent = 0;
    int received = 0;
    std::string info;
};

// The facade's settings reach its connection: through tinyproxy's CONNECT,
// verbose receive logging, rate reports, the read time-out in seconds.
TEST_F(TlsChannelPeer, FacadeSettingsReachTheConnection) {
    ASSERT_TRUE(ok);
    OpensslServer server(*pki, "server.pem", {});
    ASSERT_TRUE(server.ready);
    Tinyproxy proxy(server.port);
    ASSERT_TRUE(proxy.ready);

    for (bool settingsOn : {false, true}) {
        SChannel ch;
        ch.setVerbose(settingsOn);
        ch.setRateMonitoring(settingsOn);
        ch.setReadTimeoutSecs(7);
        EXPECT_EQ(ch.channel()->socket().getIdleTimeoutMs(), 7000u);
        ch.setHttpProxy(" http://127.0.0.1/ ", proxy.port);
        RateEvent ev;
        ProgressMonitor pm(&ev, 0);
        RecordingLog log;
        bool dns = false;
        ASSERT_TRUE(ch.connect("localhost", server.port,
                               IoContext{.log = log, .monitor = &pm, .connectTimeoutMs = 5000}, dns,
                               nullptr))
            << log.allErrors();
        EXPECT_EQ(log.hasContext("EstablishChannel"), settingsOn);
        // The proxy is named before the socket connects to it.
        EXPECT_EQ(ev.info.rfind("HttpProxyConnect=127.0.0.1:" + std::to_string(proxy.port) +
                                    ";SocketConnect=",
                                0),
                  0u)
            << ev.info;
        // The reports need time to have passed since the monitors started.
        ch.resetRateMonitors();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(ch.sendBytes("proxied\n", 8,
                                 IoContext{.log = log, .monitor = &pm, .idleTimeoutMs = 5000}));
        std::string got;
        for (int i = 0; i < 20 && got.find('\n') == std::string::npos; ++i) {
            DataBuffer buf;
            IoOutcome io;
            bool eos = false;
            if (!ch.receiveBytes(buf, IoContext{.log = log, .monitor = &pm, .idleTimeoutMs = 5000},
                                 io, eos, 7))
                break;
            got.append(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
        }
        EXPECT_EQ(got, "deixorp\n") << log.allErrors();
        EXPECT_EQ(log.hasInfo("s2_ReceiveBytes..."), settingsOn);
        EXPECT_EQ(ev.sent > 0, settingsOn);
        EXPECT_EQ(ev.received > 0, settingsOn);
        EXPECT_TRUE(ch.shutdown(true, IoContext{.log = log, .idleTimeoutMs = 2000}));
    }
}

// A proxy that refuses the CONNECT leaves its own fail reason.
TEST_F(TlsChannelPeer, RefusedConnectLeavesReason102) {
    ChildProcess proxyProc(
        {"/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/scripted_proxy.py", "status", "403"});
    const int proxyPort = std::atoi(proxyProc.readLine().c_str());
    ASSERT_GT(proxyPort, 0);
    SChannel ch;
    ch.setHttpProxy("127.0.0.1", proxyPort);
    RecordingLog log;
    bool dns = false;
    EXPECT_FALSE(ch.connect("localhost", 443, IoContext{.log = log, .connectTimeoutMs = 5000}, dns,
                            nullptr));
    EXPECT_EQ(ch.getFailReason(), SChannelTessaro::kFailProxyConnect);
}

// The server asks for a certificate and names the schemes it takes; the
// client signs its CertificateVerify with the first that fits its RSA key,
// or sends no certificate when none does.
TEST_F(TlsChannelPeer, ClientCertificateWhenTheServerAsks) {
    ASSERT_TRUE(ok);
    ExtPtrArray certs;
    loadClientCert(certs);
    struct {
        std::vector<std::string> flags;
        uint16_t scheme; // the CertificateVerify's; 0: none fits
    } cases[] = {
        {{}, 0x0804},
        {{"-client_sigalgs", "RSA+SHA256"}, 0x0401},
        {{"-client_sigalgs", "RSA+SHA384:rsa_pss_rsae_sha256"}, 0x0501},
        {{"-client_sigalgs", "rsa_pss_rsae_sha512"}, 0x0806},
        {{"-client_sigalgs", "RSA+SHA1:RSA+SHA512"}, 0x0601},
        {{"-client_sigalgs", "ECDSA+SHA256"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> flags = {"-Verify", "1", "-CAfile", pki->dir + "/ca.pem"};
        flags.insert(flags.end(), c.flags.begin(), c.flags.end());
        OpensslServer server(*pki, "server.pem", flags);
        ASSERT_TRUE(server.ready);
        const std::string what = c.flags.empty() ? "defaults" : c.flags.back();
        {
            // Without a certificate the server refuses us.
            SChannelTessaro ch;
            RecordingLog log;
            bool dns = false;
            const bool connected =
                ch.connect("localhost", server.port,
                           IoContext{.log = log, .connectTimeoutMs = 5000}, dns, nullptr);
            EXPECT_TRUE(!connected || echo(ch, "x", log) != "x\n") << what;
            EXPECT_TRUE(log.hasInfo("Sending 0-length certificate (this is normal).")) << what;
        }
        SChannelTessaro ch;
        RecordingLog log;
        bool dns = false;
        const bool connected = ch.connect(
            "localhost", server.port, IoContext{.log = log, .connectTimeoutMs = 5000}, dns, &certs);
        if (c.scheme == 0) {
            EXPECT_TRUE(!connected || echo(ch, "x", log) != "x\n") << what;
            EXPECT_TRUE(log.hasInfo("No signature scheme the server takes fits the client "
                                    "certificate's key; sending no certificate."))
                << what;
            continue;
        }
        ASSERT_TRUE(connected) << what << ": " << log.allErrors();
        EXPECT_TRUE(log.hasInfo("Sending client-side certificate(s)...")) << what;
        EXPECT_EQ(ch.protocol().clientSignatureScheme(), c.scheme) << what;
        EXPECT_EQ(echo(ch, "client", log), "tneilc\n") << what << ": " << log.allErrors();
    }
}

// The TLS 1.1 CertificateVerify (MD5 and SHA-1 of the handshake, no scheme),
// against a server loosened on purpose to speak only TLS 1.1.
TEST_F(TlsChannelPeer, OldProtocolVersionsClientCertificate) {
    ASSERT_TRUE(ok);
    ExtPtrArray certs;
    loadClientCert(certs);
    OpensslServer server(*pki, "server.pem",
                         {"-tls1_1", "-cipher", "AES128-SHA:@SECLEVEL=0", "-Verify", "1", "-CAfile",
                          pki->dir + "/ca.pem"});
    ASSERT_TRUE(server.ready);
    SChannelTessaro ch;
    RecordingLog log;
    bool dns = false;
    ASSERT_TRUE(ch.connect("localhost", server.port,
                           IoContext{.log = log, .connectTimeoutMs = 5000}, dns, &certs))
        << log.allErrors();
    EXPECT_EQ(ch.protocol().minorVersion(), 2);
    EXPECT_TRUE(log.hasInfo("Sending client-side certificate(s)..."));
    EXPECT_EQ(echo(ch, "client", log), "tneilc\n") << log.allErrors();
}

TEST_F(TlsChannelPeer, BadServerCertificatesAreRefusedWithTheirReason) {
    ASSERT_TRUE(ok);
    struct {
        const char* cert;
        const char* host;
        const char* error;
    } cases[] = {
        {"server.pem", "127.0.0.2", "Server certificate does not match the host name."},
        {"unknown.pem", "localhost",
         "Server certificate is not issued by a trusted certificate authority."},
        {"expired.pem", "localhost", "Server certificate is expired."},
    };
    for (const auto& c : cases) {
        OpensslServer server(*pki, c.cert, {});
        ASSERT_TRUE(server.ready);
        SChannelTessaro ch;
        RecordingLog log;
        bool dns = false;
        // 127.0.0.2 reaches the same loopback listener only when it binds to
        // all of 127/8; the server here binds 127.0.0.1, so the wrong name is
        // given through the host-name setting instead.
        bool connected;
        if (std::string(c.host) == "127.0.0.2") {
            connected = ch.connect("127.0.0.1", server.port,
                                   IoContext{.log = log, .connectTimeoutMs = 5000}, dns, nullptr);
            // The certificate names 127.0.0.1, so that connect passes; a
            // STARTTLS-style check against another name must not.
            EXPECT_TRUE(connected) << log.allErrors();
            ch.setHostName("mail.example.org");
            RecordingLog log2;
            EXPECT_FALSE(ch.verifyServerCert(log2));
            EXPECT_TRUE(log2.hasError(c.error)) << log2.allErrors();
            EXPECT_EQ(ch.getFailReason(), SChannelTessaro::kFailServerCert);
            continue;
        }
        connected = ch.connect(c.host, server.port, IoContext{.log = log, .connectTimeoutMs = 5000},
                               dns, nullptr);
        EXPECT_FALSE(connected) << c.cert;
        EXPECT_TRUE(log.hasError(c.error)) << c.cert << ": " << log.allErrors();
        EXPECT_EQ(ch.getFailReason(), SChannelTessaro::kFailServerCert);
        EXPECT_FALSE(ch.isConnected(log, false));

        // Unchecked on request: the same server is accepted.
        SChannelTessaro lax;
        lax.setRequireServerCertVerify(false);
        RecordingLog log3;
        EXPECT_TRUE(lax.connect(c.host, server.port,
                                IoContext{.log = log3, .connectTimeoutMs = 5000}, dns, nullptr))
            << log3.allErrors();
        EXPECT_FALSE(lax.serverCertVerified());
    }
}

// A refused handshake says what the client offered and, where the server
// sent its certificate, the certificate's key type. openssl refuses an
// Ed25519 certificate's handshake before its ServerHello (no scheme of the
// offer fits), so only the offer can be named; a certificate from an unknown
// authority is refused after it arrived.
TEST_F(TlsChannelPeer, RefusedHandshakeNamesTheOfferAndTheKeyType) {
    ASSERT_TRUE(ok);
    const std::string d = pki->dir + "/";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ED25519 -out " + d +
                           "ed.key && "
                           "openssl req -new -key " +
                           d + "ed.key -subj /CN=localhost -out " + d +
                           "ed.csr && openssl x509 -req -in " + d + "ed.csr -CA " + d +
                           "ca.pem -CAkey " + d + "ca.key -set_serial 21 -days 20 -extfile " + d +
                           "san.ext -out " + d + "edserver.pem 2>/dev/null >/dev/null")
                              .c_str()),
              0);
    struct {
        const char* cert;
        const char* key;
        const char* keyType; // "" when the server sent no certificate
    } cases[] = {{"edserver.pem", "ed.key", ""},
                 {"unknown.pem", "server.key", "serverCertKeyType=RSA 2048 bits"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        OpensslServer server(*pki, c.cert, {}, c.key);
        ASSERT_TRUE(server.ready);
        SChannelTessaro ch;
        RecordingLog log;
        bool dns = false;
        EXPECT_FALSE(ch.connect("localhost", server.port,
                                IoContext{.log = log, .connectTimeoutMs = 5000}, dns, nullptr));
        std::string offered, keyType;
        for (const auto& line : log.data) {
            if (line.rfind("clientOffered=", 0) == 0) offered = line;
            if (line.rfind("serverCertKeyType=", 0) == 0) keyType = line;
        }
        EXPECT_NE(offered.find("=TLS 1.2; cipher suites: ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, "),
                  std::string::npos)
            << offered << "\n"
            << log.allErrors();
        EXPECT_NE(offered.find("; signature schemes: rsa_pss_rsae_sha256, "), std::string::npos)
            << offered;
        EXPECT_EQ(keyType, c.keyType) << log.allErrors();
    }
}

// An alert put into the server's flight right after its ServerHello (by a
// relay in front of s_server): a level that is neither warning nor fatal is
// answered with a fatal decode_error, and a close_notify ends the handshake
// with our close_notify; another warning changes nothing.
TEST_F(TlsChannelPeer, AlertsDuringTheHandshake) {
    ASSERT_TRUE(ok);
    OpensslServer server(*pki, "server.pem", {});
    ASSERT_TRUE(server.ready);
    struct {
        int level, description;
        bool connects;
        const char* error;      // "" when none is expected
        const char* clientSent; // the alert we answer with, "" for none
    } cases[] = {
        {7, 10, false, "Received an alert with an unknown level.", "client-alert 2 50"},
        {1, 0, false, "The peer closed the connection before the handshake completed.",
         "client-alert 1 0"},
        {1, 90, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.description));
        ChildProcess relay({"/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/tls_alert_proxy.py",
                            std::to_string(server.port), std::to_string(c.level),
                            std::to_string(c.description)});
        const int port = std::atoi(relay.readLine().c_str());
        ASSERT_GT(port, 0);
        RecordingLog log;
        {
            SChannelTessaro ch;
            bool dns = false;
            EXPECT_EQ(ch.connect("localhost", port, IoContext{.log = log, .connectTimeoutMs = 5000},
                                 dns, nullptr),
                      c.connects)
                << log.allErrors();
            if (c.connects) {
                EXPECT_EQ(echo(ch, "still fine", log), "enif llits\n") << log.allErrors();
                EXPECT_TRUE(ch.shutdown(true, IoContext{.log = log, .idleTimeoutMs = 5000}));
            } else {
                EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
                EXPECT_FALSE(ch.isConnected(log, false));
            }
        }
        // What the client sent in the clear, up to the end of the connection.
        std::vector<std::string> sent;
        for (std::string line; relay.nextLine(line) && line != "closed";)
            sent.push_back(line);
        const std::vector<std::string> expected =
            *c.clientSent ? std::vector<std::string>{c.clientSent} : std::vector<std::string>{};
        EXPECT_EQ(sent, expected);
    }
}

TEST_F(TlsChannelPeer, ProtocolNamesAndQuietEdges) {
    SChannelTessaro ch;
    struct {
        const char* name;
        int32_t major, minor;
    } cases[] = {{"TLS 1.1", 3, 2}, {"Tls1.1", 3, 2},  {" tls11 ", 3, 2},
                 {"SSL 3.0", 3, 0}, {"TLS 1.0", 3, 1}, {"tls1", 3, 1},
                 {"TLS 1.2", 3, 3}, {"default", 3, 3}, {"", 3, 3}};
    for (const auto& c : cases) {
        ch.setSslProtocol(c.name);
        EXPECT_EQ(ch.protocol().offeredMajor(), c.major) << c.name;
        EXPECT_EQ(ch.protocol().offeredMinor(), c.minor) << c.name;
        EXPECT_FALSE(ch.protocolRefused());
    }
    // SSL 2.0 is refused with a clear error before any connect.
    ch.setSslProtocol("ssl2.0");
    EXPECT_TRUE(ch.protocolRefused());
    RecordingLog refused;
    bool dnsRefused = false;
    EXPECT_FALSE(ch.connect("localhost", 443, IoContext{.log = refused, .connectTimeoutMs = 2000},
                            dnsRefused, nullptr));
    EXPECT_TRUE(
        refused.hasError("SSL 2.0 is not supported: choose SSL 3.0, TLS 1.0, TLS 1.1 or TLS 1.2."))
        << refused.allErrors();
    ch.setSslProtocol("default");
    RecordingLog log;
    EXPECT_TRUE(ch.sendBytes("x", 0, IoContext{.log = log, .idleTimeoutMs = 1000}));
    EXPECT_TRUE(ch.shutdown(true, IoContext{.log = log, .idleTimeoutMs = 1000}));
    bool dns = false;
    EXPECT_FALSE(ch.connect("no-such-host.invalid", 443,
                            IoContext{.log = log, .connectTimeoutMs = 2000}, dns, nullptr));
    EXPECT_TRUE(dns);
    EXPECT_EQ(ch.getFailReason(), 2);
}

} // namespace

// The server asks for a new handshake in the middle of the session (s_server's
// "r" command sends a HelloRequest); data flows on under the new keys.
TEST_F(TlsChannelPeer, RenegotiatesWhenTheServerAsks) {
    ASSERT_TRUE(ok);
    const int port = freeLoopbackPort();
    ChildProcess server({"/usr/bin/openssl", "s_server", "-accept",
                         "127.0.0.1:" + std::to_string(port), "-cert", pki->dir + "/server.pem",
                         "-key", pki->dir + "/server.key"},
                        {}, true);
    ASSERT_TRUE(waitForPort(port));
    SChannelTessaro ch;
    RecordingLog log;
    bool dns = false;
    ASSERT_TRUE(ch.connect("localhost", port, IoContext{.log = log, .connectTimeoutMs = 5000}, dns,
                           nullptr))
        << log.allErrors();
    ASSERT_TRUE(ch.protocol().secureRenegotiation());

    ASSERT_TRUE(server.writeStdin("r\n"));
    // s_server takes a command only when it arrives alone: wait until its
    // HelloRequest is here before the next line goes to its input.
    IoOutcome wait;
    ASSERT_TRUE(ch.socket().waitReadable(IoContext{.log = log, .idleTimeoutMs = 60000}, wait));
    ASSERT_TRUE(server.writeStdin("after\n"));
    const std::string got = readLine(ch, log);
    std::string infos;
    for (const auto& i : log.infos)
        infos += i + "\n";
    EXPECT_EQ(got, "after\n") << log.allErrors() << infos;
    EXPECT_TRUE(log.hasInfo("Dequeued HelloRequest message.")) << log.allErrors();
    EXPECT_TRUE(ch.protocol().secureRenegotiation());
    EXPECT_TRUE(ch.sendBytes("still here\n", 11, IoContext{.log = log, .idleTimeoutMs = 5000}));
    EXPECT_TRUE(ch.shutdown(true, IoContext{.log = log, .idleTimeoutMs = 5000}));
}
