// Listings captured from a real FTP server (pyftpdlib on 127.0.0.1, driven
// by python3's ftplib) parse to what os.lstat / os.stat say of the served
// tree.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/os/FileInfo.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"
#include "tests/support/TimeZoneScope.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// The kind is one letter, the size is in bytes, and the mtime is in whole Unix seconds.
struct Facts {
    char kind; // d, f or l
    int64_t size;
    int64_t mtime;
};
// The two views of one name differ for a symbolic link: lstat describes the link itself, stat what
// it points to. The LIST test compares with the first, the MLSD test with the second.
struct Oracle {
    Facts lstat, stat;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each line holds seven tab-separated columns: the name, then kind, size and mtime from lstat,
// then the same three from stat. A line with another number of columns is skipped, and a later
// line for the same name replaces the earlier one.
std::map<std::string, Oracle> readFacts(const std::string& path) {
    std::map<std::string, Oracle> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> col;
        std::istringstream ls(line);
        std::string c;
        while (std::getline(ls, c, '\t'))
            col.push_back(c);
        if (col.size() != 7) continue;
        out[col[0]] = {{col[1][0], std::stoll(col[2]), std::stoll(col[3])},
                       {col[4][0], std::stoll(col[5]), std::stoll(col[6])}};
    }
    return out;
}

// FILETIME counts 100 ns ticks from 1601, which lies 11644473600 seconds before the Unix epoch, so
// t = 0 gives 116444736000000000.
uint64_t unixToFileTime(int64_t t) {
    return static_cast<uint64_t>(t + 11644473600LL) * 10000000ULL;
}

class LiveListing : public ::testing::Test {
protected:
    // The capture runs once for all tests here. Its result is only stored, and SetUp then fails
    // each test with the script's log. If mkdtemp fails, the function returns early and captured
    // stays false.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ts-ftp-listing-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string cmd = "timeout 60 /usr/bin/python3 " TS_SOURCE_DIR
                          "/tests/peers/ftp_listing_capture.py " +
                          dir + " >" + dir + "/capture.log 2>&1";
        // A script killed by timeout also exits non-zero, so a hanging server counts as a failed
        // capture.
        captured = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    void SetUp() override { ASSERT_TRUE(captured) << readFile(dir + "/capture.log"); }
    static std::string dir;
    static bool captured;
    // The server is in UTC; MLSD times are shifted to this zone.
    testhelp::TimeZoneScope m_zone{"TST-13:45"};
};
std::string LiveListing::dir;
bool LiveListing::captured = false;

// The array owns the pieces that split adds, so they are freed on return, once the parser has read
// them.
void parseInto(Ftp2& ftp, const std::string& text, bool mlsd) {
    ExtPtrArray lines;
    lines.setOwnsItems(true);
    StringBuffer sb(text.data(), static_cast<int32_t>(text.size()), 0);
    sb.split('\n', false, false, lines);
    LogNull log;
    if (mlsd)
        ftp.parseMlsdListing(lines, log, false);
    else
        ftp.parseDirListing(lines, log);
}

TEST_F(LiveListing, UnixListingAgreesWithLstat) {
    for (const char* label : {"root", "sub"}) {
        auto oracle = readFacts(dir + "/" + label + ".facts");
        ASSERT_FALSE(oracle.empty()) << label;
        Ftp2 ftp;
        parseInto(ftp, readFile(dir + "/" + label + ".list"), false);
        EXPECT_EQ(ftp.m_listingType, 0) << label;
        ASSERT_EQ(ftp.getNumDirEntries(), static_cast<int32_t>(oracle.size())) << label;
        for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i) {
            const FileInfo* e = ftp.getDirEntry(i);
            std::string name = e->m_path.getString();
            ASSERT_TRUE(oracle.count(name)) << "unexpected name " << name;
            const Facts& f = oracle[name].lstat;
            SCOPED_TRACE(name);
            EXPECT_EQ(e->m_isDirectory != 0, f.kind == 'd');
            EXPECT_EQ(e->m_isLink != 0, f.kind == 'l');
            EXPECT_EQ(e->m_size64, f.size);
            // The listing gives minutes for recent files and the date alone
            // (read as noon) for older ones; the server lists UTC.
            uint64_t minute = unixToFileTime(f.mtime - f.mtime % 60);
            // An mtime of 1700000000 gives 1699999980 as its minute and 1699963200 as noon of its
            // day.
            uint64_t noon = unixToFileTime(f.mtime - f.mtime % 86400 + 12 * 3600);
            EXPECT_TRUE(e->m_lastWrite.get64() == minute || e->m_lastWrite.get64() == noon);
            // Two entries of the same name cannot both pass this, so with the equal counts and the
            // name check above the entries are exactly the oracle's names.
            EXPECT_EQ(ftp.dirEntryIndexByName(name.c_str()), i);
        }
    }
}

TEST_F(LiveListing, MlsdAgreesWithStat) {
    // POSIX zone strings count west as positive, so TST-13:45 lies 13:45 east of UTC, or 49500
    // seconds. The odd minutes expose a shift made in whole hours.
    const int64_t zoneShift = 13 * 3600 + 45 * 60;
    for (const char* label : {"root", "sub"}) {
        auto oracle = readFacts(dir + "/" + label + ".facts");
        Ftp2 ftp;
        parseInto(ftp, readFile(dir + "/" + label + ".mlsd"), true);
        ASSERT_EQ(ftp.getNumDirEntries(), static_cast<int32_t>(oracle.size())) << label;
        for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i) {
            const FileInfo* e = ftp.getDirEntry(i);
            std::string name = e->m_path.getString();
            ASSERT_TRUE(oracle.count(name)) << "unexpected name " << name;
            // stat follows links, so a link is expected to appear as the directory or file it
            // leads to.
            const Facts& f = oracle[name].stat;
            SCOPED_TRACE(name);
            EXPECT_EQ(e->m_isDirectory != 0, f.kind == 'd');
            EXPECT_EQ(e->m_isFile != 0, f.kind == 'f');
            if (f.kind == 'f') {
                EXPECT_EQ(e->m_size64, f.size);
            }
            // MLSD times carry seconds, so unlike the LIST test this one demands the exact second.
            EXPECT_EQ(e->m_lastWrite.get64(), unixToFileTime(f.mtime + zoneShift));
        }
    }
}

} // namespace
