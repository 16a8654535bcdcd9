#include "core/flate/TessaroLzw.h"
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

// Hands out at most `piece` bytes per read, so the decoder's buffering
// across reads is exercised.
class TrickleSource : public MemoryDataSource {
public:
    explicit TrickleSource(uint32_t piece) : m_piece(piece) {}
    bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase& log) override {
        return MemoryDataSource::readChunk(buffer, maxBytes < m_piece ? maxBytes : m_piece,
                                           bytesRead, log);
    }

private:
    uint32_t m_piece;
};

// Counts the writes it takes.
class CountingOutput : public OutputDataBuffer {
public:
    explicit CountingOutput(DataBuffer* b) : OutputDataBuffer(b) {}
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* m,
                   LogBase& log) override {
        ++writes;
        if (itemSize * count == 0) ++emptyWrites;
        return OutputDataBuffer::write(data, itemSize, count, m, log);
    }
    int writes = 0;
    int emptyWrites = 0;
};

struct Decoded {
    int rc;
    std::string out;
    std::string log;
};

Decoded decode(const std::string& z, uint32_t piece = 0xFFFFFFFF) {
    TrickleSource src(piece);
    src.setData(reinterpret_cast<const unsigned char*>(z.data()), static_cast<uint32_t>(z.size()),
                false);
    DataBuffer buf;
    OutputDataBuffer out(&buf);
    Logger log;
    TessaroLzw lzw;
    Decoded d;
    d.rc = lzw.decompress(src, out, true, log);
    d.out.assign(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
    StringBuffer text;
    log.getText(text);
    d.log = text.getString();
    return d;
}

std::string compressWith(int bits, const std::string& data) {
    TempDir dir;
    std::string in = dir.file("in");
    writeFile(in, data);
    runCommand("compress -f -b " + std::to_string(bits) + " -c " + in + " > " + in + ".Z");
    return readAll(in + ".Z");
}

} // namespace

// Every width, three kinds of data: text, random bytes (which fill the table
// and, at the small widths, clear it) and long runs (the code that refers to
// the entry being defined). gzip -d is the second opinion on each file.
// Width 9 is left out: compress -b 9 writes streams that neither its own
// uncompress nor gzip -d can read back.
TEST(TessaroLzw, DecodesWhatCompressWritesAtEveryWidth) {
    ASSERT_EQ(shellStatus("command -v compress >/dev/null"), 0) << "ncompress missing";
    const std::string kinds[] = {textData(300000), randomData(200000), runData(400000)};
    for (int bits = 10; bits <= 16; ++bits) {
        for (const std::string& data : kinds) {
            std::string z = compressWith(bits, data);
            ASSERT_GT(z.size(), 3u);
            Decoded d = decode(z);
            ASSERT_EQ(d.rc, 0) << "bits " << bits << "\n" << d.log;
            EXPECT_TRUE(d.out == data) << "bits " << bits << " size " << d.out.size();
            TempDir dir;
            writeFile(dir.file("x.Z"), z);
            EXPECT_TRUE(runCommand("gzip -dc " + dir.file("x.Z")) == data) << "bits " << bits;
        }
    }
}

TEST(TessaroLzw, ReadsOfAnySizeGiveTheSameBytes) {
    std::string data = textData(70000) + randomData(30000);
    std::string z = compressWith(16, data);
    for (uint32_t piece : {1u, 2u, 3u, 511u, 4096u}) {
        Decoded d = decode(z, piece);
        ASSERT_EQ(d.rc, 0) << piece;
        EXPECT_TRUE(d.out == data) << piece;
    }
}

TEST(TessaroLzw, BadHeadersFail) {
    struct Case {
        std::string z;
        bool logsInvalidHeader;
    };
    const Case cases[] = {
        {std::string("\x1f\x9d", 2), true},              // magic only
        {std::string(""), true},                         // nothing
        {std::string("\x1f\x8b\x08\x00", 4), true},      // a gzip file
        {std::string("\x1f\x9d\x91\x41\x00", 5), false}, // width 17
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.z);
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.log.find("Invalid header.") != std::string::npos, c.logsInvalidHeader) << d.log;
    }
}

// A corrupt stream fails or stops cleanly; it never reads or writes out of
// bounds (the sanitizers of the test build watch that). A code beyond the
// next free entry must fail.
TEST(TessaroLzw, CorruptStreamsFailCleanly) {
    std::string z = compressWith(12, textData(20000));
    // 9-bit codes: 0x1FF at the start of the codes is beyond any entry.
    std::string bad = z.substr(0, 3) + std::string("\x41\xfe\xff\xff", 4) + z.substr(7);
    EXPECT_EQ(decode(bad).rc, -1);
    uint32_t x = 99;
    for (int i = 0; i < 200; ++i) {
        std::string m = z;
        for (int k = 0; k < 4; ++k) {
            x = x * 1103515245u + 12345u;
            m[3 + (x >> 8) % (m.size() - 3)] = static_cast<char>(x >> 24);
        }
        decode(m.substr(0, 3 + (x >> 4) % (m.size() - 3)));
    }
}

TEST(TessaroLzw, OutputEndingOnABlockBoundaryHasNoEmptyWrite) {
    std::string data = textData(512 * 300);
    std::string z = compressWith(16, data);
    MemoryDataSource src;
    src.setData(reinterpret_cast<const unsigned char*>(z.data()), static_cast<uint32_t>(z.size()),
                false);
    DataBuffer buf;
    CountingOutput out(&buf);
    Logger log;
    TessaroLzw lzw;
    ASSERT_EQ(lzw.decompress(src, out, true, log), 0);
    EXPECT_EQ(buf.getSize(), data.size());
    EXPECT_EQ(out.emptyWrites, 0);
}
