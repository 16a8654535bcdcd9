// File transfers against a real pyftpdlib server (plain and AUTH TLS;
// passive with PASV and EPSV, and active), byte for byte, with resume,
// append, MDTM times and failures; and the quirks and hostile servers
// through a scripted server.
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "ftp/Ftp2.h"
#include "ftp/engine/FtpReplyParse.h"
#include "net/conn/Socket2.h"
#include "platform/certstore.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/OsTestHelpers.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

// Opens in binary mode and copies through a stream buffer, so NUL bytes and line ends survive. A
// file that cannot be opened gives an empty string, the same as an empty file, so checks that a
// file is absent use stat() instead.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
// Opening an ofstream without append mode truncates, so an existing file ends up holding exactly
// `data`. The resume tests rely on that to cut a complete file back to a known prefix.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}
// The generator is seeded by the caller and std::mt19937 has a sequence fixed by the standard, so
// a given n and seed yield the same bytes on each run. Each 32-bit draw supplies one byte; at the
// sizes used here the data includes NUL, CR and LF, which would expose a text-mode conversion or a
// C-string length.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(g());
    return s;
}
// Takes the length from getSize() and not from a terminator, so binary content with embedded NULs
// compares in full.
std::string asString(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}
// Copies out what the log has gathered so far. A Logger keeps its text from step to step, so a
// check that must concern one operation alone needs a Logger of its own, as missingLog in
// RealServerTable and transfer in EveryConnectionSendsWithoutNagle are.
std::string logText(Logger& log) {
    StringBuffer t;
    log.getText(t);
    return t.getString();
}

// Set by the Ftp2Transfer fixture before its first test and null again after its last one. Tests
// declared with plain TEST must not touch it, as they may run outside that span.
TestPki* g_pki = nullptr;

class Ftp2Transfer : public ::testing::Test {
protected:
    // Runs once for the whole suite, because the certificates can be shared between its tests.
    // ASSERT_TRUE returns from this function when make() fails, so the certificate store is never
    // pointed at a directory that was not filled.
    static void SetUpTestSuite() {
        g_pki = new TestPki();
        ASSERT_TRUE(g_pki->make());
        platform::setCertStoreRoot(g_pki->dir + "/store");
        platform::setSystemCaBundle("");
    }
    static void TearDownTestSuite() {
        delete g_pki;
        g_pki = nullptr;
    }
};

// One row of connection settings. setUp() applies passive and tls but does not read name or epsv:
// a caller that wants EPSV passes epsv to setUseEpsv() itself, and the name serves the trace
// output.
struct Mode {
    const char* name;
    bool passive;
    bool epsv;
    bool tls;
};

// Fills in the settings that must be in place before connectDirect(). TLS modes connect to
// "localhost" because the certificate is checked against the host name;
// ProftpdRefusesBadCertificates shows the same server.pem refused for an address it does not name.
// The five-second limits keep a hung server from stalling the run.
void setUp(Ftp2& ftp, int port, const Mode& m) {
    ftp.setHostname(m.tls ? "localhost" : "127.0.0.1");
    ftp.m_port = port;
    ftp.m_idleTimeoutMs = 5000;
    ftp.m_readTimeoutMs = 5000;
    ftp.m_connectTimeoutSecs = 5;
    ftp.m_passive = m.passive;
    ftp.m_authTls = m.tls;
    ftp.setUsername("user");
    ftp.setPassword("secret");
}

