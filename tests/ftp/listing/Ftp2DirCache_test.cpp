// The listing of the current remote directory: which command fetches it,
// when the cached one is reused, 550 as an empty listing, the listing
// charset and the CWD probe, against a scripted server with real data
// connections.
#include "core/log/Logger.h"
#include "core/os/FileInfo.h"
#include "ftp/Ftp2.h"
#include "platform/certstore.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/ScopedCodePages.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

const char* kList = "-rw-r--r-- 1 u g 4 Jan 01 2020 one.txt\\r\\n"
                    "-rw-r--r-- 1 u g 5 Jan 01 2020 two.bin\\r\\n"
                    "drwxr-xr-x 2 u g 0 Jan 01 2020 sub\\r\\n";
const char* kMlsd = "type=file;size=4;modify=20200101000000; one.txt\\r\\n"
                    "type=file;size=5;modify=20200101000000; two.bin\\r\\n"
                    "type=dir;modify=20200101000000; sub\\r\\n";

std::string spec(const std::string& syst, const std::string& feat,
                 const std::string& rootExtra = "") {
    return "{\"syst\": \"" + syst + "\", \"feat\": [" + feat +
           "], \"dirs\": {\"/\": {\"list\": \"" + kList + "\", \"mlsd\": \"" + kMlsd + "\"" +
           rootExtra +
           "}, \"/sub\": {\"list\": \"\", \"mlsd\": \"\"}, \"/gone\": {\"code\": 550}}}";
}

bool connect(Ftp2& ftp, int port, Logger& log) {
    ftp.setHostname(ftp.m_authTls ? "localhost" : "127.0.0.1");
    ftp.m_port = port;
    ftp.m_passive = true;
    ftp.m_idleTimeoutMs = ftp.m_readTimeoutMs = 5000;
    ftp.setUsername("user");
    ftp.setPassword("secret");
    StringBuffer out;
    return ftp.connectDirect(nullptr, log, nullptr, false) && ftp.loginWithOtp(log, nullptr) &&
           ftp.syst(out, log, nullptr) && ftp.feat(false, out, log, nullptr);
}

// The listing commands the server received, in order.
std::vector<std::string> listings(const ListingFtpServer& server) {
    std::vector<std::string> out;
    for (const std::string& c : server.commands())
        if (c.rfind("LIST", 0) == 0 || c.rfind("MLSD", 0) == 0) out.push_back(c);
    return out;
}

std::vector<std::string> names(Ftp2& ftp) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i)
        out.push_back(ftp.getDirEntry(i)->m_path.getString());
    return out;
}

TEST(Ftp2DirCache, CommandByServerAndPattern) {
    struct Case {
        const char* server; // mlsd, plain or bsd
        const char* pattern;
        bool full;
        const char* command;
        std::vector<std::string> names;
    };
    const std::vector<std::string> all = {"one.txt", "two.bin", "sub"};
    const Case cases[] = {
        {"mlsd", "*", true, "MLSD", all},
        {"mlsd", "**", true, "MLSD", all},
        {"mlsd", "*.*", true, "MLSD", all},
        {"mlsd", "*.txt", true, "LIST *.txt", all},
        {"mlsd", "one.txt", true, "MLSD one.txt", all},
        {"mlsd", "one.txt", false, "LIST one.txt", all},
        {"plain", "*", true, "LIST", all},
        // The pattern's blanks are its own.
        {"plain", " **.txt ", true, "LIST  *.txt ", all},
        // A BSD server ignores patterns: none is sent and the parser filters.
        {"bsd", "*.txt", true, "LIST", {"one.txt"}},
    };
    ListingFtpServer mlsd(spec("215 UNIX Type: L8", "\"MLSD\", \"UTF8\""));
    ListingFtpServer plain(spec("215 UNIX Type: L8", "\"UTF8\""));
    ListingFtpServer bsd(spec("215 UNIX Type: L8 Version: BSD-44", "\"UTF8\""));
    ASSERT_TRUE(mlsd.ready && plain.ready && bsd.ready);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.pattern);
        ListingFtpServer& server = std::string(c.server) == "mlsd"    ? mlsd
                                   : std::string(c.server) == "plain" ? plain
                                                                      : bsd;
        Ftp2 ftp;
        Logger log;
        ASSERT_TRUE(connect(ftp, server.port, log));
        ftp.setListPattern(c.pattern);
        StringBuffer text;
        ASSERT_TRUE(ftp.ListDir(c.pattern, c.full, nullptr, log, false, nullptr, text));
        ASSERT_FALSE(listings(server).empty());
        EXPECT_EQ(listings(server).back(), c.command);
        EXPECT_EQ(names(ftp), c.names);
        EXPECT_NE(std::string(text.getString()).find("one.txt"), std::string::npos);
        // Only a full listing stands in the cache.
        EXPECT_EQ(ftp.m_listingValid, c.full);
        StringBuffer logged;
        log.getText(logged);
        const bool mlsdHint =
            std::string(logged.getString()).find("Using LIST instead") != std::string::npos;
        EXPECT_EQ(mlsdHint, std::string(c.server) == "mlsd" && std::string(c.pattern) == "*.txt");
        ftp.quit(log, nullptr);
    }
}

