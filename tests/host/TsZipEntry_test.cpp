// The TsZipEntry plug-in as a script reaches it: its member list, every
// member of an entry handed out by TsZip, dates through the host's
// SYSTEMTIME objects, extraction, the walk with NextEntry, instances that
// describe no entry, and the example script run by tshost.
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/ExampleRun.h"
#include "tests/support/HostTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro::host;
using namespace tessaro::moa;

namespace {

// Drives zip entries as script objects, first in process through a test host and then by running
// tshost as a command. The fixture holds one TsZip object: a test opens an archive in it, gets
// entries from FirstEntry, GetEntryByName or AppendNewDir, and steps on with NextEntry. Entries
// stay tied to their archive, so a rename made on an entry shows up in what WriteZip writes, and
// after CloseZip the entry object reads as empty. Results are compared as text made by show,
// describe and dateText, and archives are checked against python3's zipfile and unzip.
const std::string kSample = std::string(TS_TEST_DATA) + "/zip/sample.zip";

class ZipEntryMembers : public tessaro::hosttest::OneObjectFixture {
protected:
    ZipEntryMembers() : OneObjectFixture({"TsZip", "TsZipEntry"}, "TsZip") {}
    // These labels are the texts that the tests compare describe() with, so renaming one here
    // means changing those comparisons and the check in dateText.
    std::string objectLabel(MoaSymbol cls) override {
        if (cls == host.symbol("TsZipEntry")) return "entry";
        if (cls == host.symbol("SYSTEMTIME")) return "date";
        return "object";
    }

    // A date object's eight fields as "y-m-d h:m:s.ms dow", then released.
    std::string dateText(MoaValue d) {
        // A value that is not a date is returned as its description, so a failed comparison shows
        // what came back instead. It is described before it is dropped, and it is released on this
        // path as well.
        if (describe(d) != "date") {
            std::string s = describe(d);
            drop(d);
            return s;
        }
        // The fields are joined by single spaces with the day of the week last, counted from
        // Sunday as 0. Friday 2024-05-17 10:20:30 gives "2024 5 17 10 20 30 0 5".
        std::string s;
        for (const char* f :
             {"Year", "Month", "Day", "Hour", "Minute", "Second", "Milliseconds", "DayOfWeek"})
            s += (s.empty() ? "" : " ") + show(get(d, f));
        drop(d);
        return s;
    }
    // Takes the values in the order of names, from the year down to the second, and at most six of
    // them, since names has no more. Fields left out keep what a new SYSTEMTIME object holds;
    // milliseconds and the day of the week are never set here.
    MoaValue newDate(std::vector<int> fields) {
        MoaValue d = host.newObject("SYSTEMTIME");
        const char* names[] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
        for (size_t i = 0; i < fields.size(); ++i)
            EXPECT_EQ(set(d, names[i], num(fields[i])), kMoaOk);
        return d;
    }