// Runs the same chain of transfers in five connection modes, with new directories and a new server
// per mode. Within a mode one session does everything, so each step also proves that the step
// before it left the control connection in order. Several steps build on files made earlier, so
// their order matters.
TEST_F(Ftp2Transfer, RealServerTable) {
    const Mode modes[] = {
        {"passive PASV plain", true, false, false}, {"passive EPSV plain", true, true, false},
        {"active plain", false, false, false},      {"passive PASV AUTH TLS", true, false, true},
        {"active AUTH TLS", false, false, true},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        TempDir root, local;
        const std::string big = randomBytes(700000, 7);
        writeFile(root.path + "/big.bin", big);
        writeFile(root.path + "/empty.bin", "");
        // A known modification time for the MDTM check.
        utimbuf times{1500000000, 1500000000};
        ::utime((root.path + "/big.bin").c_str(), &times);
        std::vector<std::string> extra;
        // The certificate and key reach the server as command-line arguments; in the plain modes
        // the list stays empty and the server runs without TLS.
        if (m.tls) extra = {"--tls", g_pki->dir + "/server.pem", g_pki->dir + "/server.key"};
        PyFtpServer server(root.path, extra);
        ASSERT_TRUE(server.ready);

        Ftp2 ftp;
        Logger log;
        setUp(ftp, server.port, m);
        ASSERT_TRUE(ftp.connectDirect(nullptr, log, nullptr, false)) << logText(log);
        ASSERT_TRUE(ftp.loginWithOtp(log, nullptr)) << logText(log);
        StringBuffer featText;
        ASSERT_TRUE(ftp.feat(false, featText, log, nullptr));
        // Called after feat(), so the table's choice between PASV and EPSV is the last one made
        // before the first transfer.
        ftp.setUseEpsv(m.epsv);
        if (m.tls) {
            EXPECT_TRUE(ftp.isControlProtected());
            EXPECT_TRUE(ftp.controlConnection().serverCertVerified());
        }

        // Download to a file: bytes and the server's time.
        int64_t size = 0;
        // An output that downloadToFile() requires from its callers; no test here looks at its
        // value.
        bool r521 = false;
        const std::string dl = local.path + "/big.dl";
        // The reported size is checked as well as the bytes: 700000 for this whole-file download.
        // The file left at `dl` is used again below as the source of the putFile() upload.
        ASSERT_TRUE(
            ftp.downloadToFile("big.bin", nullptr, nullptr, false, dl.c_str(), log, size, r521))
            << logText(log);
        EXPECT_EQ(size, static_cast<int64_t>(big.size()));
        EXPECT_TRUE(readFile(dl) == big);
        struct stat st;
        ASSERT_EQ(::stat(dl.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1500000000);

        // An empty file, and a missing one.
        DataBuffer mem;
        ASSERT_TRUE(ftp.downloadToMemory("empty.bin", nullptr, nullptr, false, mem, log))
            << logText(log);
        EXPECT_EQ(mem.getSize(), 0u);
        // A separate log, so that the reply text searched for next can only come from this failed
        // download and not from an earlier success.
        Logger missingLog;
        EXPECT_FALSE(ftp.downloadToMemory("missing.bin", nullptr, nullptr, false, mem, missingLog));
        EXPECT_NE(logText(missingLog).find("FtpResponse21"), std::string::npos);

        // Resumed download into a file that holds the first part.
        const std::string part = local.path + "/part.dl";
        // The local file holds the first 123457 bytes, so the server has 576543 of the 700000 left
        // to send. A client that ignored the restart would append the whole file, and one that
        // lost the offset would leave a gap or an overlap; comparing with `big` catches both.
        writeFile(part, big.substr(0, 123457));
        // Set immediately before the transfer that is to resume, and set again for each later one;
        // transfers without it are meant to start from the beginning.
        ftp.m_restartNext = true;
        ASSERT_TRUE(
            ftp.downloadToFile("big.bin", nullptr, nullptr, false, part.c_str(), log, size, r521))
            << logText(log);
        EXPECT_TRUE(readFile(part) == big);
        // Resumed download into memory.
        mem.clear();
        // For a download into memory the bytes already in the buffer are the part that is held,
        // and their count is the restart offset: 5000 here. The buffer is cleared first so that
        // nothing from the earlier downloads counts towards that offset.
        mem.append(big.data(), 5000);
        ftp.m_restartNext = true;
        ASSERT_TRUE(ftp.downloadToMemory("big.bin", nullptr, nullptr, false, mem, log));
        EXPECT_TRUE(asString(mem) == big);

        // Uploads from memory and from a file, then an append.
        DataBuffer up;
        // An odd length, 300001, makes the last block a short one, so a final piece that is
        // dropped or padded shows in the comparison.
        const std::string upData = randomBytes(300001, 9);
        up.append(upData.data(), static_cast<uint32_t>(upData.size()));
        ASSERT_TRUE(ftp.putFromMemory("up.bin", up, nullptr, nullptr, log)) << logText(log);
        EXPECT_TRUE(readFile(root.path + "/up.bin") == upData);
        // Sends the file written by the first download of this round, so a correct copy here also
        // depends on that download having succeeded.
        ASSERT_TRUE(ftp.putFile("copy.bin", dl.c_str(), nullptr, nullptr, log));
        EXPECT_TRUE(readFile(root.path + "/copy.bin") == big);
        DataBuffer tail;
        tail.append("tail", 4);
        // Appends to the up.bin stored above, giving 300005 bytes. Had the server been asked to
        // store and not to append, the file would hold just the four bytes "tail".
        ASSERT_TRUE(ftp.appendFromMemory("up.bin", tail, nullptr, nullptr, log));
        EXPECT_TRUE(readFile(root.path + "/up.bin") == upData + "tail");

        // Resumed upload: the server has the first part.
        writeFile(root.path + "/resume.bin", upData.substr(0, 1000));
        ftp.m_restartNext = true;
        // The caller passes the whole buffer and not the remainder. The client has to learn that
        // the server holds 1000 bytes and send the other 299001; sending everything after that
        // offset would give a file of 301001 bytes.
        ASSERT_TRUE(ftp.putFromMemory("resume.bin", up, nullptr, nullptr, log)) << logText(log);
        EXPECT_TRUE(readFile(root.path + "/resume.bin") == upData);
        // Resumed upload of a file the server does not have: sent whole.
        ftp.m_restartNext = true;
        ASSERT_TRUE(ftp.putFromMemory("fresh.bin", up, nullptr, nullptr, log)) << logText(log);
        EXPECT_TRUE(readFile(root.path + "/fresh.bin") == upData);

        // Wrong names fail cleanly and the session goes on.
        Logger upLog;
        // The directory does not exist under the server's root, so the upload is refused. The
        // noop() that follows must then succeed, which shows that the failure did not cost the
        // session.
        EXPECT_FALSE(ftp.putFromMemory("nodir/x.bin", up, nullptr, nullptr, upLog));
        EXPECT_TRUE(ftp.noop(log, nullptr));
        ftp.quit(log, nullptr);
    }
}

// Feeds single preliminary replies to ftpreply::expectedSize() and checks the three results:
// whether a size was found, what it is, and whether it must be ignored when deciding if the
// transfer is complete. No connection is involved.
TEST(Ftp2ExpectedSize, ReplyForms) {
    struct {
        const char* reply;
        const char* greeting;
        // The offset the transfer starts from. It is taken off the announced size, because servers
        // may state the size of the whole file: 5000 announced with a restart at 1000 leaves 4000
        // bytes to expect.
        int64_t restart;
        bool found;
        int64_t size;
        // True where the size must not decide whether the transfer was complete. "2.5 kbytes"
        // becomes 2500, which is rounded and so good for progress alone. Other rows set it because
        // of the greeting, a semicolon in the file name, or the "IMAGE retrieve" wording; the last
        // of these still reports its 12 bytes.
        bool ignored;
    } cases[] = {
        {"150 Opening BINARY mode data connection for f (1234 bytes)", "220 x", 0, true, 1234,
         false},
        {"150 Opening data connection (1234 Bytes).", "220 x", 0, true, 1234, false},
        {"150 Opening BINARY mode data connection for f (5000 bytes)", "220 x", 1000, true, 4000,
         false},
        {"150 2.5 kbytes to download", "220 x", 0, true, 2500, true},
        {"150 Opening f (0 bytes)", "220 x", 0, true, 0, false},
        {"150 Opening f (77)", "220 x", 0, true, 77, false},
        {"150 Opening f (7.7)", "220 x", 0, false, 0, false},
        {"150 File status okay. About to open data connection.", "220 x", 0, false, 0, false},
        {"150 Opening f (1234 bytes)", "220 SecurePortal2000 ready", 0, false, 0, true},
        {"150 Opening data connection for a;b (12 bytes)", "220 x", 0, false, 0, true},
        {"150 IMAGE retrieve of f (12 bytes)", "220 x", 0, true, 12, true},
        {"150 Opening f (99999999999999999999999 bytes)", "220 x", 0, false, 0, false},
    };
    for (const auto& c : cases) {
        // A new result object for each row, so that rows expecting found == false and size 0
        // cannot pass or fail on values left by the row before. The row with 23 nines relies on
        // this too: the number does not fit in 64 bits and must count as no size at all.
        ftpreply::ExpectedSize e;
        ftpreply::expectedSize(StringBuffer(c.reply), StringBuffer(c.greeting), StringBuffer(""),
                               false, c.restart, e);
        EXPECT_EQ(e.found, c.found) << c.reply;
        EXPECT_EQ(e.size, c.size) << c.reply;
        EXPECT_EQ(e.ignoredAtEnd, c.ignored) << c.reply;
    }
}

// Checks how the passive replies are read. A PASV port arrives as two bytes, high one first:
// 195,80 is 195 * 256 + 80 = 50000, and 4,1 is 4 * 256 + 1 = 1025.
TEST(Ftp2PasvParse, Forms) {
    uint8_t h[4];
    int32_t port = 0;
    ASSERT_TRUE(ftpreply::parsePasv(StringBuffer("227 ENTERING PASSIVE MODE (192,168,1,20,195,80)"),
                                    h, port));
    EXPECT_EQ(h[0], 192);
    EXPECT_EQ(h[3], 20);
    EXPECT_EQ(port, 50000);
    // The parentheses are optional, so six numbers after plain text are accepted as well.
    ASSERT_TRUE(ftpreply::parsePasv(StringBuffer("227 OK 10,0,0,5,4,1"), h, port));
    EXPECT_EQ(h[0], 10);
    EXPECT_EQ(port, 1025);
    EXPECT_TRUE(
        ftpreply::parsePasv(StringBuffer("227 ENTERING PASSIVE MODE 1,2,3,4,5,6"), h, port));
    // Five numbers are too few, and 999 does not fit in a byte; both replies are refused. `h` and
    // `port` still hold values from earlier calls, so a caller may look at them only after a true
    // result.
    EXPECT_FALSE(ftpreply::parsePasv(StringBuffer("227 (1,2,3,4,5)"), h, port));
    EXPECT_FALSE(ftpreply::parsePasv(StringBuffer("227 (1,2,3,4,5,999)"), h, port));
    EXPECT_FALSE(ftpreply::parsePasv(StringBuffer("200 WHATEVER"), h, port));
    // parseEpsv() returns 0 for success, the reverse of parsePasv()'s true. The other values tell
    // the failures apart: 1 without a parenthesis, 2 for "(||)", 3 when the port field is not a
    // number, and 4 for "(|x|y)".
    EXPECT_EQ(
        ftpreply::parseEpsv(StringBuffer("229 ENTERING EXTENDED PASSIVE MODE (|||50123|)"), port),
        0);
    EXPECT_EQ(port, 50123);
    // The separator need not be a bar: EPSV takes whatever character follows the parenthesis, here
    // an exclamation mark.
    EXPECT_EQ(ftpreply::parseEpsv(StringBuffer("229 (!!!7!)"), port), 0);
    EXPECT_EQ(port, 7);
    EXPECT_EQ(ftpreply::parseEpsv(StringBuffer("229 NO PAREN"), port), 1);
    EXPECT_EQ(ftpreply::parseEpsv(StringBuffer("229 (||)"), port), 2);
    EXPECT_EQ(ftpreply::parseEpsv(StringBuffer("229 (|||X|)"), port), 3);
    EXPECT_EQ(ftpreply::parseEpsv(StringBuffer("229 (|x|y)"), port), 4);
}

// A scripted server with a passive data port that serves `data` on each
// connection (closing it at the end), for the quirks.
struct ScriptedTransfer {
    // Declared before dataPeer so that it is constructed first and destroyed last; the peer's
    // handler reads it for each connection.
    std::string data;
    LoopbackPeer dataPeer;
    // The handler captures `this`, so the object has to stay at one address while the peer can
    // still accept connections. Do not copy or move it, and declare it before any control peer
    // whose handler calls pasvReply().
    explicit ScriptedTransfer(std::string d)
        : data(std::move(d)), dataPeer([this](int fd) { sendText(fd, data); }) {}
    // Builds the 227 line for the port the data peer listens on, with the address written with
    // commas as PASV has it. Port 50000 is split into 50000 / 256 = 195 and 50000 % 256 = 80. A
    // test can pass another address to see whether the client follows it.
    std::string pasvReply(const char* ip = "127,0,0,1") const {
        int p = dataPeer.port();
        return "227 Entering Passive Mode (" + std::string(ip) + "," + std::to_string(p / 256) +
               "," + std::to_string(p % 256) + ")\r\n";
    }
};

// The fallback answer for commands a test does not script itself. It expects the command without
// its line end, since QUIT is compared in full.
std::string usual(const std::string& cmd) {
    // rfind() with position 0 can match at the start alone, so this is a prefix test; the scripted
    // handlers use the same form for commands that carry an argument.
    if (cmd.rfind("USER", 0) == 0) return "331 pw\r\n";
    if (cmd.rfind("PASS", 0) == 0) return "230 ok\r\n";
    if (cmd == "QUIT") return "221 bye\r\n";
    return "200 ok\r\n";
}

// A client and its log for use against a scripted server. The constructor does no networking: a
// test may still change the settings and then calls connectDirect() itself. The scripted tests go
// straight from there to the transfer without logging in.
struct Scripted {
    Ftp2 ftp;
    Logger log;
    explicit Scripted(int port) {
        ftp.setHostname("127.0.0.1");
        ftp.m_port = port;
        ftp.m_idleTimeoutMs = 3000;
        ftp.m_readTimeoutMs = 3000;
        ftp.m_passive = true;
        ftp.m_keepSessionLog = true;
    }
};

TEST(Ftp2Quirks, SizesPartialTransfersAndRetries) {
    std::vector<uint32_t> sleeps;
    // The function given to setSleep() is a lambda without captures, which cannot reach the local
    // vector directly but can use a static pointer. The pointer is set before the lambda is
    // installed.
    static std::vector<uint32_t>* sink;
    sink = &sleeps;
    // Records each wait and returns at once, so the retry loops below run at full speed while
    // their number and length can still be checked.
    Ftp2::setSleep([](uint32_t ms) { sink->push_back(ms); });

    ScriptedTransfer xfer("0123456789");
    // Each row scripts what the server says after RETR, while the data connection delivers the
    // same ten bytes each time. That keeps the announced size and the final reply as the only
    // differences between rows.
    struct Case {
        const char* name;
        // Preliminary and final reply are handed over together, so the 226 can reach the client
        // before it has read the data. It must be held back and used as the verdict only once the
        // data connection has ended.
        std::string retrReply;
        bool ok;
        // True where fewer bytes came than a reliable size announced: 10 of 1234. In the "kbytes"
        // row the text amounts to 5 bytes and 10 arrive, yet the download succeeds, because that
        // size is not used for the final check. The 451 row fails with all ten bytes received, and
        // that is not a partial transfer.
        bool partial;
    } cases[] = {
        {"exact size", "150 Opening (10 bytes)\r\n226 Done\r\n", true, false},
        {"kbytes is progress only", "150 0.005 kbytes to send\r\n226 Done\r\n", true, false},
        {"announced more, server closed: partial", "150 Opening (1234 bytes)\r\n226 Done\r\n",
         false, true},
        {"negative final reply", "150 Opening\r\n451 Aborted\r\n", false, false},
        {"no final reply", "150 Opening\r\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "PASV") return xfer.pasvReply();
            if (cmd.rfind("RETR", 0) == 0) return c.retrReply;
            return usual(cmd);
        });
        Scripted s(peer.port());
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        DataBuffer mem;
        EXPECT_EQ(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log), c.ok)
            << logText(s.log);
        EXPECT_EQ(s.ftp.m_partialTransfer, c.partial);
        if (c.partial) {
            // A partial transfer ends the session, although this server did send its 226.
            EXPECT_FALSE(s.ftp.isControlConnected());
        }
        if (c.ok) {
            EXPECT_EQ(asString(mem), "0123456789");
        }
    }

    // "(0 bytes)": nothing read, the final reply still read.
    {
        // Serves no bytes: the data connection is accepted and then closed.
        ScriptedTransfer none("");
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "PASV") return none.pasvReply();
            if (cmd.rfind("RETR", 0) == 0)
                return std::string("150 Opening (0 bytes)\r\n226 Done\r\n");
            return usual(cmd);
        });
        Scripted s(peer.port());
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        DataBuffer mem;
        EXPECT_TRUE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log));
        EXPECT_NE(logText(s.log).find("This file is known to be 0 bytes in length."),
                  std::string::npos);
        // A further command on the same session shows that the skipped data phase left the control
        // connection usable.
        EXPECT_TRUE(s.ftp.noop(s.log, nullptr));
    }

    // 425 "Address already in use": five retries into a file, 100 x 50 ms
    // waits each (the clock sped up).
    {
        // Counts the first attempt as well, so five retries make six RETR commands. The waits
        // belong to the retries alone: 5 times 100 gives the 500 entries expected in `sleeps`.
        int retrs = 0;
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "PASV") return xfer.pasvReply();
            if (cmd.rfind("RETR", 0) == 0) {
                ++retrs;
                return std::string("425 Address already in use\r\n");
            }
            return usual(cmd);
        });
        Scripted s(peer.port());
        TempDir dir;
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        // Cleared after the connection is up, so that the count below covers this transfer and
        // nothing from before it.
        sleeps.clear();
        int64_t size;
        bool r521;
        EXPECT_FALSE(s.ftp.downloadToFile("f", nullptr, nullptr, false, (dir.path + "/f").c_str(),
                                          s.log, size, r521));
        EXPECT_EQ(retrs, 6);
        EXPECT_EQ(sleeps.size(), 500u);
        struct stat st;
        EXPECT_NE(::stat((dir.path + "/f").c_str(), &st), 0); // empty file removed
    }

    // PORT refused as illegal: eight PORT commands in all, 1.6 s apart.
    {
        int ports = 0;
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd.rfind("PORT", 0) == 0) {
                ++ports;
                return std::string("500 Illegal PORT Command\r\n");
            }
            return usual(cmd);
        });
        Scripted s(peer.port());
        // Scripted chooses passive mode, so active mode has to be switched on here, before the
        // transfer, for the client to send PORT at all.
        s.ftp.m_passive = false;
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        sleeps.clear();
        DataBuffer mem;
        EXPECT_FALSE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log));
        EXPECT_EQ(ports, 8);
        // Seven waits lie between eight attempts; there is none after the last refusal. Comparing
        // the whole vector checks both the number of waits and the length of each.
        EXPECT_EQ(sleeps, std::vector<uint32_t>(7, 1600));
    }

    // EPSV answered 500: PASV now and for later transfers; a stray 200 first.
    {
        std::vector<std::string> seen;
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "EPSV") return std::string("500 Unknown command\r\n");
            // The 200 arrives ahead of the 227 in the same answer. The client has to read past it
            // to the reply with the address; taking it as the answer to PASV would leave the 227
            // to be mistaken for the answer to RETR.
            if (cmd == "PASV") return "200 stray\r\n" + xfer.pasvReply();
            if (cmd.rfind("RETR", 0) == 0) return std::string("150 Opening\r\n226 Done\r\n");
            return usual(cmd);
        });
        Scripted s(peer.port());
        s.ftp.setUseEpsv(true);
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        DataBuffer mem;
        ASSERT_TRUE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log))
            << logText(s.log);
        // The refusal switches EPSV off on the Ftp2 object itself, which is why the second
        // download does not try it again: two downloads give one EPSV and two PASV.
        EXPECT_FALSE(s.ftp.useEpsv());
        mem.clear();
        ASSERT_TRUE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log));
        EXPECT_EQ(asString(mem), "0123456789");
        std::vector<std::string> cmds = peer.commands();
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "EPSV"), 1);
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "PASV"), 2);
    }
    // Takes the recording function out again, since it writes to a vector that ends with this
    // test.
    Ftp2::setSleep(nullptr);
}