TEST(Ftp2DirCache, OneListingUntilInvalidated) {
    ListingFtpServer server(spec("215 UNIX Type: L8", "\"MLSD\", \"UTF8\""));
    ASSERT_TRUE(server.ready);
    Ftp2 ftp;
    Logger log;
    ASSERT_TRUE(connect(ftp, server.port, log));
    StringBuffer text;
    auto fetches = [&] { return listings(server).size(); };

    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(ftp.getNumDirEntries(), 3);
    EXPECT_EQ(ftp.dirEntrySizeByName("two.bin"), 5);
    EXPECT_EQ(ftp.dirEntrySizeByName("nothing"), -1);

    // Each of these drops the cached listing.
    ASSERT_TRUE(ftp.cwd("/", log, nullptr));
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    EXPECT_EQ(fetches(), 2u);
    ftp.setListPattern("*");
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    EXPECT_EQ(fetches(), 3u);
    ftp.m_listingValid = false;
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    EXPECT_EQ(fetches(), 4u);

    // 550: an empty listing that is valid and cached.
    ASSERT_TRUE(ftp.cwd("/gone", log, nullptr));
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    EXPECT_TRUE(ftp.m_listingValid);
    EXPECT_EQ(ftp.getNumDirEntries(), 0);
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    EXPECT_EQ(fetches(), 5u);
    ftp.quit(log, nullptr);
}

TEST(Ftp2DirCache, ListingCharsetAndProbe) {
    // A Latin-1 byte E9 in a name (the server sends the raw byte).
    ListingFtpServer server("{\"syst\": \"215 UNIX Type: L8\", \"feat\": [], \"dirs\": {\"/\": "
                            "{\"list\": \"-rw-r--r-- 1 u g 4 Jan 01 2020 caf\\udce9.txt\\r\\n"
                            "-rw-r--r-- 1 u g 4 Jan 01 2020 plain.txt\\r\\n"
                            "drwxr-xr-x 2 u g 0 Jan 01 2020 sub\\r\\n\"}, \"/sub\": {}}}");
    ASSERT_TRUE(server.ready);
    Ftp2 ftp;
    Logger log;
    ASSERT_TRUE(connect(ftp, server.port, log));
    ftp.m_dirListingCharset.setString("iso-8859-1");
    StringBuffer text;
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    ASSERT_EQ(ftp.getNumDirEntries(), 3);
    EXPECT_EQ(std::string(ftp.getDirEntry(0)->m_path.getString()), "caf\xC3\xA9.txt");
    EXPECT_EQ(ftp.dirEntryIndexByName("caf\xC3\xA9.txt"), 0);

    // Entries of unknown type are settled by changing into them.
    for (int32_t i = 0; i < 3; ++i) {
        ftp.getDirEntry(i)->m_isDirectory = 0;
        ftp.getDirEntry(i)->m_isFile = 0;
    }
    EXPECT_FALSE(ftp.probeIsDirectory(1, log, nullptr));
    EXPECT_TRUE(ftp.probeIsDirectory(2, log, nullptr));
    EXPECT_TRUE(ftp.getDirEntry(1)->m_isFile);
    EXPECT_FALSE(ftp.probeIsDirectory(7, log, nullptr));
    // Settled once: the answers come from the entries now, and the cache
    // still holds the listed folder.
    const size_t before = server.commands().size();
    EXPECT_TRUE(ftp.probeIsDirectory(2, log, nullptr));
    EXPECT_EQ(server.commands().size(), before);
    EXPECT_TRUE(ftp.m_listingValid);
    std::vector<std::string> cwds;
    for (const std::string& c : server.commands())
        if (c.rfind("CWD", 0) == 0) cwds.push_back(c);
    EXPECT_EQ(cwds, (std::vector<std::string>{"CWD plain.txt", "CWD sub", "CWD .."}));
    StringBuffer pwd;
    ASSERT_TRUE(ftp.pwd(pwd, log, nullptr));
    EXPECT_EQ(std::string(pwd.getString()), "/");
    ftp.quit(log, nullptr);
}

