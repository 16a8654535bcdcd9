#include "core/containers/ExtPtrArray.h"
#include "core/log/Logger.h"
#include "core/os/DateParser.h"
#include "core/os/FileInfo.h"
#include "core/os/FileTime64.h"
#include "core/os/SysTimeRec.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"
#include "tests/support/TimeZoneScope.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <strings.h>
#include <vector>

using namespace tessaro;

namespace {

SysTimeRec g_now;
void pinnedClock(SysTimeRec& out) {
    out = g_now;
}
void setNow(int y, int mo, int d) {
    g_now.clear();
    g_now.m_year = static_cast<uint16_t>(y);
    g_now.m_month = static_cast<uint16_t>(mo);
    g_now.m_day = static_cast<uint16_t>(d);
    g_now.m_hour = 12;
    g_now.m_milliseconds = 250;
}

uint64_t fileTime(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    SysTimeRec st;
    st.m_year = static_cast<uint16_t>(y);
    st.m_month = static_cast<uint16_t>(mo);
    st.m_day = static_cast<uint16_t>(d);
    st.m_hour = static_cast<uint16_t>(h);
    st.m_minute = static_cast<uint16_t>(mi);
    st.m_second = static_cast<uint16_t>(s);
    st.m_milliseconds = static_cast<uint16_t>(ms);
    FileTime64 ft;
    EXPECT_TRUE(st.toFileTime(ft)) << y << "-" << mo << "-" << d;
    return ft.get64();
}

// Cuts a listing at LF as the listing retrieval does (CR kept, empty lines too).
void toLines(const std::string& text, ExtPtrArray& lines) {
    lines.setOwnsItems(true);
    StringBuffer sb(text.data(), static_cast<int32_t>(text.size()), 0);
    sb.split('\n', false, false, lines);
}

struct Want {
    const char* name;
    char kind; // 'd' directory, 'f' file
    bool link;
    int64_t size;
    uint64_t time; // FILETIME of all three times
};

struct Case {
    const char* title;
    std::string listing;
    int type;
    std::vector<Want> entries;
};

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        setNow(2026, 6, 15);
        ftp.setUtcClock(pinnedClock);
    }
    void parse(const std::string& text) {
        ExtPtrArray lines;
        toLines(text, lines);
        ftp.parseDirListing(lines, log);
    }
    void expectEntries(const std::vector<Want>& want, const char* title) {
        ASSERT_EQ(ftp.getNumDirEntries(), static_cast<int32_t>(want.size())) << title;
        for (size_t i = 0; i < want.size(); ++i) {
            FileInfo* e = ftp.getDirEntry(static_cast<int32_t>(i));
            SCOPED_TRACE(std::string(title) + ": " + want[i].name);
            EXPECT_STREQ(e->m_path.getString(), want[i].name);
            EXPECT_EQ(e->m_isDirectory != 0, want[i].kind == 'd');
            EXPECT_EQ(e->m_isFile != 0, want[i].kind == 'f');
            EXPECT_EQ(e->m_isLink != 0, want[i].link);
            EXPECT_EQ(e->m_size64, want[i].size);
            EXPECT_EQ(e->m_size32, static_cast<uint32_t>(want[i].size));
            EXPECT_EQ(e->m_lastWrite.get64(), want[i].time);
            EXPECT_EQ(e->m_creation.get64(), want[i].time);
            EXPECT_EQ(e->m_lastAccess.get64(), want[i].time);
        }
    }
    // Far from UTC, so a stray zone shift in the wall-clock formats shows.
    testhelp::TimeZoneScope m_zone{"TST-13:45"};
    Ftp2 ftp;
    Logger log;
};

