// The reader's detailed log (VerboseLogging) over archives made by Info-ZIP
// zip: every record's fields by name, checked against what python3's zipfile
// reads from the same file; and UnzipMatching's verbose argument, which
// turns that detail on for one call.
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::runPython;
using tessaro::testhelp::TempDir;

namespace {

// Lets a std::string be passed where the zip calls take a const XString&. The conversion returns a
// reference into the temporary, so it holds only until the end of the calling expression.
struct ReaderText {
    explicit ReaderText(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

// The text is copied into a std::string before the local buffer goes, so a caller can keep it
// across later calls on the same archive.
std::string readerLog(ClsZip2& z) {
    StringBuffer t;
    z.log().getText(t);
    return t.getString();
}

// Lower case, without padding: 0 gives "0x0" and 255 gives "0xff". The longest result,
// "0xffffffff", takes 11 bytes with its terminator.
std::string hexOf(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// The archive's records as python3's zipfile reads them: one line per
// entry "name offset crc csize usize flags", then "end count start_dir".
std::vector<std::string> pythonRecords(const std::string& path) {
    // The path is pasted into a single-quoted Python literal, so it must hold no quote or
    // backslash. Entry names must hold no spaces, because the fields are split on them later.
    const std::string out = runPython("import zipfile\n"
                                      "z = zipfile.ZipFile('" +
                                      path +
                                      "')\n"
                                      "for i in z.infolist():\n"
                                      "    print(i.filename, i.header_offset, i.CRC,\n"
                                      "          i.compress_size, i.file_size, i.flag_bits)\n"
                                      "print('end', len(z.infolist()), z.start_dir)\n");
    std::vector<std::string> lines;
    std::istringstream in(out);
    // getline drops each newline and yields no empty line after the last, so an archive of two
    // entries gives exactly three strings.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class ZipReaderLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, so each has fresh archives. a.txt gets 9 + 180 + 2700 + 8004
        // digits and 3000 newlines, 13893 bytes; b.txt is one byte with no newline.
        const std::string src = dir.file("src");
        runCommand("mkdir -p '" + src + "' && cd '" + src +
                   "' && seq 1 3000 > a.txt && printf 'x' > b.txt && "
                   "zip -q -9 ../plain.zip a.txt b.txt && zip -q -fz ../big.zip a.txt b.txt");
    }
    TempDir dir;
};

} // namespace

TEST_F(ZipReaderLog, VerboseOpenLogsEveryRecordAsZipfileReadsIt) {
    const std::string path = dir.file("plain.zip");
    std::vector<std::string> records = pythonRecords(path);
    // Two entries and the "end" line. A script that failed stops the test here, before
    // records.back() is used.
    ASSERT_EQ(records.size(), 3u);

    // The control: without the flag the record contexts must be absent, so finding them below
    // shows that the flag brought them. A separate object keeps the two logs apart.
    ZipDn quietDn;
    ClsZip2& quiet = *quietDn.zip();
    ASSERT_TRUE(quiet.OpenZip(ReaderText(path), nullptr));
    EXPECT_EQ(readerLog(quiet).find("LocalFileHeaders:"), std::string::npos);
    EXPECT_EQ(readerLog(quiet).find("CentralDirRec:"), std::string::npos);

    ZipDn zDn;
    ClsZip2& z = *zDn.zip();
    // Has to be set before OpenZip, since the records are logged while the archive is being
    // opened.
    z.m_verboseLogging = true;
    ASSERT_TRUE(z.OpenZip(ReaderText(path), nullptr));
    const std::string log = readerLog(z);
    for (const char* ctx :
         {"LocalFileHeaders:", "FileHeader:", "CentralDirectory:", "CentralDirRec:", "EndOfDir:"})
        EXPECT_NE(log.find(ctx), std::string::npos) << ctx << "\n" << log;
    // Stops one short of the end, as the last line holds the totals and not an entry.
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        std::istringstream f(records[i]);
        std::string name;
        uint64_t offset = 0, csize = 0, usize = 0;
        uint32_t crc = 0, flags = 0;
        f >> name >> offset >> crc >> csize >> usize >> flags;
        SCOPED_TRACE(name);
        // The local header as read at its offset, then its central record.
        const size_t local = log.find("offset: " + std::to_string(offset));
        ASSERT_NE(local, std::string::npos) << log;
        // The search is case-sensitive, so the "offset: " looked for above cannot match inside
        // "relativeOffset: " or "dirOffset: ".
        const size_t central = log.find("relativeOffset: " + std::to_string(offset));
        ASSERT_NE(central, std::string::npos) << log;
        // Searching from the local header on leaves out whatever was logged before it, such as an
        // earlier entry's values.
        EXPECT_NE(log.find("crc: " + hexOf(crc), local), std::string::npos);
        EXPECT_NE(log.find("compressedSize64: " + std::to_string(csize), local), std::string::npos);
        EXPECT_NE(log.find("utf8Filename_fromRaw: " + name, local), std::string::npos);
        // The central fields come before relativeOffset in their record.
        const size_t rec = log.rfind("CentralDirRec:", central);
        ASSERT_NE(rec, std::string::npos);
        EXPECT_NE(log.find("crc32: " + hexOf(crc), rec), std::string::npos);
        EXPECT_NE(log.find("uncompressedSize: " + std::to_string(usize), rec), std::string::npos);
        EXPECT_NE(log.find("bitFlags: " + hexOf(flags), rec), std::string::npos);
    }
    // The line reads "end 2 <start>"; word only takes up the marker so that the two numbers parse.
    std::istringstream end(records.back());
    std::string word;
    int count = 0;
    uint64_t startDir = 0;
    end >> word >> count >> startDir;
    EXPECT_NE(log.find("numDirEntries: " + std::to_string(count)), std::string::npos);
    EXPECT_NE(log.find("dirOffset: " + std::to_string(startDir)), std::string::npos) << log;
    EXPECT_NE(log.find("filenameQP: a.txt"), std::string::npos);
}

// zip -fz writes the Zip64 end records; their fields are logged by name.
TEST_F(ZipReaderLog, Zip64EndRecordsAreLogged) {
    const std::string path = dir.file("big.zip");
    std::vector<std::string> records = pythonRecords(path);
    ASSERT_EQ(records.size(), 3u);
    ZipDn zDn;
    ClsZip2& z = *zDn.zip();
    // m_verboseLogging is left alone here: the Zip64 end records are expected in the ordinary log
    // too.
    ASSERT_TRUE(z.OpenZip(ReaderText(path), nullptr));
    const std::string log = readerLog(z);
    const size_t at = log.find("Zip64EndOfCentralDir:");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("totalNumEntries: 2", at), std::string::npos) << log;
    // Searched from the end record's context on, so the locator has to be logged after it.
    EXPECT_NE(log.find("Zip64Locator:", at), std::string::npos) << log;
    EXPECT_NE(log.find("numDisks: 1", at), std::string::npos) << log;
}

