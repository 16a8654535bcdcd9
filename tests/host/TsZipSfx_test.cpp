// Self-extracting executables written from scripts run by tshost: the
// example's files come back out through the stub's own reader, and a write
// that fails part way leaves no file.
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/ExampleRun.h"
#include "zip/sfx/SfxLibraryCodec.h"
#include "zip/sfxstub/SfxExtractor.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

// Runs scripts in tshost as child processes and inspects the executables they leave. The bytes of
// each finished executable are served from memory to an SfxReader, and an SfxExtractor drives that
// reader against a file system that only records, so unpacking touches no disk. The reader has to
// be opened first, then given its password if the data is encrypted, and only then can extraction
// run. The second test caps the child's file size to break a write in the middle.
class StringSource : public sfx::SfxSource {
public:
    explicit StringSource(std::string s) : m_s(std::move(s)) {}
    bool read(uint8_t* out, size_t n, size_t& got) override {
        // The end of the data shows only as a short count, never as a false result: with 10 bytes
        // held and m_pos at 8, a request for 4 yields 2, and the next yields 0. m_pos never passes
        // the size, so the subtraction cannot wrap.
        got = std::min(n, m_s.size() - m_pos);
        std::memcpy(out, m_s.data() + m_pos, got);
        m_pos += got;
        return true;
    }

private:
    std::string m_s;
    size_t m_pos = 0;
};

// Counts the file records and checks the data of one file.
class CountingFs : public sfx::SfxFileSystem {
public:
    char separator() const override { return '/'; }
    bool makeDirs(const std::string&, std::vector<std::string>&, std::string&) override {
        return true;
    }
    int createFile(const std::string& path, bool, std::string&) override {
        // Every file gets the same handle, so the last name here is what tells writeFile which
        // file is being written. That holds only while files are written one after another.
        names.push_back(path);
        return 1;
    }
    bool writeFile(int, const uint8_t* d, size_t n) override {
        if (names.back() == "examples/zip-sfx.tss")
            data.append(reinterpret_cast<const char*>(d), n);
        return true;
    }
    bool closeFile(int, uint64_t, uint32_t, bool, bool, std::string&) override { return true; }
    void setDirTime(const std::string&, uint64_t) override {}
    bool removeFile(const std::string&) override { return true; }
    bool removeDir(const std::string&) override { return true; }
    std::vector<std::string> names;
    std::string data;
};

TEST(TsZipSfx, RunsTheSfxExample) {
    TempDir work;
    const std::string out =
        runCommand(testhelp::exampleCommand("examples/zip-sfx.tss", work.path()) + " 2>&1");
    // A failure is skipped only when the compiler is absent too; with it installed the test goes
    // on and the expectations below report the failure.
    if (out.find("carries no self-extractor stub") != std::string::npos ||
        out.find("WriteExe: 0") != std::string::npos) {
        // Without the cross compiler the library has no stub to write.
        if (runCommand("command -v i686-w64-mingw32-g++").empty()) GTEST_SKIP() << out;
    }
    EXPECT_NE(out.find("WriteExe: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WriteExe encrypted: 1\n"), std::string::npos) << out;
    for (const char* exe : {"setup.exe", "setup-aes.exe"}) {
        SCOPED_TRACE(exe);
        std::string bytes = readAll(work.file(exe));
        ASSERT_EQ(bytes.compare(0, 2, "MZ"), 0);
        StringSource src(bytes);
        SfxLibraryCodec codec;
        sfx::SfxReader r(src, codec);
        std::string err;
        ASSERT_TRUE(r.open(err)) << err;
        if (r.encrypted()) {
            ASSERT_TRUE(r.checkPassword("example password", err));
        }
        CountingFs fs;
        sfx::SfxExtractor x(r, fs);
        ASSERT_TRUE(x.extractAll(err)) << err;
        EXPECT_EQ(fs.data, readAll(std::string(TS_SOURCE_DIR) + "/examples/zip-sfx.tss"));
        EXPECT_GE(fs.names.size(), 10u);
    }
}

TEST(TsZipSfx, FailedWriteLeavesNoFile) {
    if (runCommand("command -v i686-w64-mingw32-g++").empty()) GTEST_SKIP();
    TempDir dir;
    // Random data does not deflate, so the 3 MiB stay well above the limit set below.
    ASSERT_TRUE(writeFile(dir.file("big.bin"), randomData(3 << 20)));
    writeFile(dir.file("s.tss"),
              "z = new TsZip\nz.NewZip(\"x.zip\")\nz.AppendOneFileOrDir(\"" + dir.file("big.bin") +
                  "\", 0)\nprint \"Result:\", z.WriteExe(\"" + dir.file("out.exe") + "\")\n");
    // 1 MiB: room for the stub, not for the data behind it.
    const std::string out = runCommand("bash -c " +
                                       quote("ulimit -f 1024; trap '' XFSZ; exec " +
                                             std::string(TS_TSHOST) + " " + dir.file("s.tss")) +
                                       " 2>&1");
    // With XFSZ ignored the write past the limit returns an error instead of killing tshost, so
    // the script lives on to print its result.
    EXPECT_NE(out.find("Result: 0"), std::string::npos) << out;
    EXPECT_FALSE(testhelp::pathExists(dir.file("out.exe")));
}

} // namespace