// A data connection the server's side resets at once: the transfer fails,
// and the server's reply to it (426) is read before the next command, which
// gets its own reply.
TEST(Ftp2Quirks, FailedTransfersReadTheirFinalReply) {
    LoopbackPeer resetter([](int fd) {
        // Reset rather than close: the client's send fails, its read too.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        recvUpTo(fd, 1000);
    });
    const int p = resetter.port();
    const std::string pasv = "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) +
                             "," + std::to_string(p % 256) + ")\r\n";
    ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
        if (cmd == "PASV") return pasv;
        if (cmd.rfind("STOR", 0) == 0 || cmd.rfind("RETR", 0) == 0 || cmd.rfind("LIST", 0) == 0)
            return std::string("150 Opening\r\n426 Connection closed; transfer aborted.\r\n");
        // A distinctive answer: were the 426 still unread, SIZE would receive that instead and the
        // check for 77 would fail.
        if (cmd.rfind("SIZE", 0) == 0) return std::string("213 77\r\n");
        return usual(cmd);
    });
    Scripted s(peer.port());
    ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
    for (const char* verb : {"STOR", "RETR", "LIST"}) {
        SCOPED_TRACE(verb);
        if (verb[0] == 'S') {
            DataBuffer big;
            // 8 MiB, so that the client is likely to be still sending when the reset arrives
            // rather than having handed everything to the socket's buffers.
            big.appendCharN('u', 8 << 20);
            EXPECT_FALSE(s.ftp.putFromMemory("f", big, nullptr, nullptr, s.log));
        } else if (verb[0] == 'R') {
            DataBuffer mem;
            EXPECT_FALSE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log));
        } else {
            StringBuffer listing;
            EXPECT_FALSE(s.ftp.getTextDirListing("*", listing, nullptr, s.log, false, nullptr));
        }
        EXPECT_NE(logText(s.log).find("426 Connection closed"), std::string::npos)
            << logText(s.log);
        // The data connection failed but the control connection is whole and its replies are
        // accounted for, so the session must survive all three kinds of transfer.
        ASSERT_TRUE(s.ftp.isControlConnected());
        StringBuffer size;
        ASSERT_TRUE(s.ftp.sizeCmd("f", size, s.log, nullptr)) << logText(s.log);
        EXPECT_STREQ(size.getString(), "77");
    }
}