    // A second name for the fixture's object, so that the tests read as calls on the archive.
    MoaValue& zip = obj;
};

TEST_F(ZipEntryMembers, MemberListTextIsByteExact) {
    MoaValue e = host.newObject("TsZipEntry");
    // The outer quotes belong to the expected text because show puts them around strings. The
    // literal is split after \xE1 because a hex escape takes in every hex digit that follows:
    // joined to "common", it would swallow the "c".
    const std::string expected =
        "\"\xA1\xE1"
        "common\r-Interface:STRING\r+DirectorCode:STRING\rPointer:LONG_PTR\rPPointer():LONG_PTR\r"
        "\xA1\xE1"
        "TsZipEntry\rNextEntry():TsZipEntry\rExtract(path:STRING):BOOL\r"
        "ExtractInto(path:STRING):BOOL\r+Utf8:BOOL\r+FileName:STRING\r+CompressionLevel:INT\r"
        "-UncompressedLength:INT\r-CompressedLength:INT\r+CompressionMethod:INT\r"
        "-EntryType:INT\r+Comment:STRING\r+FileDateTime:SYSTEMTIME\r-IsDirectory:BOOL\r"
        "-EntryID:INT\r-Crc:INT\r\"";
    EXPECT_EQ(set(e, "DirectorCode", str("ISO-8859-1")), kMoaOk);
    EXPECT_EQ(show(call(e, "Interface", {})), expected);
    drop(e);
}

TEST_F(ZipEntryMembers, NewInstanceDescribesNothing) {
    MoaValue e = host.newObject("TsZipEntry");
    EXPECT_EQ(show(get(e, "FileName")), "\"\"");
    EXPECT_EQ(show(get(e, "Comment")), "\"\"");
    for (const char* p :
         {"CompressionLevel", "UncompressedLength", "CompressedLength", "CompressionMethod",
          "EntryType", "IsDirectory", "EntryID", "Crc", "Utf8"})
        EXPECT_EQ(show(get(e, p)), "0") << p;
    // The date of an instance without an entry is still a SYSTEMTIME object, with all eight fields
    // 0, and not void.
    EXPECT_EQ(dateText(get(e, "FileDateTime")), "0 0 0 0 0 0 0 0");
    EXPECT_EQ(show(call(e, "Extract", {str("/tmp")})), "0");
    EXPECT_EQ(show(call(e, "ExtractInto", {str("/tmp")})), "0");
    EXPECT_EQ(show(call(e, "NextEntry", {})), "void");
    // Setters change nothing.
    EXPECT_EQ(set(e, "FileName", str("x")), kMoaOk);
    EXPECT_EQ(set(e, "CompressionLevel", num(3)), kMoaOk);
    EXPECT_EQ(set(e, "FileDateTime", newDate({2020, 1, 2})), kMoaOk);
    // The setters above answered kMoaOk, so only reading the values back shows that they were not
    // kept.
    EXPECT_EQ(show(get(e, "FileName")), "\"\"");
    EXPECT_EQ(show(get(e, "CompressionLevel")), "0");
    // Put_Utf8 without an argument turns it on; unknown names are refused.
    show(call(e, "Put_Utf8", {}));
    // Unlike the name and the level, Utf8 keeps its value on an instance that has no entry.
    EXPECT_EQ(show(get(e, "Utf8")), "1");
    MoaError err = kMoaOk;
    show(get(e, "NoSuch", &err));
    EXPECT_EQ(err, kMoaErrNoProperty);
    // EntryType can be read, as the loop above does, but assigning to it gives the same error as a
    // name that does not exist.
    EXPECT_EQ(set(e, "EntryType", num(1)), kMoaErrNoProperty);
    show(call(e, "NoSuch", {}, &err));
    EXPECT_EQ(err, kMoaErrNoMethod);
    drop(e);
}

TEST_F(ZipEntryMembers, EntriesOfAnArchiveAnswerEveryMember) {
    EXPECT_EQ(show(call(zip, "OpenZip", {str(kSample.c_str())})), "1");
    // Values as zipinfo -v gives them for tests/data/zip/sample.zip.
    struct Row {
        const char* name;
        const char* usize;
        const char* csize;
        // The script's integer is signed and 32 bits wide, so a CRC above 2147483647 reads
        // negative: 2777834470 - 4294967296 = -1517132826.
        const char* crc;
        // These are the ZIP format's method numbers: 8 is deflate and 0 is stored, which the
        // folder has because it holds no data.
        const char* method;
        const char* dir;
    } rows[] = {{"readme.txt", "35", "34", "522390368", "8", "0"},
                {"docs/", "0", "0", "0", "0", "1"},
                {"docs/guide.txt", "720", "46", "-1517132826", "8", "0"}};
    MoaValue e = call(zip, "FirstEntry", {});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Stops the test if the walk ends early, since the reads below need an entry.
        ASSERT_EQ(describe(e), "entry");
        EXPECT_EQ(show(get(e, "FileName")), std::string("\"") + r.name + "\"");
        EXPECT_EQ(show(get(e, "UncompressedLength")), r.usize);
        EXPECT_EQ(show(get(e, "CompressedLength")), r.csize);
        EXPECT_EQ(show(get(e, "Crc")), r.crc);
        EXPECT_EQ(show(get(e, "CompressionMethod")), r.method);
        EXPECT_EQ(show(get(e, "IsDirectory")), r.dir);
        EXPECT_EQ(show(get(e, "EntryType")), "0");
        // The level reads 6 for each row, even for the stored folder.
        EXPECT_EQ(show(get(e, "CompressionLevel")), "6");
        EXPECT_EQ(show(get(e, "Comment")), "\"\"");
        // 2024-05-17 10:20:30, a Friday, as stored.
        EXPECT_EQ(dateText(get(e, "FileDateTime")), "2024 5 17 10 20 30 0 5");
        // The next entry has to be fetched before the current one is dropped, because the call is
        // made on the current one.
        MoaValue next = call(e, "NextEntry", {});
        drop(e);
        e = next;
    }
    EXPECT_EQ(describe(e), "void");
}

