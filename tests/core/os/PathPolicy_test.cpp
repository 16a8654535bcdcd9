#include "core/log/LogBase.h"
#include "core/os/PathPolicy.h"
#include "core/os/TessaroHandle.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;

namespace {

class TextLog : public LogBase {
public:
    std::string text;
    bool LogError(const char* t) override {
        text += std::string("error:") + t + "\n";
        return true;
    }
    bool LogData(const char* n, const char* v) override {
        text += std::string(n) + "=" + (v ? v : "") + "\n";
        return true;
    }
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool writeEntry(ExtractDir& dir, const std::string& name, const std::string& data, LogBase* log) {
    StagedFile f;
    return f.begin(dir, name, log) && f.handle().write(data.data(), data.size(), nullptr, log) &&
           f.commit(log);
}

bool openDir(ExtractDir& dir, const std::string& path, bool create) {
    XString x;
    x.setFromUtf8(path.c_str());
    return dir.open(x, create, nullptr);
}

} // namespace

TEST(PathPolicy, CleansOrRefusesNames) {
    struct Case {
        std::string name;
        EntryNameFault fault;
        const char* clean;
        bool dir;
    };
    const Case cases[] = {
        {"a.txt", EntryNameFault::None, "a.txt", false},
        {"a\\b\\c.txt", EntryNameFault::None, "a/b/c.txt", false},
        {"./a//b/./c", EntryNameFault::None, "a/b/c", false},
        {"dir/sub/", EntryNameFault::None, "dir/sub", true},
        {"dir\\", EntryNameFault::None, "dir", true},
        {"...", EntryNameFault::None, "...", false},
        {"a/..b/c..", EntryNameFault::None, "a/..b/c..", false},
        {"1:x", EntryNameFault::None, "1:x", false},
        {"a:b/c:d", EntryNameFault::DriveLetter, "", false},
        {"\xc3\xa9t\xc3\xa9/caf\xc3\xa9", EntryNameFault::None, "\xc3\xa9t\xc3\xa9/caf\xc3\xa9",
         false},
        {"", EntryNameFault::Empty, "", false},
        {"./", EntryNameFault::Empty, "", false},
        {".//.\\", EntryNameFault::Empty, "", false},
        {"/etc/passwd", EntryNameFault::Absolute, "", false},
        {"\\windows\\x", EntryNameFault::Absolute, "", false},
        {"\\\\server\\share\\x", EntryNameFault::Absolute, "", false},
        {"//server/x", EntryNameFault::Absolute, "", false},
        {"C:x", EntryNameFault::DriveLetter, "", false},
        {"c:\\x", EntryNameFault::DriveLetter, "", false},
        {"z:/x", EntryNameFault::DriveLetter, "", false},
        {".\\m:", EntryNameFault::DriveLetter, "", false}, // found by the fuzzer
        {"//./c:/x", EntryNameFault::Absolute, "", false},
        {"./c:/x", EntryNameFault::DriveLetter, "", false},
        {"..", EntryNameFault::ParentRef, "", false},
        {"../x", EntryNameFault::ParentRef, "", false},
        {"a/../../x", EntryNameFault::ParentRef, "", false},
        {"a\\..\\x", EntryNameFault::ParentRef, "", false},
        {"a/b/..", EntryNameFault::ParentRef, "", false},
        {std::string("a\0/../x", 7), EntryNameFault::NulByte, "", false},
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        bool dir = !c.dir;
        EXPECT_EQ(cleanEntryName(c.name, out, &dir), c.fault) << c.name;
        EXPECT_EQ(out, c.clean) << c.name;
        if (c.fault == EntryNameFault::None) {
            EXPECT_EQ(dir, c.dir) << c.name;
        }
    }
}

TEST(PathPolicy, WritesInsideBaseAndCreatesDirectories) {
    TempDir t;
    ExtractDir dir;
    // The base itself is made, parents included.
    ASSERT_TRUE(openDir(dir, t.file("out/deeper"), true));
    TextLog log;
    ASSERT_TRUE(writeEntry(dir, "a\\b\\c.txt", "hello", &log)) << log.text;
    EXPECT_EQ(readAll(t.file("out/deeper/a/b/c.txt")), "hello");
    // An existing file is replaced, also a read-only one.
    ::chmod(t.file("out/deeper/a/b/c.txt").c_str(), 0444);
    ASSERT_TRUE(writeEntry(dir, "a/b/c.txt", "second", &log)) << log.text;
    EXPECT_EQ(readAll(t.file("out/deeper/a/b/c.txt")), "second");

    TessaroHandle dh;
    ASSERT_TRUE(dir.createDirectory("x/y/", &dh, &log));
    struct stat st {};
    ASSERT_EQ(::stat(t.file("out/deeper/x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A directory standing at a file's name is not replaced.
    EXPECT_FALSE(writeEntry(dir, "x/y", "data", &log));
    ASSERT_EQ(::stat(t.file("out/deeper/x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Without create, a missing base fails.
    ExtractDir missing;
    EXPECT_FALSE(openDir(missing, t.file("nothere"), false));
    EXPECT_FALSE(exists(t.file("nothere")));
}

TEST(PathPolicy, RefusedNamesLandNowhere) {
    TempDir t;
    ASSERT_EQ(::mkdir(t.file("base").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.file("base/sub").c_str(), 0755), 0);
    ExtractDir dir;
    ASSERT_TRUE(openDir(dir, t.file("base/sub"), false));
    for (const char* name :
         {"../escaped", "..\\escaped", "a/../../escaped", "/tmp/escaped_ts_pp", "C:\\escaped"}) {
        TextLog log;
        EXPECT_FALSE(writeEntry(dir, name, "x", &log)) << name;
        EXPECT_NE(log.text.find("Refused entry name"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("reason="), std::string::npos);
    }
    EXPECT_FALSE(exists(t.file("base/escaped")));
    EXPECT_FALSE(exists(t.file("escaped")));
    EXPECT_FALSE(exists("/tmp/escaped_ts_pp"));
    // The refusal is per name: the next good one still works.
    EXPECT_TRUE(writeEntry(dir, "good", "ok", nullptr));
    EXPECT_EQ(readAll(t.file("base/sub/good")), "ok");
}

TEST(PathPolicy, NeverFollowsLinks) {
    TempDir t;
    ASSERT_EQ(::mkdir(t.file("base").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.file("outside").c_str(), 0755), 0);
    writeAll(t.file("outside/victim"), "precious");
    // A directory link, a file link and a hard link, all pointing outside.
    ASSERT_EQ(::symlink(t.file("outside").c_str(), t.file("base/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(t.file("outside/victim").c_str(), t.file("base/filelink").c_str()), 0);
    ASSERT_EQ(::link(t.file("outside/victim").c_str(), t.file("base/hard").c_str()), 0);

    ExtractDir dir;
    ASSERT_TRUE(openDir(dir, t.file("base"), false));
    // Through a directory link: refused, nothing appears outside.
    EXPECT_FALSE(writeEntry(dir, "dirlink/new", "evil", nullptr));
    EXPECT_FALSE(exists(t.file("outside/new")));
    EXPECT_FALSE(writeEntry(dir, "dirlink/victim", "evil", nullptr));
    TessaroHandle dh;
    EXPECT_FALSE(dir.createDirectory("dirlink/d", &dh, nullptr));
    EXPECT_FALSE(exists(t.file("outside/d")));
    // A link or a hard link at the final name is replaced by a new file.
    EXPECT_TRUE(writeEntry(dir, "filelink", "new1", nullptr));
    EXPECT_TRUE(writeEntry(dir, "hard", "new2", nullptr));
    EXPECT_EQ(readAll(t.file("outside/victim")), "precious");
    struct stat st {};
    ASSERT_EQ(::lstat(t.file("base/filelink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readAll(t.file("base/filelink")), "new1");
    EXPECT_EQ(readAll(t.file("base/hard")), "new2");
    EXPECT_EQ(readAll(t.file("outside/victim")), "precious");
}

// Entries that jump between more directories than the object keeps open,
// at different depths: each file lands where its own name says.
TEST(PathPolicy, EntriesAcrossManyDirectoriesLandInTheirOwn) {
    TempDir t;
    ExtractDir dir;
    ASSERT_TRUE(openDir(dir, t.path(), false));
    TextLog log;
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) {
        const int d = (i * 7) % 40;
        std::string name = "d" + std::to_string(d % 20) + "/s" + std::to_string(d % 3);
        if (i % 5 == 0) name += "/deep/er";
        if (i % 11 == 0) {
            ASSERT_TRUE(dir.createDirectory(name + "/", nullptr, &log)) << log.text;
        }
        name += "/f" + std::to_string(i);
        if (i % 13 == 0) name = "top" + std::to_string(i);
        ASSERT_TRUE(writeEntry(dir, name, "data " + name, &log)) << name << log.text;
        names.push_back(name);
    }
    // A file standing where a directory is wanted stops only its own entry.
    ASSERT_TRUE(writeEntry(dir, "d1/s1/plain", "x", &log));
    EXPECT_FALSE(writeEntry(dir, "d1/s1/plain/below", "x", nullptr));
    EXPECT_FALSE(dir.createDirectory("d1/s1/plain/sub/", nullptr, nullptr));
    ASSERT_TRUE(writeEntry(dir, "d1/s1/after", "y", &log)) << log.text;
    EXPECT_EQ(readAll(t.file("d1/s1/after")), "y");
    for (const std::string& name : names)
        EXPECT_EQ(readAll(t.file(name)), "data " + name) << name;
    EXPECT_EQ(runCommand("cd " + t.path() + " && find . -type f | wc -l"), "152\n");
}

// A directory swapped for a link to elsewhere after entries were written
// into it: later entries never go through the link.
TEST(PathPolicy, DirectorySwappedForALinkIsNotFollowed) {
    TempDir t;
    ASSERT_EQ(::mkdir(t.file("base").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.file("outside").c_str(), 0755), 0);
    ExtractDir dir;
    ASSERT_TRUE(openDir(dir, t.file("base"), false));
    ASSERT_TRUE(writeEntry(dir, "a/b/one", "1", nullptr));
    ASSERT_EQ(::rename(t.file("base/a/b").c_str(), t.file("base/moved").c_str()), 0);
    ASSERT_EQ(::symlink(t.file("outside").c_str(), t.file("base/a/b").c_str()), 0);
    (void)writeEntry(dir, "a/b/two", "2", nullptr);
    (void)dir.createDirectory("a/b/sub/", nullptr, nullptr);
    (void)writeEntry(dir, "a/b/sub/three", "3", nullptr);
    EXPECT_EQ(runCommand("ls -A " + t.file("outside")), "");
    EXPECT_EQ(readAll(t.file("base/moved/one")), "1");
}

TEST(PathPolicy, SetsTimesAndReadOnly) {
    TempDir t;
    ExtractDir dir;
    ASSERT_TRUE(openDir(dir, t.path(), false));
    StagedFile f;
    ASSERT_TRUE(f.begin(dir, "f.bin", nullptr));
    ASSERT_TRUE(f.handle().write("abc", 3, nullptr, nullptr));
    // 2001-09-09 01:46:40 UTC is 1,000,000,000 seconds after 1970.
    const uint64_t ft = (1000000000ULL + 11644473600ULL) * 10000000ULL;
    ASSERT_TRUE(ExtractDir::setLastWriteTime(f.handle(), ft, nullptr));
    f.setReadOnly(true);
    ASSERT_TRUE(f.commit(nullptr));
    struct stat st {};
    ASSERT_EQ(::stat(t.file("f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_mode & 0222, 0u);
}

// A staged file takes its name only when committed: until then (and after
// an abandon, or when dropped) whatever stood at the name is untouched and
// nothing else is left. A replaced file keeps its permissions unless some
// are given; a link at the name is replaced, never written through; a
// directory there fails before anything is written.
TEST(PathPolicy, StagedFilesReplaceOnlyWhenCommitted) {
    TempDir t;
    ASSERT_EQ(::mkdir(t.file("base").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.file("base/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.file("outside").c_str(), 0755), 0);
    writeAll(t.file("outside/victim"), "precious");
    ASSERT_EQ(::symlink(t.file("outside/victim").c_str(), t.file("base/link").c_str()), 0);
    writeAll(t.file("base/keep"), "old");
    ASSERT_EQ(::chmod(t.file("base/keep").c_str(), 0600), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    auto modeOf = [&](const char* name) {
        struct stat st {};
        return ::lstat(t.file(name).c_str(), &st) == 0 ? st.st_mode : 0;
    };
    ExtractDir dir;
    ASSERT_TRUE(openDir(dir, t.file("base"), false));
    TextLog log;
    {
        StagedFile f;
        ASSERT_TRUE(f.begin(dir, "keep", &log)) << log.text;
        ASSERT_TRUE(f.handle().write("new", 3, nullptr, nullptr));
        EXPECT_EQ(readAll(t.file("base/keep")), "old");
        f.abandon();
        EXPECT_EQ(runCommand("ls -A " + t.file("base")), "keep\nlink\nsub\n");
        ASSERT_TRUE(f.begin(dir, "keep", &log)) << log.text;
        ASSERT_TRUE(f.handle().write("new", 3, nullptr, nullptr));
    } // dropped uncommitted
    EXPECT_EQ(readAll(t.file("base/keep")), "old");
    EXPECT_EQ(runCommand("ls -A " + t.file("base")), "keep\nlink\nsub\n");

    struct Case {
        const char* name;
        uint32_t given; // 0: none
        mode_t after;
    } cases[] = {{"keep", 0, S_IFREG | 0600},
                 {"keep", 0751, S_IFREG | (0751 & ~mask)},
                 {"link", 0, S_IFREG | (0666 & ~mask)},
                 {"fresh", 0, S_IFREG | (0666 & ~mask)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedFile f;
        ASSERT_TRUE(f.begin(dir, c.name, &log)) << log.text;
        ASSERT_TRUE(f.handle().write("new", 3, nullptr, nullptr));
        f.setPermissions(c.given);
        ASSERT_TRUE(f.commit(&log)) << log.text;
        EXPECT_EQ(readAll(t.file(std::string("base/") + c.name)), "new");
        EXPECT_EQ(modeOf((std::string("base/") + c.name).c_str()), c.after);
    }
    EXPECT_EQ(readAll(t.file("outside/victim")), "precious");

    // A directory at the name fails at once; a path the caller chose works
    // the same way.
    StagedFile f;
    EXPECT_FALSE(f.begin(dir, "sub", nullptr));
    XString path;
    path.setFromUtf8(t.file("base/keep").c_str());
    ASSERT_TRUE(f.beginAtPath(path, &log)) << log.text;
    ASSERT_TRUE(f.handle().write("by path", 7, nullptr, nullptr));
    ASSERT_TRUE(f.commit(&log)) << log.text;
    EXPECT_EQ(readAll(t.file("base/keep")), "by path");
    path.setFromUtf8(t.file("base/sub").c_str());
    EXPECT_FALSE(f.beginAtPath(path, nullptr));
    EXPECT_EQ(runCommand("ls -A " + t.file("base")), "fresh\nkeep\nlink\nsub\n");
}

// Asked to write in place, a staged file takes its own name at once only
// where nothing stands (and removes just that file when it fails); a file,
// a link or a dangling link at the name sends it beside the name, and
// whatever stood there stays until the commit replaces it (a link is never
// written through).
TEST(PathPolicy, StagedFilesWriteInPlaceOnlyAtAFreeName) {
    TempDir t;
    ASSERT_EQ(::mkdir(t.file("base").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.file("outside").c_str(), 0755), 0);
    writeAll(t.file("outside/victim"), "precious");
    const std::string listing = "dangling\nkeep\nlink\n";
    auto setUp = [&] {
        runCommand("cd " + t.file("base") + " && rm -f * && printf old > keep && ln -s " +
                   t.file("outside/victim") + " link && ln -s " + t.file("outside/none") +
                   " dangling");
    };
    auto isLink = [&](const std::string& name) {
        struct stat st {};
        return ::lstat(t.file("base/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    struct Case {
        const char* name;
        bool inPlace;
    } cases[] = {{"fresh", true}, {"keep", false}, {"link", false}, {"dangling", false}};
    ExtractDir dir;
    ASSERT_TRUE(openDir(dir, t.file("base"), false));
    TextLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = t.file(std::string("base/") + c.name);
        for (const bool commitIt : {false, true}) {
            setUp();
            const bool wasLink = isLink(c.name);
            StagedFile f;
            ASSERT_TRUE(f.begin(dir, c.name, &log, true)) << log.text;
            ASSERT_TRUE(f.handle().write("new", 3, nullptr, nullptr));
            // In place the file is there under its name while written;
            // staged, the name still holds what it held.
            if (c.inPlace) {
                EXPECT_EQ(readAll(at), "new");
            } else if (wasLink) {
                EXPECT_TRUE(isLink(c.name));
            } else {
                EXPECT_EQ(readAll(at), "old");
            }
            if (!commitIt) {
                f.abandon();
                EXPECT_EQ(runCommand("ls -A " + t.file("base")), listing);
                if (!c.inPlace) {
                    EXPECT_EQ(wasLink, isLink(c.name));
                }
                continue;
            }
            ASSERT_TRUE(f.commit(&log)) << log.text;
            EXPECT_FALSE(isLink(c.name));
            EXPECT_EQ(readAll(at), "new");
        }
    }
    EXPECT_EQ(readAll(t.file("outside/victim")), "precious");
    EXPECT_FALSE(exists(t.file("outside/none")));
}

// A staged file takes the place of a file beside it only when that is a
// regular file, and decides at once: a FIFO put under the name (which a
// plain open would wait on for a writer), a link or a folder is refused and
// the target keeps what it had.
TEST(PathPolicy, StagedFileTakesOnlyARegularFileBesideIt) {
    TempDir t;
    struct Case {
        const char* kind;
        bool taken;
    } cases[] = {{"file", true}, {"fifo", false}, {"link", false}, {"folder", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string target = t.file(std::string("target-") + c.kind);
        const std::string beside = t.file(std::string("beside-") + c.kind);
        writeAll(target, "old");
        writeAll(t.file("elsewhere"), "elsewhere");
        const std::string kind = c.kind;
        int made = 0;
        if (kind == "file") writeAll(beside, "decoded");
        if (kind == "fifo") made = ::mkfifo(beside.c_str(), 0600);
        if (kind == "link") made = ::symlink(t.file("elsewhere").c_str(), beside.c_str());
        if (kind == "folder") made = ::mkdir(beside.c_str(), 0700);
        ASSERT_EQ(made, 0);
        XString path;
        path.setFromUtf8(target.c_str());
        TextLog log;
        StagedFile f;
        ASSERT_TRUE(f.beginAtPath(path, &log)) << log.text;
        std::atomic<bool> done{false};
        bool took = false;
        std::thread call([&] {
            took = f.takeFileBeside(std::string("beside-") + c.kind, &log);
            done = true;
        });
        const bool decided = testhelp::waitUntil([&] { return done.load(); });
        EXPECT_TRUE(decided) << "the call waits on what stands beside";
        if (!decided) {
            // Lets a call held in the open go.
            const int w = ::open(beside.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
        }
        call.join();
        EXPECT_EQ(took, c.taken) << log.text;
        if (took) {
            ASSERT_TRUE(f.commit(&log)) << log.text;
        } else {
            f.abandon();
        }
        EXPECT_EQ(readAll(target), c.taken ? "decoded" : "old");
        EXPECT_EQ(readAll(t.file("elsewhere")), "elsewhere");
    }
}