// The verbose argument adds the detail for its call only; without it the
// detail follows VerboseLogging.
TEST_F(ZipReaderLog, UnzipMatchingVerboseArgument) {
    ZipDn zDn;
    ClsZip2& z = *zDn.zip();
    ASSERT_TRUE(z.OpenZip(ReaderText(dir.file("plain.zip")), nullptr));
    // The verbose pass goes first on the same object, so the quiet pass also proves that no detail
    // is carried over in the log or the setting.
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "not verbose");
        int32_t count = 0;
        ASSERT_TRUE(z.UnzipMatching(ReaderText(dir.file(verbose ? "v" : "q")), ReaderText("*.txt"),
                                    verbose, nullptr, count));
        EXPECT_EQ(count, 2);
        const std::string log = readerLog(z);
        EXPECT_NE(log.find(verbose ? "VerboseLogging: 1" : "VerboseLogging: 0"), std::string::npos)
            << log;
        // Compares both ways: the detail must be there when asked for and missing when not.
        EXPECT_EQ(log.find("numEntries: 2") != std::string::npos, verbose) << log;
        EXPECT_FALSE(z.m_verboseLogging);
    }
    int32_t count = 0;
    ASSERT_TRUE(
        z.UnzipMatchingInto(ReaderText(dir.file("flat")), ReaderText("b*"), true, nullptr, count));
    // "b*" matches b.txt alone, while numEntries below still counts both entries of the archive.
    EXPECT_EQ(count, 1);
    EXPECT_NE(readerLog(z).find("numEntries: 2"), std::string::npos);
}

// Writing with VerboseLogging: each entry's local part and central record in
// a context of its kind, the record's cached facts by name.
TEST_F(ZipReaderLog, VerboseWriteLogsEachEntryKind) {
    ZipDn zDn;
    ClsZip2& z = *zDn.zip();
    ASSERT_TRUE(z.OpenZip(ReaderText(dir.file("plain.zip")), nullptr));
    // Set after the open, so the detail comes from the write.
    z.m_verboseLogging = true;
    // Sends the write to a new file, leaving plain.zip, which the entries were opened from, in
    // place.
    z.put_FileName(ReaderText(dir.file("copy.zip")));
    ASSERT_TRUE(z.WriteZip(nullptr)) << readerLog(z);
    const std::string log = readerLog(z);
    EXPECT_NE(log.find("ZipMappedEntry:"), std::string::npos) << log;
    const size_t rec = log.find("ZipMappedDirEntry:");
    ASSERT_NE(rec, std::string::npos) << log;
    EXPECT_NE(log.find("cachedBitflags:", rec), std::string::npos);
    // a.txt holds "seq 1 3000": 13893 bytes.
    EXPECT_NE(log.find("uncompressedSize64: 13893", rec), std::string::npos) << log;
    // Info-ZIP's unzip reads the copy back, checking the data independently of the log.
    EXPECT_EQ(runCommand("unzip -p '" + dir.file("copy.zip") + "' b.txt"), "x");
}