// Sizes a script's 32-bit integer cannot hold read -1, not their low bits
// (which made 4 GiB read 0 and 10 GiB a negative size). The archive declares
// the sizes in Zip64 fields of its records (python3 lists them) without the
// data.
TEST_F(ZipEntryMembers, SizesPastTwoGigabytesReadMinusOne) {
    tessaro::testhelp::TempDir t;
    const std::string big = t.path() + "/big.zip";
    // Each record has 0xFFFFFFFF in its 32-bit size fields, which sends a reader to the Zip64
    // extra field x: tag 1, 16 bytes long, holding the uncompressed and the compressed size as
    // 64-bit numbers. The data is an empty zlib stream without its 2-byte header and 4-byte
    // checksum, which leaves 2 bytes of raw deflate. The offset is taken before the local record
    // is appended to body, so the central record points at its start.
    tessaro::archtest::runPy(
        "import struct, zlib\n"
        "sizes = [('fits.bin', 2**31 - 1), ('two.bin', 2**31), ('four.bin', 2**32),\n"
        "         ('ten.bin', 10 * 2**30)]\n"
        "data = zlib.compress(b'', 9)[2:-4]\n"
        "body, central = b'', b''\n"
        "for name, size in sizes:\n"
        "    n = name.encode()\n"
        "    x = struct.pack('<HHQQ', 1, 16, size, len(data))\n"
        "    off = len(body)\n"
        "    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 8, 0, 0x5821, 0,\n"
        "                        0xFFFFFFFF, 0xFFFFFFFF, len(n), len(x)) + n + x + data\n"
        "    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 45, 0, 8, 0,\n"
        "                           0x5821, 0, 0xFFFFFFFF, 0xFFFFFFFF, len(n), len(x), 0, 0,\n"
        "                           0, 0o100644 << 16, off) + n + x\n"
        "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(sizes), len(sizes),\n"
        "                  len(central), len(body), 0)\n"
        "open('" +
        big + "', 'wb').write(body + central + end)\n");
    // Confirms with a second reader that the archive declares the intended sizes. infolist works
    // from the central directory, so the absent data does not matter.
    EXPECT_EQ(tessaro::archtest::runPy("import zipfile\nprint([i.file_size for i in "
                                       "zipfile.ZipFile('" +
                                       big + "').infolist()])\n"),
              "[2147483647, 2147483648, 4294967296, 10737418240]\n");
    EXPECT_EQ(show(call(zip, "OpenZip", {str(big.c_str())})), "1");
    MoaValue e = call(zip, "FirstEntry", {});
    // 2147483647 is the largest signed 32-bit number and is passed through; 2147483648, one more,
    // is the first size to read -1.
    for (const char* expected : {"2147483647", "-1", "-1", "-1"}) {
        ASSERT_EQ(describe(e), "entry");
        SCOPED_TRACE(show(get(e, "FileName")));
        EXPECT_EQ(show(get(e, "UncompressedLength")), expected);
        // The two lengths are judged separately: the compressed one fits and reads 2 even where
        // the uncompressed one reads -1.
        EXPECT_EQ(show(get(e, "CompressedLength")), "2");
        MoaValue next = call(e, "NextEntry", {});
        drop(e);
        e = next;
    }
    drop(e);
}

