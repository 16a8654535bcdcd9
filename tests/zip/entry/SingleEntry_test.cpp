// One entry on its own, as the entry plug-in uses it: every value read from
// archives made by Info-ZIP zip and python3's zipfile against zipinfo -v and
// zipfile (in a zone far from UTC, with "now" fixed), the setters of every
// kind and what python3 reads after the archive is written, extraction of
// one entry against unzip -p, hostile names, and the walk to the next entry.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/SysTimeRec.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/TimeZoneScope.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/handles/ZipEntryDn.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

// The script is used in two ways: "make" fills a directory with the archives once for the suite,
// and "list" prints the expected values of one archive as tab-separated rows.
const std::string kFixtures = std::string(TS_SOURCE_DIR) + "/tests/zip/entry/entry_fixtures.py";

// "Now" for every test here: 2031-07-04 05:06:08 UTC, a Friday.
constexpr uint64_t kNow = 135853815680000000ull;
// A plain function, because setUtcClock takes a function to call. The value counts 100-nanosecond
// steps since 1601.
uint64_t fixedNow() {
    return kNow;
}

// Lets a std::string be passed where an XString reference is wanted. As a temporary it lives until
// the end of the full statement, so it suits a call argument but not a reference that is kept.
struct Text {
    explicit Text(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Turns two digits into one byte, so "6e6f" gives "no". A single digit left at the end is dropped.
// Comments come from the script in hex, so a tab or newline in one cannot break a row.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Splits the script's output into lines and each line at its tabs. Empty cells are kept, also at
// the end of a line: "a", two tabs and "b" give three cells, the middle one empty. Column numbers
// therefore stay fixed when a comment is empty.
std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            // For the last cell tab is npos, and the huge count that results is cut by substr to
            // the rest of the line.
            cells.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        out.push_back(cells);
    }
    return out;
}

// Dates are compared as text, so a failed check prints both in readable form. The weekday and
// milliseconds are part of it and must match too.
std::string fields(const SysTimeRec& t) {
    std::ostringstream s;
    s << t.m_year << '-' << t.m_month << '-' << t.m_day << ' ' << t.m_hour << ':' << t.m_minute
      << ':' << t.m_second << " dow " << t.m_dayOfWeek << " ms " << t.m_milliseconds;
    return s.str();
}

// The weekday is given by the caller and not worked out, with Sunday as 0, so Friday is 5.
// Milliseconds are left as a new SysTimeRec has them.
SysTimeRec date(int y, int mo, int d, int h, int mi, int s, int dow) {
    SysTimeRec t;
    t.m_year = static_cast<uint16_t>(y);
    t.m_month = static_cast<uint16_t>(mo);
    t.m_day = static_cast<uint16_t>(d);
    t.m_hour = static_cast<uint16_t>(h);
    t.m_minute = static_cast<uint16_t>(mi);
    t.m_second = static_cast<uint16_t>(s);
    t.m_dayOfWeek = static_cast<uint16_t>(dow);
    return t;
}

std::string nameOf(ClsZipEntry2& e) {
    StringBuffer sb;
    e.getFileName(sb);
    return sb.getString();
}

std::string commentOf(ClsZipEntry2& e) {
    StringBuffer sb;
    e.getComment(sb);
    return sb.getString();
}

// The archives are made once and shared by all tests, so a test that works on a changed archive
// makes a copy or its own first. The time zone and the clock are set anew for each test and taken
// back afterwards.
class SingleEntry : public ::testing::Test {
protected:
    // An assertion stops the setup if the script fails, since no test on the shared archives would
    // mean anything without them.
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        ASSERT_EQ(0, shellStatus(std::string(kPython) + " " + kFixtures + " make " +
                                 quote(s_dir->path())));
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override {
        // Fourteen hours east of UTC: any zone conversion moves the day.
        m_zone = std::make_unique<testhelp::TimeZoneScope>("Pacific/Kiritimati");
        // The clock is static and so shared by every entry in the process. With it fixed, a date
        // that falls back to "now" can be compared exactly.
        ClsZipEntry2::setUtcClock(fixedNow);
    }
    void TearDown() override {
        // Left in place, the fixed clock would reach into later tests of the same process.
        ClsZipEntry2::setUtcClock(nullptr);
        m_zone.reset();
    }

