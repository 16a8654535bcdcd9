/*
 * Writes known bytes to temporary files and checks that the sources hand back exactly those bytes,
 * whatever the read sizes, seeks and boundaries. FileDataSource is read in chunks, moved, scanned
 * for a signature and copied to an output; MemDataObjSource reads a range of a MemoryData, which
 * may hold memory or an open file. The last test calls MemoryData directly, with requests placed
 * around its read-ahead window. Expected results come from the same in-memory string that was
 * written to disk, and error paths are checked by the exact text they log.
 */
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileSys.h"
#include "core/os/TessaroHandle.h"
#include "core/output/OutputDataBuffer.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemDataObjSource.h"
#include "core/stream/MemoryData.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tessaro;
using tessaro::testhelp::TempDir;
using tessaro::testhelp::writeAll;

namespace {

// Keeps error lines with an "E:" prefix. has() compares whole lines, so an expected text must
// include the prefix and match to the last character.
class TextLog : public LogBase {
public:
    bool LogError(const char* t) override { return lines.push_back(std::string("E:") + t), true; }
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> lines;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The i / 7 term keeps the bytes from repeating every 256 positions: byte 0 is 0, but byte 256
    // is 36. A read from a wrong offset therefore shows up as a mismatch.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// The caller owns the returned handle and has to delete it.
TessaroHandle* openRead(const std::string& path) {
    XString x;
    x.setFromUtf8(path.c_str());
    return openFileForReadX(x, nullptr, nullptr);
}

} // namespace

TEST(FileDataSource, ReadsToTheEndAndReleasesTheHandle) {
    TempDir dir;
    std::string data = pattern(50001);
    ASSERT_TRUE(writeAll(dir.file("f.bin"), data));
    LogNull log;
    std::unique_ptr<FileDataSource> src(openFileDataSource(dir.file("f.bin").c_str(), log));
    ASSERT_TRUE(src);
    std::string got;
    std::vector<unsigned char> buf(20000);
    // 50001 bytes need at least three reads, for example 20000, 20000 and 10001. Only the n bytes
    // reported are appended, so a short or empty last read does no harm.
    while (!src->endOfStream()) {
        uint32_t n = 0;
        ASSERT_TRUE(src->readChunk(buf.data(), 20000, &n, log));
        got.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(src->getBytesDelivered(), 50001u);
    // The source's running CRC over separate reads must equal zlib's CRC over the whole data in
    // one call.
    EXPECT_EQ(src->getCrc(), crc32(0, reinterpret_cast<const Bytef*>(data.data()), 50001));
    uint32_t n = 7;
    EXPECT_TRUE(src->readChunk(buf.data(), 10, &n, log)); // after the end: true, 0 bytes
    EXPECT_EQ(n, 0u);

    TextLog tl;
    // The arguments are checked even after the end of the stream, where a valid read would return
    // true with 0 bytes.
    EXPECT_FALSE(src->readChunk(buf.data(), 0, &n, tl));
    EXPECT_FALSE(src->readChunk(nullptr, 10, &n, tl));
    EXPECT_TRUE(tl.has("E:zero-size buffer passed to get-next-chunk."));
    EXPECT_TRUE(tl.has("E:NULL buffer passed to get-next-chunk."));
    EXPECT_FALSE(src->seekRelative(5, tl));
    EXPECT_TRUE(tl.has("E:Cannot fseek relative, file already closed."));
}

TEST(FileDataSource, EmptyFileAndMissingFile) {
    TempDir dir;
    ASSERT_TRUE(writeAll(dir.file("empty"), ""));
    LogNull log;
    std::unique_ptr<FileDataSource> src(openFileDataSource(dir.file("empty").c_str(), log));
    ASSERT_TRUE(src);
    // An empty file is not at its end until a read has found nothing; that read still succeeds and
    // sets n to 0.
    EXPECT_FALSE(src->endOfStream());
    unsigned char buf[16];
    uint32_t n = 5;
    EXPECT_TRUE(src->readChunk(buf, 16, &n, log));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(src->endOfStream());
    EXPECT_EQ(openFileDataSource(dir.file("missing").c_str(), log), nullptr);
}

TEST(FileDataSource, PeekSeekAndNotOwnedHandles) {
    TempDir dir;
    std::string data = pattern(1000);
    ASSERT_TRUE(writeAll(dir.file("f.bin"), data));
    LogNull log;
    std::unique_ptr<FileDataSource> src(openFileDataSource(dir.file("f.bin").c_str(), log));
    ASSERT_TRUE(src);
    unsigned char a[10], b[10];
    uint32_t n = 0;
    // Peeking must not move the position, so the read that follows returns the same ten bytes.
    ASSERT_TRUE(src->peekChunk(a, 10, &n, log));
    ASSERT_TRUE(src->readChunk(b, 10, &n, log));
    EXPECT_EQ(std::memcmp(a, b, 10), 0);
    EXPECT_TRUE(src->seekRelative(100, log));
    EXPECT_TRUE(src->seekRelative(-50, log)); // owned: reopens by name
    // 10 bytes read, plus 100, minus 50 gives 60.
    EXPECT_EQ(src->getPosition(), 60);
    ASSERT_TRUE(src->readChunk(a, 10, &n, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 10), data.substr(60, 10));

    std::unique_ptr<TessaroHandle> h(openRead(dir.file("f.bin")));
    ASSERT_TRUE(h);
    FileDataSource attached;
    // The test keeps ownership of the handle; attached is declared after h and so is destroyed
    // before it. Forward seeks work, but going back is refused, since that relies on reopening the
    // file by name.
    attached.attachHandle(h.get());
    TextLog tl;
    EXPECT_TRUE(attached.seekRelative(10, tl));
    EXPECT_FALSE(attached.seekRelative(-1, tl));
    EXPECT_TRUE(tl.has("E:Cannot seek relative on non-owned file handle"));
    // Only 990 bytes remain after the seek to 10, so the skip runs past the end; either a true
    // result or the end-of-stream state is accepted.
    EXPECT_TRUE(attached.skipBytes(5000, tl) || attached.endOfStream());
}

TEST(FileDataSource, SignatureAcrossReadBoundaries) {
    TempDir dir;
    // Read as a little-endian 32-bit number, these four bytes are the 0x04034B50 passed to the
    // scan.
    const std::string sig("PK\x03\x04", 4);
    // Signatures placed so that they straddle the 20,000-byte reads.
    for (size_t at : {size_t(0), size_t(19998), size_t(19997), size_t(39999), size_t(59996)}) {
        // At 19998 the signature is split two and two, at 19997 three and one, and at 39999 one
        // and three. At 59996 it ends exactly on the boundary at 60000, so "after" begins the next
        // read.
        std::string data(at, 'x');
        data += sig + "after";
        ASSERT_TRUE(writeAll(dir.file("s.bin"), data));
        LogNull log;
        std::unique_ptr<FileDataSource> src(openFileDataSource(dir.file("s.bin").c_str(), log));
        ASSERT_TRUE(src);
        uint64_t skipped = 0;
        ASSERT_TRUE(src->scanForSignature(0x04034B50, skipped, log)) << at;
        EXPECT_EQ(skipped, at);
        unsigned char buf[5];
        uint32_t n = 0;
        // A successful scan leaves the position just behind the signature, although the scan may
        // have read further ahead; skipped counts only the bytes before it.
        ASSERT_TRUE(src->readChunk(buf, 5, &n, log));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "after") << at;
    }
    // No signature, and a file of fewer than 4 bytes.
    for (const std::string& data : {std::string(45000, 'y') + "PK\x03", std::string("PK")}) {
        // The first file ends in three of the four signature bytes, and such a partial match must
        // not count as found.
        ASSERT_TRUE(writeAll(dir.file("n.bin"), data));
        LogNull log;
        std::unique_ptr<FileDataSource> src(openFileDataSource(dir.file("n.bin").c_str(), log));
        uint64_t skipped = 0;
        EXPECT_FALSE(src->scanForSignature(0x04034B50, skipped, log));
    }
}

TEST(FileDataSource, CopyToOutput) {
    TempDir dir;
    std::string data = pattern(45678);
    ASSERT_TRUE(writeAll(dir.file("f.bin"), data));
    LogNull log;
    std::unique_ptr<FileDataSource> src(openFileDataSource(dir.file("f.bin").c_str(), log));
    DataBuffer out;
    OutputDataBuffer odb(&out);
    // 45678 bytes are more than two 20,000-byte reads, so the copy has to join several chunks in
    // order.
    ASSERT_TRUE(src->copyToOutput(odb, nullptr, &log));
    EXPECT_TRUE(out.equalsBytes(data.data(), 45678));
}

TEST(MemDataObjSource, ReadsARangeOfMemoryAndOfAFile) {
    std::string data = pattern(3000);
    TempDir dir;
    ASSERT_TRUE(writeAll(dir.file("m.bin"), data));
    LogNull log;
    MemoryData inMemory;
    inMemory.setMemory(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    MemoryData inFile;
    ASSERT_TRUE(inFile.openFile(dir.file("m.bin").c_str(), log));
    // The same checks run on both backings, which must behave alike.
    for (MemoryData* md : {&inMemory, &inFile}) {
        MemDataObjSource src;
        src.init(md, 100, 2500);
        std::string got;
        unsigned char buf[700];
        uint32_t n = 0;
        // The range of 2500 bytes is no multiple of 700: three full reads are followed by one of
        // 400, which must stop at the range's end and not run on into the 400 bytes behind it.
        while (!src.endOfStream()) {
            ASSERT_TRUE(src.readChunk(buf, sizeof buf, &n, log));
            got.append(reinterpret_cast<char*>(buf), n);
        }
        EXPECT_EQ(got, data.substr(100, 2500));
        // Positions count from the start of the MemoryData, not of the range: 100 + 2500.
        EXPECT_EQ(src.getPosition(), 2600);
        // Unlike FileDataSource, this source returns false for a read after its end.
        EXPECT_FALSE(src.readChunk(buf, sizeof buf, &n, log));
        src.rewind();
        EXPECT_EQ(src.getPosition(), 100);
        uint32_t avail = 9;
        // Offset 3000 is just past the last byte, so there is no pointer and avail is overwritten
        // with 0. From 2995 the request for 10 is cut to the 5 bytes left.
        EXPECT_EQ(md->getBytesAt(3000, 10, avail), nullptr);
        EXPECT_EQ(avail, 0u);
        const unsigned char* p = md->getBytesAt(2995, 10, avail);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(avail, 5u);
    }
}

// Requests that run past the read-ahead window, jump back into it, or seek
// elsewhere must all see the file's own bytes.
TEST(MemoryData, FileRequestsAcrossTheReadAheadWindow) {
    const std::string data = pattern(300000);
    TempDir dir;
    ASSERT_TRUE(writeAll(dir.file("w.bin"), data));
    LogNull log;
    MemoryData md;
    ASSERT_TRUE(md.openFile(dir.file("w.bin").c_str(), log));
    struct Ask {
        uint64_t offset;
        uint32_t size;
    };
    // The order matters, because one MemoryData serves all requests and each starts from the
    // window the one before left behind.
    const Ask asks[] = {
        {0, 60000},      {60000, 60000},  {120000, 60000}, // each one straddles the window end
        {65000, 100},    {130000, 70000},                  // back into the window, then past it
        {10, 5},         {299990, 60000},                  // far back; the file's end
        {200000, 65536}, {265536, 65536},                  // exactly one window, then on
        {1, 200000},                                       // bigger than the window
    };
    for (const Ask& a : asks) {
        uint32_t avail = 0;
        const unsigned char* p = md.getBytesAt(a.offset, a.size, avail);
        ASSERT_NE(p, nullptr) << a.offset;
        // Requests are cut at the file's end: from 299990 only 10 bytes remain, and from 265536
        // only 34464.
        const uint64_t expect = std::min<uint64_t>(a.size, data.size() - a.offset);
        ASSERT_EQ(avail, expect) << a.offset;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), avail),
                  data.substr(static_cast<size_t>(a.offset), avail))
            << a.offset;
    }
}