// After a transfer failed on its data connection, the server's reply to it
// is waited for once, one IdleTimeoutMs from the start, however its
// preliminary lines are spaced: a reply within it keeps the session (the
// next command gets its own reply), one that comes later ends the session.
TEST(Ftp2Quirks, AFailedTransfersReplyWaitsOneIdleTimeout) {
    // Resets the data connection at once.
    LoopbackPeer resetter([](int fd) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    const int p = resetter.port();
    const std::string pasv = "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) +
                             "," + std::to_string(p % 256) + ")\r\n";
    // Chosen between the two totals. The 426 comes three gaps after the first line: 3 * 100 = 300
    // ms is inside the limit, 3 * 700 = 2100 ms is beyond it. A single gap of 700 ms is still
    // shorter than 1500, so a client that restarted its clock at each line would wrongly keep the
    // second session.
    constexpr int kIdleMs = 1500;
    for (int gapMs : {100, 700}) {
        SCOPED_TRACE(gapMs);
        const bool inTime = 3 * gapMs < kIdleMs;
        // RETR: "150 Opening", two more 1xx lines and the 426, gapMs apart
        // (ending early once the client has closed the connection).
        LoopbackPeer control([&](int fd) {
            if (!sendText(fd, "220 Ready\r\n")) return;
            for (;;) {
                // Returns an empty string once nothing more comes from the client, which is how
                // this hand-written command loop ends.
                const std::string line = recvUntil(fd, "\r\n");
                if (line.empty()) return;
                if (line.rfind("PASV", 0) == 0) {
                    sendText(fd, pasv);
                } else if (line.rfind("RETR", 0) == 0) {
                    const char* const next[] = {"150 Opening\r\n", "150 still working\r\n",
                                                "150 still working\r\n",
                                                "426 Connection closed; transfer aborted.\r\n"};
                    for (int i = 0; i < 4; ++i) {
                        pollfd pf{fd, POLLIN, 0};
                        // Serves as both the delay and the check for a client that has gone: a
                        // closed connection makes the descriptor readable and poll() returns above
                        // zero at once. The first line is sent without waiting, so the four lines
                        // span three gaps.
                        if (i > 0 && ::poll(&pf, 1, gapMs) > 0) return;
                        if (!sendText(fd, next[i])) return;
                    }
                } else if (line.rfind("SIZE", 0) == 0) {
                    sendText(fd, "213 77\r\n");
                } else {
                    // Cuts off the CR LF that recvUntil() leaves on the line, because usual()
                    // compares QUIT with the bare word.
                    sendText(fd, usual(line.substr(0, line.size() - 2)));
                }
            }
        });
        Scripted s(control.port());
        s.ftp.m_idleTimeoutMs = kIdleMs;
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        DataBuffer mem;
        EXPECT_FALSE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log));
        // Not timed: the session's state tells one wait from three (each
        // line apart would come within a time-out of its own), and the
        // data connection's set-up before the wait can take seconds on a
        // busy machine.
        EXPECT_EQ(s.ftp.isControlConnected(), inTime) << logText(s.log);
        // With the late reply the session is over, so there is no 426 to find and no command left
        // to try.
        if (!inTime) continue;
        EXPECT_NE(logText(s.log).find("426 Connection closed"), std::string::npos);
        StringBuffer size;
        ASSERT_TRUE(s.ftp.sizeCmd("f", size, s.log, nullptr)) << logText(s.log);
        EXPECT_STREQ(size.getString(), "77");
    }
}

// A download whose data stalls while the server floods preliminary
// replies: the transfer fails after the read time-out and the session ends,
// so that none of those lines answers a later command.
TEST(Ftp2Quirks, AStalledTransferFloodingRepliesEndsTheSession) {
    // Takes the data connection and sends nothing until the client closes it.
    LoopbackPeer stalled([](int fd) { recvUpTo(fd, 1); });
    const int p = stalled.port();
    // The answer to RETR is 151 preliminary lines without a final one. However many the client
    // reads, it never reaches the end of this transfer's replies, and so it cannot safely match a
    // later reply to a later command.
    std::string flood = "150 Opening BINARY mode data connection\r\n";
    for (int i = 0; i < 150; ++i)
        flood += "150 still sending\r\n";
    ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
        if (cmd == "PASV")
            return "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
                   std::to_string(p % 256) + ")\r\n";
        if (cmd.rfind("RETR", 0) == 0) return flood;
        return usual(cmd);
    });
    Scripted s(peer.port());
    // Both limits are lowered to one second so the stall is noticed quickly; the log must name the
    // data read as what timed out.
    s.ftp.m_idleTimeoutMs = s.ftp.m_readTimeoutMs = 1000;
    ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
    DataBuffer mem;
    EXPECT_FALSE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log));
    EXPECT_NE(logText(s.log).find("Data read timeout."), std::string::npos) << logText(s.log);
    EXPECT_FALSE(s.ftp.isControlConnected());
    EXPECT_FALSE(s.ftp.checkConnected(false, nullptr, s.log, false));
    StringBuffer size;
    EXPECT_FALSE(s.ftp.sizeCmd("f", size, s.log, nullptr));
    std::vector<std::string> cmds = peer.commands();
    ASSERT_FALSE(cmds.empty());
    // RETR is still the last command the server saw, although checkConnected() and sizeCmd() were
    // called after it. Both must fail on the client's side without sending anything.
    EXPECT_EQ(cmds.back(), "RETR f");
}