    static std::string fixture(const char* name) { return s_dir->path() + "/" + name; }
    // Each row has 14 cells: name, comment in hex, size, packed size, method, CRC, directory mark,
    // then year, month, day, hour, minute, second and weekday.
    static std::string oracle(const std::string& archive) {
        return runCommand(std::string(kPython) + " " + kFixtures + " list " + quote(archive));
    }

    static TempDir* s_dir;
    // Held by pointer so that the zone begins in SetUp and ends in TearDown.
    std::unique_ptr<testhelp::TimeZoneScope> m_zone;
};

TempDir* SingleEntry::s_dir = nullptr;

TEST_F(SingleEntry, ValuesOfReadEntriesMatchZipinfoAndZipfile) {
    for (const char* archive : {"zip.zip", "py.zip", "enc.zip"}) {
        SCOPED_TRACE(archive);
        const auto expected = rows(oracle(fixture(archive)));
        // Without rows the loop below would check nothing and the test would pass.
        ASSERT_FALSE(expected.empty());
        ZipDn dn;
        ASSERT_TRUE(dn.OpenZip(Text(fixture(archive)), nullptr));
        // Walked the way a script walks: first entry, then next after next.
        std::unique_ptr<ZipEntryDn> h(dn.FirstEntry());
        // Rows and handles move on together, so the order of the entries is checked along with
        // their values.
        for (const auto& row : expected) {
            ASSERT_EQ(row.size(), 14u);
            // A null handle here means that the walk ended before the script's list did.
            ASSERT_NE(h, nullptr) << row[0];
            ClsZipEntry2* e = h->resolve();
            ASSERT_NE(e, nullptr);
            SCOPED_TRACE(row[0]);
            EXPECT_EQ(nameOf(*e), row[0]);
            EXPECT_EQ(commentOf(*e), unhex(row[1]));
            EXPECT_EQ(e->uncompressedLength32(), std::stoi(row[2]));
            EXPECT_EQ(e->compressedLength32(), std::stoi(row[3]));
            EXPECT_EQ(e->getCompressionMethod(), std::stoi(row[4]));
            // Read as unsigned, because a CRC uses all 32 bits and can be too large for an int.
            EXPECT_EQ(e->getCrc(), std::stoul(row[5]));
            EXPECT_EQ(e->isDirectory() ? 1 : 0, std::stoi(row[6]));
            EXPECT_EQ(e->getEntryType(), ClsZipEntry2::kMapped);
            // An entry that was read reports 6, whatever level its maker used.
            EXPECT_EQ(e->getCompressionLevel(), 6);
            // The stamp as stored; years past 2100 take the current UTC year,
            // and a day that year lacks becomes the first.
            int year = std::stoi(row[7]), day = std::stoi(row[9]);
            const int month = std::stoi(row[8]);
            if (year > 2100) {
                year = 2031;
                // For example, a stored 2104-02-29 is expected as 2031-02-01, since 2031 is no
                // leap year.
                if (month == 2 && day == 29) day = 1;
            }
            SysTimeRec got;
            e->getFileDateTime(got);
            EXPECT_EQ(fields(got),
                      fields(date(year, month, day, std::stoi(row[10]), std::stoi(row[11]),
                                  std::stoi(row[12]), std::stoi(row[13]))));
            // The next handle is fetched before reset deletes the current one.
            h.reset(h->nextEntry());
        }
        // The walk must end with the list; a handle left over would be an entry that the script
        // did not see.
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(SingleEntry, ForcedZip64RecordGivesItsRealSizes) {
    TempDir t;
    ASSERT_TRUE(writeFile(t.path() + "/f.txt", "forced zip64 record\n"));
    // The -fz option forces Zip64 fields even for this tiny file.
    ASSERT_EQ(0, shellStatus("cd " + quote(t.path()) + " && zip -q -fz z.zip f.txt"));
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(Text(t.path() + "/z.zip"), nullptr));
    ClsZipEntry2* e = dn.zip()->entryAt(0);
    ASSERT_NE(e, nullptr);
    // 20 is the length of the text with its newline. A Zip64 record can carry a marker in place of
    // a 32-bit size, and taking that for the size would show here.
    EXPECT_EQ(e->uncompressedLength32(), 20);
    ASSERT_TRUE(e->extractOne(Text(t.path() + "/out"), nullptr, false));
    EXPECT_EQ(readAll(t.path() + "/out/f.txt"), "forced zip64 record\n");
}

// Packs the bytes the way a ZIP entry of method 8 holds them: the negative window size leaves out
// the zlib header and trailer. The short texts used here fit into the output with its 1024 spare
// bytes, so a single call with Z_FINISH completes the stream.
std::string rawDeflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(data.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer down to the bytes written; the zeros behind them are not part of the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A data entry holding the given bytes.
ZipEntryDn* dataEntry(ZipDn& dn, const std::string& name, const std::string& bytes) {
    DataBuffer deflated;
    // appendCompressed takes bytes that are already deflated, so they are packed here first.
    const std::string d = rawDeflate(bytes);
    deflated.append(d.data(), static_cast<uint32_t>(d.size()));
    LogNull log;
    // The caller owns the handle that is returned; the tests put it into a unique_ptr.
    return dn.appendCompressed(Text(name), deflated, log);
}

// One entry of each kind gets the same treatment: name, comment, level, method and date are set
// and read back, then the archive is written and python3 is asked what arrived.
TEST_F(SingleEntry, SettersOfEveryKindReadBackAndSurviveWriting) {
    TempDir t;
    // The shared archive is copied, so that no other test meets what is done here.
    ASSERT_EQ(0, shellStatus("cp " + quote(fixture("py.zip")) + " " + quote(t.path() + "/in.zip")));
    ASSERT_TRUE(writeFile(t.path() + "/source.txt", "from a file"));
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(Text(t.path() + "/in.zip"), nullptr));
    std::unique_ptr<ZipEntryDn> mapped(dn.FirstEntry());
    ASSERT_TRUE(dn.AppendOneFileOrDir(Text(t.path() + "/source.txt"), false));
    // Appending a file gives back only success or failure, so its handle is fetched as the last
    // entry.
    std::unique_ptr<ZipEntryDn> file(dn.GetEntryByIndex(dn.zip()->get_NumEntries() - 1));
    std::unique_ptr<ZipEntryDn> data(dataEntry(dn, "data.txt", "from memory"));
    std::unique_ptr<ZipEntryDn> dir(dn.AppendNewDir(Text("newdir")));
    // The type is the value expected from getEntryType. Each name has its own prefix, by which the
    // written rows are matched later. An entry that is not dated keeps reading "now" after a date
    // was set.
    struct Kind {
        ZipEntryDn* h;
        uint8_t type;
        const char* name;
        bool dated;
    } kinds[] = {{mapped.get(), 0, "k0\\a.txt", true},
                 {file.get(), 1, "k1\\sub\\b.txt", true},
                 {data.get(), 2, "k2\\c.txt", true},
                 {dir.get(), 4, "k4\\d", false}};
    // A Wednesday, hence the 3. The second is even because a DOS time counts in steps of two, so
    // an odd one would not come back unchanged.
    const SysTimeRec set = date(2019, 8, 7, 6, 5, 4, 3);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        ClsZipEntry2* e = k.h->resolve();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getEntryType(), k.type);
        e->setFileName(k.name);
        std::string want = k.name;
        for (char& c : want)
            if (c == '\\') c = '/';
        // Backslashes must come back as slashes. Only the beginning is compared, so a slash added
        // to the end of a directory name does not matter.
        EXPECT_EQ(nameOf(*e).substr(0, want.size()), want);
        e->setComment((std::string("note ") + k.name).c_str());
        EXPECT_EQ(commentOf(*e), std::string("note ") + k.name);
        // Both values lie outside the range 0 to 9, and the level still reads 6 afterwards.
        for (int level : {12, -1}) {
            e->setCompressionLevel(level);
            EXPECT_EQ(e->getCompressionLevel(), 6);
        }
        e->setCompressionLevel(3);
        EXPECT_EQ(e->getCompressionLevel(), 3);
        e->setDeflate(true); // what a method of 5 selects
        EXPECT_EQ(e->getCompressionMethod(), 8);
        e->setFileDateTime(set);
        SysTimeRec got;
        e->getFileDateTime(got);
        // A new directory has no time of its own: it reads "now" (UTC).
        EXPECT_EQ(fields(got), k.dated ? fields(set) : fields(date(2031, 7, 4, 5, 6, 8, 5)));
    }
    // An impossible date changes nothing.
    data.get()->resolve()->setFileDateTime(date(2019, 2, 30, 0, 0, 0, 0));
    SysTimeRec got;
    data.get()->resolve()->getFileDateTime(got);
    // 30 February was refused as a whole, so the date set in the loop is still there.
    EXPECT_EQ(fields(got), fields(set));
    // The file kind's own time yields to the one set; its size follows the
    // source.
    ASSERT_TRUE(writeFile(t.path() + "/source.txt", "from a file, now longer"));
    // The source grew from 11 to 23 bytes after it was added, and the entry must report the new
    // size.
    EXPECT_EQ(file->resolve()->uncompressedLength32(), 23);

    // Sends the output to a new file, leaving the opened in.zip apart from it.
    dn.zip()->put_FileName(Text(t.path() + "/out.zip"));
    ASSERT_TRUE(dn.WriteZip(nullptr));
    const auto written = rows(oracle(t.path() + "/out.zip"));
    int seen = 0;
    for (const auto& row : written) {
        for (const Kind& k : kinds) {
            std::string want = k.name;
            for (char& c : want)
                if (c == '\\') c = '/';
            // A search that may match only at position 0, so it asks whether the row begins with
            // the wanted name.
            if (row[0].rfind(want, 0) != 0) continue;
            SCOPED_TRACE(row[0]);
            ++seen;
            EXPECT_EQ(unhex(row[1]), std::string("note ") + k.name);
            if (k.dated) {
                // The script prints numbers without leading zeros, so the parts are joined and
                // compared as they are.
                EXPECT_EQ(row[7] + "-" + row[8] + "-" + row[9] + " " + row[10] + ":" + row[11] +
                              ":" + row[12],
                          "2019-8-7 6:5:4");
            }
            // The method chosen with setDeflate has to reach the record of the two kinds that
            // bring new data.
            if (k.type == 1 || k.type == 2) {
                EXPECT_EQ(row[4], "8");
            }
        }
    }
    // Each kind must be found exactly once. Without this count a missing entry would skip its
    // checks unnoticed.
    EXPECT_EQ(seen, 4);
    // Writing replaced the entries: the old handles find nothing.
    EXPECT_EQ(mapped->resolve(), nullptr);
}

