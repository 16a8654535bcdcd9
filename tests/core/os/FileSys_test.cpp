/*
 * Exercises the file layer on a real POSIX file system: path rewriting, opening, sharing, reading,
 * writing, temporary names, file facts and times. A typical test makes a TempDir, acts through an
 * XString path and a TessaroHandle, then checks the outcome by a second route such as stat,
 * getcwd, a shell command or Python, so an error shared by the writing and reading code still
 * shows. RecordingLog turns log calls into text lines that the tests search by prefix. Some tests
 * change process-wide state (working directory, umask, TMPDIR, code pages, time zone) and put it
 * back through a scope object or explicit lines, because other tests in the process see the same
 * state.
 */
#include "core/log/LogBase.h"
#include "core/os/FileInfo.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/OsHelpers.h"
#include "core/os/TessaroHandle.h"
#include "core/output/OutputFile.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/ScopedCodePages.h"
#include "tests/support/TimeZoneScope.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::runPython;
using tessaro::testhelp::TempDir;

namespace {

// Keeps what is logged as "kind:name=value" lines.
class RecordingLog : public LogBase {
public:
    // Lines stay in call order and pile up until a test clears them, so a test that must tie an
    // entry to one particular call clears the vector first.
    std::vector<std::string> entries;
    bool LogError(const char* text) override {
        entries.push_back(std::string("error:") + text);
        return true;
    }
    bool LogInfo(const char* text) override {
        entries.push_back(std::string("info:") + text);
        return true;
    }
    bool LogData(const char* name, const char* value) override {
        // A null value is kept as empty text, because adding a null char pointer to a std::string
        // is undefined.
        entries.push_back(std::string("data:") + name + "=" + (value ? value : ""));
        return true;
    }
    bool LogHex(const char* name, uint32_t value) override {
        // The number is written in decimal, so LogHex("WindowsError", 2) is found as
        // "hex:WindowsError=2".
        entries.push_back(std::string("hex:") + name + "=" + std::to_string(value));
        return true;
    }
    bool LogDataInt64(const char* name, int64_t value) override {
        entries.push_back(std::string("int64:") + name + "=" + std::to_string(value));
        return true;
    }
    // rfind with position 0 can match at the start only, so a caller may give just the beginning
    // of an entry, for example "data:Filename=" when the value does not matter.
    bool has(const std::string& prefix) const {
        for (const auto& e : entries)
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Joins the entries one per line; the tests stream it into a failed assertion to show what was
    // logged.
    std::string all() const {
        std::string s;
        for (const auto& e : entries)
            s += e + "\n";
        return s;
    }
};

// XString cannot be copied; this builds one in place.
#define XS(name, text)                                                                             \
    XString name;                                                                                  \
    name.setFromUtf8(std::string(text).c_str())

// Works on its own copy and swaps one byte for one, so the length stays the same. UTF-8 text
// survives, because the byte for '/' does not occur inside a multi-byte character.
std::string win(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Asks for the directory at the time of the call, so a value kept from before a chdir no longer
// matches.
std::string cwdWin() {
    char buf[4096];
    return win(getcwd(buf, sizeof buf));
}

// Returns the permission bits without the file type. The struct starts zeroed, so a path that
// cannot be read gives 0, which differs from the modes the tests expect.
mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Whether name is base + "_" + four of A-Z0-9 + ext.
bool tempShape(const std::string& name, const std::string& base, const std::string& ext) {
    // The 5 counts the underscore and the four random characters: "abc_7K2Q.tmp" has 3 + 5 + 4 =
    // 12. This check comes first because the indexing below relies on the length.
    if (name.size() != base.size() + 5 + ext.size()) return false;
    if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '_') return false;
    for (size_t i = base.size() + 1; i < base.size() + 5; ++i)
        if (!((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= '0' && name[i] <= '9')))
            return false;
    return name.compare(base.size() + 5, std::string::npos, ext) == 0;
}

// The bytes are taken as unsigned so that one of 0x80 or more does not give a negative index: 0xC3
// splits into 12 and 3 and becomes "c3". Two lower-case digits per byte match what Python's
// bytes.hex() prints.
std::string hexOf(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

} // namespace

TEST(FileSysPaths, NamesAreUsedAsTheyAre) {
    // Only the separators change; the characters Windows forbids are names'
    // own characters here.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:/dir/a|b.txt", "C:\\dir\\a|b.txt"},
        {"abcdefgh:x", "abcdefgh:x"},
        {"<a>\"*?", "<a>\"*?"},
        {"/usr/share/man/man3/Algorithm::Diff.3pm.gz",
         "\\usr\\share\\man\\man3\\Algorithm::Diff.3pm.gz"},
        {"", ""},
    };
    for (const auto& c : cases) {
        XS(in, c.in);
        XString out;
        cleanFileName(in, out);
        EXPECT_STREQ(out.getUtf8(), c.out) << c.in;
    }
    // Files are made under exactly those names.
    TempDir dir;
    // The stat below uses the plain native name, so it succeeds only if the open neither escaped
    // nor replaced a character such as ':' or '|'.
    for (const std::string name : {"Algorithm::Diff.3pm.gz", "a|b*c<d>e\"f?.txt", ":x:y"}) {
        XS(path, (dir.path() + "/" + name).c_str());
        std::unique_ptr<TessaroHandle> h(
            openFileX(path, false, true, false, false, false, nullptr, nullptr));
        ASSERT_NE(h, nullptr) << name;
        h.reset();
        struct stat st;
        EXPECT_EQ(::stat((dir.path() + "/" + name).c_str(), &st), 0) << name;
    }
}

TEST(FileSysPaths, LongFormsJoinsAndParts) {
    const std::string cwd = cwdWin();
    struct Case {
        // longForm is the result of toLongPathForm and filePart that of getFileNamePart. A server
        // path gains the UNC prefix, an already prefixed path is unchanged, a relative one is
        // resolved against the working directory, and ".." is folded: "/tmp/x/../y" becomes
        // "\tmp\y" behind the prefix. A trailing separator is kept and leaves an empty file part.
        std::string in, longForm, filePart;
    } cases[] = {
        {"\\\\server\\share\\f.txt", "\\\\?\\UNC\\server\\share\\f.txt", "f.txt"},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\x", "x"},
        {"a\\b.txt", "\\\\?\\" + cwd + "\\a\\b.txt", "b.txt"},
        {"/tmp/x/../y", "\\\\?\\\\tmp\\y", "y"},
        {"dir/", "\\\\?\\" + cwd + "\\dir\\", ""},
    };
    for (const auto& c : cases) {
        XS(in, c.in);
        XString out, part;
        toLongPathForm(in, out);
        EXPECT_STREQ(out.getUtf8(), c.longForm.c_str()) << c.in;
        getFileNamePart(in, part);
        EXPECT_STREQ(part.getUtf8(), c.filePart.c_str()) << c.in;
    }

    // The directory is trimmed of outer blanks and tabs, and just the last component of the file
    // name is used, even when that name is absolute: "rel" with "\abs\name" gives "rel\name". One
    // separator stands between the parts, whether or not the directory already ends in one, and an
    // empty directory adds none.
    struct Join {
        const char* dir;
        const char* file;
        const char* out;
    } joins[] = {
        {" /tmp/dir \t", "x/y/z.txt", "\\tmp\\dir\\z.txt"},
        {"", "a/b.txt", "b.txt"},
        {"C:\\d\\", "f", "C:\\d\\f"},
        {"rel", "\\abs\\name", "rel\\name"},
    };
    for (const auto& j : joins) {
        XS(d, j.dir);
        XS(f, j.file);
        XString out;
        joinDirAndFileName(d, f, out);
        EXPECT_STREQ(out.getUtf8(), j.out) << j.dir << " + " << j.file;
    }

    // The name is cut in place after its last separator, which stays, and the slashes are not
    // converted: "/x/y" becomes "/x/". A name without a separator becomes empty, and one ending in
    // a separator does not change.
    for (auto [in, out] : {std::pair{"a\\b\\c.txt", "a\\b\\"}, std::pair{"c.txt", ""},
                           std::pair{"/x/y", "/x/"}, std::pair{"d\\", "d\\"}}) {
        XS(p, in);
        removeFileNamePart(p);
        EXPECT_STREQ(p.getUtf8(), out) << in;
    }

    XString dir, full;
    ASSERT_TRUE(getCurrentDirectory(dir));
    EXPECT_STREQ(dir.getUtf8(), cwd.c_str());
    XS(rel, "q.txt");
    getFullPathName(rel, full);
    EXPECT_EQ(std::string(full.getUtf8()), cwd + "\\q.txt");
    // An empty name stays empty; it is not turned into the working directory.
    XString empty, same;
    getFullPathName(empty, same);
    EXPECT_STREQ(same.getUtf8(), "");
}

TEST(FileSysNames, CurrentDirectoryChangesAndFailsCleanly) {
    TempDir tmp;
    // The directory name holds a space and accented letters, so the change of directory must carry
    // both through; the single quotes keep the space together in the shell.
    const std::string sub = tmp.path() + "/a b/\xC3\xA9t\xC3\xA9";
    ASSERT_EQ(runCommand("mkdir -p '" + sub + "' && touch '" + tmp.path() + "/f' && echo ok"),
              "ok\n");
    // The working directory belongs to the whole process and relative names elsewhere depend on
    // it, so it is saved here and restored at the end.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    std::string backslashed = sub;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    struct Case {
        std::string path;
        bool ok;
        // The two failures differ: a missing directory gives file-not-found, while a plain file or
        // an empty name gives path-not-found.
        uint32_t error; // when it fails
    } cases[] = {
        {sub, true, 0},
        {backslashed, true, 0},
        {"\\\\?\\" + backslashed, true, 0}, // the long-path prefix
        {tmp.path() + "/missing", false, platform::kErrorFileNotFound},
        {tmp.path() + "/f", false, platform::kErrorPathNotFound}, // a file
        {"", false, platform::kErrorPathNotFound},
    };
    for (const Case& c : cases) {
        // Starting at "/" in each round shows that a refused change leaves the directory where it
        // was, and keeps one success from hiding a later failure.
        ASSERT_EQ(chdir("/"), 0);
        XString p;
        p.setFromUtf8(c.path.c_str());
        EXPECT_EQ(setCurrentDirectoryX(p), c.ok) << c.path;
        char now[4096];
        ASSERT_NE(getcwd(now, sizeof now), nullptr);
        if (c.ok) {
            // getcwd reports the resolved path with forward slashes, so the three spellings must
            // end at the same text. This needs a temporary directory that is reached without
            // symbolic links.
            EXPECT_EQ(std::string(now), sub) << c.path;
        } else {
            EXPECT_STREQ(now, "/") << c.path;
            EXPECT_EQ(platform::getLastError(), c.error) << c.path;
        }
    }
    ASSERT_EQ(chdir(before), 0);
}

