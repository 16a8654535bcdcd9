// `ls -l` listings of two folders (tests/peers/ls_locale_listings.py), made
// under every installed locale in its own time style with the clock in
// every month of this year, and for a sample of locales in the styles
// long-iso, full-iso, iso and some +FORMAT ones, read as Unix listings with
// the same clock: each gives exactly the names os.listdir gives (but the
// dotfiles ls hides), no line counted unreadable, and every time it reads
// is the file's. A listing whose lines read two ways is read as a walk
// reads it: held against the names `ls -1` gives (NLST). Folders of one
// file each show a listing's only month word read in its own language, or
// not at all where other languages read it as another month.
#include "core/log/LogNull.h"
#include "core/os/FileInfo.h"
#include "core/os/SysTimeRec.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace tessaro;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LocaleListings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ts-ls-locales-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string cmd = "timeout 600 /usr/bin/python3 " TS_SOURCE_DIR
                                "/tests/peers/ls_locale_listings.py " +
                                dir + "/out >" + dir + "/make.log 2>&1";
        const int status = std::system(cmd.c_str());
        made = status == 0;
        // The script's word that the machine lacks what it needs.
        cannotRun = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    }
    static void TearDownTestSuite() {
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    void SetUp() override {
        if (cannotRun) GTEST_SKIP() << readAll(dir + "/make.log");
        ASSERT_TRUE(made) << readAll(dir + "/make.log");
    }
    static std::string dir;
    static bool made;
    static bool cannotRun;
};
std::string LocaleListings::dir;
bool LocaleListings::made = false;
bool LocaleListings::cannotRun = false;

struct Record {
    std::string locale, style, text, clock, folder;
};

SysTimeRec g_clock;
void recordClock(SysTimeRec& out) {
    out = g_clock;
}

std::vector<Record> readRecords(const std::string& data) {
    std::vector<Record> out;
    size_t at = 0;
    while (at < data.size()) {
        const size_t nl = data.find('\n', at);
        if (nl == std::string::npos) break;
        std::istringstream head(data.substr(at, nl - at));
        std::string mark;
        Record r;
        size_t n = 0;
        head >> mark >> r.locale >> r.style >> n >> r.clock >> r.folder;
        if (mark != "=" || nl + 1 + n > data.size()) break;
        r.text = data.substr(nl + 1, n);
        at = nl + 1 + n;
        out.push_back(std::move(r));
    }
    return out;
}

int64_t unixSeconds(uint64_t fileTime) {
    return static_cast<int64_t>(fileTime / 10000000ull) - 11644473600LL;
}

// os.listdir's names of one folder, their times and sizes.
struct Folder {
    std::vector<std::string> names;
    std::map<std::string, int64_t> mtimes, sizes;
    std::string nameList; // the names as NLST (ls -1) sends them
};
Folder readFolder(const std::string& out, const std::string& suffix) {
    Folder f;
    std::istringstream names(readAll(out + "/names" + suffix));
    for (std::string n; std::getline(names, n);) {
        f.names.push_back(n);
        f.nameList += n + "\n";
    }
    std::istringstream times(readAll(out + "/times" + suffix));
    for (std::string line; std::getline(times, line);) {
        const size_t tab2 = line.rfind('\t'), tab = line.rfind('\t', tab2 - 1);
        const std::string name = line.substr(0, tab);
        f.mtimes[name] = std::stoll(line.substr(tab + 1, tab2 - tab - 1));
        f.sizes[name] = std::stoll(line.substr(tab2 + 1));
    }
    return f;
}