TEST_F(SingleEntry, DatesOfEachKindBeforeOneIsSet) {
    TempDir t;
    ASSERT_TRUE(writeFile(t.path() + "/src.txt", "dated"));
    // The zone is named in the date, so the zone fourteen hours ahead that the fixture sets cannot
    // shift it.
    ASSERT_EQ(0, shellStatus("touch -d '2020-03-04 05:06:08 UTC' " + quote(t.path() + "/src.txt")));
    ZipDn dn;
    ASSERT_TRUE(dn.AppendOneFileOrDir(Text(t.path() + "/src.txt"), false));
    std::unique_ptr<ZipEntryDn> file(dn.GetEntryByIndex(0));
    std::unique_ptr<ZipEntryDn> data(dataEntry(dn, "d.txt", "x"));
    std::unique_ptr<ZipEntryDn> dir(dn.AppendNewDir(Text("dir")));
    // What an entry without a date of its own reads: the fixed clock, a Friday.
    const std::string now = fields(date(2031, 7, 4, 5, 6, 8, 5));
    SysTimeRec got;
    // A file: its last-write time as the file system keeps it (UTC).
    file->resolve()->getFileDateTime(got);
    EXPECT_EQ(fields(got), fields(date(2020, 3, 4, 5, 6, 8, 3)));
    // A data entry has no source file to take a time from, so it reads the clock.
    data->resolve()->getFileDateTime(got);
    EXPECT_EQ(fields(got), now);
    dir->resolve()->getFileDateTime(got);
    EXPECT_EQ(fields(got), now);
    // A stored stamp without a day or month is no date: "now" again.
    TempDir z;
    ASSERT_TRUE(writeFile(z.path() + "/x", "x"));
    ASSERT_EQ(0, shellStatus("cd " + quote(z.path()) + " && zip -q -0 a.zip x"));
    std::string bytes = readAll(z.path() + "/a.zip");
    // Finds the central record by its signature. Its date is the two bytes at offset 14.
    const size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // Only the central copy is cleared and the local header keeps its real date. Reading "now"
    // below therefore also shows that the date comes from the central record.
    bytes[central + 14] = 0; // DOS date 0
    bytes[central + 15] = 0;
    ASSERT_TRUE(writeFile(z.path() + "/a.zip", bytes));
    ZipDn zero;
    ASSERT_TRUE(zero.OpenZip(Text(z.path() + "/a.zip"), nullptr));
    zero.zip()->entryAt(0)->getFileDateTime(got);
    EXPECT_EQ(fields(got), now);
}