// GetFile never destroys what is at the local path: a new download goes to
// a file beside it that replaces it only when complete; a resumed one keeps
// its partial file for the next try.
TEST(Ftp2Quirks, FailedDownloadsLeaveTheLocalFile) {
    ScriptedTransfer xfer("0123456789");
    // Each row gives the server's answer to RETR, whether the download resumes, and what the local
    // file must hold afterwards. The file always starts as "old content", eleven bytes; in the
    // "whole" row the ten new bytes must replace it entirely, so a file overwritten in place
    // without truncation would show a leftover character.
    struct Case {
        const char* name;
        std::string retrReply;
        bool resume;
        bool ok;
        std::string expected; // the local file afterwards
    } cases[] = {
        {"no such file", "550 No such file\r\n", false, false, "old content"},
        {"cut short", "150 Opening (5000 bytes)\r\n226 Done\r\n", false, false, "old content"},
        {"refused on resume", "550 No such file\r\n", true, false, "old content"},
        {"cut short on resume", "150 Opening (5000 bytes)\r\n226 Done\r\n", true, false,
         "old content"},
        {"whole", "150 Opening (10 bytes)\r\n226 Done\r\n", false, true, "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "PASV") return xfer.pasvReply();
            if (cmd.rfind("RETR", 0) == 0) return c.retrReply;
            // Accepts the restart in the resume rows, so that the outcome there depends on the
            // answer to RETR and not on a refused REST.
            if (cmd.rfind("REST", 0) == 0) return std::string("350 Restarting\r\n");
            return usual(cmd);
        });
        Scripted s(peer.port());
        TempDir dir;
        const std::string target = dir.path + "/f.bin";
        writeFile(target, "old content");
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        s.ftp.m_restartNext = c.resume;
        int64_t size = 0;
        bool r521 = false;
        EXPECT_EQ(
            s.ftp.downloadToFile("f", nullptr, nullptr, false, target.c_str(), s.log, size, r521),
            c.ok)
            << logText(s.log);
        EXPECT_EQ(readFile(target), c.expected);
        // Nothing else is left beside it.
        EXPECT_EQ(testhelp::runCommand("ls -A '" + dir.path + "'"), "f.bin\n");
    }
    // Not connected at all.
    TempDir dir;
    const std::string target = dir.path + "/f.bin";
    writeFile(target, "old content");
    // This client never calls connectDirect(), so the download has to fail before it does anything
    // to the existing file.
    Ftp2 ftp;
    Logger log;
    int64_t size = 0;
    bool r521 = false;
    EXPECT_FALSE(ftp.downloadToFile("f", nullptr, nullptr, false, target.c_str(), log, size, r521));
    EXPECT_EQ(readFile(target), "old content");
}

// After STOR the server's SIZE must equal the bytes sent; a server that
// kept less (the data connection cut after our last byte) fails the upload.
TEST(Ftp2Quirks, UploadSizeIsCheckedWhenTheServerHasSize) {
    // Keeps reading up to 1 GiB, in effect until the client closes, so the upload itself always
    // goes through. What differs between the two rounds is just the size the control server claims
    // to have.
    LoopbackPeer sink([](int fd) { recvUpTo(fd, size_t(1) << 30); });
    const int p = sink.port();
    const std::string pasv = "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) +
                             "," + std::to_string(p % 256) + ")\r\n";
    for (const char* remote : {"100000", "52000"}) {
        SCOPED_TRACE(remote);
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "PASV") return pasv;
            // SIZE is listed as a feature here, and the test calls feat() before the upload, since
            // the size check applies when the client knows that the server has SIZE.
            if (cmd == "FEAT") return std::string("211-Features:\r\n SIZE\r\n211 End\r\n");
            if (cmd.rfind("STOR", 0) == 0) return std::string("150 Ok\r\n226 Stored\r\n");
            if (cmd.rfind("SIZE", 0) == 0) return "213 " + std::string(remote) + "\r\n";
            return usual(cmd);
        });
        Scripted s(peer.port());
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        StringBuffer feat;
        ASSERT_TRUE(s.ftp.feat(false, feat, s.log, nullptr));
        DataBuffer up;
        up.appendCharN('x', 100000);
        // In the first round the server reports the 100000 bytes that were sent and the upload
        // succeeds. In the second it reports 52000 despite its 226, so the upload must fail, and
        // the log must then name both figures; they must be absent when the sizes agree.
        const bool same = std::string(remote) == "100000";
        EXPECT_EQ(s.ftp.putFromMemory("f", up, nullptr, nullptr, s.log), same) << logText(s.log);
        const std::string text = logText(s.log);
        EXPECT_EQ(text.find("remoteFileSize: 52000") != std::string::npos, !same) << text;
        EXPECT_EQ(text.find("bytesSent: 100000") != std::string::npos, !same) << text;
    }
}

TEST(Ftp2Hostile, ForeignAddressesRefusalsAndHugeSizes) {
    ScriptedTransfer xfer("0123456789");
    // A PASV reply naming another address: the data goes to the server's.
    {
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            // The port is right but the address is not the one the data peer listens on. The ten
            // bytes can arrive only if the client connects to the control connection's host
            // instead, and the log must still mention the address it was given.
            if (cmd == "PASV") return xfer.pasvReply("10,9,8,7");
            if (cmd.rfind("RETR", 0) == 0) return std::string("150 Opening\r\n226 Done\r\n");
            return usual(cmd);
        });
        Scripted s(peer.port());
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        DataBuffer mem;
        ASSERT_TRUE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log))
            << logText(s.log);
        EXPECT_EQ(asString(mem), "0123456789");
        EXPECT_NE(logText(s.log).find("10.9.8.7"), std::string::npos);
    }
    // An active data connection from another address is closed; the
    // server's own one is taken.
    {
        int dataPort = 0;
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd.rfind("PORT ", 0) == 0) {
                int a, b, c, d, p1, p2;
                std::sscanf(cmd.c_str() + 5, "%d,%d,%d,%d,%d,%d", &a, &b, &c, &d, &p1, &p2);
                // The last two numbers of PORT are the high and low byte of the client's listening
                // port, so 195,80 means 50000. It is kept outside the handler because RETR, a
                // later call, dials it.
                dataPort = p1 * 256 + p2;
                return std::string("200 PORT ok\r\n");
            }
            if (cmd.rfind("RETR", 0) == 0) {
                auto dial = [&](const char* from, const std::string& payload) {
                    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in local{};
                    local.sin_family = AF_INET;
                    ::inet_pton(AF_INET, from, &local.sin_addr);
                    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
                    sockaddr_in sa{};
                    sa.sin_family = AF_INET;
                    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    sa.sin_port = htons(static_cast<uint16_t>(dataPort));
                    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
                    sendText(fd, payload);
                    ::close(fd);
                };
                // The foreign connection is dialled first, so it is first in line to be accepted.
                // A client that took whichever came first would return "INJECTED"; this one must
                // drop it and go on accepting until the server's own address turns up.
                dial("127.0.0.3", "INJECTED");
                dial("127.0.0.1", "0123456789");
                return std::string("150 Opening\r\n226 Done\r\n");
            }
            return usual(cmd);
        });
        Scripted s(peer.port());
        s.ftp.m_passive = false;
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        DataBuffer mem;
        ASSERT_TRUE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log))
            << logText(s.log);
        EXPECT_EQ(asString(mem), "0123456789");
        EXPECT_NE(logText(s.log).find("unexpected address"), std::string::npos);
    }
    // PROT P refused on a protected control channel: no clear-text data.
    for (const char* protReply : {"536 PROT P refused\r\n", "534 Fallback to clear allowed\r\n"}) {
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "PROT P") return std::string(protReply);
            if (cmd == "PASV") return xfer.pasvReply();
            if (cmd.rfind("RETR", 0) == 0) return std::string("150 Opening\r\n226 Done\r\n");
            return usual(cmd);
        });
        Scripted s(peer.port());
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        // Only the flag is set and no handshake takes place, so the scripted server can go on
        // talking in clear text while the client follows its rules for a protected session.
        s.ftp.m_tlsOnControl = true; // as after AUTH TLS
        DataBuffer mem;
        EXPECT_FALSE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log));
        EXPECT_NE(logText(s.log).find("refused to protect the data connection"), std::string::npos);
        std::vector<std::string> cmds = peer.commands();
        // The refusal has to stop the transfer before RETR goes out; failing after that would be
        // too late, since the server would already be sending the file in the clear.
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "RETR f"), 0);
    }
    // A huge announced size: no huge reservation, a clean failure.
    {
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "PASV") return xfer.pasvReply();
            if (cmd.rfind("RETR", 0) == 0)
                return std::string("150 Opening (900000000000 bytes)\r\n226 Done\r\n");
            return usual(cmd);
        });
        Scripted s(peer.port());
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        DataBuffer mem;
        EXPECT_FALSE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log));
        // Ten bytes arrive out of the announced 900000000000, so this counts as a partial
        // transfer. The capacity check after it shows that the announcement was not used directly
        // as a buffer size: the reservation has a fixed upper bound, with 1 MiB allowed on top.
        EXPECT_TRUE(s.ftp.m_partialTransfer);
        EXPECT_LE(mem.getCapacity(), Ftp2::kMaxDownloadReserve + 1024u * 1024u);
    }
    // A data TLS handshake the server closes: an empty file only when the
    // server said the file is empty and its final reply is positive.
    struct {
        const char* announce;
        const char* finalReply;
        bool ok;
    } handshakeCases[] = {{"150 Opening (0 bytes)\r\n", "226 Done\r\n", true},
                          {"150 Opening (0 bytes)\r\n", "451 Failed\r\n", false},
                          {"150 Opening\r\n", "226 Done\r\n", false}};
    for (const auto& c : handshakeCases) {
        SCOPED_TRACE(std::string(c.announce) + c.finalReply);
        // Accepts the data connection and closes it at once, so the client's TLS handshake on it
        // cannot complete.
        LoopbackPeer closer([](int) {});
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "PASV") {
                int p = closer.port();
                return "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
                       std::to_string(p % 256) + ")\r\n";
            }
            if (cmd.rfind("RETR", 0) == 0) return std::string(c.announce) + c.finalReply;
            return usual(cmd);
        });
        Scripted s(peer.port());
        ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
        s.ftp.m_tlsOnControl = true;
        DataBuffer mem;
        bool ok = s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log);
        // The failed handshake is forgiven in one of the three rows. With a 451, or without an
        // announced size of zero, the same closed connection might hide a lost file, so the
        // download has to fail. In no row may any bytes be reported.
        EXPECT_EQ(ok, c.ok) << logText(s.log);
        EXPECT_EQ(mem.getSize(), 0u);
    }
}

} // namespace

