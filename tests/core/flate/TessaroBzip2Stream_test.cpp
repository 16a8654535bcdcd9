#include "core/flate/TessaroBzip2.h"
#include "core/log/Logger.h"
#include "core/output/OutputDataBuffer.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "tests/support/ArchiveTestUtil.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

std::string logText(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}

// Compresses data handed over in pieces of `chunk` bytes, one source per
// piece, as the archive writer does.
std::string compressInChunks(TessaroBzip2& bz, const std::string& data, size_t chunk, Logger& log) {
    DataBuffer buf;
    OutputDataBuffer out(&buf);
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
        size_t n = std::min(chunk, data.size() - pos);
        MemoryDataSource src;
        src.setData(reinterpret_cast<const unsigned char*>(data.data() + pos),
                    static_cast<uint32_t>(n), false);
        bool ok =
            pos == 0 ? bz.beginCompressStream(src, out, log) : bz.moreCompressStream(src, out, log);
        if (!ok) return std::string();
    }
    if (!bz.endCompressStream(out, log)) return std::string();
    return std::string(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
}

bool decompress(const std::string& z, std::string& out, Logger& log) {
    MemoryDataSource src;
    src.setData(reinterpret_cast<const unsigned char*>(z.data()), static_cast<uint32_t>(z.size()),
                false);
    DataBuffer buf;
    OutputDataBuffer o(&buf);
    TessaroBzip2 bz;
    bool ok = bz.decompressStream(src, o, log);
    out.assign(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
    return ok;
}

} // namespace

// Chunks of 1 byte, 20,000 bytes (the work size) and 1 MiB: bzip2 -t and
// python's bz2 accept the stream and give back the input.
TEST(TessaroBzip2Stream, CompressedChunksMakeOneValidStream) {
    const std::string data = textData(1500000) + randomData(300000);
    for (size_t chunk : {size_t(1), size_t(20000), size_t(1) << 20}) {
        // One byte at a time over the whole input is slow under the
        // sanitizers; a smaller input shows the same thing.
        const std::string in = chunk == 1 ? data.substr(0, 60000) : data;
        TessaroBzip2 bz;
        Logger log;
        std::string z = compressInChunks(bz, in, chunk, log);
        ASSERT_FALSE(z.empty()) << logText(log);
        TempDir dir;
        writeFile(dir.file("a.bz2"), z);
        EXPECT_EQ(shellStatus("bzip2 -t " + dir.file("a.bz2")), 0) << chunk;
        std::string py = runPy("import bz2,sys\nd=bz2.decompress(open('" + dir.file("a.bz2") +
                               "','rb').read())\nsys.stdout.buffer.write(d)\n");
        EXPECT_TRUE(py == in) << chunk;
        std::string back;
        EXPECT_TRUE(decompress(z, back, log));
        EXPECT_TRUE(back == in);
    }
}

TEST(TessaroBzip2Stream, OneObjectWritesTwoIndependentStreams) {
    TessaroBzip2 bz;
    Logger log;
    std::string a = compressInChunks(bz, textData(50000), 7000, log);
    std::string b = compressInChunks(bz, runData(80000), 30000, log);
    std::string back;
    ASSERT_TRUE(decompress(a, back, log));
    EXPECT_TRUE(back == textData(50000));
    ASSERT_TRUE(decompress(b, back, log));
    EXPECT_TRUE(back == runData(80000));
}

TEST(TessaroBzip2Stream, StartWithoutInputAndStepsWithoutStreamFail) {
    TessaroBzip2 bz;
    Logger log;
    DataBuffer buf;
    OutputDataBuffer out(&buf);
    MemoryDataSource empty;
    empty.setData(nullptr, 0, false);
    EXPECT_FALSE(bz.endCompressStream(out, log));
    EXPECT_NE(logText(log).find("Bzip2 compression stream not initialized."), std::string::npos);
    log.clear();
    EXPECT_FALSE(bz.beginCompressStream(empty, out, log));
    EXPECT_NE(logText(log).find("BzipErrorCode: -2"), std::string::npos) << logText(log);
    EXPECT_NE(logText(log).find("Failed to Bzip2 compress data"), std::string::npos);
    // An empty chunk in the middle of a stream is nothing to do.
    log.clear();
    const std::string one = "x";
    MemoryDataSource src;
    src.setData(reinterpret_cast<const unsigned char*>(one.data()), 1, false);
    ASSERT_TRUE(bz.beginCompressStream(src, out, log));
    MemoryDataSource none;
    none.setData(nullptr, 0, false);
    EXPECT_TRUE(bz.moreCompressStream(none, out, log));
    EXPECT_TRUE(bz.endCompressStream(out, log));
}

// Several streams in one file (pbzip2 writes one per block; cat joins
// files): all decoded, as bzip2 -d does.
TEST(TessaroBzip2Stream, DecodesEveryStreamOfAFile) {
    ASSERT_EQ(shellStatus("command -v pbzip2 >/dev/null"), 0) << "pbzip2 missing";
    TempDir dir;
    const std::string data = textData(2500000) + randomData(200000);
    writeFile(dir.file("in"), data);
    runCommand("pbzip2 -b1 -p2 -c " + dir.file("in") + " > " + dir.file("p.bz2"));
    runCommand("head -c 100000 " + dir.file("in") + " | bzip2 -c > " + dir.file("a.bz2"));
    runCommand("tail -c +100001 " + dir.file("in") + " | bzip2 -c > " + dir.file("b.bz2"));
    Logger log;
    std::string back;
    ASSERT_TRUE(decompress(readAll(dir.file("p.bz2")), back, log)) << logText(log);
    EXPECT_TRUE(back == data);
    std::string joined = readAll(dir.file("a.bz2")) + readAll(dir.file("b.bz2"));
    ASSERT_TRUE(decompress(joined, back, log)) << logText(log);
    EXPECT_TRUE(back == data);
    // Bytes after the last stream that start no other one are left alone.
    ASSERT_TRUE(decompress(readAll(dir.file("a.bz2")) + "trailing", back, log));
    EXPECT_TRUE(back == data.substr(0, 100000));
}

TEST(TessaroBzip2Stream, TruncatedAndForeignInputFails) {
    TempDir dir;
    writeFile(dir.file("in"), textData(400000));
    runCommand("bzip2 -c " + dir.file("in") + " > " + dir.file("a.bz2"));
    const std::string z = readAll(dir.file("a.bz2"));
    Logger log;
    std::string back;
    for (size_t cut : {size_t(3), size_t(10), z.size() / 2, z.size() - 1}) {
        log.clear();
        EXPECT_FALSE(decompress(z.substr(0, cut), back, log)) << cut;
    }
    log.clear();
    EXPECT_FALSE(decompress("this is not bzip2 data at all", back, log));
    EXPECT_NE(logText(log).find("Failed to Bzip2 decompress data"), std::string::npos);
    // A second stream cut short fails as well.
    EXPECT_FALSE(decompress(z + z.substr(0, z.size() / 3), back, log));
    // Nothing at all is no data.
    EXPECT_TRUE(decompress("", back, log));
    EXPECT_TRUE(back.empty());
}