TEST_F(Listing, EveryFormatIsDetectedAndParsed) {
    const uint64_t now0 = fileTime(2026, 6, 15, 0, 0, 0, 250);
    const std::vector<Case> cases = {
        {"unix long listing",
         "total 12\r\n"
         "drwxr-xr-x  2 owner group     4096 Jan  5 10:20 my dir\r\n"
         "-rw-r--r--  1 owner group      123 Mar  1  2009 file.txt\r\n"
         "lrwxrwxrwx  1 owner group        7 Jan  5  2009 latest -> target\r\n"
         "drwxr-xr-t  2 owner group     4096 Jul  4 10:00 sticky\r\n"
         "-rw-r--r--  1 owner 8589934592 Feb  2 10:00 nogroup.bin\r\n"
         "drwxr-xr-x folder 0 Jan  5 10:20 fold\r\n"
         "-rw-r--r--  1 o g 99999999999999999999 Jan 5 10:20 overflow\r\n"
         "-rw-r--r--  1 o g 18446744073709551621 Jan 5 10:20 wraps\r\n",
         0,
         {{"my dir", 'd', false, 4096, fileTime(2026, 1, 5, 10, 20, 0)},
          {"file.txt", 'f', false, 123, fileTime(2009, 3, 1, 12, 0, 0)},
          {"latest", 'f', true, 7, fileTime(2009, 1, 5, 12, 0, 0)},
          {"sticky", 'd', false, 4096, fileTime(2025, 7, 4, 10, 0, 0)},
          {"nogroup.bin", 'f', false, 8589934592LL, fileTime(2026, 2, 2, 10, 0, 0)},
          {"fold", 'd', false, 0, fileTime(2026, 1, 5, 10, 20, 0)},
          // Twenty digits pass the 64-bit range: the size is unknown.
          {"overflow", 'f', false, 0, fileTime(2026, 1, 5, 10, 20, 0)},
          {"wraps", 'f', false, 0, fileTime(2026, 1, 5, 10, 20, 0)}}},
        {"one unix line among garbage",
         "garbage line here that is long\n-rw-r--r-- 1 a b 5 Jan 1 2020 x\nmore garbage lines "
         "1234567\n",
         0,
         {{"x", 'f', false, 5, fileTime(2020, 1, 1, 12, 0, 0)}}},
        {"empty listing", "\r\n\r\n", 1, {}},
        {"MM-DD-YY",
         "01-05-10  12:30PM       <DIR>          Docs\r\n"
         "01-05-2010  12:15AM               1234 a b.txt\r\n"
         "03-04-99  01:00AM                 10 old.txt\r\n"
         "03-04-74  01:00PM                 10 future.txt\r\n"
         "03-04-1999  01:00PM                 10 whole-year.txt\r\n",
         1,
         {{"Docs", 'd', false, 0, fileTime(2010, 1, 5, 12, 30, 0)},
          {"a b.txt", 'f', false, 1234, fileTime(2010, 1, 5, 0, 15, 0)},
          {"old.txt", 'f', false, 10, fileTime(1999, 3, 4, 1, 0, 0)},
          {"future.txt", 'f', false, 10, fileTime(2074, 3, 4, 13, 0, 0)},
          {"whole-year.txt", 'f', false, 10, fileTime(1999, 3, 4, 13, 0, 0)}}},
        {"rights",
         "d [RWCEAFMS] owner 512 Jan  5 10:20 Public\r\n"
         "- [RWCEAFMS] owner 1024 Jan  5  2009 file one.txt\r\n",
         2,
         {{"Public", 'd', false, 512, fileTime(2026, 1, 5, 10, 20, 0)},
          {"file one.txt", 'f', false, 1024, fileTime(2009, 1, 5, 12, 0, 0)}}},
        {"NAME.EXT;VERSION",
         "Directory DISK$USER:[HOME]\r\n\r\n"
         "LONGFILENAME.TXT;1\r\n"
         "                     12/15  12-JAN-2010 10:20:30  [GROUP,OWNER]  (RWED,RWED,RE,)\r\n"
         "SUBDIR.DIR;1  1/3  5-FEB-2009 08:00  [GROUP,OWNER]  (RWED,RWED,RE,)\r\n"
         "SECRET.TXT;2  No privilege for attempted operation\r\n"
         "BADMONTH.TXT;1  4  12-XYZ-2010 10:20:30  [G,O]  (RWED,RWED,RE,)\r\n"
         "PLAIN.TXT;3  7  1-MAR-2011 23:59:59  [G,O]  (RWED,RWED,RE,)\r\n\r\n"
         "Total of 4 files, 20/30 blocks.\r\n",
         3,
         {{"LONGFILENAME.TXT;1", 'f', false, 15 * 512, fileTime(2010, 1, 12, 10, 20, 30)},
          {"SUBDIR.DIR;1", 'd', false, 3 * 512, fileTime(2009, 2, 5, 8, 0, 0)},
          {"PLAIN.TXT;3", 'f', false, 7 * 512, fileTime(2011, 3, 1, 23, 59, 59)}}},
        {"batch list",
         "batch1 x y z 100 Jan 5 10:20 report   one.txt\n"
         "batch2 x y z 200 Feb 6 2009 data.csv\n"
         "Total number of batches listed: 2\n",
         4,
         {{"report one.txt", 'f', false, 100, fileTime(2026, 1, 5, 10, 20, 0)},
          {"data.csv", 'f', false, 200, fileTime(2009, 2, 6, 12, 0, 0)}}},
        {"EDI",
         "Control # Sender ID Receiver ID Class Size Date Name\n"
         "123 SND RCV CLS 456 0105/1420 ABC\n"
         "\"12 4\" SND RCV CLS 7 0105/1420 QUOTED\n"
         "124 SND RCV CLS 8 garbage LATER\n",
         5,
         {{"ABC.123", 'f', false, 456, fileTime(2026, 1, 5, 14, 20, 0, 250)},
          {"QUOTED.\"12 4\"", 'f', false, 7, fileTime(2026, 1, 5, 14, 20, 0, 250)},
          {"LATER.124", 'f', false, 8, fileTime(2026, 6, 15, 12, 0, 0, 250)}}},
        {"MVS",
         "Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname\n"
         "WORK01 3390   2010/0105  1   15  FB      80  3120  PS  DATA.SET.ONE\n"
         "Migrated                                                DATA.SET.OLD\n"
         "WORK01 3390   2010/01/05  1   15  FB      80  6160  PS  DATA.SET.TWO\n"
         "Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname\n"
         "WORK01 3390   2010/0105  1   15  FB      80  3120  PS  AFTER.STOP\n",
         8,
         {{"DATA.SET.ONE", 'f', false, 3120, fileTime(2010, 1, 5, 0, 0, 0)},
          {"DATA.SET.TWO", 'f', false, 6160, fileTime(2026, 6, 15, 12, 0, 0, 250)}}},
        {"MVS z/OS",
         "HDR CT=1 BID=2 X\n"
         "A CT=5 X BID=FILE.100105142030\n"
         "C CT=5 X BID=SHORT.1\n"
         "226 List complete CT= BID=\n"
         "B CT=5 X BID=NOT.100105142030\n",
         12,
         {{"FILE.100105142030", 'f', false, 0, fileTime(2010, 1, 5, 14, 20, 30)},
          {"SHORT.1", 'f', false, 0, fileTime(2026, 6, 15, 12, 0, 0, 250)}}},
        {"GXS",
         "Filename Sender Class Size Date Time X\n"
         "FILE1 SND CLS 1 000 991231 235959\n"
         "FILE2 SND CLS 1 01234 100105 102030\n"
         "250 something else here\n",
         7,
         {{"FILE1", 'f', false, 0, fileTime(1999, 12, 31, 23, 59, 59)},
          {"FILE2", 'f', false, 1234, fileTime(2010, 1, 5, 10, 20, 30)}}},
        {"AS/400",
         "QSYS           4096 01/05/10 14:20:30 *FILE      MYLIB\n"
         "250 Listing\n"
         "QSYS           8192 05.01.10 14:20:30 *FILE      MYLIB2\n"
         "QSYS                                  *MEM       MYLIB/MBR\n",
         6,
         {{"MYLIB", 'f', false, 4096, fileTime(2010, 1, 5, 14, 20, 30)},
          {"MYLIB2", 'f', false, 8192, fileTime(2010, 1, 5, 14, 20, 30)},
          {"MYLIB/MBR", 'f', false, 0, now0}}},
        {"U1",
         "size date time name\n"
         "000100 JAN-05-2010 10:20:30 file.a\n"
         "000200 FEB-06-2010 11:00:00 file.a\n"
         "000000 JAN-05-2010 10:20:30 sub <DIR>\n"
         "000000 JAN-05-2010 10:20:30 ..\n",
         10,
         {{"file.a", 'f', false, 100, fileTime(2010, 1, 5, 10, 20, 30)},
          {"sub", 'f', false, 0, fileTime(2010, 1, 5, 10, 20, 30)}}},
        {"Enterprise Gateway",
         "mailbox 1 user 1234 5 Jan 5 10:20 file.one\n"
         "mailbox 1 user 77 5 Dec 24 23:00 file.two\n"
         "226 Transfer complete\n",
         9,
         {{"file.one", 'f', false, 1234, fileTime(2026, 1, 5, 10, 20, 0)},
          {"file.two", 'f', false, 77, fileTime(2025, 12, 24, 23, 0, 0)}}},
        {"CWAY as the last resort",
         "some header\n"
         "X Y 000123 05.01 2010 10.20.30 file.cway\n"
         "X Y 0 ga.rb 2010 x.y.z file.now\n",
         9,
         {{"file.cway", 'f', false, 123, fileTime(2010, 1, 5, 10, 20, 30)},
          {"file.now", 'f', false, 0, fileTime(2026, 6, 15, 0, 0, 0, 250)}}},
        {"unrecognised", "*MEM only here\n", 0, {}},
    };
    for (const Case& c : cases) {
        ftp.clearDirListing();
        ftp.m_listingType = -1;
        log.clear();
        parse(c.listing);
        EXPECT_EQ(ftp.m_listingType, c.type) << c.title;
        expectEntries(c.entries, c.title);
    }
}