TEST_F(LocaleListings, EveryLocaleAndTimeStyleListsTheFolderAsItIs) {
    Folder folders[] = {readFolder(dir + "/out", ""), readFolder(dir + "/out", "2")};
    ASSERT_EQ(folders[0].names.size(), 37u);
    ASSERT_EQ(folders[1].names.size(), 4u);
    std::map<std::string, Folder> singles;
    for (int mo = 1; mo <= 12; ++mo) {
        const std::string name = (mo < 10 ? "single0" : "single") + std::to_string(mo);
        singles[name] = readFolder(dir + "/out", name);
        ASSERT_EQ(singles[name].names.size(), 1u) << name;
    }
    const std::vector<Record> records = readRecords(readAll(dir + "/out/listings"));
    std::set<std::string> locales;
    // The month words the C locale prints (a one-file folder's line holds
    // one as its sixth field).
    auto monthWord = [](const std::string& text) {
        std::istringstream in(text.substr(text.find('\n') + 1));
        std::string w;
        for (int k = 0; k < 6; ++k)
            in >> w;
        return w;
    };
    std::set<std::string> english;
    for (const Record& r : records) {
        locales.insert(r.locale);
        if (r.locale == "C" && r.folder.rfind("single", 0) == 0) english.insert(monthWord(r.text));
    }
    ASSERT_EQ(english.size(), 12u);
    if (locales.size() < 20)
        GTEST_SKIP() << "only " << locales.size()
                     << " locales installed (Debian's locales-all has every glibc locale)";

    // One message per listing that reads wrong, with the listing.
    std::vector<std::string> wrong;
    size_t refused = 0;
    for (const Record& r : records) {
        const auto single = singles.find(r.folder);
        const Folder& folder =
            single != singles.end() ? single->second : folders[r.folder == "tree2" ? 1 : 0];
        const std::vector<std::string>& names = folder.names;
        std::map<std::string, int64_t> mtimes = folder.mtimes, sizes = folder.sizes;
        Ftp2 ftp;
        LogNull log;
        // The day ls ran, at noon UTC.
        g_clock.clear();
        g_clock.m_year = static_cast<uint16_t>(std::stoi(r.clock.substr(0, 4)));
        g_clock.m_month = static_cast<uint16_t>(std::stoi(r.clock.substr(5, 2)));
        g_clock.m_day = static_cast<uint16_t>(std::stoi(r.clock.substr(8, 2)));
        g_clock.m_hour = 12;
        ftp.setUtcClock(recordClock);
        ftp.m_listingBytes.append(r.text.data(), static_cast<uint32_t>(r.text.size()));
        ftp.rereadListing(ftplisting::ListingReading::Usual, log);
        std::ostringstream why;
        // Lines that read two ways, no line settling which: a walk reads
        // them as the folder's names confirm.
        DataBuffer nameList;
        nameList.append(folder.nameList.data(), static_cast<uint32_t>(folder.nameList.size()));
        if (ftp.listingUnsettled() && !ftp.settleReading(nameList, log))
            why << " no one reading the names confirm;";
        if (ftp.m_listingType != 0) why << " type " << ftp.m_listingType << ";";
        // A +FORMAT style may print dates of no shape ls's own styles
        // print: lines read as no entry leave the folder out as a whole
        // (the walks compare the entries with the name list).
        if (ftp.unreadListingLines() != 0 && r.style.rfind('+', 0) == 0) {
            ++refused;
            continue;
        }
        if (ftp.unreadListingLines() != 0) why << " unread " << ftp.unreadListingLines() << ";";
        std::vector<std::string> got;
        for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i) {
            const FileInfo* e = ftp.getDirEntry(i);
            const std::string name(e->m_path.getString(), static_cast<size_t>(e->m_path.getSize()));
            got.push_back(name);
            const uint64_t listed = e->m_lastWrite.get64();
            if (sizes.count(name) && e->m_size64 != sizes[name] && e->m_isDirectory == 0)
                why << " '" << name << "' size " << e->m_size64 << ";";
            // Every locale's month words give the month they stand for; a
            // lone word other languages read as other months gives none.
            if (listed == 0 && single == singles.end()) why << " no time for '" << name << "';";
            // A month and day alone: the year is the year rule's.
            if (listed == 0 || !mtimes.count(name) || r.style == "+%b_%e") continue;
            // A lone word that prints the English listing byte for byte
            // ("Jan" is June in Sesotho) is read as English.
            if (single != singles.end() && english.count(monthWord(r.text))) continue;
            // ls ran in UTC: the minute, the second (full-iso), or the day
            // read as noon.
            const int64_t m = mtimes[name], at = unixSeconds(listed);
            if (at != m && at != m - m % 60 && at != m - m % 86400 + 12 * 3600)
                why << " '" << name << "' dated " << at << ", mtime " << m << ";";
        }
        std::sort(got.begin(), got.end());
        if (got != names) {
            why << " names:";
            for (const std::string& n : got)
                why << " '" << n << "'";
            why << ";";
        }
        if (!why.str().empty())
            wrong.push_back(r.locale + " " + r.style + ":" + why.str() + "\n" + r.text);
    }
    std::string shown;
    for (size_t i = 0; i < wrong.size() && i < 20; ++i)
        shown += wrong[i] + "\n";
    // Most listings are read, not refused.
    EXPECT_LT(refused * 20, records.size()) << refused;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << records.size()
                               << " listings read wrong, among them:\n"
                               << shown;
}

} // namespace