namespace {

// The same transfers against proftpd: plain, AUTH TLS, AUTH SSL and
// implicit TLS, each passive (PASV and EPSV) and active, with XCRC after
// every upload and the server's times on downloads.
TEST_F(Ftp2Transfer, ProftpdTable) {
    // At most one of implicit, authTls and authSsl is set in a row, and none of them means plain
    // FTP. Implicit rows go to the second server and set m_ssl, because TLS there starts with the
    // connection and not after an AUTH command.
    struct PMode {
        const char* name;
        bool implicit;
        bool authTls;
        bool authSsl;
        bool passive;
        bool epsv;
    } modes[] = {
        {"plain PASV", false, false, false, true, false},
        {"plain EPSV", false, false, false, true, true},
        {"plain active", false, false, false, false, false},
        {"AUTH TLS PASV", false, true, false, true, false},
        {"AUTH TLS EPSV", false, true, false, true, true},
        {"AUTH TLS active", false, true, false, false, false},
        {"AUTH SSL PASV", false, false, true, true, false},
        {"implicit PASV", true, false, false, true, false},
        {"implicit active", true, false, false, false, false},
    };
    TempDir root, local;
    const std::string data = randomBytes(400000, 11);
    writeFile(root.path + "/data.bin", data);
    writeFile(root.path + "/empty.bin", "");
    utimbuf times{1600000000, 1600000000};
    ::utime((root.path + "/data.bin").c_str(), &times);
    ProftpdServer plain(root.path, g_pki->dir + "/server.pem", g_pki->dir + "/server.key");
    // The final argument makes this the implicit TLS server. Both servers serve the same root
    // directory, which is why the uploads below need names that differ from mode to mode.
    ProftpdServer implicit(root.path, g_pki->dir + "/server.pem", g_pki->dir + "/server.key", true);
    ASSERT_TRUE(plain.ready && implicit.ready);
    for (const PMode& m : modes) {
        SCOPED_TRACE(m.name);
        Ftp2 ftp;
        Logger log;
        ftp.setHostname("localhost");
        ftp.m_port = m.implicit ? implicit.port : plain.port;
        ftp.m_ssl = m.implicit;
        ftp.m_authTls = m.authTls;
        ftp.m_authSsl = m.authSsl;
        ftp.m_passive = m.passive;
        ftp.m_idleTimeoutMs = 5000;
        ftp.m_readTimeoutMs = 5000;
        // Switches on the checksum comparison after uploads; the test makes sure further down that
        // feat() found XCRC on the server, as otherwise these rows would not exercise it.
        ftp.m_autoXcrc = true;
        ftp.setUsername("user");
        ftp.setPassword("secret");
        ASSERT_TRUE(ftp.connectDirect(nullptr, log, nullptr, false)) << logText(log);
        ASSERT_TRUE(ftp.loginWithOtp(log, nullptr)) << logText(log);
        StringBuffer feat;
        ASSERT_TRUE(ftp.feat(false, feat, log, nullptr));
        ftp.setUseEpsv(m.epsv);
        ASSERT_TRUE(ftp.m_hasXcrc);
        if (m.implicit || m.authTls || m.authSsl) {
            EXPECT_TRUE(ftp.controlConnection().serverCertVerified());
        }

        const std::string dl = local.path + "/" + std::string(m.name) + ".dl";
        int64_t size = 0;
        bool r521 = false;
        ASSERT_TRUE(
            ftp.downloadToFile("data.bin", nullptr, nullptr, false, dl.c_str(), log, size, r521))
            << logText(log);
        EXPECT_TRUE(readFile(dl) == data);
        struct stat st;
        ASSERT_EQ(::stat(dl.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1600000000);

        // Resume each way.
        writeFile(dl, data.substr(0, 99999));
        ftp.m_restartNext = true;
        ASSERT_TRUE(
            ftp.downloadToFile("data.bin", nullptr, nullptr, false, dl.c_str(), log, size, r521))
            << logText(log);
        EXPECT_TRUE(readFile(dl) == data);
        // One letter for each setting gives a distinct name per mode: "AUTH TLS EPSV" becomes
        // up-pet.bin and "plain PASV" up-p.bin. A file left by an earlier mode can therefore
        // neither satisfy a later check nor disturb a resume.
        const std::string remote = std::string("up-") + (m.passive ? "p" : "a") +
                                   (m.epsv ? "e" : "") + (m.implicit ? "i" : "") +
                                   (m.authTls ? "t" : "") + (m.authSsl ? "s" : "") + ".bin";
        ASSERT_TRUE(ftp.putFile(remote.c_str(), dl.c_str(), nullptr, nullptr, log)) << logText(log);
        EXPECT_TRUE(readFile(root.path + "/" + remote) == data);
        // Shortens the uploaded copy directly on the server's disk, which stands for an upload
        // that broke off after 12345 bytes; putFile() must send just what follows.
        writeFile(root.path + "/" + remote, data.substr(0, 12345));
        ftp.m_restartNext = true;
        ASSERT_TRUE(ftp.putFile(remote.c_str(), dl.c_str(), nullptr, nullptr, log)) << logText(log);
        EXPECT_TRUE(readFile(root.path + "/" + remote) == data);
        DataBuffer extra;
        extra.append("more", 4);
        ASSERT_TRUE(ftp.appendFromMemory(remote.c_str(), extra, nullptr, nullptr, log));
        EXPECT_TRUE(readFile(root.path + "/" + remote) == data + "more");
        DataBuffer mem;
        ASSERT_TRUE(ftp.downloadToMemory(remote.c_str(), nullptr, nullptr, false, mem, log));
        EXPECT_TRUE(asString(mem) == data + "more");
        // An empty file ("(0 bytes)" from proftpd).
        DataBuffer none;
        ASSERT_TRUE(ftp.downloadToMemory("empty.bin", nullptr, nullptr, false, none, log))
            << logText(log);
        EXPECT_EQ(none.getSize(), 0u);
        ftp.quit(log, nullptr);
    }
    // proftpd requires that data connections resume the control session.
    EXPECT_NE(plain.tlsLog().find("client reused TLS session for data connection"),
              std::string::npos);
    EXPECT_EQ(plain.tlsLog().find("did not reuse"), std::string::npos) << plain.tlsLog();
}

// No command, no data and no handshake flight waits for the server's delayed
// acknowledgement: TCP_NODELAY on the control connection and on each data
// connection, dialled (passive) or accepted (active), plain or under TLS.
TEST_F(Ftp2Transfer, EveryConnectionSendsWithoutNagle) {
    const struct {
        const char* name;
        bool implicit;
        bool authTls;
        bool passive;
    } modes[] = {
        {"AUTH TLS passive", false, true, true}, {"AUTH TLS active", false, true, false},
        {"implicit passive", true, false, true}, {"implicit active", true, false, false},
        {"plain active", false, false, false},
    };
    TempDir root;
    writeFile(root.path + "/small.bin", "small");
    ProftpdServer plain(root.path, g_pki->dir + "/server.pem", g_pki->dir + "/server.key");
    ProftpdServer implicit(root.path, g_pki->dir + "/server.pem", g_pki->dir + "/server.key", true);
    ASSERT_TRUE(plain.ready && implicit.ready);
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        Ftp2 ftp;
        Logger log;
        // The epsv value in this Mode has no effect, since setUp() leaves it alone. authTls stands
        // in for tls, so in the implicit rows setUp() picks the numeric address; the host name is
        // set again below so that the certificate matches there too.
        setUp(ftp, m.implicit ? implicit.port : plain.port,
              Mode{m.name, m.passive, true, m.authTls});
        ftp.setHostname("localhost");
        ftp.m_ssl = m.implicit;
        ASSERT_TRUE(ftp.connectDirect(nullptr, log, nullptr, false)) << logText(log);
        ASSERT_TRUE(ftp.loginWithOtp(log, nullptr)) << logText(log);
        EXPECT_EQ(ftp.controlConnection().isTls(), m.implicit || m.authTls);
        EXPECT_TRUE(ftp.controlConnection().activeSocket().tcpNoDelay());
        // The transfer's own log: its one data connection is the only one
        // opened in it.
        Logger transfer;
        DataBuffer got;
        ASSERT_TRUE(ftp.downloadToMemory("small.bin", nullptr, nullptr, false, got, transfer))
            << logText(transfer);
        EXPECT_EQ(asString(got), "small");
        const std::string text = logText(transfer);
        size_t set = 0;
        // Counts the log lines by searching on from just past each hit. Exactly one is wanted:
        // zero would mean that the data connection kept the delay, and two that a socket outside
        // this transfer was counted.
        for (size_t at = text.find("Setting TCP_NODELAY"); at != std::string::npos;
             at = text.find("Setting TCP_NODELAY", at + 1))
            ++set;
        EXPECT_EQ(set, 1u) << text;
        ftp.quit(log, nullptr);
    }
}

// A full local disk fails the download with the system's reason, not as a
// transfer the server cut short: the old file stays, the session goes on.
// The file is far larger than the sockets between the two can hold, so the
// server is still sending when the disk fills, at any speed: a data
// connection closed under it must not cost the session (proftpd ends a TLS
// session whose data connection breaks). vsftpd reads ABOR only once it has
// sent the whole file.
TEST_F(Ftp2Transfer, FullLocalDiskFailsTheDownloadOnly) {
    // One megabyte of room for a 32 MiB file, so the disk fills early in the transfer while most
    // of the data is still to come.
    testhelp::SmallDisk disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    for (const bool vsftpd : {false, true}) {
        SCOPED_TRACE(vsftpd ? "vsftpd" : "proftpd");
        TempDir root;
        ASSERT_EQ(testhelp::runCommand("head -c 32M /dev/urandom > '" + root.path +
                                       "/big.bin' && printf small > '" + root.path +
                                       "/small.bin' && echo ok"),
                  "ok\n");
        // Only one of the two servers is started in a round. The pointers are declared out here so
        // that the chosen one stays alive through both the plain and the TLS session.
        std::unique_ptr<ProftpdServer> proftpd;
        std::unique_ptr<VsftpdServer> vs;
        int port = 0;
        if (vsftpd) {
            vs = std::make_unique<VsftpdServer>(root.path, g_pki->dir + "/server.pem",
                                                g_pki->dir + "/server.key");
            if (!vs->why.empty()) GTEST_SKIP() << vs->why;
            ASSERT_TRUE(vs->ready);
            port = vs->port;
        } else {
            proftpd = std::make_unique<ProftpdServer>(root.path, g_pki->dir + "/server.pem",
                                                      g_pki->dir + "/server.key");
            ASSERT_TRUE(proftpd->ready);
            port = proftpd->port;
        }
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(tls ? "AUTH TLS" : "plain");
            Ftp2 ftp;
            Logger log;
            setUp(ftp, port, Mode{"", true, false, tls});
            // Servers that see ABOR only after the whole file has gone send
            // all of it: a generous bound for a busy machine.
            ftp.m_readTimeoutMs = 60000;
            if (vsftpd) {
                ftp.setUsername("anonymous");
                ftp.setPassword("guest@example.com");
            }
            ASSERT_TRUE(ftp.connectDirect(nullptr, log, nullptr, false)) << logText(log);
            ASSERT_TRUE(ftp.loginWithOtp(log, nullptr)) << logText(log);
            // Written anew for each session. After the failed download it must still read "old",
            // which shows that the incoming data went to another file.
            writeFile(disk.file("big.bin"), "old");
            int64_t size = 0;
            bool r521 = false;
            EXPECT_FALSE(ftp.downloadToFile("big.bin", nullptr, nullptr, false,
                                            disk.file("big.bin").c_str(), log, size, r521));
            const std::string text = logText(log);
            EXPECT_NE(text.find("There is not enough space on the disk."), std::string::npos)
                << text;
            EXPECT_EQ(text.find("Partial transfer received"), std::string::npos) << text;
            // The flag is reserved for data that the server cut short. Here the client gave up
            // because of its own disk, and the caller must be able to tell the two apart.
            EXPECT_FALSE(ftp.m_partialTransfer);
            EXPECT_EQ(readFile(disk.file("big.bin")), "old");
            // With the old file as the sole entry, the unfinished file must be gone. That matters
            // beyond tidiness: its space has to be free again for the small download that follows.
            EXPECT_EQ(testhelp::runCommand("ls -A '" + disk.path() + "'"), "big.bin\n");
            // The same session downloads the next file.
            ASSERT_TRUE(ftp.isControlConnected()) << logText(log);
            ASSERT_TRUE(ftp.downloadToFile("small.bin", nullptr, nullptr, false,
                                           disk.file("small.bin").c_str(), log, size, r521))
                << logText(log);
            // The small file is deleted after this check, because the next session on the same
            // disk expects to list big.bin and nothing else.
            EXPECT_EQ(readFile(disk.file("small.bin")), "small");
            ::unlink(disk.file("small.bin").c_str());
            ftp.quit(log, nullptr);
        }
    }
}