TEST_F(Listing, DetectionIsLoggedAndUnknownListingsAreErrors) {
    parse("X Y 000123 05.01 2010 10.20.30 file.cway\n");
    StringBuffer text;
    log.getText(text);
    // Families after Type 4 log their line before and after parsing.
    const char* first = std::strstr(text.getString(), "CWAY directory listing");
    ASSERT_NE(first, nullptr);
    EXPECT_NE(std::strstr(first + 1, "CWAY directory listing"), nullptr);

    log.clear();
    ftp.clearDirListing();
    parse("*MEM only here\n");
    log.getText(text);
    EXPECT_NE(std::strstr(text.getString(), "Unrecognized directory listing"), nullptr);
    EXPECT_NE(std::strstr(text.getString(), "Looks like an AS/400 directory listing..."), nullptr);
}

TEST_F(Listing, RepeatedNamesKeepBothEntriesAndTheMapLeadsToTheLater) {
    parse("-rw-r--r-- 1 o g 1 Jan 5 2009 same\n-rw-r--r-- 1 o g 2 Jan 5 2009 same\n");
    ASSERT_EQ(ftp.getNumDirEntries(), 2);
    EXPECT_EQ(ftp.dirEntryIndexByName("same"), 1);
    EXPECT_EQ(ftp.dirEntryIndexByName("other"), -1);
}

TEST_F(Listing, PatternFilterOfBsdServers) {
    const std::string listing = "drwxr-xr-x 2 o g 0 Jan 5 2009 .\n"
                                "drwxr-xr-x 2 o g 0 Jan 5 2009 ..\n"
                                "-rw-r--r-- 1 o g 1 Jan 5 2009 a.txt\n"
                                "-rw-r--r-- 1 o g 1 Jan 5 2009 b.dat\n";
    struct Row {
        const char* pattern;
        bool local;
        int count;
    } rows[] = {{"*.txt", true, 1}, {"*.txt", false, 2}, {"*", true, 4},
                {"*.*", true, 4},   {"", true, 4},       {"\xEF\xBB\xBF*.txt", true, 1}};
    for (const Row& r : rows) {
        ftp.clearDirListing();
        ftp.m_listPattern.setString(r.pattern);
        ftp.m_isBsd = r.local;
        parse(listing);
        EXPECT_EQ(ftp.getNumDirEntries(), r.count) << r.pattern << " " << r.local;
    }
}

TEST_F(Listing, YearChoiceAroundTheTurnOfTheYear) {
    struct Row {
        int y, mo, d;
        const char* line;
        uint64_t want;
    } rows[] = {
        {2027, 1, 3, "-rw-r--r-- 1 o g 1 Jan  5 10:20 f", fileTime(2026, 1, 5, 10, 20, 0)},
        {2027, 1, 6, "-rw-r--r-- 1 o g 1 Jan  5 10:20 f", fileTime(2027, 1, 5, 10, 20, 0)},
        {2027, 1, 5, "-rw-r--r-- 1 o g 1 Jan  5 10:20 f", fileTime(2027, 1, 5, 10, 20, 0)},
        {2026, 12, 31, "-rw-r--r-- 1 o g 1 Jan  5 10:20 f", fileTime(2026, 1, 5, 10, 20, 0)},
        {2027, 1, 3, "-rw-r--r-- 1 o g 1 Dec 31 23:59 f", fileTime(2026, 12, 31, 23, 59, 0)},
        {2026, 12, 31, "-rw-r--r-- 1 o g 1 Dec 31 23:59 f", fileTime(2026, 12, 31, 23, 59, 0)},
        // An unknown month never parses: the time stays zero.
        {2026, 6, 15, "-rw-r--r-- 1 o g 1 Foo 31 23:59 f", 0},
    };
    for (const Row& r : rows) {
        setNow(r.y, r.mo, r.d);
        ftp.clearDirListing();
        parse(r.line);
        ASSERT_EQ(ftp.getNumDirEntries(), 1) << r.line;
        EXPECT_EQ(ftp.getDirEntry(0)->m_lastWrite.get64(), r.want)
            << r.y << "-" << r.mo << "-" << r.d;
    }
}

// The usual day, month and year-or-time shapes are read directly; the rest go
// through the date text. Both must give what the date parser makes of that
// text, the oddities included (two-digit years, seconds). Fields of other
// shapes (a day of three digits, a five-digit year) fit no Unix line: no
// entry, and the line is counted as unreadable. A month word ls prints in
// no language ("January", "Foo") dates nothing.
TEST_F(Listing, UnixDatesAgreeWithTheDateTextParser) {
    setNow(2026, 6, 15);
    struct Field {
        const char* text;
        bool fits;
    };
    const Field days[] = {{"1", true}, {"05", true}, {"29", true},   {"30", true}, {"31", true},
                          {"0", true}, {"32", true}, {"007", false}, {"x", false}};
    const struct {
        const char* word;
        bool printed; // as ls prints a month in some language
    } months[] = {{"Jan", true}, {"feb", true},     {"MAR", true},
                  {"Mai", true}, {"January", true}, {"Foo", false}};
    const Field yearsOrTimes[] = {
        {"2009", true},  {"1999", true},     {"0999", true},   {"99", true},    {"12345", false},
        {"10:20", true}, {"9:5", false},     {"0:00", true},   {"23:59", true}, {"24:00", true},
        {"12:60", true}, {"10:20:30", true}, {"1a:20", false}, {":20", false}};
    for (const Field& day : days)
        for (const auto& [month, printed] : months)
            for (const Field& yot : yearsOrTimes) {
                std::string line = std::string("-rw-r--r-- 1 o g 1 ") + month + " " + day.text +
                                   " " + yot.text + " f";
                ftp.clearDirListing();
                parse(line);
                if (!day.fits || !yot.fits) {
                    EXPECT_EQ(ftp.getNumDirEntries(), 0) << line;
                    EXPECT_EQ(ftp.unreadListingLines(), 1) << line;
                    continue;
                }
                ASSERT_EQ(ftp.getNumDirEntries(), 1) << line;
                EXPECT_EQ(ftp.unreadListingLines(), 0) << line;
                std::string text = std::string(day.text) + " " + month + " ";
                if (std::strchr(yot.text, ':') != nullptr) {
                    // This year, or last year while the date still lies ahead:
                    // the month as the date text parser reads the word.
                    int mo = 13;
                    SysTimeRec m;
                    const std::string probe = std::string("1 ") + month + " 2000 00:00:00";
                    if (DateParser::parseRfc822Date(probe.c_str(), m)) mo = m.m_month;
                    int d = std::atoi(day.text);
                    text += std::to_string(mo < 6 || (mo == 6 && d <= 15) ? 2026 : 2025) + " " +
                            yot.text + ":00";
                } else {
                    text += std::string(yot.text) + " 12:00:00";
                }
                SysTimeRec st;
                FileTime64 want;
                // A date outside the file-time range stays 0, as the listing's does.
                if (printed && DateParser::parseRfc822Date(text.c_str(), st))
                    (void)st.toFileTime(want);
                EXPECT_EQ(ftp.getDirEntry(0)->m_lastWrite.get64(), want.get64())
                    << line << " / " << text;
            }
}

