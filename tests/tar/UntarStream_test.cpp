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
#include <vector>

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

namespace {

// Runs call on a pipe fed with bytes (named /proc/self/fd/N, as /dev/stdin
// names one), bounded in time; whatever the call leaves unread is drained so
// that the feeder ends. False when the call did not end.
template <typename Call> bool onFedPipe(const std::string& bytes, Call call) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::future<void> feeder = feed(fds[1], bytes);
    const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    auto run = std::async(std::launch::async, [&] { call(path); });
    const bool done = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char sink[65536];
    while (feeder.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        (void)!::read(fds[0], sink, sizeof sink);
    if (done) run.get();
    ::close(fds[0]);
    return done;
}

} // namespace

// Every reader that takes a stream, over a member whose size falls around
// each buffer's edge (the 512-byte blocks, the 32 KiB direct reads, the
// 64 KiB read-ahead) and the sizes that once broke, followed by a small
// member: every file comes out as GNU tar archived it, and ListXml names
// both, from a pipe as from a regular file.
TEST(UntarStream, EveryStreamReaderOverMemberSizesAroundBufferEdges) {
    TempDir dir;
    const std::vector<size_t> sizes = {
        511,   512,   513,         32767,       32768, 32769,  32768 - 512,  32768 + 512, 65535,
        65536, 65537, 65536 - 512, 65536 + 512, 98304, 100000, 131072 + 100, 300000,      1000000};
    struct Reader {
        const char* name;
        const char* compressCommand; // the archive made into this form
    } readers[] = {{"Untar", nullptr},
                   {"UntarGz", "gzip -c"},
                   {"UntarBz2", "bzip2 -c"},
                   {"UntarZ", "compress -c"},
                   {"ListXml", nullptr}};
    int n = 0;
    for (const size_t size : sizes) {
        const std::string src = dir.file("src" + std::to_string(size));
        ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(src + "/big.bin", randomData(size)));
        ASSERT_TRUE(writeFile(src + "/z-small.txt", textData(700)));
        const std::string tarFile = src + ".tar";
        ASSERT_EQ(
            shellStatus("tar -C " + quote(src) + " -cf " + quote(tarFile) + " big.bin z-small.txt"),
            0);
        for (const Reader& r : readers) {
            SCOPED_TRACE(std::string(r.name) + " of a " + std::to_string(size) +
                         "-byte member through a pipe");
            std::string archive = tarFile;
            if (r.compressCommand) {
                archive = tarFile + "." + std::to_string(++n);
                ASSERT_EQ(shellStatus(std::string(r.compressCommand) + " " + quote(tarFile) +
                                      " > " + quote(archive)),
                          0);
            }
            const std::string out = dir.file("out" + std::to_string(++n));
            ClsTar t;
            t.m_untarFromDir.setFromUtf8(out.c_str());
            bool ok = false;
            XString listed;
            const std::string name = r.name;
            ASSERT_TRUE(onFedPipe(readAll(archive), [&](const std::string& path) {
                if (name == "Untar") ok = t.Untar(UsX(path), nullptr) == 2;
                if (name == "UntarGz") ok = t.UntarGz(UsX(path), nullptr);
                if (name == "UntarBz2") ok = t.UntarBz2(UsX(path), nullptr);
                if (name == "UntarZ") ok = t.UntarZ(UsX(path), nullptr);
                if (name == "ListXml") ok = t.ListXml(UsX(path), listed, nullptr);
            })) << "the reader waited for ever";
            EXPECT_TRUE(ok) << untarStreamLog(t);
            if (name == "ListXml") {
                const std::string xml = listed.getUtf8();
                EXPECT_NE(xml.find("big.bin"), std::string::npos) << xml;
                EXPECT_NE(xml.find("z-small.txt"), std::string::npos) << xml;
                EXPECT_NE(xml.find(std::to_string(size)), std::string::npos) << xml;
            } else {
                EXPECT_EQ(shellStatus("diff -r " + quote(src) + " " + quote(out)), 0);
            }
        }
    }
}