// An entry whose local header says stored while its central record, which
// python3's zipfile follows, says deflated: the script reads the central
// record's method, extracts what zipfile reads, and an archive written
// after a rename is one that zipfile and unzip test clean.
TEST_F(ZipEntryMembers, AnEntryReadsAndIsWrittenAsItsCentralRecordLists) {
    using tessaro::archtest::quote;
    using tessaro::archtest::readAll;
    using tessaro::archtest::runPy;
    tessaro::testhelp::TempDir t;
    const std::string src = t.path() + "/src.zip", out = t.path() + "/out.zip";
    // The archive has one entry, so its local header starts at byte 0 and the low byte of the
    // method is at offset 8, after the signature, version and flags. Setting it to 0 turns
    // deflated into stored there and leaves the central record at 8. zipfile then reads the
    // patched archive, and what it gets becomes the reference in data.bin.
    EXPECT_EQ(runPy("import zipfile\n"
                    "data = bytes(range(250)) * 200\n"
                    "with zipfile.ZipFile('" +
                    src +
                    "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    z.writestr('m.txt', data)\n"
                    "b = bytearray(open('" +
                    src +
                    "', 'rb').read())\n"
                    "b[8] = 0\n"
                    "open('" +
                    src +
                    "', 'wb').write(b)\n"
                    "open('" +
                    t.path() + "/data.bin', 'wb').write(zipfile.ZipFile('" + src +
                    "').read('m.txt'))\n"),
              "");
    const std::string data = readAll(t.path() + "/data.bin");
    // 250 bytes repeated 200 times make 50000. Checking the size first rules out that the
    // comparison below passes on two empty strings.
    ASSERT_EQ(data.size(), 50000u);
    EXPECT_EQ(show(call(zip, "OpenZip", {str(src.c_str())})), "1");
    MoaValue e = call(zip, "GetEntryByName", {str("m.txt")});
    ASSERT_EQ(describe(e), "entry");
    EXPECT_EQ(show(get(e, "CompressionMethod")), "8");
    EXPECT_EQ(show(call(e, "Extract", {str((t.path() + "/x").c_str())})), "1");
    // The comparison is made inside EXPECT_TRUE, so a mismatch prints the short message and not
    // two strings of 50000 bytes.
    EXPECT_TRUE(readAll(t.path() + "/x/m.txt") == data) << "not the bytes zipfile reads";
    EXPECT_EQ(set(e, "FileName", str("renamed/m.txt")), kMoaOk);
    // WriteZip takes no path: it writes to the archive's FileName. Without this line the checks
    // below would find no file at out.
    EXPECT_EQ(set(zip, "FileName", str(out.c_str())), kMoaOk);
    EXPECT_EQ(show(call(zip, "WriteZip", {})), "1");
    drop(e);
    // testzip returns None when every entry's CRC matches, so the expected output means a sound
    // archive and unchanged bytes under the new name.
    EXPECT_EQ(runPy("import zipfile\nz = zipfile.ZipFile('" + out +
                    "')\nprint(z.testzip(), z.read('renamed/m.txt') == open('" + t.path() +
                    "/data.bin', 'rb').read())\n"),
              "None True\n");
    EXPECT_EQ(tessaro::archtest::shellStatus("unzip -tq " + quote(out) + " > " +
                                             quote(t.path() + "/unzip.log") + " 2>&1"),
              0)
        << readAll(t.path() + "/unzip.log");
}

