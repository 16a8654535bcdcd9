// QuickAppend from several processes at once: each writes its entries where
// the archive's central directory begins, so the processes must take turns
// on the archive. unzip -t and python3 judge the result.
#include "core/text/XString.h"
#include "tests/peers/ChildProcess.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/WaitUntil.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <chrono>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {
namespace appendturns {

struct Arg {
    explicit Arg(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

constexpr int kEntriesEach = 100;

// A folder "src" for the entry files and an archive by zip holding one
// entry; false when that failed.
bool seedArchive(const std::string& dir, const std::string& zipName) {
    return shellStatus("mkdir " + quote(dir + "/src") + " && cd " + quote(dir) +
                       " && echo seed > seed.txt && zip -q " + quote(zipName) + " seed.txt") == 0;
}

std::string entryFile(const std::string& dir, int process, int i) {
    return dir + "/src/p" + std::to_string(process) + "-" + std::to_string(i) + ".txt";
}

// One process's appends, one entry per call; the number that failed.
int appendAll(const std::string& dir, const std::string& zip, int process) {
    int failed = 0;
    for (int i = 0; i < kEntriesEach; ++i) {
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        if (!z.NewZip(Arg(dir + "/unused.zip")) ||
            !z.AppendOneFileOrDir(Arg(entryFile(dir, process, i)), false) ||
            !z.QuickAppend(Arg(zip)))
            ++failed;
    }
    return failed;
}

} // namespace appendturns
} // namespace

TEST(QuickAppendTurns, TwoProcessesAppendingLoseNothing) {
    using namespace appendturns;
    TempDir dir;
    const std::string d = dir.path();
    const std::string zip = d + "/shared.zip";
    ASSERT_TRUE(seedArchive(d, "shared.zip"));
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kEntriesEach; ++i)
            ASSERT_TRUE(writeFile(entryFile(d, p, i), textData(500 + 37 * i + p)));

    // Both start together once the pipe opens.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t kids[2] = {-1, -1};
    for (int p = 0; p < 2; ++p) {
        kids[p] = ::fork();
        if (kids[p] == 0) {
            ::close(start[1]);
            char c = 0;
            const bool go = ::read(start[0], &c, 1) == 1;
            ::_exit(go && appendAll(d, zip, p) == 0 ? 0 : 1);
        }
    }
    ::close(start[0]);
    EXPECT_EQ(::write(start[1], "go", 2), 2);
    ::close(start[1]);
    int status[2] = {-1, -1};
    for (int p = 0; p < 2; ++p) {
        if (kids[p] <= 0) continue;
        const bool ended =
            testhelp::waitUntil([&] { return ::waitpid(kids[p], &status[p], WNOHANG) == kids[p]; },
                                std::chrono::minutes(5));
        if (!ended) {
            ::kill(kids[p], SIGKILL);
            ::waitpid(kids[p], &status[p], 0);
        }
        EXPECT_TRUE(ended);
    }
    for (int p = 0; p < 2; ++p)
        EXPECT_TRUE(WIFEXITED(status[p]) && WEXITSTATUS(status[p]) == 0) << "process " << p;

    EXPECT_EQ(shellStatus("unzip -tq " + quote(zip) + " >/dev/null 2>&1"), 0)
        << runCommand("unzip -t " + quote(zip) + " 2>&1 | grep -v ' OK$'");
    // Every entry once, with its bytes.
    EXPECT_EQ(runPy("import zipfile, glob, os\n"
                    "z = zipfile.ZipFile('" +
                    zip +
                    "')\n"
                    "names = z.namelist()\n"
                    "want = sorted(os.path.basename(p) for p in glob.glob('" +
                    d +
                    "/src/*')) + ['seed.txt']\n"
                    "print(len(names), sorted(names) == sorted(want), z.testzip(),\n"
                    "      all(z.read(n) == open('" +
                    d + "/src/' + n, 'rb').read() for n in names if n != 'seed.txt'))\n"),
              "201 True None True\n");
}

