/*
 * Drives MemoryDataSource by chunked reads, peeks, seeks, a signature scan and copies to an
 * output. Each source gets its bytes from setData and keeps a position that reads and copies
 * advance, so a source is rewound before it is used again. Failures are observed through return
 * values and the lines a recording log keeps. A progress event that asks to abort and an output
 * that accepts nothing force the error paths.
 */
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// A log that keeps its errors and information as text lines.
class MemoryTextLog : public LogBase {
public:
    // push_back returns nothing, so the comma expression stores the line and then yields true as
    // the result.
    bool LogError(const char* t) override { return lines.push_back(std::string("E:") + t), true; }
    bool LogInfo(const char* t) override { return lines.push_back(std::string("I:") + t), true; }
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// Asks to abort at the first percent report.
class AbortingEvent : public ProgressEvent {
public:
    void PercentDone(int32_t, bool& abort) override { abort = true; }
};

} // namespace

TEST(MemoryDataSource, ReadsInChunksUntilTheEnd) {
    const unsigned char data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    MemoryDataSource src;
    src.setData(data, 10, false);
    LogNull log;
    unsigned char buf[4];
    uint32_t n = 99;
    std::vector<uint32_t> sizes;
    while (src.readChunk(buf, 4, &n, log))
        sizes.push_back(n);
    // Ten bytes through a 4-byte buffer give 4, 4 and 2: a short last read still returns true, and
    // only the read after it returns false.
    EXPECT_EQ(sizes, std::vector<uint32_t>({4, 4, 2}));
    // The last good read left 2 in n, so this zero must come from the failing read itself.
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(src.endOfStream());
    EXPECT_EQ(src.getBytesDelivered(), 10u);

    // Peek does not move; seeks clamp.
    src.rewind();
    EXPECT_TRUE(src.peekChunk(buf, 4, &n, log));
    EXPECT_EQ(src.getPosition(), 0);
    EXPECT_TRUE(src.seekAbsolute(2, log));
    // 2 - 5 would be -3; the position stops at 0 and the call still succeeds.
    EXPECT_TRUE(src.seekRelative(-5, log));
    EXPECT_EQ(src.getPosition(), 0);
    EXPECT_TRUE(src.seekAbsolute(1000, log));
    EXPECT_EQ(src.getPosition(), 10);
    src.rewind();
    EXPECT_TRUE(src.skipBytes(100, log));
    EXPECT_TRUE(src.endOfStream());
}

TEST(MemoryDataSource, WholeBlockFormAndCrc) {
    const char* text = "123456789";
    const auto* data = reinterpret_cast<const unsigned char*>(text);
    MemoryDataSource src;
    src.setData(data, 9, true);
    // 0xCBF43926 is the standard CRC-32 check value for "123456789"; it is expected right after
    // setData, before anything is read.
    EXPECT_EQ(src.getCrc(), 0xCBF43926u);
    LogNull log;
    uint32_t n = 0;
    // The caller holds the source's own block: no copy, everything at once.
    EXPECT_TRUE(src.readChunk(const_cast<unsigned char*>(data), 9, &n, log));
    EXPECT_EQ(n, 9u);
    EXPECT_TRUE(src.endOfStream());
    EXPECT_FALSE(src.readChunk(const_cast<unsigned char*>(data), 9, &n, log));
    EXPECT_EQ(n, 0u);
}

TEST(MemoryDataSource, SignatureScan) {
    struct Case {
        std::vector<unsigned char> bytes;
        bool found;
        uint64_t skipped;
        int64_t position;
    } cases[] = {
        {{0x78, 0x78, 0x50, 0x4B, 0x03, 0x04, 0x79, 0x79}, true, 2, 6},
        {{0x50, 0x4B, 0x03, 0x04}, true, 0, 4},
        {{0x50, 0x4B, 0x03}, false, 0, 0},
        {{1, 2, 3, 4, 5, 6, 7}, false, 4, 4}, // stops 3 bytes before the end
    };
    LogNull log;
    for (const Case& c : cases) {
        MemoryDataSource src;
        src.setData(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), false);
        // Starting at 99 proves that the scan writes the count even when it is 0.
        uint64_t skipped = 99;
        // The value is matched as little-endian bytes 50 4B 03 04. On a match the position lies
        // behind the signature: 2 skipped + 4 = 6 in the first case.
        EXPECT_EQ(src.scanForSignature(0x04034B50, skipped, log), c.found);
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_EQ(src.getPosition(), c.position);
    }
}

TEST(MemoryDataSource, CopyToOutputAndAbort) {
    std::vector<unsigned char> data(50000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    MemoryTextLog log;

    MemoryDataSource empty;
    empty.setData(data.data(), 0, false);
    DataBuffer out;
    OutputDataBuffer odb(&out);
    EXPECT_TRUE(empty.copyToOutput(odb, nullptr, &log));
    EXPECT_EQ(out.getSize(), 0u);

    MemoryDataSource src;
    src.setData(data.data(), 50000, false);
    EXPECT_TRUE(src.copyToOutput(odb, nullptr, nullptr));
    // The size must hold before the comparison below, which reads 50000 bytes.
    ASSERT_EQ(out.getSize(), 50000u);
    EXPECT_TRUE(out.equalsBytes(data.data(), 50000));

    AbortingEvent ev;
    ProgressMonitor mon(&ev, 50000);
    // The previous copy left the source at its end; without this there would be nothing to copy
    // and no progress to abort.
    src.rewind();
    DataBuffer out2;
    OutputDataBuffer odb2(&out2);
    EXPECT_FALSE(src.copyToOutput(odb2, &mon, &log));
    EXPECT_TRUE(log.has("E:Copy-to-output aborted in application event callback."));
    EXPECT_EQ(out2.getSize(), 20000u); // the first chunk went out

    // A source whose own monitor aborts ends its read with false, after
    // delivering (and counting) the bytes.
    ProgressMonitor mon2(&ev, 100);
    src.rewind();
    src.setProgressMonitor(&mon2);
    unsigned char buf[30];
    uint32_t n = 0;
    MemoryTextLog log2;
    // False does not mean that no data came: n and the buffer are filled although the read reports
    // the abort.
    EXPECT_FALSE(src.readChunk(buf, 30, &n, log2));
    EXPECT_EQ(n, 30u);
    EXPECT_TRUE(log2.has("I:Aborted by application"));
}

TEST(MemoryDataSource, CopyToOutputReportsAFailedWrite) {
    // An output that takes nothing.
    class RefusingOutput : public Output {
    public:
        // Returning 0 claims that no byte was written, which copyToOutput must turn into a failure
        // and a log line.
        uint32_t write(const void*, uint32_t, uint32_t, ProgressMonitor*, LogBase&) override {
            return 0;
        }
    } refusing;
    unsigned char data[100] = {};
    MemoryDataSource src;
    src.setData(data, 100, false);
    MemoryTextLog log;
    EXPECT_FALSE(src.copyToOutput(refusing, nullptr, &log));
    EXPECT_TRUE(log.has("E:Failed to write data to output."));
}
