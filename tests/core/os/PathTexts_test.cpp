// Name repair and path reshaping, and the directory, copy and header-file
// helpers against the real file system.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/TessaroHandle.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::pathExists;
using tessaro::testhelp::readAll;
using tessaro::testhelp::TempDir;

namespace {

// Keeps log calls as text in arrival order, so a test can check wording, sequence and count. A
// kind prefix marks where a line came from, and a null data value is stored as empty text after
// the "=".
class Recorder : public LogBase {
public:
    std::vector<std::string> lines;
    bool LogError(const char* t) override { return add("error:", t); }
    bool LogInfo(const char* t) override { return add("info:", t); }
    bool LogData(const char* n, const char* v) override {
        return add("data:", (std::string(n) + "=" + (v ? v : "")).c_str());
    }
    bool add(const char* kind, const char* t) {
        lines.push_back(std::string(kind) + t);
        return true;
    }
    // rfind with position 0 can match only at the very start, which makes this a starts-with test.
    // A prefix such as "info:" counts a whole kind, while a full message counts just that message.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

// Takes its argument by value and edits the copy. The tables can then use forward slashes while
// the comparison uses the backslash form.
std::string bs(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Bad characters become underscores one for one, but the log gets one info line per kind of
// character. The last case shows it: `<x>"y"` has four bad characters of three kinds, so four
// underscores and three lines. The drive colon in "C:" is kept.
TEST(PathTexts, FixWindowsFilename) {
    struct Case {
        const char* in;
        const char* out;
        int infoLines;
        const char* firstInfo;
    } cases[] = {
        {"C:/dir/a:b.txt", "C:/dir/a_b.txt", 1,
         "info:The : character is not allowed in Windows filenames.."},
        {"C:/dir/file.txt", "C:/dir/file.txt", 0, nullptr},
        {"abcdefghi:x", "abcdefghi_x", 1,
         "info:The : character is not allowed in Windows filenames."},
        {"//?/C:/x/y:z", "//?/C:/x/y_z", 1, nullptr}, // drive behind the long-path prefix
        {":lead", ":lead", 0, nullptr},               // a colon first stays
        {"a|b*c", "a_b_c", 2, "info:The | character is not allowed in Windows filenames."},
        {"<x>\"y\"", "_x__y_", 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        XString x;
        x.setFromUtf8(bs(c.in).c_str());
        Recorder log;
        fixWindowsFilename(x, &log);
        EXPECT_EQ(std::string(x.getUtf8()), bs(c.out));
        EXPECT_EQ(log.count("info:"), c.infoLines);
        // A null firstInfo skips the wording check. Otherwise the message must match to its
        // closing dots, and the data line after it must hold the path as it was before the repair.
        if (c.firstInfo) {
            ASSERT_FALSE(log.lines.empty());
            EXPECT_EQ(log.lines[0], c.firstInfo);
            EXPECT_EQ(log.lines[1], "data:filename=" + bs(c.in));
        }
    }
}

// The order of the checks decides which character is reported, not the position in the name:
// "a*<b" has the asterisk first, yet the error names '<'. A null error in the table means the name
// is accepted.
TEST(PathTexts, CheckWindowsFilenameNamesTheFirstBadCharacter) {
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"a?b", "error:Filename cannot contain a question-mark character"},
        {"a*<b", "error:Filename cannot contain a '<'"},
        {"x|", "error:Filename cannot contain a | character"},
        {"q\"", "error:Filename cannot contain a double-quote character"},
        {"fine.txt", nullptr},
    };
    for (const auto& c : cases) {
        Recorder log;
        EXPECT_EQ(checkWindowsFilename(c.name, &log), c.error == nullptr) << c.name;
        if (c.error) {
            // at(0) throws when nothing was logged, so a rejection without a message fails the
            // test.
            EXPECT_EQ(log.lines.at(0), c.error);
        }
    }
    // A null name is rejected even when there is no log to write the reason to.
    EXPECT_FALSE(checkWindowsFilename(nullptr, nullptr));
}

// Stripping removes a long-path prefix, a drive, or a server with its share, plus the slashes that
// follow, and leaves backslashes only. "//srv/sh/a/b" loses "//srv/sh/" and becomes "a\b", while a
// bare server or share leaves empty text.
TEST(PathTexts, StripPathRootCombineAndAbsolute) {
    struct Case {
        const char* in;
        const char* out;
    } strips[] = {
        {"\\\\?\\UNC\\server\\share\\dir\\f.txt", "dir\\f.txt"},
        {"\\\\?\\C:\\a\\b", "a\\b"},
        {"C:\\\\dir", "dir"},
        {"\\x", "x"},
        {"rel\\x", "rel\\x"},
        {"\\\\server", ""},
        {"\\\\server\\share", ""},
        {"//srv/sh/a/b", "a\\b"},
        {"/etc/passwd", "etc\\passwd"},
    };
    for (const auto& c : strips) {
        XString x;
        x.setFromUtf8(c.in);
        stripPathRoot(x);
        EXPECT_STREQ(x.getUtf8(), c.out) << c.in;
    }
    // The name loses its root before it is joined, so an absolute name still lands below the
    // directory: "C:/out" with "C:\a\b.txt" gives "C:\out\a\b.txt". An empty directory leaves the
    // name whole, drive included. Spaces around the directory are dropped, and exactly one
    // backslash joins the parts.
    struct Combine {
        const char* dir;
        const char* name;
        const char* out;
    } combines[] = {
        {"C:/out", "C:\\a\\b.txt", "C:\\out\\a\\b.txt"},
        {"", "C:\\a\\b.txt", "C:\\a\\b.txt"},
        {"  out\\ ", "/x/y", "out\\x\\y"},
        {"/tmp/base", "\\\\srv\\share\\f", "\\tmp\\base\\f"},
    };
    for (const auto& c : combines) {
        XString d, n, out;
        d.setFromUtf8(c.dir);
        n.setFromUtf8(c.name);
        combineDirAndFilename(d, n, out);
        EXPECT_STREQ(out.getUtf8(), c.out) << c.dir << " + " << c.name;
    }
    // Leading spaces do not hide a root. "C:rel" counts as absolute because of its drive, although
    // Windows resolves such a path against the current directory of that drive.
    EXPECT_TRUE(isAbsolutePath("  \\x"));
    EXPECT_TRUE(isAbsolutePath("/x"));
    EXPECT_TRUE(isAbsolutePath("C:rel"));
    EXPECT_FALSE(isAbsolutePath("rel/x"));
    EXPECT_FALSE(isAbsolutePath(""));
    EXPECT_FALSE(isAbsolutePath(nullptr));
}

TEST(Directories, EnsureDirectoryExistsNestedExistingAndFailing) {
    TempDir tmp;
    ExtPtrArray created;
    // Set before the array is filled, since the test never frees the entries itself.
    created.setOwnsItems(true);
    const std::string nested = tmp.path() + "/a/b/c";
    Recorder log;
    ASSERT_TRUE(ensureDirectoryExists(nested.c_str(), &created, &log));
    EXPECT_TRUE(pathExists(nested));
    // Three levels were missing, so there are three entries, outermost first. An entry is the path
    // in backslash form with a "D" directly behind it.
    ASSERT_EQ(created.getSize(), 3);
    EXPECT_EQ(std::string(static_cast<StringBuffer*>(created.elementAt(0))->getString()),
              bs(tmp.path() + "/a") + "D");
    // Existing: nothing new.
    ASSERT_TRUE(ensureDirectoryExists((nested + "/").c_str(), &created, &log));
    // The trailing slash must not count as a further, nameless level, so the total stays at 3.
    EXPECT_EQ(created.getSize(), 3);
    // An empty path has nothing to create and succeeds, with both optional pointers left null.
    EXPECT_TRUE(ensureDirectoryExists("", nullptr, nullptr));
    // A file in the way fails and says so.
    const std::string file = tmp.file("plain");
    ASSERT_TRUE(writeWholeFileUtf8(file.c_str(), "x", 1, nullptr));
    Recorder fail;
    // Two levels are missing below the plain file, but the failure is reported once, not once per
    // level.
    EXPECT_FALSE(ensureDirectoryExists((file + "/sub/dir").c_str(), nullptr, &fail));
    EXPECT_EQ(fail.count("error:Cannot ensure directory existence"), 1);
    // createDirForFile makes only the directory part.
    StringBuffer dir;
    ASSERT_TRUE(createDirForFile((tmp.path() + "/x/y/file.txt").c_str(), dir, nullptr));
    EXPECT_EQ(std::string(dir.getString()), bs(tmp.path() + "/x/y"));
    EXPECT_TRUE(pathExists(tmp.path() + "/x/y"));
    EXPECT_FALSE(pathExists(tmp.path() + "/x/y/file.txt"));
    Recorder none;
    EXPECT_FALSE(createDirForFile(nullptr, dir, &none));
    EXPECT_EQ(none.lines.at(0), "error:No filePath");
    // A bare file name has no directory part, so there is nothing to create and the call succeeds.
    EXPECT_TRUE(createDirForFile("nodir.txt", dir, nullptr));
    // createDirIfMissing reports whether it made one.
    bool made = true;
    XString here;
    here.setFromUtf8(".");
    // made starts as true, so the false below proves that the call writes the flag even when it
    // creates nothing.
    EXPECT_TRUE(createDirIfMissing(here, &made, nullptr));
    EXPECT_FALSE(made);
    XString fresh;
    fresh.setFromUtf8((tmp.path() + "/fresh").c_str());
    EXPECT_TRUE(createDirIfMissing(fresh, &made, nullptr));
    EXPECT_TRUE(made);
}

TEST(Directories, CopyHandleDataCopiesExactlyAndFailsOnShortSource) {
    TempDir tmp;
    std::string data(150000, '\0');
    // Since 7 is odd, the pattern repeats only every 256 bytes. A copy that starts at a wrong
    // offset therefore shows up unless the error is a multiple of 256.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    const std::string src = tmp.file("src"), dst = tmp.file("dst");
    ASSERT_TRUE(writeWholeFileUtf8(src.c_str(), data.data(), data.size(), nullptr));
    XString s, d;
    s.setFromUtf8(src.c_str());
    d.setFromUtf8(dst.c_str());
    {
        // The inner block ends the life of the handle before the file is read back.
        TessaroHandle out;
        ASSERT_TRUE(createFileForWrite(out, d, nullptr, nullptr));
        ASSERT_TRUE(copyFileRangeTo(s, 1000, 120000, out, 0, nullptr, nullptr));
    }
    EXPECT_EQ(readAll(dst), data.substr(1000, 120000));
    {
        // Asking for more than the source holds is a failure, not a success.
        TessaroHandle out;
        ASSERT_TRUE(createFileForWrite(out, d, nullptr, nullptr));
        Recorder log;
        // From offset 100000 only 50000 of the 150000 bytes remain, so a request for 60001 runs
        // short by 10001.
        EXPECT_FALSE(copyFileRangeTo(s, 100000, 60001, out, 0, nullptr, &log));
        EXPECT_EQ(log.count("error:"), 1);
    }
    // The available 50000 bytes are still written despite the failure. The file held 120000 bytes
    // before, so this also shows that opening it for writing discarded the old content.
    EXPECT_EQ(readAll(dst), data.substr(100000));
}

TEST(Directories, HeaderFilesRoundTripAndRejectBadHeaders) {
    TempDir tmp;
    const std::string good = tmp.file("good");
    // The first four bytes are the header size, low byte first, and that size includes the four
    // bytes themselves: 8 means four bytes of header text follow.
    const unsigned char header[] = {8, 0, 0, 0, 'H', 'D', 'R', '!'};
    ASSERT_TRUE(writeFileWithHeaderUtf8(good.c_str(), header, sizeof header, "body", 4, nullptr));
    DataBuffer body, hdr;
    ASSERT_TRUE(body.loadFileWithHeader(good.c_str(), hdr, 100, nullptr));
    // The size field is not handed back, only the text behind it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdr.getData()), hdr.getSize()), "HDR!");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()), "body");

    // The cases fail at successive stages: a file shorter than the size field, a size of 4 that
    // leaves no header text, a size of 8 over a limit of 7, and a size of 16 with only two bytes
    // behind it. The limit applies to the stored size, as the four text bytes alone would fit in
    // 7.
    struct Case {
        // The explicit lengths keep the zero bytes, where a plain C string would end. The literals
        // are split after the size because a hex escape takes in following hex digits, such as the
        // "ab" of the last case.
        std::string bytes;
        uint32_t max;
        const char* error;
    } cases[] = {
        {std::string("\x03\x00\x00", 3), 100, "error:File is empty or too small"},
        {std::string("\x04\x00\x00\x00"
                     "zz",
                     6),
         100, "error:Invalid header size"},
        {std::string("\x08\x00\x00\x00"
                     "HDR!",
                     8),
         7, "error:Invalid header size"},
        {std::string("\x10\x00\x00\x00"
                     "ab",
                     6),
         100, "error:Failed to read the entire header"},
    };
    for (const auto& c : cases) {
        // The cases share one file name, so each write has to replace the content of the case
        // before.
        const std::string p = tmp.file("bad");
        ASSERT_TRUE(writeWholeFileUtf8(p.c_str(), c.bytes.data(), c.bytes.size(), nullptr));
        Recorder log;
        EXPECT_FALSE(body.loadFileWithHeader(p.c_str(), hdr, c.max, &log)) << c.error;
        EXPECT_EQ(log.count(c.error), 1) << c.error;
    }
}

TEST(Directories, MoveAndCopyRefuseExistingTargets) {
    TempDir tmp;
    XString a, b;
    a.setFromUtf8(tmp.file("a").c_str());
    b.setFromUtf8(tmp.file("b").c_str());
    ASSERT_TRUE(writeWholeFileUtf8(tmp.file("a").c_str(), "A", 1, nullptr));
    // The first copy finds no target and succeeds. The same call again, with true as third
    // argument, must fail because b now exists.
    ASSERT_TRUE(copyFileX(a, b, true, nullptr));
    EXPECT_FALSE(copyFileX(a, b, true, nullptr));
    EXPECT_FALSE(moveFileX(a, b, nullptr));
    // The refused move must leave its source in place.
    EXPECT_EQ(readAll(tmp.file("a")), "A");
    ASSERT_TRUE(deleteFileX(b, nullptr));
    EXPECT_TRUE(moveFileX(a, b, nullptr));
    EXPECT_FALSE(pathExists(tmp.file("a")));
    EXPECT_EQ(readAll(tmp.file("b")), "A");
    // The file a has been moved away by now, so this checks that a missing path is not taken for a
    // directory.
    EXPECT_TRUE(isDirectoryPath(a, nullptr) == false);
    XString dir;
    dir.setFromUtf8(tmp.path().c_str());
    EXPECT_TRUE(isDirectoryPath(dir, nullptr));
}

TEST(TextAdditions, SmallBufferOperations) {
    StringBuffer s("a/b/c");
    s.chopAtLastChar('/');
    EXPECT_STREQ(s.getString(), "a/b");
    // A character that does not occur leaves the text as it is, rather than emptying it.
    s.chopAtLastChar('#');
    EXPECT_STREQ(s.getString(), "a/b");
    StringBuffer w("a*b?c|d<>");
    w.removeWildcardChars();
    EXPECT_STREQ(w.getString(), "abcd");
    StringBuffer params("charset=utf-8; xname=1; name=two");
    StringBuffer v;
    // Spaces around the requested name are ignored.
    EXPECT_TRUE(params.getParamValue(" charset ", v));
    EXPECT_STREQ(v.getString(), "utf-8");
    EXPECT_TRUE(params.getParamValue("name", v)); // also the tail of xname
    EXPECT_STREQ(v.getString(), "1");
    EXPECT_FALSE(params.getParamValue("none", v));
    // A failed lookup empties the output, which still held "1" from the call before.
    EXPECT_STREQ(v.getString(), "");

    DataBuffer d;
    // Three two-byte units, low byte first. Removal works on whole units, so dropping both 0x41
    // units takes four of the six bytes.
    const unsigned char units[] = {0x41, 0, 0x42, 0, 0x41, 0};
    d.append(units, sizeof units);
    d.removeUtf16Unit(0x41);
    ASSERT_EQ(d.getSize(), 2u);
    EXPECT_EQ(d.getData()[0], 0x42);
    DataBuffer hay;
    hay.appendCString("abcabd");
    hay.appendCString(nullptr);
    bool found = false;
    // The match attempt at offset 0 fails on its third byte, and the search must go on to offset
    // 3.
    EXPECT_EQ(hay.findBytesIndex("abd", 3, found), 3u);
    EXPECT_TRUE(found);
    EXPECT_EQ(hay.findBytes("abdx", 4), nullptr);
    // The index is 0 both for no match and for a match at the start, so only the flag tells them
    // apart.
    EXPECT_EQ(hay.findBytesIndex("zz", 2, found), 0u);
    EXPECT_FALSE(found);

    XString x;
    x.setFromUtf8("a-b-c");
    // Returns the number of replacements. The new text is longer than the old, so the string has
    // to grow.
    EXPECT_EQ(x.replaceAllUtf8("-", "::"), 2);
    EXPECT_STREQ(x.getAnsi(), "a::b::c");
    EXPECT_TRUE(x.replaceFirstUtf8("::", "/"));
    EXPECT_STREQ(x.getUtf8(), "a/b::c");
    x.removeChar(':');
    EXPECT_STREQ(x.getUtf8(), "a/bc");
    EXPECT_TRUE(x.endsWithText("bc"));
    // An empty or null ending matches any text.
    EXPECT_TRUE(x.endsWithText(""));
    EXPECT_TRUE(x.endsWithText(nullptr));
    EXPECT_FALSE(x.endsWithText("b"));
    // The text must read the same after this call as before it.
    x.keepOneForm();
    EXPECT_STREQ(x.getUtf8(), "a/bc");
}

} // namespace