// A read-only archive is appended to as before: the write clears the
// attribute, so the lock taken first must not refuse it. Root ignores file
// modes, so under root the append runs in a child with another user's id.
TEST(QuickAppendTurns, AReadOnlyArchiveIsStillAppendedTo) {
    using namespace appendturns;
    TempDir dir;
    const std::string d = dir.path();
    const std::string zip = d + "/ro.zip";
    ASSERT_TRUE(seedArchive(d, "ro.zip"));
    ASSERT_TRUE(writeFile(entryFile(d, 0, 0), textData(777)));
    const bool root = ::geteuid() == 0;
    const uid_t other = 65534;
    if (root) {
        ASSERT_EQ(::chown(d.c_str(), other, other) | ::chown((d + "/src").c_str(), other, other) |
                      ::chown(zip.c_str(), other, other),
                  0);
    }
    ASSERT_EQ(::chmod(zip.c_str(), 0444), 0);
    const pid_t kid = ::fork();
    if (kid == 0) {
        if (root && (::setgid(other) != 0 || ::setuid(other) != 0)) ::_exit(2);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        const bool ok = z.NewZip(Arg(d + "/unused.zip")) &&
                        z.AppendOneFileOrDir(Arg(entryFile(d, 0, 0)), false) &&
                        z.QuickAppend(Arg(zip));
        ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(kid, 0);
    int status = -1;
    const bool ended = testhelp::waitUntil([&] { return ::waitpid(kid, &status, WNOHANG) == kid; },
                                           std::chrono::minutes(2));
    if (!ended) {
        ::kill(kid, SIGKILL);
        ::waitpid(kid, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(runPy("import zipfile\n"
                    "print(sorted(zipfile.ZipFile('" +
                    zip + "').namelist()))\n"),
              "['p0-0.txt', 'seed.txt']\n");
}

// Another process that holds the archive and never lets go: the append
// gives up after its wait, says why, and leaves the archive as it was; once
// the holder is gone the append goes through.
TEST(QuickAppendTurns, AHolderThatNeverLetsGoEndsTheWait) {
    using namespace appendturns;
    TempDir dir;
    const std::string d = dir.path();
    const std::string zip = d + "/held.zip";
    ASSERT_TRUE(seedArchive(d, "held.zip"));
    ASSERT_TRUE(writeFile(entryFile(d, 0, 0), textData(300)));
    const std::string before = readAll(zip);
    // The same kind of lock an append takes, on the whole file.
    testpeer::ChildProcess holder({"/usr/bin/python3", "-c",
                                   "import fcntl, struct, sys, time\n"
                                   "f = open(sys.argv[1], 'r+b')\n"
                                   "whole = struct.pack('hhqqi4x', fcntl.F_WRLCK, 0, 0, 0, 0)\n"
                                   "fcntl.fcntl(f, fcntl.F_OFD_SETLKW, whole)\n"
                                   "print('locked', flush=True)\n"
                                   "time.sleep(3600)\n",
                                   zip});
    ASSERT_EQ(holder.readLine(), "locked");

    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(Arg(d + "/unused.zip")));
    ASSERT_TRUE(z.AppendOneFileOrDir(Arg(entryFile(d, 0, 0)), false));
    z.m_appendLockWaitMs = 1500;
    const auto started = std::chrono::steady_clock::now();
    auto append = std::async(std::launch::async, [&] { return z.QuickAppend(Arg(zip)); });
    const bool ended = testhelp::waitUntil(
        [&] { return append.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(90));
    // A wait without end is released by ending the holder, so the test ends.
    if (!ended) holder.stop();
    const bool appended = append.get();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended);
    EXPECT_FALSE(appended);
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    XString log;
    z.LastErrorText(log, false);
    EXPECT_NE(std::string(log.getUtf8())
                  .find("Timed out waiting for another process to finish with the zip."),
              std::string::npos)
        << log.getUtf8();
    EXPECT_EQ(readAll(zip), before);

    holder.stop();
    EXPECT_TRUE(z.QuickAppend(Arg(zip)));
    EXPECT_EQ(runPy("import zipfile\n"
                    "z = zipfile.ZipFile('" +
                    zip + "')\nprint(sorted(z.namelist()), z.testzip())\n"),
              "['p0-0.txt', 'seed.txt'] None\n");
}
