/*
 * Wires pipeline stages together by hand, runs them and compares the bytes, checksums and counters
 * that come out with values worked out separately. A test gives the first stage a source and an
 * input block, gives the last stage a sink, adds the stages in the order the data flows and then
 * calls run. When two stages are chained, the second one serves as the sink of the first. The
 * sinks defined here steer the run: one fails on write, the other offers little room. The
 * encryption tests run a second pipeline that decrypts what the first one wrote.
 */
#include "core/log/LogBase.h"
#include "core/output/DataBufferSink.h"
#include "core/output/NullDataSink.h"
#include "core/pipeline/CrcProcessor.h"
#include "core/pipeline/DataPipeline.h"
#include "core/pipeline/DeflateProcessor.h"
#include "core/pipeline/ZipCrcProcessor.h"
#include "core/pipeline/ZipDecodeProcessor.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "crypto/modes/PwdProtect.h"
#include "tests/support/PipelineFixtures.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tessaro;
using namespace tessaro::testhelp;

namespace {

// Mostly repetitive text with some noise, so every level has work.
Bytes sample(size_t n) {
    return mixedBytes(n, 3, 3, "pipeline stage ");
}

// A sink that refuses every write.
class RefusingSink : public DataSink {
public:
    bool write(const unsigned char*, uint32_t) override { return false; }
    // Room is reported so that a stage goes on to call write, which is where the failure has to
    // come from. The comma expression sets n and then yields true.
    bool getCapacity(uint32_t& n) override { return n = 1000, true; }
};

// A sink that takes at most a few bytes per step, to make stages hold back.
class TrickleSink : public DataSink {
public:
    // The limit exists only in getCapacity: write takes whatever length it is handed. The override
    // also has to add to the inherited m_total itself.
    bool write(const unsigned char* d, uint32_t n) override {
        bytes.insert(bytes.end(), d, d + n);
        m_total += n;
        return true;
    }
    bool getCapacity(uint32_t& n) override { return n = 777, true; }
    Bytes bytes;
};

} // namespace

TEST(DataPipeline, DeflateStageAtEveryLevel) {
    Bytes data = sample(180000);
    for (int level = 0; level <= 9; ++level) {
        MemoryDataSource src;
        src.setData(data.data(), static_cast<uint32_t>(data.size()), false);
        DataBuffer out;
        DataBufferSink sink;
        sink.setBuffer(&out);
        DeflateProcessor stage(level, true, true);
        stage.setSource(&src);
        stage.setSink(&sink);
        // 180000 bytes do not fit one 60000-byte block, so at least three reads are needed and the
        // stage must carry its compressor and checksums from one to the next.
        ASSERT_TRUE(stage.allocInput(60000));
        DataPipeline p;
        p.addProcessor(&stage);
        TextLog log;
        ASSERT_TRUE(p.run(nullptr, log)) << level;
        Bytes back;
        ASSERT_TRUE(rawInflate(out.getData(), out.getSize(), back)) << level;
        EXPECT_EQ(back, data);
        EXPECT_EQ(stage.getCrc(), zcrc(data));
        // Adler-32 starts from 1, not 0, so the expected value is seeded with 1.
        EXPECT_EQ(stage.getAdler(), adler32(1, data.data(), static_cast<uInt>(data.size())));
        EXPECT_EQ(stage.getBytesIn(), data.size());
        EXPECT_EQ(stage.getBytesOut(), out.getSize());
        EXPECT_TRUE(sink.endOfData());
    }
}

TEST(DataPipeline, EmptySourceGivesAnEmptyStream) {
    // Gives the source a real address to point at although the length is 0.
    static const unsigned char none = 0;
    MemoryDataSource src;
    src.setData(&none, 0, false);
    DataBuffer out;
    DataBufferSink sink;
    sink.setBuffer(&out);
    DeflateProcessor stage(6, true, false);
    stage.setSource(&src);
    stage.setSink(&sink);
    EXPECT_TRUE(stage.allocInput(60000));
    DataPipeline p;
    p.addProcessor(&stage);
    TextLog log;
    ASSERT_TRUE(p.run(nullptr, log));
    Bytes back;
    // A deflate stream of no data still holds a final block, so it is the inflated result that
    // must be empty, not the output buffer.
    EXPECT_TRUE(rawInflate(out.getData(), out.getSize(), back));
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(stage.getBytesIn(), 0u);
    EXPECT_TRUE(sink.endOfData());
    EXPECT_EQ(stage.getCrc(), 0u);
}