TEST_F(ZipEntryMembers, SettersAndDatesThroughSystemtimeObjects) {
    EXPECT_EQ(show(call(zip, "OpenZip", {str(kSample.c_str())})), "1");
    MoaValue e = call(zip, "FirstEntry", {});
    EXPECT_EQ(set(e, "FileName", str("a\\b\\c.txt")), kMoaOk);
    // Backslashes in a name set by the script read back as forward slashes.
    EXPECT_EQ(show(get(e, "FileName")), "\"a/b/c.txt\"");
    EXPECT_EQ(set(e, "Comment", str("checked")), kMoaOk);
    EXPECT_EQ(show(get(e, "Comment")), "\"checked\"");
    // Levels outside the accepted range are ignored without an error: the setter answers kMoaOk
    // and the level stays 6.
    for (MoaLong level : {12, -1}) {
        EXPECT_EQ(set(e, "CompressionLevel", num(level)), kMoaOk);
        EXPECT_EQ(show(get(e, "CompressionLevel")), "6");
    }
    // Method 5 is ignored in the same silent way and 8 remains, while 0 below is taken.
    EXPECT_EQ(set(e, "CompressionMethod", num(5)), kMoaOk);
    EXPECT_EQ(show(get(e, "CompressionMethod")), "8");
    EXPECT_EQ(set(e, "CompressionMethod", num(0)), kMoaOk);
    EXPECT_EQ(show(get(e, "CompressionMethod")), "0");
    EXPECT_EQ(set(e, "FileDateTime", newDate({2021, 6, 15, 8, 30, 10})), kMoaOk);
    // newDate sets no day of the week, yet 2 comes back: it is worked out from the date, and
    // 2021-06-15 was a Tuesday.
    EXPECT_EQ(dateText(get(e, "FileDateTime")), "2021 6 15 8 30 10 0 2");
    // Anything but a SYSTEMTIME object changes nothing.
    EXPECT_EQ(set(e, "FileDateTime", num(12345)), kMoaOk);
    // An entry is an object too, but of the wrong class. keep is used because the test still needs
    // e afterwards.
    EXPECT_EQ(set(e, "FileDateTime", keep(e)), kMoaOk);
    // Without an argument this changes nothing, whereas Put_Utf8 falls back to a default.
    show(call(e, "Put_FileDateTime", {}));
    EXPECT_EQ(dateText(get(e, "FileDateTime")), "2021 6 15 8 30 10 0 2");
    // A new directory entry of the same archive comes next in the walk.
    MoaValue d = call(zip, "AppendNewDir", {str("made")});
    // An appended folder reports type 4, where the entries read from the sample archive report 0.
    EXPECT_EQ(show(get(d, "EntryType")), "4");
    EXPECT_EQ(show(get(d, "IsDirectory")), "1");
    drop(d);
    // The script's SYSTEMTIME refuses fields that are not integers.
    MoaValue t = host.newObject("SYSTEMTIME");
    EXPECT_NE(set(t, "Year", str("2020")), kMoaOk);
    EXPECT_EQ(set(t, "NoSuch", num(1)), kMoaErrNoProperty);
    drop(t);
    drop(e);
}

TEST_F(ZipEntryMembers, ExtractionAndEntriesAfterClose) {
    tessaro::testhelp::TempDir t;
    EXPECT_EQ(show(call(zip, "OpenZip", {str(kSample.c_str())})), "1");
    MoaValue g = call(zip, "GetEntryByName", {str("docs/guide.txt")});
    // ExtractInto drops the folders in the entry's name and writes flat/guide.txt; Extract keeps
    // them and writes tree/docs/guide.txt.
    EXPECT_EQ(show(call(g, "ExtractInto", {str((t.path() + "/flat").c_str())})), "1");
    EXPECT_EQ(show(call(g, "Extract", {str((t.path() + "/tree").c_str())})), "1");
    const std::string want = tessaro::archtest::runCommand(
        "unzip -p " + tessaro::archtest::quote(kSample) + " docs/guide.txt");
    EXPECT_EQ(tessaro::archtest::readAll(t.path() + "/flat/guide.txt"), want);
    EXPECT_EQ(tessaro::archtest::readAll(t.path() + "/tree/docs/guide.txt"), want);
    // A name set by the script that leaves the target is refused.
    EXPECT_EQ(set(g, "FileName", str("..\\escape.txt")), kMoaOk);
    EXPECT_EQ(show(call(g, "Extract", {str((t.path() + "/tree").c_str())})), "0");
    // From the target folder tree, "..\escape.txt" would land directly in the temporary folder, so
    // that is where the file must not exist.
    EXPECT_FALSE(tessaro::archtest::shellStatus("test -e " + t.path() + "/escape.txt") == 0);
    // Deleted: still readable until the archive drops its entries.
    EXPECT_EQ(show(call(zip, "DeleteEntry", {keep(g)})), "1");
    EXPECT_EQ(show(get(g, "UncompressedLength")), "720");
    EXPECT_EQ(show(call(g, "NextEntry", {})), "void");
    show(call(zip, "CloseZip", {}));
    // The script's object outlives the archive's entry. From here on it gives the empty name, zero
    // size and zero date of a new instance, and it still has to be dropped.
    EXPECT_EQ(show(get(g, "FileName")), "\"\"");
    EXPECT_EQ(show(get(g, "UncompressedLength")), "0");
    EXPECT_EQ(dateText(get(g, "FileDateTime")), "0 0 0 0 0 0 0 0");
    EXPECT_EQ(show(call(g, "Extract", {str(t.path().c_str())})), "0");
    drop(g);
}