// After CCC the control channel is clear, the data channels stay protected.
TEST_F(Ftp2Transfer, ProftpdClearCommandChannel) {
    TempDir root;
    ProftpdServer server(root.path, g_pki->dir + "/server.pem", g_pki->dir + "/server.key");
    ASSERT_TRUE(server.ready);
    Ftp2 ftp;
    Logger log;
    ftp.setHostname("localhost");
    ftp.m_port = server.port;
    ftp.m_authTls = true;
    ftp.m_passive = true;
    ftp.m_idleTimeoutMs = 5000;
    ftp.setUsername("user");
    ftp.setPassword("secret");
    ASSERT_TRUE(ftp.connectDirect(nullptr, log, nullptr, false)) << logText(log);
    ASSERT_TRUE(ftp.loginWithOtp(log, nullptr));
    ASSERT_TRUE(ftp.clearCommandChannel(log, nullptr)) << logText(log);
    EXPECT_FALSE(ftp.controlConnection().isTls());
    // The two questions have different answers after CCC: isTls() describes the socket as it is
    // now, while isControlProtected() goes on recording that the session was secured, which the
    // data connections still depend on.
    EXPECT_TRUE(ftp.isControlProtected());
    // Forty transfers in a row over a control channel that is now clear. Length and seed change
    // with i, from 5000 to 5019 bytes, so a payload mixed up with that of another round would not
    // compare equal.
    for (int i = 0; i < 20; ++i) {
        DataBuffer up;
        std::string payload = randomBytes(5000 + i, 100 + i);
        up.append(payload.data(), static_cast<uint32_t>(payload.size()));
        std::string name = "ccc" + std::to_string(i);
        ASSERT_TRUE(ftp.putFromMemory(name.c_str(), up, nullptr, nullptr, log)) << logText(log);
        DataBuffer back;
        ASSERT_TRUE(ftp.downloadToMemory(name.c_str(), nullptr, nullptr, false, back, log));
        EXPECT_TRUE(asString(back) == payload);
    }
    EXPECT_NE(ftp.getSessionLog().getSize(), -1);
    ftp.quit(log, nullptr);
}