TEST(DataPipeline, CrcStage) {
    const char* text = "123456789";
    MemoryDataSource src;
    src.setData(reinterpret_cast<const unsigned char*>(text), 9, false);
    NullDataSink sink;
    CrcProcessor stage;
    stage.setSource(&src);
    stage.setSink(&sink);
    // With a block of 4 the nine bytes arrive as 4, 4 and 1, so the CRC has to continue across
    // reads.
    EXPECT_TRUE(stage.allocInput(4)); // several reads
    DataPipeline p;
    p.addProcessor(&stage);
    TextLog log;
    ASSERT_TRUE(p.run(nullptr, log));
    // 0xCBF43926 is the well-known CRC-32 check value for the text "123456789".
    EXPECT_EQ(stage.getCrc(), 0xCBF43926u);
    EXPECT_EQ(stage.getBytesIn(), 9u);
    EXPECT_EQ(stage.getBytesOut(), 9u);
    EXPECT_STREQ(stage.processorName(), "CrcProcessor");
}

TEST(DataPipeline, TwoStagesRunUntilBothPassedEverything) {
    Bytes data = sample(300000);
    MemoryDataSource src;
    src.setData(data.data(), static_cast<uint32_t>(data.size()), false);
    DeflateProcessor deflate(5, true, false);
    CrcProcessor crc;
    TrickleSink sink; // slower than the stages, so both hold data back
    deflate.setSource(&src);
    EXPECT_TRUE(deflate.allocInput(60000));
    // The CRC stage gets neither a source nor an input block of its own, because the deflate stage
    // pushes data into it.
    deflate.setSink(&crc);
    crc.setSink(&sink);
    DataPipeline p;
    p.addProcessor(&deflate);
    p.addProcessor(&crc);
    TextLog log;
    // The source runs dry while compressed bytes are still waiting behind the 777-byte limit.
    // Stopping at that point would cut off the stream and make rawInflate fail below.
    ASSERT_TRUE(p.run(nullptr, log));
    Bytes back;
    ASSERT_TRUE(rawInflate(sink.bytes.data(), sink.bytes.size(), back));
    EXPECT_EQ(back, data);
    EXPECT_EQ(crc.getCrc(), zcrc(sink.bytes)); // the CRC of the compressed bytes
    EXPECT_EQ(crc.getBytesIn(), sink.bytes.size());
    EXPECT_EQ(deflate.getBytesOut(), sink.bytes.size());
    EXPECT_TRUE(sink.endOfData());

    // The other order: a CRC stage feeding a deflate stage.
    MemoryDataSource src2;
    src2.setData(data.data(), static_cast<uint32_t>(data.size()), false);
    CrcProcessor first;
    DeflateProcessor second(1, true, true);
    TrickleSink sink2;
    first.setSource(&src2);
    EXPECT_TRUE(first.allocInput(60000));
    first.setSink(&second);
    second.setSink(&sink2);
    DataPipeline p2;
    p2.addProcessor(&first);
    p2.addProcessor(&second);
    ASSERT_TRUE(p2.run(nullptr, log));
    // After the first half, back already holds the original data, so the comparison below also
    // relies on rawInflate replacing the old contents.
    ASSERT_TRUE(rawInflate(sink2.bytes.data(), sink2.bytes.size(), back));
    EXPECT_EQ(back, data);
    EXPECT_EQ(first.getCrc(), zcrc(data));
    // A deflate stage sums the bytes it takes in, not those it writes, so both stages must arrive
    // at the CRC of the plain data.
    EXPECT_EQ(second.getCrc(), zcrc(data));
    EXPECT_EQ(second.getAdler(), adler32(1, data.data(), static_cast<uInt>(data.size())));
}

TEST(DataPipeline, FailuresAndAbort) {
    Bytes data = sample(1000);
    {
        MemoryDataSource src;
        src.setData(data.data(), 1000, false);
        RefusingSink sink;
        CrcProcessor stage;
        stage.setSource(&src);
        stage.setSink(&sink);
        EXPECT_TRUE(stage.allocInput(100));
        DataPipeline p;
        p.addProcessor(&stage);
        TextLog log;
        EXPECT_FALSE(p.run(nullptr, log));
        EXPECT_TRUE(log.has("E:Data pipeline failure (1)"));
    }
    {
        MemoryDataSource src;
        src.setData(data.data(), 1000, false);
        NullDataSink sink;
        DeflateProcessor stage(6, false, false);
        stage.setSource(&src);
        stage.setSink(&sink);
        EXPECT_TRUE(stage.allocInput(100));
        // The monitor's own event answers the first percent report with an
        // abort request.
        ProgressMonitor mon(nullptr, 1);
        mon.ownEvent().requestAbort(true);
        bool aborted = false;
        mon.consumeBytes(1, aborted);
        // The abort is already pending before run starts, so the result below does not depend on
        // progress reported during the run.
        ASSERT_TRUE(mon.abortRequested());
        DataPipeline p;
        p.addProcessor(&stage);
        TextLog log;
        EXPECT_FALSE(p.run(&mon, log));
        EXPECT_TRUE(log.has("E:Application aborted data pipeline."));
        // The pending abort is acted on after a step, not before the first one: one input block of
        // 100 out of 1000 bytes has gone in.
        EXPECT_EQ(stage.getBytesIn(), 100u); // one step ran
    }
    // A pipeline without stages has nothing to do and counts as a success.
    DataPipeline empty;
    TextLog log;
    EXPECT_TRUE(empty.run(nullptr, log));
}