TEST(FileSysNames, NonAsciiNamesRoundTripThroughTheFileSystem) {
    // The ANSI names below are windows-1252.
    testhelp::ScopedCodePages western(1252);
    TempDir dir;
    // Inside and outside the ANSI code page, a four-byte character, and a
    // name reached through UTF-16.
    const std::vector<std::string> names = {
        "caf\xc3\xa9.txt",                                      // café
        "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt", // привет
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bin",             // 日本語
        "emoji \xf0\x9f\x98\x80.dat",                           // U+1F600
    };
    for (size_t i = 0; i < names.size(); ++i) {
        XS(path, dir.path() + "/" + names[i]);
        // The body carries the index of the name, so contents landing under the wrong name would
        // show in the listing below.
        std::string body = "content " + std::to_string(i);
        RecordingLog log;
        ASSERT_TRUE(writeWholeFile(path, body.data(), body.size(), &log)) << names[i] << log.all();
    }
    // A UTF-16 path to the fourth file: surrogate pair included.
    const char16_t wide[] = u"/emoji \U0001F600.dat";
    // The path is built from a UTF-8 part and a UTF-16 part. U+1F600 is the pair D83D DE00 in
    // UTF-16 and must come out as the four bytes f0 9f 98 80 to reach the file.
    XString w;
    w.setFromUtf8(dir.path().c_str());
    w.appendUtf16(wide);
    bool ok = false;
    // Nine bytes is the length of "content 3", the body of the fourth file.
    EXPECT_EQ(getFileSizeX(w, &ok, nullptr), 9);
    EXPECT_TRUE(ok);

    // Python sees exactly these names and contents.
    std::string listed = runPython("import os\n"
                                   "for n in sorted(os.listdir(" +
                                   std::string("'") + dir.path() +
                                   "')):\n"
                                   "    b = os.fsencode(n)\n"
                                   "    print(b.hex(), open(os.path.join(" +
                                   "'" + dir.path() + "', n), 'rb').read().decode())\n");
    // Python sorts by code point and std::sort by bytes; for valid UTF-8 both give the same order,
    // so the two listings can be compared as text.
    std::vector<std::string> sortedNames = names;
    std::sort(sortedNames.begin(), sortedNames.end());
    std::string expected;
    for (const auto& n : sortedNames) {
        // The position in the unsorted vector is looked up again because the body was numbered by
        // that order.
        size_t i = std::find(names.begin(), names.end(), n) - names.begin();
        expected += hexOf(n) + " content " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(listed, expected);

    // A file python names is found and read back through our paths.
    runPython("open('" + dir.path() + "/\\u00fcber \\u4e2d.txt', 'wb').write(b'from python')\n");
    // The literal is split after \xbc because the letters "be" are hexadecimal digits and would
    // otherwise be read as part of the escape.
    XS(uber, dir.path() + "/\xc3\xbc"
                          "ber \xe4\xb8\xad.txt");
    std::unique_ptr<TessaroHandle> h(openFileForReadX(uber, nullptr, nullptr));
    ASSERT_TRUE(h);
    char buf[32];
    uint32_t n = 0;
    bool eof = false;
    ASSERT_TRUE(h->read(buf, sizeof buf, n, eof, nullptr));
    EXPECT_EQ(std::string(buf, n), "from python");
    h.reset();
    EXPECT_TRUE(fileExistsUtf8(uber.getUtf8(), nullptr));
    // The ANSI spelling of café reaches the same file.
    EXPECT_TRUE(fileExistsAnsi((dir.path() + "/caf\xe9.txt").c_str(), nullptr));
    for (const auto& name : names)
        EXPECT_TRUE(deleteFileUtf8((dir.path() + "/" + name).c_str(), nullptr)) << name;
    // The four names from the vector are gone; the one file left is the one Python made.
    EXPECT_EQ(runCommand("ls '" + dir.path() + "' | wc -l"), "1\n");
}

TEST(FileSysNames, PathsLongerThanTheShortLimit) {
    TempDir dir;
    // Twelve components of 41 bytes with their slash make 492, and "/αβγ.txt" adds 11, so the path
    // passes 500 bytes even before the temporary directory is counted. That is well beyond the
    // classic Windows limit of 260, while a single component of 40 stays within what Linux file
    // systems allow.
    std::string deep = dir.path();
    for (int i = 0; i < 12; ++i)
        deep += "/" + std::string(40, static_cast<char>('a' + i));
    ASSERT_EQ(runCommand("mkdir -p '" + deep + "' && echo ok"), "ok\n");
    const std::string file = deep + "/\xce\xb1\xce\xb2\xce\xb3.txt"; // αβγ
    ASSERT_GT(file.size(), 500u);
    XS(path, file);
    RecordingLog log;
    ASSERT_TRUE(writeWholeFile(path, "long", 4, &log)) << log.all();
    EXPECT_EQ(testhelp::readAll(file), "long");
    FileInfo info;
    ASSERT_TRUE(info.loadFileInfoX(path, &log)) << log.all();
    EXPECT_EQ(info.m_size64, 4);
    EXPECT_TRUE(deleteFileX(path, &log));
    EXPECT_FALSE(testhelp::pathExists(file));
}

TEST(FileSysOpen, ErrorClassesAndLogEntries) {
    // The ANSI names below are windows-1252.
    testhelp::ScopedCodePages western(1252);
    TempDir dir;
    int32_t cls = -1;
    RecordingLog log;
    XS(missing, dir.path() + "/missing.txt");
    EXPECT_EQ(openFileForReadX(missing, &cls, &log), nullptr);
    EXPECT_EQ(cls, kOpenErrorOther); // file not found is error 2, class 3
    EXPECT_TRUE(log.has("error:Failed to open file (2)")) << log.all();
    EXPECT_TRUE(log.has("data:filename=" + win(dir.path()) + "\\missing.txt")) << log.all();
    EXPECT_TRUE(log.has("data:currentWorkingDirectory=" + cwdWin())) << log.all();
    EXPECT_TRUE(log.has("data:osErrorInfo=The system cannot find the file specified."))
        << log.all();
    EXPECT_TRUE(log.has("data:Filename=")) << log.all();

    // A name outside the ANSI code page goes the wide way, in long form.
    log.entries.clear();
    // The missing part is the parent directory here, which gives error 3 and its own class, where
    // a missing file in an existing directory gave error 2. The log key changes too, from filename
    // to utf8Filename.
    XS(missingDir, dir.path() + "/\xe4\xb8\xad/x.txt");
    EXPECT_EQ(openFileX(missingDir, false, true, false, false, false, &cls, &log), nullptr);
    EXPECT_EQ(cls, kOpenErrorPathNotFound);
    EXPECT_TRUE(log.has("error:Failed to open file (3)")) << log.all();
    EXPECT_TRUE(log.has("data:utf8Filename=\\\\?\\" + win(dir.path()) + "\\\xe4\xb8\xad\\x.txt"))
        << log.all();

    // Opening a directory for writing is refused with the access-denied class; the same path is
    // opened successfully further down by openExistingForRead.
    XS(d, dir.path());
    EXPECT_EQ(openFileX(d, false, true, false, false, false, &cls, nullptr), nullptr);
    EXPECT_EQ(cls, kOpenErrorAccessDenied);
    XString empty;
    EXPECT_EQ(openFileForReadX(empty, &cls, nullptr), nullptr);
    EXPECT_NE(cls, kOpenErrorNone);

    // Directories open through the existing-file opener only.
    log.entries.clear();
    std::unique_ptr<TessaroHandle> h(openExistingForRead(d, &cls, &log));
    ASSERT_TRUE(h) << log.all();
    EXPECT_EQ(cls, kOpenErrorNone);
    EXPECT_EQ(openExistingForRead(missing, &cls, &log), nullptr);
    EXPECT_TRUE(log.has("hex:WindowsError=2")) << log.all();
}

TEST(FileSysOpen, ReadOnlyFilesAreClearedOnlyForWriting) {
    TempDir dir;
    const std::string f = dir.file("ro.txt");
    ASSERT_TRUE(testhelp::writeAll(f, "old"));
    // With no write bit left for anyone, the file counts as read-only, which the attribute check
    // below confirms.
    chmod(f.c_str(), 0444);
    XS(path, f);

    // Reading leaves the attribute alone.
    std::unique_ptr<TessaroHandle> r(openFileForReadX(path, nullptr, nullptr));
    ASSERT_TRUE(r);
    r.reset();
    EXPECT_EQ(modeOf(f), 0444u);
    uint32_t attrs = 0, err = 0;
    ASSERT_TRUE(GetAttributes(path, &attrs, &err, nullptr));
    // Compared for equality, so the read-only flag must stand alone, without the normal flag
    // beside it.
    EXPECT_EQ(attrs, platform::kFileAttributeReadonly);

    // Writing clears it and succeeds.
    RecordingLog log;
    ASSERT_TRUE(writeWholeFile(path, "new", 3, &log)) << log.all();
    EXPECT_EQ(testhelp::readAll(f), "new");
    // Clearing the attribute gives write permission back to the owner alone: 0444 becomes 0644,
    // not 0666.
    EXPECT_EQ(modeOf(f), 0644u);

    // setFileAttributesX cleans the name first.
    ASSERT_TRUE(setFileAttributesX(path, platform::kFileAttributeReadonly, nullptr));
    EXPECT_EQ(modeOf(f), 0444u);
    // This opener fills a handle the caller owns. Opening is enough to clear the attribute;
    // nothing is written before the mode is checked.
    TessaroHandle u;
    ASSERT_TRUE(openFileForUpdate(u, path, false, nullptr, nullptr));
    EXPECT_EQ(modeOf(f), 0644u);

    XString none;
    EXPECT_FALSE(GetAttributes(none, &attrs, &err, &log));
    EXPECT_TRUE(log.has("error:GetAttributes: filename is empty"));
}

TEST(FileSysOpen, SharingViolationsAreRetriedThenReported) {
    TempDir dir;
    XS(path, dir.file("shared.txt"));
    // The write must have closed its file by the time it returns, or the exclusive open that
    // follows would fail.
    ASSERT_TRUE(writeWholeFile(path, "abc", 3, nullptr));
    // An exclusive holder blocks everyone, a shared one only exclusive opens.
    std::unique_ptr<TessaroHandle> excl(
        openFileX(path, true, true, true, false, false, nullptr, nullptr));
    // The third flag asks for the exclusive hold; other tests pass false there. Holder and
    // challenger live in the same process, so the block has to work between two handles of one
    // process, not just between processes.
    ASSERT_TRUE(excl);
    int32_t cls = 0;
    RecordingLog log;
    EXPECT_EQ(openFileForReadX(path, &cls, &log), nullptr);
    EXPECT_EQ(cls, kOpenErrorOther);
    EXPECT_TRUE(log.has("data:osErrorInfo=The process cannot access the file because it is being "
                        "used by another process."))
        << log.all();
    // The exclusive hold has to end before the readers below can open the file.
    excl.reset();

    std::unique_ptr<TessaroHandle> reader(openFileForReadX(path, nullptr, nullptr));
    ASSERT_TRUE(reader);
    std::unique_ptr<TessaroHandle> reader2(openFileForReadX(path, nullptr, nullptr));
    EXPECT_TRUE(reader2);
    // Readers share the file with each other but not with a whole-file write. Both are closed
    // before the second attempt, as one remaining reader would still block it.
    EXPECT_FALSE(writeWholeFile(path, "x", 1, nullptr));
    reader.reset();
    reader2.reset();
    EXPECT_TRUE(writeWholeFile(path, "x", 1, nullptr));
}

TEST(FileSysOpen, AppendUpdateAndWholeFiles) {
    // The ANSI names below are windows-1252.
    testhelp::ScopedCodePages western(1252);
    TempDir dir;
    XS(path, dir.file("w.txt"));
    RecordingLog log;
    // A null pointer with length 0 is valid input and creates an empty file.
    ASSERT_TRUE(writeWholeFile(path, nullptr, 0, &log));
    EXPECT_TRUE(testhelp::pathExists(dir.file("w.txt")));
    EXPECT_EQ(testhelp::readAll(dir.file("w.txt")), "");
    ASSERT_TRUE(writeWholeFileUtf8(dir.file("w.txt").c_str(), "hello", 5, &log));
    std::unique_ptr<TessaroHandle> a(
        openFileX(path, true, true, false, false, true, nullptr, nullptr));
    ASSERT_TRUE(a);
    // The sixth flag opens for appending, so the position starts behind the five bytes of "hello"
    // and the write extends the file to 11 bytes, the size checked further down.
    EXPECT_EQ(a->getPosition(nullptr), 5);
    ASSERT_TRUE(a->write(" world", 6, nullptr, nullptr));
    a.reset();
    EXPECT_EQ(testhelp::readAll(dir.file("w.txt")), "hello world");
    // Under code page 1252 the single byte E9 is é, so the file on disk must carry the UTF-8 bytes
    // c3 a9. Without the scope above, the byte could mean another character.
    ASSERT_TRUE(writeWholeFileAnsi((dir.file("caf\xe9")).c_str(), "ansi", 4, nullptr));
    EXPECT_EQ(testhelp::readAll(dir.file("caf\xc3\xa9")), "ansi");

    log.entries.clear();
    XS(bad, dir.file("no/such/dir.txt"));
    EXPECT_FALSE(writeWholeFile(bad, "x", 1, &log));
    EXPECT_TRUE(log.has("error:Failed to write complete file (7)")) << log.all();
    XString empty;
    EXPECT_FALSE(writeWholeFile(empty, "x", 1, nullptr));

    // The flag starts as true so that the failing call has to clear it. Size 0 alone would not
    // tell a failure from an empty file.
    bool ok = true;
    EXPECT_EQ(getFileSizeX(bad, &ok, nullptr), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(getFileSizeByName(dir.file("w.txt").c_str(), &ok, nullptr), 11);
    EXPECT_TRUE(ok);

    // Deleting: a missing file counts as gone; a directory is refused.
    EXPECT_TRUE(deleteFileX(path, nullptr));
    // Only a delete that fails is reported, never a file that is not there.
    log.entries.clear();
    EXPECT_TRUE(deleteFileX(path, &log));
    EXPECT_TRUE(log.entries.empty()) << log.all();
    XS(d, dir.path());
    EXPECT_FALSE(deleteFileX(d, &log));
    EXPECT_TRUE(log.has("data:failedToDeleteFilepath=")) << log.all();
    EXPECT_FALSE(deleteFileAnsi(dir.path().c_str(), nullptr));

    log.entries.clear();
    EXPECT_FALSE(fileExistsUtf8(dir.file("gone").c_str(), &log));
    EXPECT_TRUE(log.has("data:WindowsError=The system cannot find the file specified."))
        << log.all();
    EXPECT_FALSE(fileExistsUtf8("", nullptr));
    EXPECT_FALSE(fileExistsUtf8(nullptr, nullptr));
    // The existence check answers true for a directory as well as for a file.
    EXPECT_TRUE(fileExistsUtf8(dir.path().c_str(), nullptr));
}

TEST(TessaroHandle, ReadsWritesSeeksAndRefusesTooLargeSizes) {
    TempDir dir;
    XS(path, dir.file("h.bin"));
    std::unique_ptr<TessaroHandle> h(
        openFileX(path, true, true, false, false, false, nullptr, nullptr));
    ASSERT_TRUE(h);
    RecordingLog log;
    char buf[16];
    // Both outputs start with the wrong values, so the read has to set them itself.
    uint32_t n = 1;
    bool eof = false;
    // An empty file: success, nothing, end of file.
    ASSERT_TRUE(h->read(buf, sizeof buf, n, eof, &log));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(eof);
    EXPECT_FALSE(h->read(nullptr, 4, n, eof, &log));
    EXPECT_FALSE(h->read(buf, 0, n, eof, &log));
    EXPECT_TRUE(log.has("error:NULL buf or bufSize"));

    // A sparse file just past 4 GiB.
    const int64_t far = 0x100000000LL;
    // Seeking past the end and writing there leaves a hole, so the file reports 4294967299 bytes
    // while taking up little disk space where sparse files are supported.
    ASSERT_TRUE(h->seekAbsolute(far, &log));
    uint64_t written = 0;
    ASSERT_TRUE(h->write("END", 3, &written, &log));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(h->getFileSize64(&log), far + 3);
    log.entries.clear();
    // 0xFFFFFFFF is the answer for a size that does not fit 32 bits, and the logged error tells
    // the reason.
    EXPECT_EQ(h->getFileSize32(&log), 0xFFFFFFFFu);
    EXPECT_TRUE(log.has("error:File too large for a 32-bit size")) << log.all();
    // The position is far + 3 after the write, and asking for the size has not moved it. Five back
    // is far - 2, so the read returns two zero bytes from the hole and then "END".
    ASSERT_TRUE(h->seekRelative(-5, &log));
    EXPECT_EQ(h->getPosition(&log), far - 2);
    ASSERT_TRUE(h->read(buf, sizeof buf, n, eof, &log));
    // The length is given because the text starts with NUL bytes and would otherwise be taken as
    // empty.
    EXPECT_EQ(std::string(buf, n), std::string("\0\0END", 5));
    // A short read that still returned data does not report the end here; the empty file above
    // reported it together with zero bytes. Streams differ, as the next test shows.
    EXPECT_FALSE(eof);
    log.entries.clear();
    EXPECT_FALSE(h->seekAbsolute(-1, &log));
    EXPECT_TRUE(log.has("error:Failed to SetFilePointer to absolute file position"));
    EXPECT_TRUE(log.has("int64:position=-1"));
    ASSERT_TRUE(h->seekToEnd(&log));
    EXPECT_EQ(h->getPosition(nullptr), far + 3);

    FileTime64 c, a, w;
    EXPECT_TRUE(h->getFileTimes(c, a, w, nullptr));
    EXPECT_NE(w.get64(), 0u);

    FileInfo info;
    ASSERT_TRUE(info.loadFileInfoX(path, nullptr));
    EXPECT_EQ(info.m_size64, far + 3);
    EXPECT_EQ(info.m_size32, 0xFFFFFFFFu);

    // Taking over moves the file; the old holder is empty and writes fail.
    TessaroHandle other;
    // The operating-system file now belongs to other. The calls on h below must fail softly: write
    // and getFileTimes return false, and getFileSize64 returns -1.
    other.takeOver(*h);
    EXPECT_FALSE(h->isOpen());
    EXPECT_TRUE(other.isOpen());
    log.entries.clear();
    EXPECT_FALSE(h->write("x", 1, nullptr, &log));
    EXPECT_TRUE(log.has("error:Failed to write because file is not open."));
    EXPECT_FALSE(h->getFileTimes(c, a, w, nullptr));
    EXPECT_EQ(h->getFileSize64(nullptr), -1);
    other.close();
    EXPECT_FALSE(other.isOpen());
}

TEST(TessaroHandle, StreamsBehaveLikeHandles) {
    TempDir dir;
    RecordingLog log;
    std::FILE* f = openFileStream(dir.file("s.txt").c_str(), "w+b", &log);
    ASSERT_NE(f, nullptr);
    TessaroHandle h;
    // From here the test uses and closes the stream through h alone.
    h.adoptStream(f);
    ASSERT_TRUE(h.write("0123456789", 10, nullptr, &log));
    EXPECT_EQ(h.getFileSize32(&log), 10u);
    // C requires a seek or a flush between writing and reading on one stream, so this seek is also
    // what makes the read below valid.
    ASSERT_TRUE(h.seekAbsolute(3, &log));
    char buf[16];
    uint32_t n = 0;
    bool eof = false;
    ASSERT_TRUE(h.read(buf, sizeof buf, n, eof, &log));
    EXPECT_EQ(std::string(buf, n), "3456789");
    // Reading 7 bytes into a 16-byte buffer runs into the end of the stream, so the end is
    // reported together with the data.
    EXPECT_TRUE(eof);
    EXPECT_EQ(h.getPosition(&log), 10);
    // Beyond 2 GiB the stream seek still lands.
    ASSERT_TRUE(h.seekAbsolute(0x90000000LL, &log));
    // 0x90000000 is 2415919104, above the largest signed 32-bit value 2147483647, so an offset cut
    // to 32 bits would come back wrong.
    EXPECT_EQ(h.getPosition(&log), 0x90000000LL);
    FileTime64 c, a, w;
    EXPECT_FALSE(h.getFileTimes(c, a, w, &log));
    h.close();

    EXPECT_EQ(openFileStream(dir.file("none/x").c_str(), "rb", &log), nullptr);
    EXPECT_TRUE(log.has("error:Failed to open file. (1)"));
    closeFileStream(nullptr);
}

TEST(FileSysTemp, NamesHaveTheShapeAndAreFree) {
    TempDir dir;
    struct Case {
        // The prefix is split at its last dot: "a.b.c" gives the base "a.b" and the extension
        // ".c". Without a dot the extension is ".tmp", and an empty or null prefix gives the base
        // "x".
        const char* prefix;
        const char* base;
        const char* ext;
    } cases[] = {
        {"abc", "abc", ".tmp"}, {"data.bin", "data", ".bin"}, {"", "x", ".tmp"},
        {nullptr, "x", ".tmp"}, {"a.b.c", "a.b", ".c"},
    };
    const std::string dirWin = win(dir.path());
    for (const auto& c : cases) {
        // The directory is given bare, with a slash and with a backslash; the result must be the
        // same, with a single separator before the name.
        for (const std::string& d : {dir.path(), dir.path() + "/", dirWin + "\\"}) {
            XString name;
            ASSERT_TRUE(getTempFileNameIn(c.prefix, d.c_str(), name, nullptr));
            std::string s = name.getUtf8();
            const std::string head = dirWin + "\\";
            ASSERT_EQ(s.substr(0, head.size()), head) << s;
            EXPECT_TRUE(tempShape(s.substr(head.size()), c.base, c.ext)) << s;
            // getTempFileNameIn only proposes a name, so nothing may exist there yet. nativePath
            // turns the backslash form back into one the file system can look up.
            EXPECT_FALSE(testhelp::pathExists(platform::nativePath(s.c_str()))) << s;
        }
    }
    // All 36 characters show up.
    std::set<char> seen;
    // 200 names give 800 characters, about 22 for each of the 36. With even draws, the chance that
    // one of them stays unseen is far below one in a million.
    for (int i = 0; i < 200; ++i) {
        XString name;
        ASSERT_TRUE(getTempFileNameIn("t", dir.path().c_str(), name, nullptr));
        std::string s = name.getUtf8();
        // The names end in four random characters and ".tmp", so the last eight characters begin
        // with the random ones: "7K2Q" in "t_7K2Q.tmp".
        for (char ch : s.substr(s.size() - 8, 4))
            seen.insert(ch);
    }
    EXPECT_EQ(seen.size(), 36u);

    // The temporary directory comes from TMPDIR.
    const char* old = getenv("TMPDIR");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards old only tells whether the variable was set, since unset and empty are different
    // states.
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    XString name;
    ASSERT_TRUE(getTempFileName("pre", name, nullptr));
    // The 5 covers the separator and "pre_".
    EXPECT_EQ(std::string(name.getUtf8()).substr(0, dirWin.size() + 5), dirWin + "\\pre_");
    std::unique_ptr<TessaroHandle> created(createTempFile("made.log", name, nullptr));
    ASSERT_TRUE(created);
    EXPECT_TRUE(tempShape(std::string(name.getUtf8()).substr(dirWin.size() + 1), "made", ".log"))
        << name.getUtf8();
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(FileSysTemp, CreatedFilesAreExclusiveAndPrivate) {
    TempDir dir;
    // With the umask at 0 nothing is masked away, so mode 0600 has to come from the creation
    // itself.
    mode_t old = umask(0);
    std::set<std::string> names;
    std::vector<std::unique_ptr<TessaroHandle>> handles;
    for (int i = 0; i < 300; ++i) {
        XString name;
        RecordingLog log;
        std::unique_ptr<TessaroHandle> h(createTempFileIn("c", dir.path().c_str(), name, &log));
        ASSERT_TRUE(h) << log.all();
        const std::string native = platform::nativePath(name.getUtf8());
        // insert reports false for a name that was there before, so a repeated name fails the test
        // at once.
        EXPECT_TRUE(names.insert(native).second) << native;
        EXPECT_EQ(modeOf(native), 0600u) << native;
        ASSERT_TRUE(h->write("x", 1, nullptr, nullptr));
        handles.push_back(std::move(h));
    }
    umask(old);
    // The count shows that no file was replaced and that no extra ones were left behind.
    EXPECT_EQ(runCommand("ls '" + dir.path() + "' | wc -l"), "300\n");

    // A directory that is not there fails at once, with the reason logged.
    XString name;
    RecordingLog log;
    EXPECT_EQ(createTempFileIn("c", dir.file("none").c_str(), name, &log), nullptr);
    EXPECT_TRUE(log.has("error:Failed to create temporary file")) << log.all();
    EXPECT_STREQ(name.getUtf8(), "");
}

TEST(FileInfo, FactsOfFilesAndDirectories) {
    TempDir dir;
    const std::string f = dir.file("i.txt");
    ASSERT_TRUE(testhelp::writeAll(f, "12345"));
    ASSERT_EQ(runCommand("touch -m -d @1700000000 '" + f + "' && echo ok"), "ok\n");
    // In POSIX zone strings the sign counts west of UTC, so "XYZ-2" is two hours east. The
    // expected write time is therefore 1700000000 + 7200 seconds, in ticks of 100 ns from the
    // file-time epoch.
    testhelp::TimeZoneScope zone("XYZ-2");

    FileInfo info;
    RecordingLog log;
    ASSERT_TRUE(info.loadFileInfo(f.c_str(), &log)) << log.all();
    EXPECT_EQ(info.m_size64, 5);
    EXPECT_EQ(info.m_size32, 5u);
    EXPECT_EQ(info.m_isDirectory, 0);
    EXPECT_EQ(info.m_attributes, platform::kFileAttributeNormal);
    EXPECT_STREQ(info.m_path.getString(), f.c_str());
    // Local time: two hours east of UTC.
    EXPECT_EQ(info.m_lastWrite.get64(),
              platform::kFileTimeUnixEpoch + (1700000000ull + 7200) * 10000000ull);

    // The same object is loaded again, so the earlier values must be overwritten: the directory
    // flag goes from 0 to 1 and the size from 5 to 0.
    ASSERT_TRUE(info.loadFileInfo(dir.path().c_str(), &log));
    EXPECT_EQ(info.m_isDirectory, 1);
    EXPECT_EQ(info.m_size64, 0);

    log.entries.clear();
    EXPECT_FALSE(info.loadFileInfo(dir.file("gone").c_str(), &log));
    // This flag tells a missing file apart from other reasons for a false result.
    EXPECT_EQ(info.m_notFound, 1);
    EXPECT_TRUE(log.has("error:File does not exist."));
    EXPECT_FALSE(info.loadFileInfo(nullptr, &log));
}

TEST(OsHelpers, NamesAndMessages) {
    // The buffers start with text to show that both functions append to what is there and do not
    // replace it.
    StringBuffer user("u:"), host("h:"), msg;
    getLoggedOnUserName(user);
    getComputerNameSb(host);
    EXPECT_EQ(std::string(user.getString()) + "\n" + host.getString() + "\n",
              runPython("import os, pwd, socket\n"
                        "print('u:' + pwd.getpwuid(os.geteuid()).pw_name)\n"
                        "print('h:' + socket.gethostname())\n"));
    EXPECT_TRUE(formatMessageA(platform::kErrorAccessDenied, msg));
    EXPECT_STREQ(msg.getString(), "Access is denied.");
    // A code without a message gives false.
    EXPECT_FALSE(formatMessageA(99999, msg));
    sleepMs(1);
}

// The last-write time by name, in local time (a zone two hours east here),
// and the missing file's message.
TEST(FileSysTimes, LastModifiedLocalByName) {
    TempDir dir;
    const std::string f = dir.file("t.txt");
    ASSERT_TRUE(testhelp::writeAll(f, "x"));
    ASSERT_EQ(runCommand("touch -m -d @1700000000 '" + f + "' && echo ok"), "ok\n");
    testhelp::TimeZoneScope zone("XYZ-2");
    XString path;
    path.setFromUtf8(f.c_str());
    FileTime64 t;
    RecordingLog log;
    EXPECT_TRUE(getFileLastModifiedLocal(path, t, log)) << log.all();
    EXPECT_EQ(t.get64(), platform::kFileTimeUnixEpoch + (1700000000ull + 7200) * 10000000ull);
    // The same path and time objects are used again; the missing file must give false and its own
    // log entry.
    path.setFromUtf8(dir.file("gone").c_str());
    EXPECT_FALSE(getFileLastModifiedLocal(path, t, log));
    EXPECT_TRUE(log.has("error:Failed to get file last modification time."));
}

// Times set on open files, read back by python3's os.stat (nanoseconds):
// access and last write each as given, through the handle and the output.
TEST(FileSysTimes, SetOnOpenFilesAsOsStatSeesThem) {
    TempDir dir;
    // Builds a time from Unix seconds plus ticks of 100 ns. For example, 1100000000 seconds and
    // 1234 ticks are 1100000000000123400 in the nanoseconds that os.stat prints.
    auto ft = [](uint64_t unixSeconds, uint32_t hundredNs) {
        FileTime64 t;
        t.set64(platform::kFileTimeUnixEpoch + unixSeconds * 10000000ull + hundredNs);
        return t;
    };
    // Prints the access time first and the last-write time second; the expected strings below
    // follow that order.
    auto statOf = [&](const std::string& f) {
        return runPython("import os\ns = os.stat('" + f +
                         "')\nprint(s.st_atime_ns, s.st_mtime_ns)\n");
    };
    XString path;
    RecordingLog log;
    {
        const std::string f = dir.file("h.txt");
        path.setFromUtf8(f.c_str());
        std::unique_ptr<TessaroHandle> h(
            openFileX(path, true, true, false, false, false, nullptr, &log));
        ASSERT_NE(h, nullptr) << log.all();
        // The order is creation, access, last write. The creation time does not appear in the
        // output of statOf, so only the other two are compared.
        EXPECT_TRUE(h->setFileTimes(ft(1000000000, 0), ft(1100000000, 1234), ft(1200000000, 5)));
        h->close();
        EXPECT_EQ(statOf(f), "1100000000000123400 1200000000000000500\n");
        TessaroHandle closed;
        EXPECT_FALSE(closed.setFileTimes(ft(1, 0), ft(1, 0), ft(1, 0)));
    }
    {
        const std::string f = dir.file("o.txt");
        path.setFromUtf8(f.c_str());
        OutputFile out;
        ASSERT_TRUE(out.createFile(path, log));
        ASSERT_EQ(out.write("data", 1, 4, nullptr, log), 4u);
        // The times are set after the data is written, because a write moves the last-write time
        // to the present.
        EXPECT_TRUE(out.setFileTimes(ft(1, 0), ft(1300000000, 0), ft(1400000000, 0), log));
        EXPECT_EQ(statOf(f), "1300000000000000000 1400000000000000000\n");
        // The last-write time alone leaves the access time as it is.
        EXPECT_TRUE(out.setLastModTime(ft(1500000000, 0), log));
        out.close();
        // Checked again after the close, which must not disturb the times that were set.
        EXPECT_EQ(statOf(f), "1300000000000000000 1500000000000000000\n");
        EXPECT_FALSE(out.setLastModTime(ft(1, 0), log));
        EXPECT_TRUE(log.has("error:No open file to set the time of."));
    }
}
