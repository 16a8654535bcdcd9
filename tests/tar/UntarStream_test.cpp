// A TAR archive named by a path that is a pipe or a FIFO is read as the
// stream it is: a tar piped into the process (named as /proc/self/fd/N, as
// /dev/stdin and <(...) paths name it) and a FIFO being fed extract every
// file, as GNU tar made them, and answer the count a regular file gives.
// A FIFO with no writer reads as empty at once.
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/OsTestHelpers.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::archtest;
using tessaro::testhelp::readAll;
using tessaro::testhelp::TempDir;

namespace {

struct UsX : XString {
    explicit UsX(const std::string& s) { setFromUtf8(s.c_str()); }
};

std::string untarStreamLog(ClsTar& t) {
    StringBuffer sb;
    t.log().getText(sb);
    return sb.getString();
}

// Writes all bytes into fd from a thread of its own and closes it: the
// reader sees the end once the last byte is taken.
std::future<void> feed(int fd, const std::string& bytes) {
    return std::async(std::launch::async, [fd, bytes] {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
    });
}

} // namespace

TEST(UntarStream, APipeAndAFedFifoExtractEveryFile) {
    TempDir dir;
    const std::string src = dir.file("src");
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(src + "/a.txt", textData(3000)));
    ASSERT_TRUE(writeFile(src + "/b.bin", randomData(200000)));
    // GNU tar makes the archive; a regular file of it gives the reference
    // count.
    ASSERT_EQ(
        shellStatus("tar -C " + quote(dir.path()) + " -cf " + quote(dir.file("t.tar")) + " src"),
        0);
    const std::string tarBytes = readAll(dir.file("t.tar"));
    ClsTar ref;
    ref.m_untarFromDir.setFromUtf8(dir.file("ref").c_str());
    const int32_t expected = ref.Untar(UsX(dir.file("t.tar")), nullptr);
    ASSERT_GT(expected, 0) << untarStreamLog(ref);

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a fed FIFO" : "a pipe");
        std::string path;
        int writeEnd = -1;
        int readEnd = -1;
        if (named) {
            // Opened for reading and writing, the test holds the writing end
            // before Untar opens: Untar meets a writer, never the end.
            writeEnd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            path = fifo;
        } else {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            writeEnd = fds[1];
            readEnd = fds[0];
            path = "/proc/self/fd/" + std::to_string(readEnd);
        }
        ASSERT_GE(writeEnd, 0);
        std::future<void> feeder = feed(writeEnd, tarBytes);
        const std::string out = dir.file(named ? "out-fifo" : "out-pipe");
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        auto untar = std::async(std::launch::async, [&] { return t.Untar(UsX(path), nullptr); });
        const bool done = untar.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!done) {
            // Leave no waiting read behind: the test has failed already.
            const int unblock = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (unblock >= 0) ::close(unblock);
        }
        const int32_t n = untar.get();
        // Whatever Untar left unread is taken here, so that the feeder ends
        // even when Untar stopped early.
        const int drain = named ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : readEnd;
        if (drain >= 0) (void)::fcntl(drain, F_SETFL, O_NONBLOCK);
        char sink[65536];
        while (feeder.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (drain >= 0) (void)!::read(drain, sink, sizeof sink);
        if (drain >= 0) ::close(drain);
        if (named && readEnd >= 0) ::close(readEnd);
        ASSERT_TRUE(done) << "Untar waited for ever";
        EXPECT_EQ(n, expected) << untarStreamLog(t);
        EXPECT_EQ(shellStatus("diff -r " + quote(dir.file("ref")) + " " + quote(out)), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }

    // No writer: the FIFO reads as empty, at once, and Untar extracts
    // nothing.
    ClsTar none;
    none.m_untarFromDir.setFromUtf8(dir.file("out-none").c_str());
    auto untar = std::async(std::launch::async, [&] { return none.Untar(UsX(fifo), nullptr); });
    const bool done = untar.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!done) {
        const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (unblock >= 0) ::close(unblock);
    }
    const int32_t n = untar.get();
    ASSERT_TRUE(done) << "Untar waited for a writer";
    EXPECT_LE(n, 0);
    EXPECT_FALSE(tessaro::testhelp::pathExists(dir.file("out-none") + "/src/a.txt"));
}
