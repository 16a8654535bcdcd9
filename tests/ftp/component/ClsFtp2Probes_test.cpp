// The settings probes against real servers: proftpd on 127.0.0.2 with plain
// FTP and explicit TLS on port 21 and implicit TLS on port 990, a plain-only
// proftpd on 127.0.0.3 (nothing speaks on its port 990), and a scripted FTP
// proxy that accepts one login scheme.
#include "tests/ftp/component/ClsFtp2TestSupport.h"
#include "tests/peers/FtpPeers.h"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::ftptest;
using namespace tessaro::testpeer;

namespace {

// Checks the client's two self-probing calls, DetermineSettings and DetermineProxyMethod, by
// comparing what they report and what they leave behind in the object. The FtpProbes tests start
// servers on fixed ports, run the probes through report() and compare the XML with text built from
// kHead, line() and kTail, so the order of the probes counts as much as their results. Each of
// those tests holds the machine-wide port lock for as long as its fixture lives. The proxy test
// needs neither fixed ports nor the test PKI: a lambda plays the proxy, and the USER commands it
// received show which schemes were tried.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<FtpSettingsReport>\r\n";
const char kTail[] = "</FtpSettingsReport>\r\n";

// The tag is the attribute text, already quoted: port="21" with false gives <result
// port="21">Failed</result> and a CRLF.
std::string line(const char* tag, bool ok) {
    return std::string("<result ") + tag + ">" + (ok ? "Success" : "Failed") + "</result>\r\n";
}

// Ports 21 and 990 are shared by every test run on the machine: one at a
// time holds them.
class FixedPortLock {
public:
    FixedPortLock() {
        m_fd = ::open("/tmp/tessaro-ftp-fixed-ports.lock", O_CREAT | O_RDWR, 0666);
        // Blocks without a time limit until the present holder lets go.
        if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
    }
    ~FixedPortLock() {
        // There is no explicit unlock: the kernel drops a flock once the open file's last
        // descriptor is closed, which also happens when the process dies.
        if (m_fd >= 0) ::close(m_fd);
    }

private:
    int m_fd = -1;
};

// A port that accepts and closes at once: nothing speaks there, and a TLS
// client learns it without waiting.
class ClosingListener {
public:
    ClosingListener(const char* address, int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets bind succeed while connections of an earlier run on this port are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        // False when the address and port cannot be bound, for instance because they are taken.
        // Tests assert it before they probe.
        ready = ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                ::listen(m_fd, 8) == 0;
        // The thread starts only on a listening socket; otherwise m_thread stays empty and the
        // destructor has nothing to join.
        if (ready) m_thread = std::thread([this] { run(); });
    }
    ~ClosingListener() {
        // The order matters: raise the flag, wait for run() to return, then close. Closing first
        // would leave run() polling a descriptor number that may already belong to something else.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    bool ready = false;

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 50 ms limit is what lets the loop notice m_stop when no client comes, so the
            // destructor waits about that long at most. A timeout and a poll error both lead back
            // to the flag.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) ::close(c);
        }
    }
    int m_fd = -1;
    // Atomic because the destructor writes it while run() reads it on the other thread.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The fixture is built anew for each test, so each test takes and releases the port lock itself.
// The certificate is made once per suite.
class FtpProbes : public ClsFtp2ServerTest {
protected:
    static void SetUpTestSuite() {
        // This static method hides the base's, so it has to call it: the files signed below exist
        // only once the PKI has been made.
        ClsFtp2ServerTest::SetUpTestSuite();
        // A server certificate naming the probe addresses, from the test CA.
        const std::string d = pki()->dir + "/";
        // Signs the existing server.csr a second time with other subject names. The key pair stays
        // the same, which is why probeCert() is used together with keyPem(). The && makes the exit
        // status nonzero if either command fails.
        ASSERT_EQ(std::system(("printf 'subjectAltName=IP:127.0.0.2,IP:127.0.0.3\\n' > " + d +
                               "probe.ext && openssl x509 -req -in " + d + "server.csr -CA " + d +
                               "ca.pem -CAkey " + d + "ca.key -set_serial 21 -days 20 -extfile " +
                               d + "probe.ext -out " + d + "probe.pem 2>/dev/null")
                                  .c_str()),
                  0);
    }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. The fixture is already constructed
        // by then, so even a skipped test has waited for the lock.
        if (::getuid() != 0) GTEST_SKIP() << "ports 21 and 990 need root";
        std::system(
            ("mkdir -p " + m_root.path + "/sub && printf 'x' > " + m_root.path + "/a.txt").c_str());
    }
    static std::string probeCert() { return pki()->dir + "/probe.pem"; }