TEST(TsZipEntryCommand, RunsTheExample) {
    TempDir work;
    // Pacific/Kiritimati is 14 hours ahead of UTC, so a date converted between UTC and local time
    // would be visibly shifted. The expected lines show the stored 10:20:30.
    std::string cmd = tessaro::testhelp::exampleCommand("examples/zip-entries.tss", work.path(),
                                                        "TZ=Pacific/Kiritimati ") +
                      " 2>&1";
    const std::string output = tessaro::archtest::runCommand(cmd + "; echo exit=$?");
    for (const char* line :
         {"OpenZip: 1\n", "readme.txt 35 34 522390368 8 2024-05-17 10:20:30.000\n",
          "docs/ 0 0 0 0 2024-05-17 10:20:30.000\n",
          "docs/guide.txt 720 46 -1517132826 8 2024-05-17 10:20:30.000\n", "Comment: checked\n",
          "Date: 2021-06-15 08:30:10.000\n", "ExtractInto: 1\n", "Extract: 1\n",
          "After CloseZip: 0 0 0000-00-00 00:00:00.000\n", "exit=0\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    // Both files must have the 720 bytes that the entry reports as its uncompressed length.
    EXPECT_EQ(720u, readAll(work.file("zip-entries/flat/guide.txt")).size());
    EXPECT_EQ(720u, readAll(work.file("zip-entries/tree/docs/guide.txt")).size());
}

TEST(TsZipEntryCommand, WhileLoopsAndTheirErrors) {
    struct Case {
        // The script is passed to the shell's printf as its format, in single quotes. "\\n"
        // reaches printf as a backslash and an n and becomes a line break there, so a script must
        // not contain a single quote or a bare percent sign.
        const char* script;
        // Text that must occur somewhere in the output. Errors start with the number of the script
        // line at fault: 1 for the unclosed while, 2 for the stray end. In the first case n is 3
        // on entry and 0 after one pass, so 3 is printed once.
        const char* output;
    } cases[] = {
        {"n = 3\\nwhile n\\nprint n\\nn = 0\\nend\\nprint \"done\"\\n", "3\ndone\n"},
        {"while 0\\nprint \"never\"\\nend\\nprint \"after\"\\n", "after\n"},
        {"while 1\\nprint \"x\"\\n", "1: \"while\" without \"end\""},
        {"print 1\\nend\\n", "2: \"end\" without \"while\""},
    };
    for (const Case& c : cases) {
        // The rm follows a semicolon and not &&, so the temporary script is removed even when
        // tshost reports an error.
        std::string cmd = std::string("f=$(mktemp) && printf '") + c.script + "' > $f && " +
                          TS_TSHOST + " $f 2>&1; rm -f $f";
        const std::string output = tessaro::archtest::runCommand(cmd);
        EXPECT_NE(output.find(c.output), std::string::npos) << c.script << "\n" << output;
    }
}

} // namespace