TEST_F(Listing, Mlsd) {
    ExtPtrArray lines;
    toLines("type=cdir;modify=20100105102030; .\r\n"
            "type=pdir;modify=20100105102030; ..\r\n"
            "type=file;size=12;modify=20100105102030.123; name with blank.txt\r\n"
            "type=dir;modify=20100105102030;create=20090101000000; subdir\r\n"
            "Type=file;Size=1;MODIFY=20100105102030; capital\r\n"
            "type=file;modify=20100105102030; nosize\r\n"
            "type=dir;perm=el;modify=20100105102030; dir-without-size\r\n"
            "size=5;type=file;modify=20100105102030; leading-size\r\n"
            "type=file;size=5;modify=2010; shortdate\r\n"
            "type=file;size=5;modify=20100105102030 unterminated\r\n"
            "type=FILE;size=18446744073709551621; wraps\r\n"
            "type=file;size=7;  two blanks  \r\n"
            "type=OS.unix=slink:/target;size=7; link\r\n"
            "x.type=file;size=7; typeless\r\n"
            "nofactsline\r\n"
            "type=file;size=3; \r\n"
            "\r\n",
            lines);
    ftp.parseMlsdListing(lines, log, true);
    // TST-13:45: UTC 10:20:30 is 00:05:30 the next day.
    const uint64_t modified = fileTime(2010, 1, 6, 0, 5, 30);
    // Every fact is optional: what is missing or unreadable is unknown (0);
    // only the type decides whether a line is an entry.
    const std::vector<Want> want = {
        {"name with blank.txt", 'f', false, 12, modified},
        {"subdir", 'd', false, 0, modified},
        {"capital", 'f', false, 1, modified},
        {"nosize", 'f', false, 0, modified},
        {"dir-without-size", 'd', false, 0, modified},
        {"leading-size", 'f', false, 5, modified},
        {"shortdate", 'f', false, 5, 0},
        {"unterminated", 'f', false, 5, modified},
        {"wraps", 'f', false, 0, 0},
        {" two blanks  ", 'f', false, 7, 0},
    };
    ASSERT_EQ(ftp.getNumDirEntries(), static_cast<int32_t>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        const FileInfo* e = ftp.getDirEntry(static_cast<int32_t>(i));
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(e->m_path.getString(), want[i].name);
        EXPECT_EQ(e->m_isDirectory != 0, want[i].kind == 'd');
        EXPECT_EQ(e->m_isFile != 0, want[i].kind == 'f');
        EXPECT_EQ(e->m_size64, want[i].size);
        EXPECT_EQ(e->m_lastWrite.get64(), want[i].time);
        EXPECT_EQ(e->m_lastAccess.get64(), want[i].time);
    }
    EXPECT_EQ(ftp.getDirEntry(1)->m_creation.get64(), fileTime(2009, 1, 1, 13, 45, 0));
    EXPECT_EQ(ftp.getDirEntry(0)->m_creation.get64(), modified);
    // Without a type, or without a name, a line is no entry anyone can use.
    EXPECT_EQ(ftp.unreadListingLines(), 3);

    StringBuffer text;
    log.getText(text);
    for (const char* msg : {"Unreadable MLSD line", "mlsd_line: nofactsline",
                            "mlsd_line: x.type=file;size=7; typeless", "Mlsd_line"})
        EXPECT_NE(std::strstr(text.getString(), msg), nullptr) << msg;
    ftp.clearDirListing();
    EXPECT_EQ(ftp.unreadListingLines(), 0);
}

// A listed name is the server's: blanks at either end, doubled blanks and a
// backslash are part of it wherever the format can tell them from the
// columns (a Unix name follows the one blank after the time or year, an
// MM-DD-YY name the one blank after the size; the padding before a
// "<DIR>" name and before a rights-listing name is the server's).
TEST_F(Listing, NamesKeepTheirBlanks) {
    const struct Row {
        std::string listing;
        std::vector<std::string> names;
    } rows[] = {
        {"-rw-r--r--   1 owner group        5 Jan  5 10:20  lead.txt\r\n"
         "-rw-r--r--   1 owner group        5 Jan  5 10:20 trail.txt  \r\n"
         "-rw-r--r--   1 owner group        5 Jan  5  2009 two  blanks\r\n"
         "-rw-r--r--   1 owner group        5 Jan  5  2009 back\\slash.txt\r\n"
         "drwxr-xr-x   2 owner group     4096 Jan  5  2009  dir \r\n"
         "lrwxrwxrwx   1 owner group        7 Jan  5  2009  link  -> target\r\n"
         "-rw-r--r--   1 owner group        5 Jan  5 10:20 \r\n",
         {" lead.txt", "trail.txt  ", "two  blanks", "back\\slash.txt", " dir ", " link "}},
        {"01-05-10  12:30PM       <DIR>          Docs  \r\n"
         "01-05-10  12:30PM                 1234  lead.txt\r\n"
         "01-05-10  12:30PM                 1234 two  blanks \r\n",
         {"Docs  ", " lead.txt", "two  blanks "}},
        {"d [RWCEAFMS] owner 512 Jan  5 10:20    Pub  lic \r\n"
         "- [RWCEAFMS] owner 1024 Jan  5  2009\tfile  one.txt\r\n",
         {"Pub  lic ", "file  one.txt"}},
    };
    for (const Row& r : rows) {
        ftp.clearDirListing();
        parse(r.listing);
        ASSERT_EQ(ftp.getNumDirEntries(), static_cast<int32_t>(r.names.size())) << r.listing;
        for (size_t i = 0; i < r.names.size(); ++i)
            EXPECT_EQ(ftp.getDirEntry(static_cast<int32_t>(i))->m_path.getString(), r.names[i]);
    }
}