// In traditional encryption the password check byte can come from the entry's stored time instead
// of its CRC. A new time must therefore not disturb the check against the data already encrypted.
TEST_F(SingleEntry, NewTimeOnAnEncryptedEntryKeepsItsPasswordCheck) {
    TempDir t;
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(Text(fixture("enc.zip")), nullptr));
    dn.zip()->put_DecryptPassword(Text("secret"));
    for (int i = 0; i < dn.zip()->get_NumEntries(); ++i) {
        ClsZipEntry2* e = dn.zip()->entryAt(i);
        // The date is changed before extraction, so the check runs with the new time already in
        // the entry.
        e->setFileDateTime(date(2022, 3, 4, 5, 6, 8, 5));
        ASSERT_TRUE(e->extractOne(Text(t.path() + "/x"), nullptr, false)) << nameOf(*e);
    }
    // The data must also come out right, not merely pass the check.
    EXPECT_EQ(readAll(t.path() + "/x/stored.dat"), "stored as is\n");
}

TEST_F(SingleEntry, ExtractionEqualsUnzip) {
    struct Case {
        const char* archive;
        // Null marks an archive that needs no password.
        const char* password;
    } cases[] = {{"zip.zip", nullptr}, {"py.zip", nullptr}, {"enc.zip", "secret"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        // One directory takes the entries with their paths, the other by their last name alone.
        TempDir kept, flat;
        ZipDn dn;
        ASSERT_TRUE(dn.OpenZip(Text(fixture(c.archive)), nullptr));
        if (c.password) dn.zip()->put_DecryptPassword(Text(c.password));
        const std::string pw = c.password ? std::string(" -P ") + c.password : "";
        for (int i = 0; i < dn.zip()->get_NumEntries(); ++i) {
            ClsZipEntry2* e = dn.zip()->entryAt(i);
            const std::string name = nameOf(*e);
            SCOPED_TRACE(name);
            ASSERT_TRUE(e->extractOne(Text(kept.path()), nullptr, false));
            // The final argument set to true drops the directories from the name. Both forms are
            // read back before the next entry, so a later one with the same last name cannot spoil
            // the comparison.
            ASSERT_TRUE(e->extractOne(Text(flat.path()), nullptr, true));
            if (e->isDirectory()) {
                EXPECT_TRUE(exists(kept.path() + "/" + name));
                continue;
            }
            // unzip -p prints the bare contents, which gives the expected bytes without another
            // file.
            const std::string want =
                runCommand("unzip -p" + pw + " " + quote(fixture(c.archive)) + " " + quote(name));
            EXPECT_EQ(readAll(kept.path() + "/" + name), want);
            // For a name without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole
            // name is used.
            const std::string last = name.substr(name.rfind('/') + 1);
            EXPECT_EQ(readAll(flat.path() + "/" + last), want);
        }
        // Flattened: no directory of the archive was made.
        EXPECT_FALSE(exists(flat.path() + "/docs"));
        EXPECT_FALSE(exists(flat.path() + "/mid"));
    }
    // A wrong password fails and leaves no file.
    TempDir t;
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(Text(fixture("enc.zip")), nullptr));
    dn.zip()->put_DecryptPassword(Text("wrong"));
    // The failure has to show in the result, and the check below makes sure that no part of the
    // file stays behind.
    EXPECT_FALSE(dn.zip()->entryAt(0)->extractOne(Text(t.path()), nullptr, false));
    EXPECT_FALSE(exists(t.path() + "/readme.txt"));
}