    void login(ClsFtp2& f, const char* host, const char* password = "secret") {
        f.put_Hostname(X(host));
        f.put_Username(X("user"));
        f.put_Password(X(password));
    }

    // Expects true whatever the probes found: with a wrong password each line says Failed and the
    // call must still return true. Success or failure of a probe is read from the text alone.
    std::string report(ClsFtp2& f) {
        XString r;
        EXPECT_TRUE(f.DetermineSettings(r));
        return r.getUtf8();
    }

    // Declared before m_root and so destroyed after it. The servers are locals of the test bodies
    // and go before both, so the ports are given up before the lock is.
    FixedPortLock m_lock;
    TempDir m_root;
};

TEST_F(FtpProbes, FullServerEveryCombinationWorksAndSettingsComeBack) {
    ProftpdServer explicitTls(m_root.path, probeCert(), keyPem(), false, "127.0.0.2", 21);
    ProftpdServer implicitTls(m_root.path, probeCert(), keyPem(), true, "127.0.0.2", 990);
    ASSERT_TRUE(explicitTls.ready && implicitTls.ready);

    ClsFtp2 f;
    login(f, "127.0.0.2");
    Ftp2& e = f.engine();
    // No server is started on 2121, so the successes below show that the probes choose their own
    // ports. This and the following values are chosen by the test so that a setting that is not
    // put back shows up.
    e.m_port = 2121;
    e.m_passive = true;
    e.m_authTls = true;
    e.m_passiveUseHostAddr = true;
    f.put_ReadTimeout(45);
    e.m_connectTimeoutSecs = 7;
    e.m_idleTimeoutMs = 12345;
    // Seeded so that the exact comparison further down also catches probe dialogue left in the
    // object's session log.
    e.setSessionLog("dialogue before\r\n");

    const std::string r = report(f);
    const std::string expected =
        kHead + line("port=\"21\" mode=\"passive\" connectType=\"nonsecure\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"nonsecure\"", true) +
        line("port=\"21\" mode=\"passive\" connectType=\"auth tls\" ccc=\"false\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"auth tls\" ccc=\"false\"", true) +
        line("port=\"990\" mode=\"passive\" connectType=\"implicit ssl\"", true) +
        line("port=\"990\" mode=\"active\" connectType=\"implicit ssl\"", true) +
        line("port=\"21\" mode=\"passive\" connectType=\"auth ssl\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"auth ssl\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"auth tls\" ccc=\"true\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"auth ssl\" ccc=\"true\"", true) + kTail;
    // Compares the whole text, so a missing, extra or reordered line fails as well as a wrong
    // result.
    EXPECT_EQ(r, expected) << logText(f);

    // xmllint finds the report well-formed.
    writeFile(m_root.path + "/../probe-report.xml", r);
    EXPECT_EQ(std::system(("xmllint --noout " + m_root.path + "/../probe-report.xml").c_str()), 0);
    // The file lies beside m_root, not inside it, so it is removed by name.
    std::remove((m_root.path + "/../probe-report.xml").c_str());

    // Every saved setting is back; the object is disconnected.
    EXPECT_EQ(e.m_port, 2121);
    EXPECT_TRUE(e.m_passive);
    EXPECT_TRUE(e.m_authTls);
    // The test never set this flag or m_ssl; both must read false even though auth ssl and
    // implicit ssl probes have run.
    EXPECT_FALSE(e.m_authSsl);
    EXPECT_FALSE(e.m_ssl);
    EXPECT_TRUE(e.m_passiveUseHostAddr);
    EXPECT_EQ(f.get_ReadTimeout(), 45);
    EXPECT_EQ(e.m_connectTimeoutSecs, 7);
    EXPECT_EQ(e.m_idleTimeoutMs, 12345);
    EXPECT_FALSE(e.m_keepSessionLog);
    XString log;
    f.get_SessionLog(log);
    EXPECT_STREQ(log.getUtf8(), "dialogue before\r\n");
    EXPECT_FALSE(e.isControlConnected());
    // The probes' log holds each probe's context, dialogue and result; no
    // password reaches it.
    const std::string text = logText(f);
    EXPECT_NE(text.find("AuthSsl_Active_CCC"), std::string::npos);
    EXPECT_NE(text.find("sessionLog"), std::string::npos);
    EXPECT_EQ(text.find("PASS secret"), std::string::npos);

    // With a certificate store that does not trust the test CA, every TLS
    // probe fails on the certificate; the plain ones still succeed.
    TempDir emptyStore;
    platform::setCertStoreRoot(emptyStore.path);
    // A fresh object, so neither settings nor log text from the first run can affect this one.
    ClsFtp2 g;
    login(g, "127.0.0.2");
    const std::string untrusted = report(g);
    // The store root is process-wide, so it goes back before anything is compared, and before
    // emptyStore is destroyed; later tests need the test CA trusted.
    platform::setCertStoreRoot(pki()->dir + "/store");
    // Against the first report, eight TLS lines turn to Failed and two lines for implicit ssl on
    // port 21 are added. Those two succeed because they connect in the clear, where no certificate
    // is checked.
    const std::string expectedUntrusted =
        kHead + line("port=\"21\" mode=\"passive\" connectType=\"nonsecure\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"nonsecure\"", true) +
        line("port=\"21\" mode=\"passive\" connectType=\"auth tls\" ccc=\"false\"", false) +
        line("port=\"21\" mode=\"active\" connectType=\"auth tls\" ccc=\"false\"", false) +
        line("port=\"990\" mode=\"passive\" connectType=\"implicit ssl\"", false) +
        line("port=\"990\" mode=\"active\" connectType=\"implicit ssl\"", false) +
        line("port=\"21\" mode=\"passive\" connectType=\"auth ssl\"", false) +
        line("port=\"21\" mode=\"active\" connectType=\"auth ssl\"", false) +
        line("port=\"21\" mode=\"active\" connectType=\"auth tls\" ccc=\"true\"", false) +
        line("port=\"21\" mode=\"active\" connectType=\"auth ssl\" ccc=\"true\"", false) +
        line("port=\"21\" mode=\"passive\" connectType=\"implicit ssl\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"implicit ssl\"", true) + kTail;
    EXPECT_EQ(untrusted, expectedUntrusted) << logText(g);
}