// Under a windows-1252 code page a listing in it ("ansi") keeps each name
// as the bytes the server sent: bytes the code page does not define (0x81,
// 0x8D) read as U+FFFD, a name holding U+FFFD finds no entry, and a
// command for an entry (the CWD probe) carries the listed bytes, as does
// the way back to a folder PWD named with them.
TEST(Ftp2DirCache, ListedNamesKeepTheServersBytes) {
    testhelp::ScopedCodePages western(1252);
    ListingFtpServer server(
        "{\"syst\": \"215 UNIX Type: L8\", \"feat\": [], \"dirs\": {\"/\": "
        "{\"list\": \"-rw-r--r-- 1 u g 4 Jan 01 2020 c.txt\\r\\n"
        "-rw-r--r-- 1 u g 4 Jan 01 2020 c\\udc81.txt\\r\\n"
        "-rw-r--r-- 1 u g 4 Jan 01 2020 caf\\udce9.txt\\r\\n"
        "drwxr-xr-x 2 u g 0 Jan 01 2020 d\\udc8d\\r\\n\"}, \"/d\\udc8d\": {}}}");
    ASSERT_TRUE(server.ready);
    Ftp2 ftp;
    Logger log;
    ASSERT_TRUE(connect(ftp, server.port, log));
    ASSERT_STREQ(ftp.m_dirListingCharset.getString(), "ansi");
    StringBuffer text;
    ASSERT_TRUE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(names(ftp), (std::vector<std::string>{"c.txt", "c" + fffd + ".txt", "caf\xC3\xA9.txt",
                                                    "d" + fffd}));
    EXPECT_NE(std::string(text.getString()).find("c" + fffd + ".txt"), std::string::npos);
    const std::vector<std::string> sent = {"c.txt", "c\x81.txt", "caf\xE9.txt", "d\x8D"};
    for (int32_t i = 0; i < 4; ++i) {
        RemoteName name;
        ASSERT_TRUE(ftp.dirEntryRemoteName(i, name));
        EXPECT_TRUE(name.isListed());
        EXPECT_EQ(std::string(name.bytes().getString(), name.bytes().getSize()), sent[i]);
    }
    EXPECT_EQ(ftp.dirEntryIndexByName("c.txt"), 0);
    EXPECT_EQ(ftp.dirEntryIndexByName("caf\xC3\xA9.txt"), 2);
    EXPECT_EQ(ftp.dirEntryIndexByName(("c" + fffd + ".txt").c_str()), -1);

    ftp.getDirEntry(3)->m_isDirectory = 0;
    EXPECT_TRUE(ftp.probeIsDirectory(3, log, nullptr)) << [&] {
        StringBuffer t;
        log.getText(t);
        return std::string(t.getString());
    }();
    ASSERT_TRUE(ftp.cwd(RemoteName::listed("d\x8D", StringBuffer("d")), log, nullptr));
    StringBuffer shown;
    RemoteName here;
    ASSERT_TRUE(ftp.pwd(shown, log, nullptr, &here));
    EXPECT_EQ(std::string(shown.getString()), "/d" + fffd);
    EXPECT_EQ(std::string(here.bytes().getString()), "/d\x8D");
    // Text with U+FFFD never goes out as a name.
    EXPECT_FALSE(ftp.cwd(shown.getString(), log, nullptr));
    std::vector<std::string> cwds;
    for (const std::string& c : server.commands())
        if (c.rfind("CWD", 0) == 0) cwds.push_back(c);
    EXPECT_EQ(cwds, (std::vector<std::string>{"CWD d\x8D", "CWD ..", "CWD d\x8D"}));
    ftp.quit(log, nullptr);
}

// A protected session whose server closes the listing's data connection
// before the TLS handshake: no listing, whatever the server's final reply
// says (a listing sent in clear ends the same way).
TEST(Ftp2DirCache, DataConnectionClosedBeforeTls) {
    TestPki pki;
    ASSERT_TRUE(pki.make());
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");
    for (const char* final : {"226 Nothing to list", "451 Local error"}) {
        SCOPED_TRACE(final);
        ListingFtpServer server("{\"feat\": [], \"tls\": [\"" + pki.dir + "/server.pem\", \"" +
                                pki.dir + "/server.key\"], \"close_data_final\": \"" + final +
                                "\", \"dirs\": {\"/\": {}}}");
        ASSERT_TRUE(server.ready);
        Ftp2 ftp;
        Logger log;
        ftp.m_authTls = true;
        ASSERT_TRUE(connect(ftp, server.port, log));
        StringBuffer text;
        EXPECT_FALSE(ftp.ensureDirListing(nullptr, nullptr, log, false, text));
        EXPECT_EQ(ftp.getNumDirEntries(), 0);
        EXPECT_FALSE(ftp.m_listingValid);
        ftp.quit(log, nullptr);
    }
}

} // namespace