// Entries that were never written to an archive are extracted directly, each from its own source:
// the disk file, the bytes in memory, or nothing at all for a new directory.
TEST_F(SingleEntry, NewEntriesExtractByKind) {
    TempDir t;
    ASSERT_TRUE(writeFile(t.path() + "/src.txt", "file kind bytes"));
    ZipDn dn;
    ASSERT_TRUE(dn.NewZip(Text(t.path() + "/new.zip")));
    ASSERT_TRUE(dn.AppendOneFileOrDir(Text(t.path() + "/src.txt"), false));
    std::unique_ptr<ZipEntryDn> file(dn.GetEntryByIndex(0));
    // The entry's name decides where it lands, not the path it was added from.
    file->resolve()->setFileName("one/two/file.txt");
    std::unique_ptr<ZipEntryDn> data(dataEntry(dn, "a/b/data.txt", "data kind bytes"));
    std::unique_ptr<ZipEntryDn> dir(dn.AppendNewDir(Text("made/dir")));
    const std::string out = t.path() + "/out";
    // A file already at the target is replaced.
    ASSERT_EQ(0, shellStatus("mkdir -p " + quote(out + "/one/two")));
    // The old text is longer than the new one, so a file that was only overwritten in place would
    // keep a tail and fail the comparison.
    ASSERT_TRUE(writeFile(out + "/one/two/file.txt", "old contents, longer than the new"));
    ASSERT_TRUE(file->resolve()->extractOne(Text(out), nullptr, false));
    EXPECT_EQ(readAll(out + "/one/two/file.txt"), "file kind bytes");
    ASSERT_TRUE(data->resolve()->extractOne(Text(out), nullptr, false));
    EXPECT_EQ(readAll(out + "/a/b/data.txt"), "data kind bytes");
    ASSERT_TRUE(file->resolve()->extractOne(Text(out), nullptr, true));
    EXPECT_EQ(readAll(out + "/file.txt"), "file kind bytes");
    ASSERT_TRUE(data->resolve()->extractOne(Text(out), nullptr, true));
    EXPECT_EQ(readAll(out + "/data.txt"), "data kind bytes");
    // A new directory extracts to nothing, successfully.
    EXPECT_TRUE(dir->resolve()->extractOne(Text(out), nullptr, false));
    // The directories of the two other entries were made as needed, but a new directory entry
    // makes none, not even its parent.
    EXPECT_FALSE(exists(out + "/made"));
    // A source that went away fails.
    std::remove((t.path() + "/src.txt").c_str());
    // A file entry reads its source at extraction, so removing the file after adding it is
    // noticed.
    EXPECT_FALSE(file->resolve()->extractOne(Text(t.path() + "/gone"), nullptr, false));
}

