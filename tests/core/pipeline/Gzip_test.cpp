// gzip members read and written by Gzip, judged by gzip(1) and python3's
// gzip and zlib modules.
#include "core/flate/TessaroDeflate.h"
#include "core/log/LogBase.h"
#include "core/output/OutputDataBuffer.h"
#include "core/output/OutputFile.h"
#include "core/pipeline/Gzip.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// A namespace of its own: these helpers' names recur in the other tests of
// the folder, which compile in the same unit.
namespace tessaro::gziptest {

using namespace archtest;
using testhelp::TextLog;

// The calls below dereference the returned pointer inside an argument list. The temporary lives
// until the end of that full expression, so the buffer outlasts the call that reads it.
std::unique_ptr<DataBuffer> bytesOf(const std::string& s) {
    auto b = std::make_unique<DataBuffer>();
    b->append(s.data(), static_cast<uint32_t>(s.size()));
    return b;
}

std::string str(const DataBuffer& b) {
    // The length is passed explicitly because binary data may contain zero bytes, at which a plain
    // C string would end.
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// Members made by python3: raw deflate from zlib framed by hand, so every
// optional header field can be set.
std::string pyMember(const TempDir& dir, const std::string& body, int flags, int level) {
    // The body travels through a file, so it may hold any bytes without quoting them in the
    // script.
    writeFile(dir.file("body"), body);
    // The fixed header is 10 bytes, and the optional fields must follow in the order extra, name,
    // comment, header CRC. The header CRC comes last because it covers all the header bytes before
    // it. With all four flags set the header is 10 + 7 + 9 + 10 + 2 = 38 bytes. The window value
    // -15 makes zlib emit raw deflate without a wrapper of its own.
    runPy("import zlib, struct\n"
          "d = open('" +
          dir.file("body") +
          "', 'rb').read()\n"
          "c = zlib.compressobj(" +
          std::to_string(level) +
          ", zlib.DEFLATED, -15)\n"
          "raw = c.compress(d) + c.flush()\n"
          "flg = " +
          std::to_string(flags) +
          "\n"
          "h = bytes([0x1f, 0x8b, 8, flg]) + struct.pack('<I', 1234567) + bytes([0, 3])\n"
          "if flg & 4: h += struct.pack('<H', 5) + b'XYxyz'\n"
          "if flg & 8: h += b'name.txt\\0'\n"
          "if flg & 16: h += b'a comment\\0'\n"
          "if flg & 2: h += struct.pack('<H', zlib.crc32(h) & 0xffff)\n"
          "t = struct.pack('<II', zlib.crc32(d) & 0xffffffff, len(d) & 0xffffffff)\n"
          "open('" +
          dir.file("m.gz") + "', 'wb').write(h + raw + t)\n");
    // The file names are fixed, so the next call in the same directory overwrites them; callers
    // keep the returned bytes instead.
    return readAll(dir.file("m.gz"));
}

TEST(Gzip, MembersFromGzipAndPythonDecodeInMemoryAndStreamed) {
    TempDir dir;
    const std::string body = textData(300000) + randomData(5000);
    struct Case {
        const char* what;
        std::string member;
    };
    writeFile(dir.file("plain"), body);
    std::vector<Case> cases;
    // Given a file name, gzip stores it in the header, so these members already carry an optional
    // field.
    for (const char* lvl : {"-1", "-9"}) {
        ASSERT_EQ(shellStatus("gzip " + std::string(lvl) + " -c " + dir.file("plain") + " > " +
                              dir.file("g.gz")),
                  0);
        // The member is copied into the case, since the next level writes over g.gz.
        cases.push_back({lvl, readAll(dir.file("g.gz"))});
    }
    cases.push_back({"FNAME FCOMMENT FHCRC FEXTRA", pyMember(dir, body, 2 | 4 | 8 | 16, 6)});
    cases.push_back({"FEXTRA only", pyMember(dir, body, 4, 1)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gzip gz;
        TextLog log;
        DataBuffer out;
        ASSERT_TRUE(gz.uncompressMemory(*bytesOf(c.member), out, log));
        EXPECT_EQ(str(out), body);

        DataBuffer streamed;
        OutputDataBuffer sink(&streamed);
        MemoryDataSource src;
        src.setData(reinterpret_cast<const unsigned char*>(c.member.data()),
                    static_cast<uint32_t>(c.member.size()), false);
        // The same Gzip object has just decoded this member from memory, so nothing left from that
        // call may influence the streamed one.
        ASSERT_TRUE(gz.readHeaderAndInflate(src, sink, log));
        EXPECT_EQ(str(streamed), body);
    }
}

TEST(Gzip, BadTrailersAndShortMembersFail) {
    TempDir dir;
    // With no flags set the header is exactly 10 bytes and the trailer is the last 8, which the
    // offsets below rely on.
    const std::string good = pyMember(dir, textData(5000), 0, 6);
    struct Case {
        const char* what;
        std::string member;
        const char* message;
    };
    std::string badCrc = good, badSize = good;
    // The trailer holds the CRC and then the length, each with the low byte first. Position size -
    // 8 is the lowest CRC byte and size - 1 the highest length byte, so a length of 5000 turns
    // into 1073746824.
    badCrc[good.size() - 8] ^= 1;
    badSize[good.size() - 1] ^= 0x40;
    const std::string header(good.substr(0, 10));
    // Each case breaks one thing. The 10-byte header is valid but has no trailer, and 9 bytes are
    // one short of a header. In the name case, flag 8 promises a zero-terminated name, but the
    // data ends after "abc" with no zero. The last case keeps its full length, so only the ID can
    // be at fault.
    std::vector<Case> cases = {
        {"crc", badCrc, "E:The gzip trailer does not match the data (CRC-32 or length)."},
        {"isize", badSize, "E:The gzip trailer does not match the data (CRC-32 or length)."},
        {"header only", header, "E:Not enough data for trailing CRC32 or ISIZE"},
        {"9 bytes", header.substr(0, 9), "E:Gzip data too small"},
        {"name runs off", header.substr(0, 3) + "\x08" + header.substr(4) + "abc",
         "E:Buffer would have been overrun"},
        {"not gzip", "PK\x03\x04" + good.substr(4), "E:Invalid GZip ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gzip gz;
        // A new log for each case keeps a message from an earlier one from satisfying the check.
        TextLog log;
        DataBuffer out;
        EXPECT_FALSE(gz.uncompressMemory(*bytesOf(c.member), out, log));
        EXPECT_TRUE(log.has(c.message));
    }
    // The streamed reader checks the trailer too.
    Gzip gz;
    TextLog log;
    DataBuffer out;
    OutputDataBuffer sink(&out);
    MemoryDataSource src;
    src.setData(reinterpret_cast<const unsigned char*>(badCrc.data()),
                static_cast<uint32_t>(badCrc.size()), false);
    EXPECT_FALSE(gz.readHeaderAndInflate(src, sink, log));
    // A header and an empty trailer: an empty body.
    DataBuffer empty;
    // Eight zero bytes are the right trailer for an empty body, as both its CRC-32 and its length
    // are 0. The 18 bytes are accepted although they hold no deflate block.
    EXPECT_TRUE(gz.uncompressMemory(*bytesOf(header + std::string(8, '\0')), empty, log));
    EXPECT_EQ(empty.getSize(), 0u);
}

TEST(Gzip, HugeLengthFieldReservesNoMoreThanTheDataCanHold) {
    TempDir dir;
    std::string m = pyMember(dir, "tiny body", 0, 6);
    // A claimed length of 4 GiB - 1: decoding fails on the trailer without
    // reserving gigabytes first.
    m.replace(m.size() - 4, 4, "\xff\xff\xff\xff");
    Gzip gz;
    TextLog log;
    DataBuffer out;
    EXPECT_FALSE(gz.uncompressMemory(*bytesOf(m), out, log));
    // The length field is only a claim made by the input. The body here is 9 bytes, so a capacity
    // of 1 MiB or more would mean the claim had been believed.
    EXPECT_LT(out.getCapacity(), 1u << 20);
}

TEST(Gzip, WrittenMemberIsReadByGzipAndPython) {
    TempDir dir;
    const std::string body = textData(100000);
    Gzip gz;
    DataBuffer out;
    ASSERT_TRUE(gz.compressMemory(*bytesOf(body), out));
    const std::string member = str(out);
    // The count of 10 is needed because the literal contains zero bytes; without it the string
    // would end after the third byte. The flags and the four time bytes are 0, so the header does
    // not vary with the clock.
    EXPECT_EQ(member.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x0b", 10));
    writeFile(dir.file("w.gz"), member);
    // gzip -t decodes the member and checks its trailer without writing anything.
    EXPECT_EQ(shellStatus("gzip -t " + dir.file("w.gz")), 0);
    writeFile(dir.file("b"), body);
    // Python compares the contents itself and prints one word. sys.stdout.write adds no newline,
    // so the expected text has none either.
    EXPECT_EQ(runPy("import gzip, sys\nsys.stdout.write(str(gzip.open('" + dir.file("w.gz") +
                    "').read() == open('" + dir.file("b") + "','rb').read()))"),
              "True");
    TextLog log;
    DataBuffer back;
    ASSERT_TRUE(gz.uncompressMemory(out, back, log));
    EXPECT_EQ(str(back), body);
    // Empty body.
    DataBuffer emptyOut, emptyBack;
    ASSERT_TRUE(gz.compressMemory(DataBuffer(), emptyOut));
    ASSERT_TRUE(gz.uncompressMemory(emptyOut, emptyBack, log));
    EXPECT_EQ(emptyBack.getSize(), 0u);
}

TEST(Gzip, UnGzipFileReplacesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string body = textData(200000);
    writeFile(dir.file("doc"), body);
    // Two members in a row, as `cat a.gz b.gz` makes.
    ASSERT_EQ(shellStatus("gzip -c " + dir.file("doc") + " > " + dir.file("d.gz") +
                          " && gzip -1 -c " + dir.file("doc") + " >> " + dir.file("d.gz")),
              0);
    TextLog log;
    ASSERT_TRUE(unGzipFile(dir.file("d.gz").c_str(), log));
    // Decoding has to go on past the first trailer to the second member; stopping there would
    // leave a single copy.
    EXPECT_EQ(readAll(dir.file("d.gz")), body + body);

    writeFile(dir.file("not.gz"), "plain text, not gzip");
    EXPECT_FALSE(unGzipFile(dir.file("not.gz").c_str(), log));
    EXPECT_TRUE(log.has("E:Failed to unGzip output file"));
    // A failed run must leave the input as it was, so the file may be replaced only once decoding
    // has succeeded.
    EXPECT_EQ(readAll(dir.file("not.gz")), "plain text, not gzip");

    // A temporary left by the successful or the failed call would show up as an extra name. The
    // trailing space comes from the last newline.
    EXPECT_EQ(runCommand("ls " + dir.path() + " | sort | tr '\\n' ' '"), "d.gz doc not.gz ");
}

TEST(TessaroDeflateWhole, RawStreamsFromZlibAndTruncation) {
    TempDir dir;
    const std::string body = textData(70000) + randomData(9000);
    writeFile(dir.file("b"), body);
    runPy("import zlib\nc = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
          "open('" +
          dir.file("r") + "', 'wb').write(c.compress(open('" + dir.file("b") +
          "', 'rb').read()) + c.flush())\n");
    const std::string raw = readAll(dir.file("r"));
    TextLog log;
    DataBuffer out;
    // The buffer is not empty beforehand, which shows that inflateWhole appends and keeps what was
    // there.
    out.append("prefix:", 7);
    ASSERT_TRUE(TessaroDeflate::inflateWhole(*bytesOf(raw), out, log));
    EXPECT_EQ(str(out), "prefix:" + body);

    DataBuffer part;
    // Half a stream is a failure, yet the bytes decoded up to that point stay in the buffer and
    // must be a correct beginning of the body.
    EXPECT_FALSE(TessaroDeflate::inflateWhole(*bytesOf(raw.substr(0, raw.size() / 2)), part, log));
    EXPECT_TRUE(log.has("E:Deflated data ended prematurely."));
    EXPECT_GT(part.getSize(), 0u);
    EXPECT_EQ(str(part), body.substr(0, part.getSize()));

    TextLog bad;
    DataBuffer junk;
    // The low bits of 0xFF announce a final block of type 3, a type that deflate reserves, so
    // decoding must fail at the first block.
    EXPECT_FALSE(
        TessaroDeflate::inflateWhole(*bytesOf(std::string("\xff\xff\xff\xff", 4)), junk, bad));
}

} // namespace tessaro::gziptest