// Certificates that must not be accepted, each refused with its reason and
// the connection closed.
TEST_F(Ftp2Transfer, ProftpdRefusesBadCertificates) {
    // The first row uses a good certificate with a host it was not issued for; the other two
    // connect to "localhost" and fail because of the certificate itself. Keeping the faults
    // separate shows which check refused the connection.
    struct {
        const char* cert;
        const char* host;
        const char* reason;
    } cases[] = {
        {"server.pem", "127.0.0.2", "does not match the host name"},
        {"expired.pem", "localhost", "expired"},
        {"unknown.pem", "localhost", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        TempDir root;
        ProftpdServer server(root.path, g_pki->dir + "/" + c.cert, g_pki->dir + "/server.key",
                             false, std::string(c.host) == "127.0.0.2" ? "127.0.0.2" : "127.0.0.1");
        ASSERT_TRUE(server.ready);
        Ftp2 ftp;
        Logger log;
        ftp.setHostname(c.host);
        ftp.m_port = server.port;
        ftp.m_authTls = true;
        ftp.m_idleTimeoutMs = 5000;
        EXPECT_FALSE(ftp.connectDirect(nullptr, log, nullptr, false));
        EXPECT_EQ(ftp.m_connectFailReason, 201);
        EXPECT_NE(logText(log).find(c.reason), std::string::npos) << logText(log);
        // Nothing of the connection is left for a later command.
        EXPECT_FALSE(ftp.isControlConnected());
        EXPECT_FALSE(ftp.checkConnected(false, nullptr, log, false));
    }
}

// A download replaces the local file through a file beside it: the file
// keeps its permissions (a private 0600 file stays private), and a new one
// gets 0666 less the umask, as any program's new file does.
TEST_F(Ftp2Transfer, AReplacedLocalFileKeepsItsPermissions) {
    TempDir root, local;
    writeFile(root.path + "/f.bin", "new content");
    ProftpdServer server(root.path, g_pki->dir + "/server.pem", g_pki->dir + "/server.key");
    ASSERT_TRUE(server.ready);
    Ftp2 ftp;
    Logger log;
    setUp(ftp, server.port, Mode{"", true, false, false});
    ASSERT_TRUE(ftp.connectDirect(nullptr, log, nullptr, false)) << logText(log);
    ASSERT_TRUE(ftp.loginWithOtp(log, nullptr)) << logText(log);
    // umask() can be read only by setting it, so it is set to zero for a moment and then put back.
    // The value is needed to work out the mode of a new file: with a mask of 022, 0666 & ~022 is
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* name;
        mode_t before; // 0: no local file yet
        mode_t after;
    } cases[] = {
        {"private.bin", 0600, 0600}, {"shared.bin", 0754, 0754}, {"fresh.bin", 0, 0666 & ~mask}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = local.path + "/" + c.name;
        if (c.before != 0) {
            writeFile(path, "old");
            // The mode is set explicitly because a file made by writeFile() gets its permissions
            // from the umask, which would make the starting point depend on the machine.
            ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        }
        int64_t size = 0;
        bool r521 = false;
        ASSERT_TRUE(
            ftp.downloadToFile("f.bin", nullptr, nullptr, false, path.c_str(), log, size, r521))
            << logText(log);
        EXPECT_EQ(readFile(path), "new content");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Masks off the file type, which st_mode also carries, and keeps the permission bits
        // together with set-user-ID, set-group-ID and sticky.
        EXPECT_EQ(st.st_mode & 07777, c.after);
    }
    EXPECT_EQ(testhelp::runCommand("ls -A '" + local.path + "'"),
              "fresh.bin\nprivate.bin\nshared.bin\n");
    ftp.quit(log, nullptr);
}

} // namespace

namespace {

// A reply nobody asked for (a second 226 after a download) is read before
// the next command, which gets its own reply and not that one.
TEST(Ftp2Quirks, AnUnaskedReplyDoesNotAnswerTheNextCommand) {
    ScriptedTransfer xfer("0123456789");
    ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
        if (cmd == "PASV") return xfer.pasvReply();
        // The download is finished after the first 226, so the second one is still waiting on the
        // control connection when the client sends its next command.
        if (cmd.rfind("RETR", 0) == 0)
            return std::string("150 Opening (10 bytes)\r\n226 Done\r\n226 Done again\r\n");
        if (cmd.rfind("SIZE", 0) == 0) return std::string("213 77\r\n");
        return usual(cmd);
    });
    Scripted s(peer.port());
    ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
    DataBuffer mem;
    ASSERT_TRUE(s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log)) << logText(s.log);
    // The extra line left with the 226, in the same write: it waits now.
    for (int i = 0; i < 2; ++i) {
        // SIZE is asked twice because a single leftover reply shifts everything after it by one.
        // The first answer shows that the extra 226 was not taken for it, and the second that the
        // replies have stayed in step.
        StringBuffer size;
        ASSERT_TRUE(s.ftp.sizeCmd("f", size, s.log, nullptr)) << logText(s.log);
        EXPECT_STREQ(size.getString(), "77");
    }
    EXPECT_NE(logText(s.log).find("unaskedReply: 226 Done again"), std::string::npos);
}

// A resumed download into memory tried again after a 425 sends the same
// REST the second time: the rest of the file follows the part.
TEST(Ftp2Quirks, ARetryAfter425RepeatsTheRestart) {
    // The data peer sends the second half of the file on each connection, the one belonging to the
    // refused attempt included. Those bytes must not reach the buffer, or "56789" would appear in
    // it twice.
    ScriptedTransfer xfer("56789");
    int retrs = 0;
    ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
        if (cmd == "PASV") return xfer.pasvReply();
        if (cmd.rfind("REST", 0) == 0) return std::string("350 Restarting\r\n");
        // The first RETR is turned down with a 425 and the second accepted. The 10 announced there
        // is the size of the whole file; with five bytes already held, the client has five left to
        // expect, and exactly five arrive.
        if (cmd.rfind("RETR", 0) == 0)
            return std::string(++retrs == 1
                                   ? "425 Can't open data connection: Address already in use\r\n"
                                   : "150 Opening (10 bytes)\r\n226 Done\r\n");
        return usual(cmd);
    });
    Scripted s(peer.port());
    ASSERT_TRUE(s.ftp.connectDirect(nullptr, s.log, nullptr, false));
    DataBuffer mem;
    mem.append("01234", 5);
    // Set once for the whole call, so the retry inside downloadToMemory() has to remember the
    // restart by itself. The buffer's five bytes make it REST 5, and that command is counted
    // below: one for each RETR.
    s.ftp.m_restartNext = true;
    const bool ok = s.ftp.downloadToMemory("f", nullptr, nullptr, false, mem, s.log);
    EXPECT_TRUE(ok) << logText(s.log);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.getData()), mem.getSize()),
              "0123456789");
    int rests = 0;
    for (const std::string& c : peer.commands())
        if (c == "REST 5") ++rests;
    EXPECT_EQ(rests, 2);
}

} // namespace
