/*
 * Checks outputs that keep their bytes in memory or in a file, and a sink that forwards bytes to
 * such an output. The tests make real calls, then compare the return value, the position and the
 * stored bytes, which they read from the caller's own buffer or back from disk. Log text matters
 * too: some refusals and reroutes are recognised by the exact message a recording log collected.
 * Limits and failures carry over from call to call on one object, so the order of calls within a
 * test is part of what it checks.
 */
#include "core/TessaroObject.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/output/FileDataSink.h"
#include "core/output/OutputDataBuffer.h"
#include "core/output/OutputFile.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::readAll;
using tessaro::testhelp::TempDir;

namespace {

// Keeps log calls as plain strings so a test can match them exactly: errors become "E:text", infos
// "I:text", and numbers "name=value", such as "rerouteSize=100". The comma expression stores the
// line and then yields true.
class TextLog : public LogBase {
public:
    bool LogError(const char* t) override { return lines.push_back(std::string("E:") + t), true; }
    bool LogInfo(const char* t) override { return lines.push_back(std::string("I:") + t), true; }
    bool LogDataLong(const char* n, int32_t v) override {
        return lines.push_back(std::string(n) + "=" + std::to_string(v)), true;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// Takes the length from getSize, so zero bytes inside the buffer survive the comparison. The gap
// test below depends on that.
std::string str(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

} // namespace

TEST(OutputDataBuffer, FwriteRuleAndPositions) {
    DataBuffer buf;
    buf.append("abcde", 5);
    OutputDataBuffer out(&buf);
    LogNull log;
    // Writing starts behind the bytes already held, not at 0.
    EXPECT_EQ(out.getPosition(), 5);
    const char twelve[] = "0123456789AB";
    // The result counts items, not bytes: 3 items of 4 bytes return 3 and add 12 bytes, taking the
    // size from 5 to 17.
    EXPECT_EQ(out.write(twelve, 4, 3, nullptr, log), 3u);
    EXPECT_EQ(str(buf), "abcde0123456789AB");
    EXPECT_EQ(out.write(twelve, 4, 0, nullptr, log), 0u);
    EXPECT_EQ(out.write(nullptr, 1, 1, nullptr, log), 0u);
    EXPECT_EQ(buf.getSize(), 17u);

    // Overwrite inside the held bytes, running past the old end.
    DataBuffer b2;
    b2.append("abcde", 5);
    OutputDataBuffer o2(&b2);
    EXPECT_TRUE(o2.seekAbsolute(2, log));
    // Ten bytes written from position 2 end at 12, so "ab" stays, "cde" is replaced and the buffer
    // grows by 7.
    EXPECT_EQ(o2.write("0123456789", 10, 1, nullptr, log), 1u);
    EXPECT_EQ(str(b2), "ab0123456789");

    // A seek past the end leaves a zero-filled gap.
    DataBuffer b3;
    b3.append("abcde", 5);
    OutputDataBuffer o3(&b3);
    // The seek alone succeeds. The write then fills positions 5 to 19 with 15 zeros and puts "z"
    // at 20, which makes 21 bytes.
    EXPECT_TRUE(o3.seekAbsolute(20, log));
    EXPECT_EQ(o3.write("z", 1, 1, nullptr, log), 1u);
    ASSERT_EQ(b3.getSize(), 21u);
    EXPECT_EQ(str(b3), std::string("abcde") + std::string(15, '\0') + "z");
    // This position is 2^32, one more than 32 bits can hold. The refusal does not stick, since the
    // seek and writes that follow succeed.
    EXPECT_FALSE(o3.seekAbsolute(INT64_C(0x100000000), log));
    EXPECT_TRUE(o3.seekToEnd(log));
    EXPECT_EQ(o3.getPosition(), 21);

    StringBuffer d;
    o3.describe(d);
    EXPECT_STREQ(d.getString(), "memory");
    DataBuffer copy;
    o3.copyHeldBytes(copy);
    EXPECT_TRUE(copy.equals(b3));
    // The output works on the caller's buffer itself, so the reset below empties b3.
    EXPECT_EQ(o3.heldBuffer(), &b3);
    EXPECT_TRUE(o3.reset(log));
    EXPECT_EQ(b3.getSize(), 0u);
    EXPECT_EQ(o3.getPosition(), 0);

    StringBuffer sb("hello");
    EXPECT_TRUE(o3.writeSb(StringBuffer(), nullptr, log));
    // An empty text counts as success but leaves a different breadcrumb value than a real write.
    // Read it before the next writeSb, which replaces it.
    EXPECT_EQ(breadcrumbs::get(Breadcrumb::OutputGCP), 117);
    EXPECT_TRUE(o3.writeSb(sb, nullptr, log));
    EXPECT_EQ(str(b3), "hello");
    EXPECT_EQ(breadcrumbs::get(Breadcrumb::OutputGCP), 132);
}

TEST(OutputDataBuffer, OversizedWritesAreRefusedAndSticky) {
    DataBuffer buf;
    buf.append("abc", 3);
    OutputDataBuffer out(&buf);
    TextLog log;
    // Only one byte stands behind this pointer, so the refusal has to come before the source is
    // read. 0x10000 times 0x10000 is 2^32, which would wrap to 0.
    static const char byte = 'x';
    // 4 GB of items would wrap a 32-bit size: refused, not wrapped.
    EXPECT_EQ(out.write(&byte, 0x10000, 0x10000, nullptr, log), 0u);
    EXPECT_TRUE(out.writeFailed());
    EXPECT_EQ(buf.getSize(), 3u);
    // Sticky: a harmless write fails too.
    EXPECT_EQ(out.write("y", 1, 1, nullptr, log), 0u);
    // A 64-bit item size that does not fit 32 bits is refused, not cut.
    DataBuffer b2;
    OutputDataBuffer o2(&b2);
    // Cut to 32 bits, this size would be 1, and the write would wrongly store "y" and return 1.
    EXPECT_EQ(o2.write64("y", UINT64_C(0x100000001), 1, nullptr, log), 0u);
    EXPECT_EQ(b2.getSize(), 0u);
}

// A size limit below the buffer's own: writes and lent room stop at it, the
// block never grows past it, and the refusal is told apart from others.
TEST(OutputDataBuffer, SizeLimitBoundsTheBytesAndTheBlock) {
    DataBuffer buf;
    OutputDataBuffer out(&buf);
    EXPECT_EQ(out.sizeLimit(), OutputDataBuffer::kMaxHeld);
    out.setSizeLimit(1000);
    EXPECT_EQ(out.sizeLimit(), 1000u);
    TextLog log;
    const std::string piece(300, 'p');
    // Three writes of 300 leave 100 of the 1000 bytes free, so lending 101 is refused and lending
    // 100 fits exactly.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(out.write(piece.data(), 1, 300, nullptr, log), 300u);
    EXPECT_EQ(out.appendSpace(101, log), nullptr);
    unsigned char* room = out.appendSpace(100, log);
    ASSERT_NE(room, nullptr);
    std::memset(room, 'r', 100);
    out.commitSpace(100);
    EXPECT_EQ(buf.getSize(), 1000u);
    // The refused request for 101 bytes did not set this flag; the failing write below does.
    EXPECT_FALSE(out.limitReached());
    EXPECT_EQ(out.write("x", 1, 1, nullptr, log), 0u);
    EXPECT_TRUE(out.limitReached());
    EXPECT_TRUE(out.writeFailed());
    EXPECT_TRUE(log.has("E:Output data buffer size limit exceeded."));
    EXPECT_EQ(buf.getSize(), 1000u);
    EXPECT_LE(buf.getCapacity(), 1008u);
    // A reserve asks for no more than the limit either.
    DataBuffer b2;
    OutputDataBuffer o2(&b2);
    o2.setSizeLimit(1000);
    // Asking for 2^30 bytes still returns true: the request is cut down to the limit rather than
    // rejected.
    EXPECT_TRUE(o2.reserve(1u << 30));
    EXPECT_LE(b2.getCapacity(), 1008u);
    // With a reroute set, the file takes what memory would not hold.
    TempDir dir;
    // Setting a reroute lifts the limit of 1000 set above.
    o2.setRerouteToFile(500, dir.file("r.bin").c_str());
    EXPECT_EQ(o2.sizeLimit(), UINT64_MAX);
}

TEST(OutputDataBuffer, ReroutesToAFileAtTheLimit) {
    TempDir dir;
    std::string path = dir.file("reroute.bin");
    DataBuffer buf;
    OutputDataBuffer out(&buf);
    out.setRerouteToFile(100, path.c_str());
    TextLog log;
    std::string expected;
    for (int i = 0; i < 23; ++i) { // 92 bytes: need = 92 + 8 = 100, not above
        ASSERT_EQ(out.write("abcd", 4, 1, nullptr, log), 1u);
        expected += "abcd";
    }
    EXPECT_FALSE(out.isRerouted());
    EXPECT_EQ(buf.getSize(), 92u);
    // Now the need is 92 + 4 + 8 = 104, above 100, so the held bytes and these four go to the
    // file.
    ASSERT_EQ(out.write("WXYZ", 1, 4, nullptr, log), 4u);
    expected += "WXYZ";
    EXPECT_TRUE(out.isRerouted());
    EXPECT_TRUE(log.has("I:Rerouting in-memory output to file because of size."));
    EXPECT_TRUE(log.has("rerouteSize=100"));
    EXPECT_EQ(buf.getSize(), 0u);
    // The position carries on across the move, 92 + 4 = 96, although the memory buffer is now
    // empty.
    EXPECT_EQ(out.getPosition(), 96);
    StringBuffer d;
    out.describe(d);
    EXPECT_STREQ(d.getString(), "memory");
    ASSERT_EQ(out.write("!", 1, 1, nullptr, log), 1u);
    expected += "!";
    // The file is read while the output is still open, so written bytes must already be visible to
    // another reader.
    EXPECT_EQ(readAll(path), expected);
}

TEST(OutputDataBuffer, FailedRerouteStaysInMemory) {
    DataBuffer buf;
    OutputDataBuffer out(&buf);
    // The parent directory does not exist, so the file cannot be created once the first write
    // passes the limit of 10.
    out.setRerouteToFile(10, "/nonexistent-dir-for-ts-tests/sub/file.bin");
    TextLog log;
    EXPECT_EQ(out.write("0123456789", 1, 10, nullptr, log), 10u);
    EXPECT_FALSE(out.isRerouted());
    size_t infos = 0;
    for (const auto& l : log.lines)
        infos += l == "I:Rerouting in-memory output to file because of size.";
    // This write is over the limit as well. The log keeps its earlier lines, so a count still at 1
    // proves there was no second attempt.
    EXPECT_EQ(out.write("0123456789", 1, 10, nullptr, log), 10u);
    size_t infos2 = 0;
    for (const auto& l : log.lines)
        infos2 += l == "I:Rerouting in-memory output to file because of size.";
    EXPECT_EQ(infos, 1u);
    EXPECT_EQ(infos2, 1u); // never tried again
    EXPECT_EQ(buf.getSize(), 20u);
}

TEST(OutputDataBuffer, LendsRoomOnlyAtTheEndAndBeforeAReroute) {
    TextLog log;
    DataBuffer buf;
    buf.append("abc", 3);
    OutputDataBuffer out(&buf);
    unsigned char* room = out.appendSpace(5, log);
    ASSERT_NE(room, nullptr);
    // The room lies directly behind the held bytes in the buffer's own block, so received data
    // needs no further copy.
    EXPECT_EQ(room, buf.getData() + 3);
    std::memcpy(room, "defgh", 5);
    // Five bytes were copied in but four are committed, so the size becomes 7 and the next write
    // lands where "h" was.
    out.commitSpace(4); // only what was received counts
    EXPECT_EQ(str(buf), "abcdefg");
    EXPECT_EQ(out.getPosition(), 7);
    EXPECT_EQ(out.write("!", 1, 1, nullptr, log), 1u);
    EXPECT_EQ(str(buf), "abcdefg!");

    // After a seek into the held bytes the usual write path overwrites.
    ASSERT_TRUE(out.seekAbsolute(1, log));
    // A null here only tells the caller to use write instead; it does not mark the output as
    // failed.
    EXPECT_EQ(out.appendSpace(5, log), nullptr);
    EXPECT_FALSE(out.writeFailed());

    // A receive that would pass the reroute limit takes the write path,
    // which moves the bytes to the file.
    TempDir dir;
    DataBuffer b2;
    OutputDataBuffer o2(&b2);
    o2.setRerouteToFile(100, dir.file("r.bin").c_str());
    // 92 + 8 = 100 is not above the limit, while 93 + 8 = 101 is. Nothing is committed in between,
    // so both requests start from an empty buffer.
    EXPECT_NE(o2.appendSpace(92, log), nullptr);
    EXPECT_EQ(o2.appendSpace(93, log), nullptr);

    // No room past the size limit, and none once a write failed.
    EXPECT_EQ(o2.appendSpace(DataBuffer::kMaxSize, log), nullptr);
    static const char byte = 'x';
    EXPECT_EQ(out.write(&byte, 0x10000, 0x10000, nullptr, log), 0u);
    // Back at the end, the position can no longer be the reason for the null below, which leaves
    // the failed write.
    ASSERT_TRUE(out.seekToEnd(log));
    EXPECT_EQ(out.appendSpace(1, log), nullptr);
}

TEST(OutputFile, WritesResetsAndDescribes) {
    TempDir dir;
    std::string path = dir.file("a.txt");
    // Creating the file must drop existing contents; leftovers would show up in the comparison
    // below.
    testhelp::writeAll(path, "old contents that must go");
    OutputFile out;
    TextLog log;
    StringBuffer d;
    out.describe(d);
    EXPECT_STREQ(d.getString(), "file");
    ASSERT_TRUE(out.createFileUtf8(path.c_str(), log));
    EXPECT_EQ(out.write("abcdefghijkl", 4, 3, nullptr, log), 3u);
    EXPECT_EQ(out.write("x", 1, 0, nullptr, log), 0u);
    EXPECT_EQ(out.getPosition(), 12);
    EXPECT_TRUE(out.seekAbsolute(2, log));
    // Overwrites "cd" in place, so the end stays at 12 instead of moving to 14.
    EXPECT_EQ(out.write("ZZ", 2, 1, nullptr, log), 1u);
    EXPECT_TRUE(out.seekToEnd(log));
    EXPECT_EQ(out.getPosition(), 12);
    EXPECT_EQ(readAll(path), "abZZefghijkl");
    d.clear();
    out.describe(d);
    EXPECT_EQ(std::string(d.getString()), "file: " + path);
    // Empties the file on disk but keeps it open, so the next write starts at 0 without another
    // create.
    EXPECT_TRUE(out.reset(log));
    EXPECT_EQ(out.getPosition(), 0);
    EXPECT_EQ(readAll(path), "");
    EXPECT_EQ(out.write("new", 3, 1, nullptr, log), 1u);
    out.close();
    EXPECT_EQ(readAll(path), "new");
}

TEST(OutputFile, OpenNewGivesAnOutputOrNothing) {
    TempDir dir;
    TextLog log;
    XString path, bad;
    path.setFromUtf8(dir.file("n.txt").c_str());
    bad.setFromUtf8(dir.file("missing/n.txt").c_str());
    std::unique_ptr<OutputFile> out = OutputFile::openNew(path, log);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->write("made", 4, 1, nullptr, log), 1u);
    // This is the unique_ptr's reset: it destroys the output, unlike reset(log), which would empty
    // the file.
    out.reset();
    EXPECT_EQ(readAll(dir.file("n.txt")), "made");
    EXPECT_EQ(OutputFile::openNew(bad, log), nullptr);
}

TEST(OutputFile, OwnMonitorMayStopAWrite) {
    class Aborting : public ProgressEvent {
    public:
        void PercentDone(int32_t, bool& abort) override { abort = true; }
    } ev;
    TempDir dir;
    OutputFile out;
    TextLog log;
    ASSERT_TRUE(out.createFileUtf8(dir.file("m.bin").c_str(), log));
    ProgressMonitor mon(&ev, 10);
    // The write below passes no monitor of its own, so the abort can only come from the one
    // attached here.
    out.setProgressMonitor(&mon);
    EXPECT_EQ(out.write("abcde", 5, 1, nullptr, log), 0u);
    EXPECT_TRUE(log.has("I:Aborted by application."));
}

TEST(FileDataSink, ForwardsAndFailsForGood) {
    DataBuffer buf;
    OutputDataBuffer out(&buf);
    FileDataSink sink;
    // Without an output the write fails, yet this does not stick: the sink works once an output is
    // set.
    EXPECT_FALSE(sink.write(reinterpret_cast<const unsigned char*>("x"), 1)); // no output
    sink.setOutput(&out);
    sink.setComputeCrc(true);
    EXPECT_TRUE(sink.write(reinterpret_cast<const unsigned char*>("123456789"), 9));
    EXPECT_TRUE(sink.write(nullptr, 0));
    // The standard CRC-32 check value for "123456789". The empty write before it changed neither
    // the checksum nor the total.
    EXPECT_EQ(sink.getCrc(), 0xCBF43926u);
    EXPECT_EQ(sink.getTotal(), 9);

    // Accepts no items at all, which the sink must treat as a failed write.
    class RefusingOutput : public Output {
    public:
        uint32_t write(const void*, uint32_t, uint32_t, ProgressMonitor*, LogBase&) override {
            return 0;
        }
    } refusing;
    FileDataSink bad;
    bad.setOutput(&refusing);
    EXPECT_FALSE(bad.write(reinterpret_cast<const unsigned char*>("abc"), 3));
    EXPECT_TRUE(bad.writeFailed());
    EXPECT_FALSE(bad.write(reinterpret_cast<const unsigned char*>("abc"), 3));
    // Bytes the output refused are not counted in the total.
    EXPECT_EQ(bad.getTotal(), 0);
}