TEST_F(SingleEntry, HostileNamesAreRefusedWhoeverSetThem) {
    TempDir t;
    // The target lies three levels down, so a name that climbs out with two steps still ends
    // inside the temporary directory, where the search at the end would find it.
    const std::string out = t.path() + "/a/b/out";
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(Text(fixture("hostile.zip")), nullptr));
    for (int i = 0; i < dn.zip()->get_NumEntries(); ++i) {
        ClsZipEntry2* e = dn.zip()->entryAt(i);
        // This is the one name in the archive that may be written; every other entry must fail.
        const bool fine = nameOf(*e) == "ok/fine.txt";
        EXPECT_EQ(e->extractOne(Text(out), nullptr, false), fine) << nameOf(*e);
        // Bad names are refused in flattened form too, although the last part alone would stay
        // inside the target.
        EXPECT_EQ(e->extractOne(Text(out), nullptr, true), fine) << nameOf(*e);
    }
    ASSERT_TRUE(writeFile(t.path() + "/src.txt", "script named"));
    ASSERT_TRUE(dn.AppendOneFileOrDir(Text(t.path() + "/src.txt"), false));
    std::unique_ptr<ZipEntryDn> file(dn.GetEntryByIndex(dn.zip()->get_NumEntries() - 1));
    std::unique_ptr<ZipEntryDn> data(dataEntry(dn, "x", "script named"));
    // The names climb with either slash, start at the root, or name a drive with and without a
    // slash after it. The last one enters a directory first and then climbs two levels, so it ends
    // one above the target.
    for (const char* bad : {"../escape.txt", "..\\escape.txt", "/abs.txt", "C:\\drive.txt",
                            "c:drive.txt", "a/../../up.txt"}) {
        // Both kinds are tried because the name was set by the program here and not read from an
        // archive.
        for (ZipEntryDn* h : {file.get(), data.get()}) {
            h->resolve()->setFileName(bad);
            EXPECT_FALSE(h->resolve()->extractOne(Text(out), nullptr, false)) << bad;
            EXPECT_FALSE(h->resolve()->extractOne(Text(out), nullptr, true)) << bad;
        }
    }
    // Only the one sound name was written, and nothing above the target.
    EXPECT_EQ(runCommand("cd " + quote(t.path()) + " && find . -type f | sort"),
              "./a/b/out/fine.txt\n./a/b/out/ok/fine.txt\n./src.txt\n");
}