TEST_F(FtpProbes, PlainOnlyServerAndAServerThatRefusesTheLogin) {
    // Empty certificate and key paths give a server without TLS.
    ProftpdServer plain21(m_root.path, "", "", false, "127.0.0.3", 21);
    ClosingListener nothingOn990("127.0.0.3", 990);
    ASSERT_TRUE(plain21.ready && nothingOn990.ready);

    ClsFtp2 f;
    login(f, "127.0.0.3");
    const std::string r = report(f);
    // TLS fails everywhere; the port rule connects the two implicit probes
    // of port 21 in the clear; the last probe does not run.
    const std::string expected =
        kHead + line("port=\"21\" mode=\"passive\" connectType=\"nonsecure\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"nonsecure\"", true) +
        line("port=\"21\" mode=\"passive\" connectType=\"auth tls\" ccc=\"false\"", false) +
        line("port=\"21\" mode=\"active\" connectType=\"auth tls\" ccc=\"false\"", false) +
        line("port=\"990\" mode=\"passive\" connectType=\"implicit ssl\"", false) +
        line("port=\"990\" mode=\"active\" connectType=\"implicit ssl\"", false) +
        line("port=\"21\" mode=\"passive\" connectType=\"auth ssl\"", false) +
        line("port=\"21\" mode=\"active\" connectType=\"auth ssl\"", false) +
        line("port=\"21\" mode=\"active\" connectType=\"auth tls\" ccc=\"true\"", false) +
        line("port=\"21\" mode=\"active\" connectType=\"auth ssl\" ccc=\"true\"", false) +
        line("port=\"21\" mode=\"passive\" connectType=\"implicit ssl\"", true) +
        line("port=\"21\" mode=\"active\" connectType=\"implicit ssl\"", true) + kTail;
    EXPECT_EQ(r, expected) << logText(f);

    // No probe lists anything: fourteen lines, the host-address probe and
    // the last one included, and UseEpsv stays off after it.
    ClsFtp2 g;
    login(g, "127.0.0.3", "wrong");
    // Switched on beforehand, so that the check at the end proves the probes turned it off.
    g.put_UseEpsv(true);
    const std::string none = report(g);
    size_t lines = 0;
    // The search assigns its hit to at inside the condition, and ++at steps past that hit so the
    // next search cannot find it again. Fourteen is two more than the twelve lines of the report
    // above.
    for (size_t at = 0; (at = none.find("<result ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 14u) << none;
    EXPECT_EQ(none.find("Success"), std::string::npos) << none;
    EXPECT_NE(none.find(line("port=\"21\" mode=\"passive\" connectType=\"nonsecure\" "
                             "useHostAddr=\"true\"",
                             false)),
              std::string::npos);
    const std::string last =
        line("port=\"990\" mode=\"passive\" connectType=\"implicit ssl\" useEpsv=\"0\"", false) +
        kTail;
    // Compares the end of the report, so nothing may stand between the useEpsv line and the
    // closing tag.
    EXPECT_EQ(none.substr(none.size() - last.size()), last);
    EXPECT_FALSE(g.engine().useEpsv());
}

TEST(FtpProxyProbe, FindsTheOneSchemeAProxyAcceptsAndStopsAtAnUnreachableProxy) {
    // The proxy accepts "USER joe@ftp.example" with its password only (scheme 2).
    std::string lastUser;
    // Called with each command, and returns the reply. lastUser carries the name from USER to the
    // PASS that follows, and is declared before the proxy because the lambda holds it by
    // reference.
    ScriptedFtpPeer proxy({"220 proxy ready\r\n"}, [&](const std::string& cmd) -> std::string {
        if (cmd.rfind("USER ", 0) == 0) {
            lastUser = cmd.substr(5);
            return lastUser == "joe@ftp.example" ? "331 password\r\n" : "530 no\r\n";
        }
        if (cmd.rfind("PASS ", 0) == 0)
            return lastUser == "joe@ftp.example" && cmd == "PASS Zq9-pass" ? "230 in\r\n"
                                                                           : "530 no\r\n";
        if (cmd == "QUIT") return "221 bye\r\n";
        if (cmd == "TYPE I") return "200 binary\r\n";
        // Commands other than the four above get a 500, so the probe has to succeed without them.
        return "500 unknown\r\n";
    });
    ClsFtp2 f;
    f.put_Hostname(X("ftp.example"));
    f.put_Username(X("joe"));
    f.put_Password(X("Zq9-pass"));
    f.put_ProxyHostname(X("127.0.0.1"));
    f.m_proxyPort = proxy.port();
    f.m_proxyUsername.setFromUtf8("pu");
    f.m_proxyPassword.setFromUtf8("pp");
    f.engine().m_connectTimeoutSecs = 2;
    f.engine().m_readTimeoutMs = 5000;
    EXPECT_EQ(f.DetermineProxyMethod(), 2) << logText(f);
    // The scheme found is also stored in the object, not just returned.
    EXPECT_EQ(f.get_ProxyMethod(), 2);
    const std::vector<std::string> cmds = proxy.commands();
    std::vector<std::string> users;
    for (const std::string& c : cmds)
        if (c.rfind("USER ", 0) == 0) users.push_back(c);
    // Schemes 3 and 1 refused, then 2 on its own connection and once more.
    const std::vector<std::string> want = {"USER pu", "USER pu", "USER joe@ftp.example",
                                           "USER joe@ftp.example"};
    EXPECT_EQ(users, want);
    EXPECT_EQ(logText(f).find("Zq9-pass"), std::string::npos);

    // Nothing listens: method 3 is the only one tried.
    ClsFtp2 g;
    g.put_Hostname(X("ftp.example"));
    g.put_ProxyHostname(X("127.0.0.1"));
    g.m_proxyPort = freeLoopbackPort();
    g.engine().m_connectTimeoutSecs = 1;
    EXPECT_EQ(g.DetermineProxyMethod(), -1);
    // After a failed search the property holds the method last tried, while the call itself
    // returned -1.
    EXPECT_EQ(g.get_ProxyMethod(), 3);
    const std::string log = logText(g);
    EXPECT_NE(log.find("ProxyMethod_3"), std::string::npos) << log;
    // In the first run method 1 was tried after 3 was refused. Its absence here shows that a
    // failed connection ends the search, unlike a refused login.
    EXPECT_EQ(log.find("ProxyMethod_1"), std::string::npos) << log;
}

} // namespace