TEST(DataPipeline, EncryptingStagesWriteTheHeaderAndDecryptBack) {
    Bytes data = sample(70000);
    const uint32_t check = zcrc(data);
    for (bool compress : {false, true}) {
        MemoryDataSource src;
        src.setData(data.data(), static_cast<uint32_t>(data.size()), false);
        DataBuffer out;
        DataBufferSink sink;
        sink.setBuffer(&out);
        DeflateProcessor deflate(6, true, false);
        ZipCrcProcessor store;
        // The two branches have different types, so one is cast to the common base and the other
        // converts to match. Setup goes through the base reference, while the counters are read
        // from the concrete objects.
        DataProcessor& stage = compress ? static_cast<DataProcessor&>(deflate) : store;
        stage.m_encrypt = 1;
        stage.m_encryptionKind = 0;
        // Has to be set before run, since the encryption header that carries it goes out ahead of
        // the data.
        stage.m_checkValue = check;
        stage.setPassword("s3cret");
        stage.setSource(&src);
        stage.setSink(&sink);
        EXPECT_TRUE(stage.allocInput(60000));
        DataPipeline p;
        p.addProcessor(&stage);
        TextLog log;
        ASSERT_TRUE(p.run(nullptr, log));
        uint64_t bytesOut = compress ? deflate.getBytesOut() : store.getBytesOut();
        // The stage's own count includes the encryption header, otherwise it would fall short of
        // the buffer size.
        EXPECT_EQ(bytesOut, out.getSize());
        EXPECT_EQ(compress ? deflate.getCrc() : store.getCrc(), check);
        if (!compress) {
            // Stored data keeps its length, so 70000 bytes become 70012 with the 12-byte header.
            // The deflated size cannot be predicted this simply.
            EXPECT_EQ(out.getSize(), data.size() + 12);
        }

        // Undo the encryption with a decode stage and our own keys.
        PwdProtect dec;
        TextLog l2;
        dec.setPassword("s3cret", l2);
        // The keys are derived from the password, so it must be set first. They change with each
        // byte decrypted, which is why every pass of the loop builds a new decoder.
        dec.initKeys();
        MemoryDataSource src2;
        src2.setData(out.getData(), out.getSize(), false);
        DataBuffer plain;
        DataBufferSink sink2;
        sink2.setBuffer(&plain);
        ZipDecodeProcessor decode;
        decode.setDecoder(&dec);
        decode.setSource(&src2);
        decode.setSink(&sink2);
        EXPECT_TRUE(decode.allocInput(60000));
        DataPipeline p2;
        p2.addProcessor(&decode);
        ASSERT_TRUE(p2.run(nullptr, l2));
        ASSERT_EQ(plain.getSize(), out.getSize());
        // The decrypted header ends with the top two bytes of the check value, the highest last. A
        // check of 0xCBF43926 would give 0xF4 in byte 10 and 0xCB in byte 11.
        EXPECT_EQ(plain.getData()[11], static_cast<unsigned char>(check >> 24));
        EXPECT_EQ(plain.getData()[10], static_cast<unsigned char>(check >> 16));
        // Decoding leaves the header in place, so the entry's own data starts at byte 12. In the
        // compressed pass that data is still deflated, as compression comes before encryption.
        Bytes body(plain.getData() + 12, plain.getData() + plain.getSize());
        if (compress) {
            Bytes back;
            ASSERT_TRUE(rawInflate(body.data(), body.size(), back));
            EXPECT_EQ(back, data);
        } else {
            EXPECT_EQ(body, data);
        }
    }
}

TEST(DataPipeline, EncryptedEmptyInputStillHasItsHeader) {
    static const unsigned char none = 0;
    MemoryDataSource src;
    src.setData(&none, 0, false);
    DataBuffer out;
    DataBufferSink sink;
    sink.setBuffer(&out);
    ZipCrcProcessor store;
    store.m_encrypt = 1;
    store.setPassword("pw");
    store.setSource(&src);
    store.setSink(&sink);
    EXPECT_TRUE(store.allocInput(100));
    DataPipeline p;
    p.addProcessor(&store);
    TextLog log;
    ASSERT_TRUE(p.run(nullptr, log));
    // No input ever arrives, so the header cannot depend on a first block of data to be written.
    EXPECT_EQ(out.getSize(), 12u);
}