// Handles are kept while the list changes under them, to show that they follow their entry and not
// a position.
TEST_F(SingleEntry, NextEntryWalksTheListAndHandlesOutliveNothing) {
    ZipDn dn;
    std::unique_ptr<ZipEntryDn> a(dn.AppendNew(Text("a.txt")));
    std::unique_ptr<ZipEntryDn> b(dn.AppendNewDir(Text("b")));
    std::unique_ptr<ZipEntryDn> c(dn.AppendNew(Text("c.txt")));
    // Created last but placed first, so the order of creation and the order of the list differ.
    std::unique_ptr<ZipEntryDn> first(dn.InsertNew(Text("first.txt"), 0));
    // The list is first, a, b, c; registry positions differ from it.
    std::vector<std::string> walked;
    for (std::unique_ptr<ZipEntryDn> h(dn.FirstEntry()); h; h.reset(h->nextEntry()))
        walked.push_back(nameOf(*h->resolve()));
    EXPECT_EQ(walked, (std::vector<std::string>{"first.txt", "a.txt", "b", "c.txt"}));
    // The last entry has no next, which is how a walk ends.
    EXPECT_EQ(c->nextEntry(), nullptr);
    // A handle whose list position went stale still finds its next.
    ASSERT_TRUE(dn.DeleteEntry(first.get()));
    // Deleting the first entry moved this one from position 1 to 0. Going on from the old position
    // would skip b and give c.
    std::unique_ptr<ZipEntryDn> afterA(a->nextEntry());
    ASSERT_NE(afterA, nullptr);
    // Two handles to one entry are separate objects that resolve to the same pointer, so the
    // pointers are compared.
    EXPECT_EQ(afterA->resolve(), b->resolve());
    std::unique_ptr<ZipEntryDn> afterB(b->nextEntry());
    ASSERT_NE(afterB, nullptr);
    EXPECT_EQ(afterB->resolve(), c->resolve());
    // A deleted entry is no longer in the list: it has no next.
    EXPECT_EQ(first->nextEntry(), nullptr);
    // The handles outlive the entries here. After the close they must give null and not a pointer
    // to an entry that is gone.
    dn.CloseZip();
    for (ZipEntryDn* h : {a.get(), b.get(), c.get(), first.get(), afterA.get()}) {
        EXPECT_EQ(h->resolve(), nullptr);
        EXPECT_EQ(h->nextEntry(), nullptr);
    }
}

} // namespace