// A line ends at its LF, and a CR right before that LF is part of the line
// end, line by line: a stray LF changes no other line. Every other byte is
// the line's: a name's own CR stays. A name holding LF reads as two lines
// (a walk leaves out the name it then lists twice, and a rest of no known
// shape is counted). The same for LIST and MLSD, whether read as one text
// or as lines.
TEST_F(Listing, ALineEndsAtItsOneLineEnd) {
    const std::string u = "-rw-r--r--   1 user     grp             2 Dec 16 14:42 ";
    const struct Row {
        const char* title;
        std::string listing;
        bool mlsd;
        std::vector<std::string> names;
        int unread;
        // Both line ends or a bare CR: walks act only on what a name list
        // confirms.
        bool mixed = false;
    } rows[] = {
        {"a name ending in CR beside its namesake",
         u + "cr\r\n" + u + "cr\r\r\n",
         false,
         {"cr", "cr\r"},
         0,
         true},
        // A listing whose lines end with CR LF ends them nowhere else: a
        // bare LF is a name's byte, so a name cannot plant a line.
        {"a name holding LF beside its namesake",
         u + "l\r\n" + u + "l\nf\r\n",
         false,
         {"l", "l\nf"},
         0,
         true},
        {"a listing line forged inside a name",
         u + "x\r\n" + u + "a\n-rw-r--r-- 1 u g 5 Jan 1 2020 victim\r\n" + u + "b\r\n",
         false,
         {"x", "a\n-rw-r--r-- 1 u g 5 Jan 1 2020 victim", "b"},
         0,
         true},
        // Most line ends are the listing's: a CR LF listing whose first
        // name holds LF keeps its lines.
        {"a name holding LF in the first line of a CR LF listing",
         u + "a\n-rw-r--r-- 1 u g 5 Jan 1 2020 victim\r\n" + u + "b\r\n",
         false,
         {"a\n-rw-r--r-- 1 u g 5 Jan 1 2020 victim", "b"},
         0,
         true},
        // ls writes "total" first: a name holding CR LF further on changes
        // no line end of its LF listing.
        {"LF lines, a name holding CR LF",
         "total 4\n" + u + "a\n" + u + "zz\r\n\n" + u + "zz\n",
         false,
         {"a", "zz\r", "zz"},
         0,
         true},
        // Text no format reads is no empty folder; headings alone are.
        {"lines of no format", "hello there\r\nsome words\r\n", false, {}, 2},
        {"a heading alone", "total 0\r\n", false, {}, 0},
        // An empty VMS folder: headings, no entry and nothing unread.
        {"an empty VMS folder",
         "\r\nDirectory DISK$USER:[ME.EMPTY]\r\n\r\nTotal of 0 files.\r\n",
         false,
         {},
         0},
        {"a VMS folder holding no file", "%DIRECT-W-NOFILES, no files found\r\n", false, {}, 0},
        {"the last line holding LF", u + "a\r\n" + u + "b\nc\r\n", false, {"a", "b\nc"}, 0, true},
        {"CR and LF inside names", u + "a\rb\r\n" + u + "\n\r\n", false, {"a\rb", "\n"}, 0, true},
        {"no line end after the last line", u + "a\r\n" + u + "b", false, {"a", "b"}, 0},
        {"a stray LF after the last line", u + "a\r\n" + u + "b\r\n\n", false, {"a", "b"}, 1, true},
        {"bare LF lines after a CR LF line",
         u + "cr\r\n" + u + "cr\n" + u + "x\n",
         false,
         {"cr\r", "cr", "x"},
         0,
         true},
        // Where LF ends lines a name holding one cannot be told from two
        // lines; what follows its LF is no line of any shape. A CR is a
        // name's byte there.
        {"bare LF lines: the rest of a name holding LF", u + "l\nf\n", false, {"l"}, 1},
        // As many CR LF as bare LF: read as CR LF lines, and mixed.
        {"bare LF lines, a name ending in CR",
         u + "a\n" + u + ".htaccess\r\n",
         false,
         {"a\n" + u + ".htaccess"},
         0,
         true},
        // An LF server without "total", its first name holding CR LF and
        // a line: the lines after it end with LF.
        {"LF lines, the first name holding CR LF",
         u + "a\r\n-rw-r--r-- 1 u g 5 Jan  1 10:00 .secret\r\n" + u + "b\n" + u + "c\n" + u + "d\n",
         false,
         {"a\r", ".secret\r", "b", "c", "d"},
         0,
         true},
        // The same name alone reads as a CR LF listing of two files, as
        // such a server's would.
        {"the first name holding CR LF, alone",
         u + "a\r\n-rw-r--r-- 1 u g 5 Jan  1 10:00 .secret\r\n",
         false,
         {"a", ".secret"},
         0},
        {"MM-DD-YY lines",
         "01-05-10  12:30PM                 1234 cr\r\r\n01-05-10  12:30PM                 1234 "
         "l\nf\r\n",
         false,
         {"cr\r", "l\nf"},
         0,
         true},
        // Formats of fields parted by white space cannot tell a CR from a
        // blank: a line holding one is no entry there.
        {"batch list",
         "b1 x y z 1 Jan 5 10:20 cr\r\r\nb2 x y z 1 Jan 5 10:20 cr\r\nb3 x y z 1 Jan 5 10:20 "
         "c\rr\r\nTotal number of batches listed: 3\r\n",
         false,
         {"cr"},
         2,
         true},
        {"CWAY",
         "h\r\nX Y 1 05.01 2010 10.20.30 cr\r\r\nX Y 1 05.01 2010 10.20.30 cr\r\n",
         false,
         {"cr"},
         1,
         true},
        {"MLSD",
         "type=file;size=1; cr\r\r\ntype=file;size=1; l\nf\r\ntype=file;size=1; l\r\n",
         true,
         {"cr\r", "l\nf", "l"},
         0},
        {"MLSD, a bare LF in a CR LF listing",
         "type=file;size=1; cr\r\ntype=file;size=1; l\n",
         true,
         {"cr", "l\n"},
         0},
        {"MLSD with bare LF lines",
         "type=file;size=1; cr\ntype=file;size=1; l\n",
         true,
         {"cr", "l"},
         0},
    };
    for (const Row& r : rows) {
        for (bool asText : {true, false}) {
            SCOPED_TRACE(std::string(r.title) + (asText ? " (text)" : " (lines)"));
            Ftp2 ftp;
            StringBuffer text(r.listing.data(), static_cast<int32_t>(r.listing.size()), 0);
            ExtPtrArray lines;
            toLines(r.listing, lines);
            if (r.mlsd && asText)
                ftp.parseMlsdListing(text, log, false);
            else if (r.mlsd)
                ftp.parseMlsdListing(lines, log, false);
            else if (asText)
                ftp.parseDirListing(text, log);
            else
                ftp.parseDirListing(lines, log);
            std::vector<std::string> names;
            for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i)
                names.emplace_back(ftp.getDirEntry(i)->m_path.getString(),
                                   static_cast<size_t>(ftp.getDirEntry(i)->m_path.getSize()));
            EXPECT_EQ(names, r.names);
            EXPECT_EQ(ftp.unreadListingLines(), r.unread);
            if (!r.mlsd) {
                EXPECT_EQ(ftp.listingNeedsNames(), r.mixed);
            }
        }
    }
}

