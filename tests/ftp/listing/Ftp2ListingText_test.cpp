// The listing parsed as one text must give what the line list gives, field
// for field, for every format; and the entries handed out stay what callers
// made of them.
#include "core/containers/ExtPtrArray.h"
#include "core/log/Logger.h"
#include "core/os/FileInfo.h"
#include "core/os/SysTimeRec.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"
#include "tests/support/TimeZoneScope.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

namespace {

// Dates such as "Jan  5 10:20" carry no year and take it from the current date. Pinning that to
// noon on 15 June 2026 makes both parses choose the same year whenever the test runs.
void textListingClock(SysTimeRec& out) {
    out.clear();
    out.m_year = 2026;
    out.m_month = 6;
    out.m_day = 15;
    out.m_hour = 12;
}

// Runs one of two routes over the same bytes: the whole text at once, or a list of lines cut at LF
// beforehand. Clock and remaining arguments are the same for both, so any difference in the
// entries comes from the route.
void textListingParse(Ftp2& ftp, const std::string& text, bool mlsd, bool asText, Logger& log) {
    ftp.setUtcClock(textListingClock);
    // The length is passed explicitly because some texts hold a NUL, and the bytes behind it must
    // reach the parser.
    StringBuffer sb(text.data(), static_cast<int32_t>(text.size()), 0);
    if (asText) {
        if (mlsd)
            ftp.parseMlsdListing(sb, log, true);
        else
            ftp.parseDirListing(sb, log);
        return;
    }
    ExtPtrArray lines;
    // The array must own the pieces that split puts into it, so that they are freed when it goes
    // out of scope.
    lines.setOwnsItems(true);
    sb.split('\n', false, false, lines);
    if (mlsd)
        ftp.parseMlsdListing(lines, log, true);
    else
        ftp.parseDirListing(lines, log);
}

TEST(ListingText, SameEntriesAsTheLineList) {
    // MLSD times are UTC while LIST times are taken as wall clock. With a zone 13:45 ahead of UTC,
    // a route that shifted one of them wrongly would be hours off.
    testhelp::TimeZoneScope zone("TST-13:45");
    struct Row {
        const char* title;
        // A std::string rather than a C string, since the NUL row gives its length of 34 by hand;
        // otherwise the text would end at "a".
        std::string text;
        bool mlsd;
    } rows[] = {
        {"unix",
         "total 3\r\n"
         "drwxr-xr-x  2 owner group 4096 Jan  5 10:20 my dir\r\n"
         "lrwxrwxrwx  1 owner group    7 Jan  5  2009 latest -> target\r\n"
         "-rw-r--r--  1 owner 8589934592 Feb  2 10:00 nogroup.bin\r\n"
         "drwxr-xr-x folder 0 Jan  5 10:20 fold\r\n"
         "-rw-r--r--  1 o g 1 Jan 5 2009 same\n-rw-r--r-- 1 o g 2 Jan 5 2009 same",
         false},
        {"unix among garbage",
         "garbage line here that is long\n-rw-r--r-- 1 a b 5 Jan 1 2020 x\nmore\n", false},
        {"name holding a NUL", std::string("-rw-r--r-- 1 o g 1 Jan 5 2009 a\0b\n", 34), false},
        {"empty", "", false},
        {"empty lines", "\r\n\r\n", false},
        {"MM-DD-YY",
         "01-05-10  12:30PM       <DIR>          Docs\r\n01-05-2010  12:15AM  1234 a b.txt\r\n",
         false},
        {"NAME.EXT;VERSION",
         "Directory X\r\n\r\nLONGNAME.TXT;1\r\n   4/8  5-JAN-2010 10:20 [U,G] (RWED,RE,,)\r\n"
         "SUB.DIR;1  1  5-JAN-2010 10:20:30 [U,G] (RWED,RE,,)\r\n",
         false},
        {"CWAY", "some header\nX Y 000123 05.01 2010 10.20.30 file.cway\n", false},
        {"unrecognised", "*MEM only here\n", false},
        {"mlsd",
         "type=cdir;modify=20100105102030; .\r\n"
         "type=file;size=12;modify=20100105102030.123; name with blank.txt\r\n"
         "type=dir;modify=20100105102030;create=20090101000000; subdir\r\n"
         "type=file;modify=20100105102030; nosize\r\n"
         "nofactsline\r\nlast-without-lf ",
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.title);
        Ftp2 byLines, byText;
        Logger logLines, logText;
        // Both clients start from the same -1, so neither route can lean on a format found
        // earlier.
        byLines.m_listingType = byText.m_listingType = -1;
        textListingParse(byLines, r.text, r.mlsd, false, logLines);
        textListingParse(byText, r.text, r.mlsd, true, logText);
        EXPECT_EQ(byText.m_listingType, byLines.m_listingType);
        // This has to stop the test on a mismatch: the loop uses one index for both clients, and
        // getDirEntry gives null past the end.
        ASSERT_EQ(byText.getNumDirEntries(), byLines.getNumDirEntries());
        for (int32_t i = 0; i < byLines.getNumDirEntries(); ++i) {
            const FileInfo* a = byLines.getDirEntry(i);
            const FileInfo* b = byText.getDirEntry(i);
            // Built with its size, as the name "a\0b" has three bytes and a plain C string
            // comparison would see only "a".
            const std::string name(a->m_path.getString(), static_cast<size_t>(a->m_path.getSize()));
            EXPECT_EQ(std::string(b->m_path.getString(), static_cast<size_t>(b->m_path.getSize())),
                      name);
            EXPECT_EQ(b->m_isDirectory, a->m_isDirectory) << name;
            EXPECT_EQ(b->m_isFile, a->m_isFile) << name;
            EXPECT_EQ(b->m_isLink, a->m_isLink) << name;
            // The size 8589934592 is 2 to the power 33, whose low 32 bits are all zero, so only
            // the 64-bit field can show that it was read.
            EXPECT_EQ(b->m_size64, a->m_size64) << name;
            EXPECT_EQ(b->m_size32, a->m_size32) << name;
            EXPECT_EQ(b->m_lastWrite.get64(), a->m_lastWrite.get64()) << name;
            EXPECT_EQ(b->m_creation.get64(), a->m_creation.get64()) << name;
            EXPECT_EQ(b->m_lastAccess.get64(), a->m_lastAccess.get64()) << name;
            // Two entries are both called "same", so the name map has to settle on the same one of
            // them in both routes.
            EXPECT_EQ(byText.dirEntryIndexByName(a->m_path.getString()),
                      byLines.dirEntryIndexByName(a->m_path.getString()));
        }
        StringBuffer textA, textB;
        logLines.getText(textA);
        logText.getText(textB);
        // Only the presence of each message is compared; the rest of the two logs may differ.
        for (const char* what :
             {"Type 0 directory listing", "Unrecognized directory listing", "Mlsd_line"})
            EXPECT_EQ(std::strstr(textB.getString(), what) != nullptr,
                      std::strstr(textA.getString(), what) != nullptr)
                << what;
    }
}

TEST(ListingText, NulNamesAndChangedEntries) {
    Ftp2 ftp;
    Logger log;
    textListingParse(
        ftp,
        std::string("-rw-r--r-- 1 o g 1 Jan 5 2009 a\0b\n-rw-r--r-- 1 o g 2 Jan 5 2009 c\n", 66),
        false, true, log);
    ASSERT_EQ(ftp.getNumDirEntries(), 2);
    // The name keeps all its bytes; the map knows it up to the NUL.
    EXPECT_EQ(ftp.getDirEntry(0)->m_path.getSize(), 3);
    EXPECT_EQ(ftp.dirEntryIndexByName("a"), 0);
    // With two entries, index 2 is the first one past the end; it must give null just as a
    // negative index does.
    EXPECT_EQ(ftp.getDirEntry(2), nullptr);
    EXPECT_EQ(ftp.getDirEntry(-1), nullptr);
    // What a caller changes in an entry stays.
    ftp.getDirEntry(1)->m_isFile = 0;
    ftp.getDirEntry(1)->m_isDirectory = 1;
    // Fetching the entry again must lead to the one changed above; an entry built anew from the
    // listing text would be a file again.
    EXPECT_TRUE(ftp.getDirEntry(1)->m_isDirectory);
    EXPECT_FALSE(ftp.getDirEntry(1)->m_isFile);
    EXPECT_EQ(ftp.getDirEntry(1)->m_size64, 2);
    ftp.clearDirListing();
    EXPECT_EQ(ftp.getNumDirEntries(), 0);
    EXPECT_EQ(ftp.getDirEntry(0), nullptr);
    // Clearing has to empty the name map along with the entries, or "c" would still lead to index
    // 1 in an empty list.
    EXPECT_EQ(ftp.dirEntryIndexByName("c"), -1);
}

} // namespace