// Unix lines in the shapes servers print: month-name dates (the day first
// in some languages), ISO dates as ls --time-style=long-iso and full-iso
// print them, "major, minor" device fields, links named up to their " -> ".
// A line no shape fits gives no entry and is counted, never read as a
// shorter name.
TEST_F(Listing, UnixLineShapes) {
    struct Row {
        const char* line;
        Want want; // name null: no entry
        bool counted = false;
    };
    const Want none{nullptr, 'f', false, 0, 0};
    const Row rows[] = {
        {"-rw-r--r-- 1 u g 5 2024-01-31 12:00 my file",
         {"my file", 'f', false, 5, fileTime(2024, 1, 31, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 7 2024-01-31 12:00 one",
         {"one", 'f', false, 7, fileTime(2024, 1, 31, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 5 2024-01-31 12:00:59.123456789 +0100 my file",
         {"my file", 'f', false, 5, fileTime(2024, 1, 31, 12, 0, 59)}},
        {"drwxr-xr-x 2 u g 4096 2023-12-31 23:59:01.000000000 -0500  d ",
         {" d ", 'd', false, 4096, fileTime(2023, 12, 31, 23, 59, 1)}},
        // Owner and group as numbers (vsftpd's): the ISO date is no month.
        {"-rw-r--r-- 1 0 0 5 2024-01-31 12:00 numeric",
         {"numeric", 'f', false, 5, fileTime(2024, 1, 31, 12, 0, 0)}},
        {"-rw-r--r-- 1 0 0 5 12\xE6\x9C\x88 31 2024 month in another script",
         {"month in another script", 'f', false, 5, fileTime(2024, 12, 31, 12, 0, 0)}},
        {"-rw-r--r-- 1 u 5 2024-01-31 12:00 nogroup",
         {"nogroup", 'f', false, 5, fileTime(2024, 1, 31, 12, 0, 0)}},
        // An impossible date is unknown; the entry stays.
        {"-rw-r--r-- 1 u g 5 2024-02-30 12:00 feb30", {"feb30", 'f', false, 5, 0}},
        {"crw-rw-rw- 1 root root 1,   3 Jan  5 10:20 null",
         {"null", 'f', false, 0, fileTime(2026, 1, 5, 10, 20, 0)}},
        {"crw-rw-rw- 1 root root 1,3 Jan  5 10:20 zero",
         {"zero", 'f', false, 0, fileTime(2026, 1, 5, 10, 20, 0)}},
        {"brw-rw---- 1 root 8, 0 2024-01-31 12:00 sda",
         {"sda", 'f', false, 0, fileTime(2024, 1, 31, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 5 5 Jan 2009 day first",
         {"day first", 'f', false, 5, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 5 16. Dez 14:42 datei",
         {"datei", 'f', false, 5, fileTime(2025, 12, 16, 14, 42, 0)}},
        // The field rule's shapes: no link count, seconds, "10:20PM",
        // two-digit years, human-readable and overlong sizes, the mode
        // letter 'l' (mandatory locking).
        {"-rw-r--r-- u g 5 Jan 5 2009 f", {"f", 'f', false, 5, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 5 Jan 5 10:20:30 sec",
         {"sec", 'f', false, 5, fileTime(2026, 1, 5, 10, 20, 30)}},
        {"-rw-r--r-- 1 u g 5 2024-01-31 12:00:00 iso sec",
         {"iso sec", 'f', false, 5, fileTime(2024, 1, 31, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 5 Jan 5 10:20PM pm",
         {"pm", 'f', false, 5, fileTime(2026, 1, 5, 22, 20, 0)}},
        {"-rw-r--r-- 1 u g 5 Jan 5 12:15am am",
         {"am", 'f', false, 5, fileTime(2026, 1, 5, 0, 15, 0)}},
        {"-rw-r--r-- 1 u g 5 Jan 5 09 yy", {"yy", 'f', false, 5, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 5 Jan 5 75 yy75",
         {"yy75", 'f', false, 5, fileTime(1975, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 1.2K Jan 5 2009 human",
         {"human", 'f', false, 1, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 15M Jan 5 2009 mega",
         {"mega", 'f', false, 15, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 1,5k Jan 5 2009 comma",
         {"comma", 'f', false, 1, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 123456789012345678901234 Jan 5 2009 huge",
         {"huge", 'f', false, 0, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r-lr-- 1 u g 5 Jan 5 2009 locked",
         {"locked", 'f', false, 5, fileTime(2009, 1, 5, 12, 0, 0)}},
        // The dates ls prints in other languages. Months named in words
        // other than English (and the abbreviations mail software writes)
        // leave the time unknown.
        {"-rw-r--r-- 1 root root 0 13. Dez 14:42 de",
         {"de", 'f', false, 0, fileTime(2025, 12, 13, 14, 42, 0)}},
        {"-rw-r--r-- 1 root root 0 13. pro 14.42 cs", {"cs", 'f', false, 0, 0}},
        {"-rw-r--r-- 1 root root 0 13 dic 14.42 it", {"it", 'f', false, 0, 0}},
        {"-rw-r--r-- 1 root root 0 dec   13 14.42 hu",
         {"hu", 'f', false, 0, fileTime(2025, 12, 13, 14, 42, 0)}},
        {"-rw-r--r-- 1 root root 0 2009 jan    5 hu old",
         {"hu old", 'f', false, 0, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 root root 0 \xD0\xB4\xD0\xB5\xD0\xBA 13 14:42 ru", {"ru", 'f', false, 0, 0}},
        {"-rw-r--r-- 1 root root 0 12\xEC\x9B\x94 13\xEC\x9D\xBC  14:42 ko",
         {"ko", 'f', false, 0, fileTime(2025, 12, 13, 14, 42, 0)}},
        {"-rw-r--r-- 1 root root 0 2009\xEB\x85\x84  1\xEC\x9B\x94  5\xEC\x9D\xBC ko old",
         {"ko old", 'f', false, 0, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 root root 0 12\xE6\x9C\x88"
         "13\xE6\x97\xA5 14:42 zh",
         {"zh", 'f', false, 0, fileTime(2025, 12, 13, 14, 42, 0)}},
        {"-rw-r--r-- 1 root root 0 2009\xE5\xB9\xB4"
         "11\xE6\x9C\x88"
         "12\xE6\x97\xA5 zh old",
         {"zh old", 'f', false, 0, fileTime(2009, 11, 12, 12, 0, 0)}},
        {"-rw-r--r-- 1 root root 0 2009\xE5\xB9\xB4 1\xE6\x9C\x88"
         "12\xE6\x97\xA5 zh jan",
         {"zh jan", 'f', false, 0, fileTime(2009, 1, 12, 12, 0, 0)}},
        {"-rw-r--r-- 1 root root 0 12\xE6\x9C\x88 13 14:42 ja",
         {"ja", 'f', false, 0, fileTime(2025, 12, 13, 14, 42, 0)}},
        {"-rw-r--r-- 1 root root 0 13.12. 14:42 fi",
         {"fi", 'f', false, 0, fileTime(2025, 12, 13, 14, 42, 0)}},
        {"-rw-r--r-- 1 root root 0  5. 1.  2009 fi old",
         {"fi old", 'f', false, 0, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 root root 0 13 de des.  14:42 ca", {"ca", 'f', false, 0, 0}},
        {"-rw-r--r-- 1 root root 0 \xD8\xAA\xD8\xB4\xD8\xB1\xD9\x8A\xD9\x86 "
         "\xD8\xA7\xD9\x84\xD8\xA3\xD9\x88\xD9\x84   5  2009 ar",
         {"ar", 'f', false, 0, 0}},
        {"-rw-r--r-- 1 root root 0 12-13 14:42 iso",
         {"iso", 'f', false, 0, fileTime(2025, 12, 13, 14, 42, 0)}},
        // Headings: one word and a size.
        {"insgesamt 12", none, false},
        {"\xD0\xB8\xD1\x82\xD0\xBE\xD0\xB3\xD0\xBE 8", none, false},
        {"\xE5\x90\x88\xE8\xA8\x88 0", none, false},
        {"total 1.2M", none, false},
        {"totale 1,5K", none, false},
        {"lrwxrwxrwx 1 u g 1 Jan  5  2009 x->y -> t",
         {"x->y", 'f', true, 1, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"lrwxrwxrwx 1 u g 1 Jan  5  2009 x->y",
         {"x->y", 'f', true, 1, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"-rw-r--r-- 1 u g 12 Jan  5  2009 q -> r",
         {"q -> r", 'f', false, 12, fileTime(2009, 1, 5, 12, 0, 0)}},
        {"lrwxrwxrwx 1 u g 1 Jan  5  2009 q -> r -> t", none, true},
        {"lrwxrwxrwx 1 u g 1 Jan  5  2009  -> t", none, true},
        {"total 12", none, false},
        {"", none, false},
        {"garbage line here that is long", none, true},
        {"-rw-r--r-- 1 u g 5 2024-01-31 12:00", none, true},
        {"-rw-r--r-- 1 u g 5 2024-01-31 12:00 ", none, true},
        {"-rw-r--r-- 1 u g 5x Jan 5 2009 f", none, true},

        // A lone ISO date, as lt_LT's ls prints old files.
        {"-rw-r--r-- 1 u g 5 2024-01-31 12 f",
         {"12 f", 'f', false, 5, fileTime(2024, 1, 31, 12, 0, 0)}},
        // Impossible dates of known shapes: the entry stays, its time
        // unknown.
        {"-rw-r--r-- 1 u g 5 Jan 32 2009 d32", {"d32", 'f', false, 5, 0}},
        {"-rw-r--r-- 1 u g 5 Jan 5 24:00 h24", {"h24", 'f', false, 5, 0}},
        {"-rw-r--r-- 1 u g 5 13.13. 14:42 m13", {"m13", 'f', false, 5, 0}},
        {"-rw-r--r-- 1 u g 5 2009\xEB\x85\x84 13\xEC\x9B\x94 5\xEC\x9D\xBC k13",
         {"k13", 'f', false, 5, 0}},
        {" -rw-r--r-- 1 u g 5 Jan 5 2009 f", none, true},
        {"-rw-r--r-- u 5 Jan 5 2009 f", none, true},
        {"-rw-r--r-- 1 u g 5 Jan 5 20:09 ", none, true},
        {"-rw-r--r-- 1 u g 5 Jan 5 10:2 f", none, true},
        {"-rw-r--r-- 1 u g 5 5 5 2009 f", none, true},
        {"-rw-r--r-- 1 u g 5 2009 5 Jan f", none, true},
        {"-rw-r--r-- 1 u g 1.2X 5 Jan 2009 f", none, true},
        {"crw-rw-rw- 1 root root 1, Jan  5 10:20 null", none, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        ftp.clearDirListing();
        // Among a line of the plain shape, so that every row is read as a
        // Unix listing.
        parse(std::string("-rw-r--r-- 1 u g 1 Jan  5  2009 plain\r\n") + r.line + "\r\n");
        EXPECT_EQ(ftp.m_listingType, 0);
        EXPECT_EQ(ftp.unreadListingLines(), r.counted ? 1 : 0);
        ASSERT_EQ(ftp.getNumDirEntries(), r.want.name != nullptr ? 2 : 1);
        if (r.want.name == nullptr) continue;
        const FileInfo* e = ftp.getDirEntry(1);
        EXPECT_EQ(std::string(e->m_path.getString()), r.want.name);
        EXPECT_EQ(e->m_isDirectory != 0, r.want.kind == 'd');
        EXPECT_EQ(e->m_isLink != 0, r.want.link);
        EXPECT_EQ(e->m_size64, r.want.size);
        EXPECT_EQ(e->m_lastWrite.get64(), r.want.time);
    }
}

// ls pads a year written where a time stands in some languages and styles
// ("5. Jan 2009  old.txt", "2009-01-05  old"): the name starts in the
// column the listing's other names start in, so neither the padding nor a
// name's own blank is lost. Where years are not padded (or padded before
// the year, as servers print them) the name follows one blank.
TEST_F(Listing, NamesAfterPaddedYears) {
    const std::string de = "-rw-r--r-- 1 root root    0 ";
    const struct Row {
        const char* title;
        std::string listing;
        std::vector<std::string> names;
    } rows[] = {
        {"de",
         "insgesamt 8\r\n" + de + "13. Dez 14:42 new.txt\r\n" + de + " 5. Jan 2009  old.txt\r\n" +
             de + "15. M\xC3\xA4r 2009   lead\r\n" + de + "13. Dez 14:42  lead new\r\n",
         {"new.txt", "old.txt", " lead", " lead new"}},
        {"de, old files only",
         de + "24. Dez 2009   lead\r\n" + de + " 5. Jan 2009  old.txt\r\n",
         {" lead", "old.txt"}},
        {"iso",
         de + "12-13 14:42 new\r\n" + de + "2009-01-05  old\r\n" + de + "2009-01-05   lead\r\n",
         {"new", "old", " lead"}},
        {"iso, old files only",
         de + "2009-01-05  old\r\n" + de + "2009-01-05   lead\r\n",
         {"old", " lead"}},
        // Recent and old lines of other widths: nothing is padding.
        {"id",
         de + "Des 15 09:01 new\r\n" + de + "Jan  5 2009 old\r\n" + de + "Des 24 2009  lead\r\n",
         {"new", "old", " lead"}},
        {"servers", de + "Jan  5  2009  lead\r\n", {" lead"}},
        {"ko",
         de + "12\xEC\x9B\x94 13\xEC\x9D\xBC  14:42 new\r\n" + de +
             "2009\xEB\x85\x84 12\xEC\x9B\x94 24\xEC\x9D\xBC  lead\r\n",
         {"new", " lead"}},
    };
    for (const Row& r : rows) {
        for (bool asText : {true, false}) {
            SCOPED_TRACE(std::string(r.title) + (asText ? " (text)" : " (lines)"));
            ftp.clearDirListing();
            if (asText) {
                StringBuffer text(r.listing.data(), static_cast<int32_t>(r.listing.size()), 0);
                ftp.parseDirListing(text, log);
            } else {
                parse(r.listing);
            }
            std::vector<std::string> names;
            for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i)
                names.emplace_back(ftp.getDirEntry(i)->m_path.getString());
            EXPECT_EQ(names, r.names);
            EXPECT_EQ(ftp.unreadListingLines(), 0);
            for (const std::string& n : r.names)
                EXPECT_GE(ftp.dirEntryIndexByName(n.c_str()), 0) << n;
        }
    }
}

TEST_F(Listing, HostileListingsStayBoundedAndLinear) {
    // A very long line, a huge size, and many names: every parser must finish
    // promptly and never read outside the lines.
    std::string big(200000, 'A');
    for (const std::string& text :
         {std::string("-rw-r--r-- 1 o g 1 Jan 5 2009 ") + big + "\n",
          std::string("LONG.TXT;1\n") + big + "\n", std::string("size date time name\n") + big,
          std::string("Control # Sender ID\n") + big, std::string("X CT=1 BID=2\n") + big}) {
        ftp.clearDirListing();
        parse(text);
    }
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many +=
            "-rw-r--r-- 1 o g " + std::to_string(i) + " Jan 5 2009 n" + std::to_string(i) + "\n";
    ftp.clearDirListing();
    parse(many);
    ASSERT_EQ(ftp.getNumDirEntries(), 20000);
    EXPECT_EQ(ftp.dirEntryIndexByName("n19999"), 19999);
}

} // namespace

namespace {
// The names of a listing read as text.
std::vector<std::string> listedNames(Ftp2& ftp, const std::string& listing, Logger& log) {
    ftp.clearDirListing();
    StringBuffer text(listing.data(), static_cast<int32_t>(listing.size()), 0);
    ftp.parseDirListing(text, log);
    std::vector<std::string> names;
    for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i)
        names.emplace_back(ftp.getDirEntry(i)->m_path.getString(),
                           static_cast<size_t>(ftp.getDirEntry(i)->m_path.getSize()));
    return names;
}
} // namespace

// One ls printed every line in one time style: a name may begin with a
// zone, a time or a date, and is read in the style its neighbours show; a
// line that reads two ways spoils no other line.
TEST_F(Listing, NamesThatLookLikeMoreOfTheDate) {
    const std::string p = "-rw-r--r-- 1 u g 5 ";
    const struct Row {
        const char* title;
        std::string listing;
        std::vector<std::string> names;
    } rows[] = {
        {"long-iso, a zone first",
         p + "2026-06-01 10:20 plain\n" + p + "2026-06-01 10:20 +0100 .cfg\n",
         {"plain", "+0100 .cfg"}},
        {"long-iso, a zone first, alone", p + "2026-06-01 10:20 +0100 .cfg\n", {"+0100 .cfg"}},
        {"long-iso, a time first", p + "2009-01-05 10:20 10:20 x\n", {"10:20 x"}},
        {"iso, a time first",
         p + "06-01 10:20 plain\n" + p + "2009-01-05  10:20 .profile\n",
         {"plain", "10:20 .profile"}},
        {"iso, old names",
         p + "06-01 10:20 plain\n" + p + "2009-01-05  plain_o\n" + p + "2009-01-05  10:20 s_o\n",
         {"plain", "plain_o", "10:20 s_o"}},
        {"iso, old names only",
         p + "2009-01-05  plain_o\n" + p + "2009-01-05  10:20 s_o\n",
         {"plain_o", "10:20 s_o"}},
        {"full-iso, a zone first",
         p + "2026-06-01 10:20:00.000000000 +0000 +0100 z\n",
         {"+0100 z"}},
        // lt_LT's own style and +%Y-%m-%d: a date alone, one blank before
        // the name, and (lt_LT) a time after recent dates only.
        {"lt_LT",
         p + "2009-12-24  lead old\n" + p + "2026-06-10 00:00 plain\n",
         {" lead old", "plain"}},
        {"+FORMAT date",
         p + "2026-06-01 plain\n" + p + "2009-06-01 10:20 x\n",
         {"plain", "10:20 x"}},
        {"+FORMAT month words",
         p + "Jun  1 10:20 Jan 5 z\n" + p + "Jun  1 10:20 plain\n",
         {"Jan 5 z", "plain"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(listedNames(ftp, r.listing, log), r.names);
        EXPECT_EQ(ftp.unreadListingLines(), 0);
    }
}

// Month words the listing is read by count as their months for the year
// rule: "1. Dez 10:00" of this year is this year's.
TEST_F(Listing, ThisYearsMonthWordsInOtherLanguages) {
    setNow(2026, 12, 16);
    const char* de[12] = {"Jan", "Feb", "M\xC3\xA4r", "Apr", "Mai", "Jun",
                          "Jul", "Aug", "Sep",        "Okt", "Nov", "Dez"};
    for (int m = 1; m <= 12; ++m) {
        SCOPED_TRACE(de[m - 1]);
        ftp.clearDirListing();
        parse(std::string("-rw-r--r-- 1 u g 5 15. ") + de[m - 1] + " 22:16 f\n");
        ASSERT_EQ(ftp.getNumDirEntries(), 1);
        const uint64_t t = ftp.getDirEntry(0)->m_lastWrite.get64();
        // A word the date reader does not know leaves the time unknown.
        if (t != 0) {
            EXPECT_EQ(t, fileTime(2026, m, 15, 22, 16, 0));
        }
    }
    // ps_AF prints the decimal sign U+066B in sizes.
    ftp.clearDirListing();
    parse("-rw-r--r-- 1 u g 4\xD9\xAB"
          "0K Jan  5  2009 ps\n");
    ASSERT_EQ(ftp.getNumDirEntries(), 1);
    EXPECT_STREQ(ftp.getDirEntry(0)->m_path.getString(), "ps");
    EXPECT_EQ(ftp.unreadListingLines(), 0);
}

// Month words of no language, each line its own: no entry is dated, and
// past the words a listing could hold the lines count as unread, so no
// walk passes the folder for read.
TEST_F(Listing, MonthWordsOfNoLanguage) {
    std::string listing;
    for (int i = 0; i < 100; ++i)
        listing += "-rw-r--r-- 1 u g 5 W" + std::to_string(i) + "a 15 10:00 f\n";
    parse(listing);
    ASSERT_EQ(ftp.getNumDirEntries(), 100);
    for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i)
        EXPECT_EQ(ftp.getDirEntry(i)->m_lastWrite.get64(), 0u) << i;
    EXPECT_GT(ftp.unreadListingLines(), 0);
}

// --time-style='+%b %e' prints a month and day alone: such a line reads
// (no line counted unreadable), and since the name after it may begin
// with what reads as a time or year, the listing is one a walk holds
// against NLST: its short reading gives every name whole.
TEST_F(Listing, MonthAndDayAlone) {
    const std::string listing = "-rw-r--r-- 1 u g 5 Jun  1 Jan  5 .v\n"
                                "-rw-r--r-- 1 u g 5 Dec 24 .x\n"
                                "-rw-r--r-- 1 u g 5 Jun  1 10:20 t\n";
    EXPECT_EQ(listedNames(ftp, listing, log), (std::vector<std::string>{"Jan  5 .v", ".x", "t"}));
    EXPECT_EQ(ftp.unreadListingLines(), 0);
    EXPECT_TRUE(ftp.listingUnsettled());
    ftp.m_listingBytes.append(listing.data(), static_cast<uint32_t>(listing.size()));
    ftp.rereadListing(ftplisting::ListingReading::Short, log);
    std::vector<std::string> names;
    for (int32_t i = 0; i < ftp.getNumDirEntries(); ++i)
        names.emplace_back(ftp.getDirEntry(i)->m_path.getString());
    EXPECT_EQ(names, (std::vector<std::string>{"Jan  5 .v", ".x", "10:20 t"}));
}
