/*
 * Exercises the PipelineHelp calls that deflate, inflate, store, decode, copy and checksum data
 * from memory, files and sources. Results are judged from outside where possible: zlib inflates or
 * deflates the counterpart, and python3 opens the encrypted entries and the streams made with
 * shared memory. For the encrypted entries the helpers here build a complete one-entry zip around
 * the output. Encryption settings live on the PipelineHelp object and are set before the call,
 * while checksums and sizes come back through reference arguments. The remaining checks cover
 * refused input, refused output and damaged data.
 */
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/TessaroHandle.h"
#include "core/output/OutputDataBuffer.h"
#include "core/pipeline/PipelineHelp.h"
#include "core/pipeline/PipelineReuse.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "crypto/modes/PwdProtect.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/PipelineFixtures.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tessaro;
using namespace tessaro::testhelp;

namespace {

// Zip-entry-like data with some noise.
Bytes helpSample(size_t n) {
    return mixedBytes(n, 11, 2, "zip entry data ");
}

std::string asString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
std::string asString(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// Produces reference streams with zlib itself, so the inflate tests do not depend on the project's
// own compressor. The window value -15 asks for raw deflate, with no zlib header or trailer.
Bytes rawDeflate(const Bytes& in, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream, so it comes after deflateInit2. A buffer of that
    // size lets the single Z_FINISH call below complete the whole stream.
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
    // zlib declares next_in without const by default, though it only reads from it.
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer was sized for the worst case, so it is cut down to the bytes really produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Zip fields are little-endian, so the low byte goes first: 0x1234 is written as 34 12.
void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first for the same reason. The value 0x04034B50 becomes 50 4B 03 04, which is
// "PK" followed by 3 and 4.
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// The smallest zip that holds one entry "f" with the given stored bytes.
std::string oneEntryZip(const std::string& body, bool encrypted, int method, uint32_t crc,
                        uint32_t size) {
    // The three records are built separately, because the end record needs the sizes of the
    // others. The local and central headers repeat the same flags, method, CRC and sizes and have
    // to agree.
    std::string local, central, end;
    // Bit 0 of the flags marks the entry as encrypted, which makes the reader ask for a password
    // and expect the 12-byte header.
    uint32_t flags = encrypted ? 1 : 0;
    put32(local, 0x04034B50);
    put16(local, 20);
    put16(local, flags);
    put16(local, method);
    put16(local, 0);
    // The date packs the year since 1980, the month and the day. 0x21 is 1 * 32 + 1, so 1 January
    // 1980; a plain 0 would name month 0 and day 0.
    put16(local, 0x21);
    put32(local, crc);
    // The compressed size counts everything stored, the encryption header included, while size is
    // the plain length. A stored entry of 90000 encrypted bytes has 90012 here and 90000 in the
    // next field.
    put32(local, static_cast<uint32_t>(body.size()));
    put32(local, size);
    put16(local, 1);
    put16(local, 0);
    local += "f";
    put32(central, 0x02014B50);
    put16(central, 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(body.size()));
    put32(central, size);
    put16(central, 1);
    // Four 16-bit zeros: extra length, comment length, disk number and internal attributes.
    for (int i = 0; i < 4; ++i)
        put16(central, 0);
    put32(central, 0);
    // The local header stands at the very start of the file, so its offset is 0.
    put32(central, 0);
    central += "f";
    put32(end, 0x06054B50);
    put16(end, 0);
    put16(end, 0);
    put16(end, 1);
    put16(end, 1);
    put32(end, static_cast<uint32_t>(central.size()));
    // The central directory begins right after the data. The local header takes 30 bytes plus 1
    // for the name, so with a body of 90012 bytes the offset is 90043.
    put32(end, static_cast<uint32_t>(local.size() + body.size()));
    put16(end, 0);
    return local + body + central + end;
}

// python3's zipfile reads the entry with the password and compares it with
// the expected bytes: "OK" or the reason.
std::string zipfileCheck(const TempDir& dir, const std::string& zip, const Bytes& expected,
                         const char* password) {
    writeAll(dir.file("t.zip"), zip);
    writeAll(dir.file("expected"), asString(expected));
    // The read also verifies the entry's CRC, so "OK" covers the password, the decoding and the
    // checksum. An exception is printed and ends the script, which puts the reason into the test's
    // failure text. The password is pasted between single quotes and so must not contain one.
    return runPython("import zipfile\n"
                     "z = zipfile.ZipFile('" +
                     dir.file("t.zip") +
                     "')\n"
                     "try:\n"
                     "    got = z.read('f', pwd=b'" +
                     password +
                     "')\n"
                     "except Exception as e:\n"
                     "    print('ERR', e); raise SystemExit\n"
                     "print('OK' if got == open('" +
                     dir.file("expected") + "', 'rb').read() else 'DIFFERENT')\n");
}

// Takes ownership of the raw pointer that openFileForReadX returns, so the handle is deleted when
// the test's scope ends.
std::unique_ptr<TessaroHandle> openRead(const std::string& path) {
    XString x;
    x.setFromUtf8(path.c_str());
    return std::unique_ptr<TessaroHandle>(openFileForReadX(x, nullptr, nullptr));
}

// Refuses every write.
class RefusingOutput : public Output {
public:
    // A return of 0 is the failure signal here; the deflate and inflate calls that use this output
    // must turn it into false.
    uint32_t write(const void*, uint32_t, uint32_t, ProgressMonitor*, LogBase&) override {
        return 0;
    }
};

} // namespace

TEST(PipelineHelp, DeflateMemoryAtEveryLevelInflatesWithZlib) {
    Bytes data = helpSample(130000);
    for (int level = 0; level <= 9; ++level) {
        PipelineHelp help;
        DataBuffer out;
        OutputDataBuffer odb(&out);
        uint32_t crc = 0;
        uint64_t csize = 0, usize = 0;
        TextLog log;
        // A new helper, buffer and set of results for each level, so that nothing carries over
        // from the level before.
        ASSERT_TRUE(help.deflateMemToOutput(data.data(), static_cast<uint32_t>(data.size()), &odb,
                                            true, crc, csize, usize, level, log));
        Bytes back;
        ASSERT_TRUE(rawInflate(out.getData(), out.getSize(), back)) << level;
        EXPECT_EQ(back, data);
        EXPECT_EQ(crc, zcrc(data));
        EXPECT_EQ(csize, out.getSize());
        EXPECT_EQ(usize, data.size());
    }
    // Zero bytes: a short complete stream.
    PipelineHelp help;
    DataBuffer out;
    OutputDataBuffer odb(&out);
    // The results start out wrong on purpose: crc at 1 and usize at 9 show that a call with no
    // data still writes both.
    uint32_t crc = 1;
    uint64_t csize = 0, usize = 9;
    TextLog log;
    ASSERT_TRUE(help.deflateMemToOutput(data.data(), 0, &odb, true, crc, csize, usize, 6, log));
    EXPECT_EQ(usize, 0u);
    EXPECT_EQ(crc, 0u);
    Bytes back;
    EXPECT_TRUE(rawInflate(out.getData(), out.getSize(), back));
    EXPECT_TRUE(back.empty());
}

TEST(PipelineHelp, DeflateFilesAndSources) {
    TempDir dir;
    Bytes data = helpSample(250000);
    ASSERT_TRUE(writeAll(dir.file("in.bin"), asString(data)));
    TextLog log;
    PipelineHelp help;
    {
        // Each block opens the file again, because reading moves the handle's position and a used
        // handle would deliver nothing more.
        auto h = openRead(dir.file("in.bin"));
        ASSERT_TRUE(h);
        DataBuffer out;
        OutputDataBuffer odb(&out);
        uint32_t crc = 0;
        uint64_t csize = 0, usize = 0;
        ASSERT_TRUE(help.deflateFileToOutput(h.get(), &odb, true, crc, csize, usize, 7, log));
        Bytes back;
        ASSERT_TRUE(rawInflate(out.getData(), out.getSize(), back));
        EXPECT_EQ(back, data);
        EXPECT_EQ(crc, zcrc(data));
        EXPECT_EQ(usize, data.size());
    }
    {
        auto h = openRead(dir.file("in.bin"));
        DataBuffer out;
        uint32_t crc = 0;
        uint64_t csize = 0, usize = 0;
        ASSERT_TRUE(help.deflateFileToBuffer(h.get(), &out, false, crc, csize, usize, 2, log));
        // The CRC was not asked for in this call, so the result is 0 and not the checksum of the
        // data.
        EXPECT_EQ(crc, 0u);
        Bytes back;
        ASSERT_TRUE(rawInflate(out.getData(), out.getSize(), back));
        EXPECT_EQ(back, data);
        EXPECT_EQ(csize, out.getSize());
    }
    {
        MemoryDataSource src;
        src.setData(data.data(), static_cast<uint32_t>(data.size()), false);
        DataBuffer out;
        OutputDataBuffer odb(&out);
        uint32_t crc = 0, adler = 0;
        uint64_t csize = 0, usize = 0;
        ASSERT_TRUE(
            help.deflateSourceToOutput(&src, &odb, true, crc, true, adler, csize, usize, 6, log));
        // Both checksums cover the plain input and come from the same pass over the source.
        EXPECT_EQ(adler, adler32(1, data.data(), static_cast<uInt>(data.size())));
        EXPECT_EQ(crc, zcrc(data));
    }
    // A closed handle leaves the results alone.
    TessaroHandle closed;
    DataBuffer out;
    OutputDataBuffer odb(&out);
    // Three different values that no real result is likely to produce, so a write to one of them
    // would be noticed.
    uint32_t crc = 77;
    uint64_t csize = 88, usize = 99;
    EXPECT_FALSE(help.deflateFileToOutput(&closed, &odb, true, crc, csize, usize, 6, log));
    EXPECT_EQ(crc, 77u);
    EXPECT_EQ(csize, 88u);
    EXPECT_EQ(usize, 99u);
    // An output that refuses the data makes the call false.
    RefusingOutput refusing;
    EXPECT_FALSE(
        help.deflateMemToOutput(data.data(), 1000, &refusing, true, crc, csize, usize, 6, log));
}

// Entries deflated one after another while a PipelineReuse passes each
// stage's compressor and blocks on to the next: every entry must come out
// exactly as with memory of its own (an entry that repeats the one before
// must not refer back into it, nor take its level), and python3's zlib,
// started afresh for each, must give every entry back.
TEST(PipelineHelp, ReusedPipelineMemoryLeavesEachEntryItsOwn) {
    const Bytes first = helpSample(200000);
    // The order matters. The second entry repeats the start of the first and the last one repeats
    // most of it, so a window left over would offer matches. Levels change from entry to entry,
    // and the empty and level 0 entries check that such a stage also leaves the memory fit for the
    // next.
    struct Entry {
        Bytes data;
        int level;
    } entries[] = {
        {first, 9},
        {Bytes(first.begin(), first.begin() + 150000), 6},
        {mixedBytes(90000, 29, 5, "another entry "), 1},
        {Bytes(), 6},
        {helpSample(70000), 0},
        {Bytes(first.begin() + 1000, first.end()), 9},
    };
    const unsigned char none = 0; // where the empty entry's bytes are
    // A failed ASSERT in here leaves only the lambda, not the test, so the results may be short.
    // The size comparison further down guards against that.
    auto deflateAll = [&](std::vector<std::string>& out) {
        for (const Entry& e : entries) {
            PipelineHelp help;
            DataBuffer packed;
            OutputDataBuffer odb(&packed);
            uint32_t crc = 0;
            uint64_t csize = 0, usize = 0;
            TextLog log;
            // data() of an empty vector may be null, so the empty entry passes the address of a
            // real byte with length 0.
            ASSERT_TRUE(help.deflateMemToOutput(e.data.empty() ? &none : e.data.data(),
                                                static_cast<uint32_t>(e.data.size()), &odb, true,
                                                crc, csize, usize, e.level, log));
            EXPECT_EQ(crc, zcrc(e.data));
            out.push_back(asString(packed));
        }
    };
    std::vector<std::string> own, reused;
    // Runs before any PipelineReuse exists, which makes it the reference with separate memory for
    // each entry.
    deflateAll(own);
    {
        // The object is not handed to the helpers. It becomes the current one when constructed and
        // stops being so at the closing brace, as the two current() checks confirm.
        PipelineReuse reuse;
        deflateAll(reused);
        EXPECT_EQ(PipelineReuse::current(), &reuse);
    }
    EXPECT_EQ(PipelineReuse::current(), nullptr);
    // Must be an ASSERT: the loop uses the indexes of reused to read own as well.
    ASSERT_EQ(reused.size(), own.size());
    TempDir dir;
    std::string program = "import zlib\nbad = []\n";
    for (size_t i = 0; i < reused.size(); ++i) {
        EXPECT_EQ(reused[i], own[i]) << "entry " << i;
        writeAll(dir.file("packed" + std::to_string(i)), reused[i]);
        writeAll(dir.file("plain" + std::to_string(i)), asString(entries[i].data));
        // Each entry gets a decompressor of its own, so a reference back into the previous entry
        // cannot be resolved. d.eof is true only once the final block has been read, which catches
        // a stream that was cut short.
        program += "d = zlib.decompressobj(-15)\n"
                   "got = d.decompress(open('" +
                   dir.file("packed" + std::to_string(i)) +
                   "', 'rb').read()) + d.flush()\n"
                   "if not d.eof or got != open('" +
                   dir.file("plain" + std::to_string(i)) + "', 'rb').read(): bad.append(" +
                   std::to_string(i) + ")\n";
    }
    program += "print('OK' if not bad else 'BAD %s' % bad)\n";
    // All entries are checked by one script, and a failure prints the list of bad indexes.
    EXPECT_EQ(runPython(program), "OK\n");
}

TEST(PipelineHelp, CrcScansAndCopies) {
    const char* text = "123456789";
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    PipelineHelp help;
    TextLog log;
    uint32_t crc = 0;
    ASSERT_TRUE(help.crcOfMemory(p, 9, crc, log));
    EXPECT_EQ(crc, 0xCBF43926u);
    // A null pointer with a nonzero length is refused with an error, not treated as empty data.
    EXPECT_FALSE(help.crcOfMemory(nullptr, 9, crc, log));
    EXPECT_TRUE(log.has("E:Cannot scan to find CRC, data is NULL."));
    TessaroHandle closed;
    EXPECT_FALSE(help.crcOfFile(&closed, crc, log));
    EXPECT_TRUE(log.has("E:Failed to scan for CRC, file handle is not open."));

    TempDir dir;
    Bytes data = helpSample(123457);
    ASSERT_TRUE(writeAll(dir.file("c.bin"), asString(data)));
    auto h = openRead(dir.file("c.bin"));
    ASSERT_TRUE(help.crcOfFile(h.get(), crc, log));
    EXPECT_EQ(crc, zcrc(data));
    MemoryDataSource src;
    src.setData(data.data(), static_cast<uint32_t>(data.size()), false);
    ASSERT_TRUE(help.crcOfSource(&src, crc, log));
    EXPECT_EQ(crc, zcrc(data));

    // The first handle has been read to its end by crcOfFile, so the copy needs a new one.
    auto h2 = openRead(dir.file("c.bin"));
    DataBuffer out;
    OutputDataBuffer odb(&out);
    uint64_t bytesOut = 0;
    ASSERT_TRUE(help.copyFileWithCrc(h2.get(), &odb, crc, bytesOut, log));
    EXPECT_EQ(crc, zcrc(data));
    EXPECT_EQ(bytesOut, data.size());
    EXPECT_EQ(asString(out), asString(data));
    DataBuffer out2;
    OutputDataBuffer odb2(&out2);
    ASSERT_TRUE(help.copyMemWithCrc(p, 9, &odb2, crc, log));
    EXPECT_EQ(crc, 0xCBF43926u);
    // A missing output is reported as a failure, although the CRC alone could have been computed.
    EXPECT_FALSE(help.copyMemWithCrc(p, 9, nullptr, crc, log));
}

TEST(PipelineHelp, StoredAndDeflatedEncryptionReadByPythonZipfile) {
    TempDir dir;
    Bytes data = helpSample(90000);
    ASSERT_TRUE(writeAll(dir.file("plain.bin"), asString(data)));
    const uint32_t check = zcrc(data);
    TextLog log;

    PipelineHelp help;
    help.m_encrypt = 1;
    // The check value is the CRC of the plain data and must be known beforehand, because the
    // header that holds it is written before the data has been read.
    help.m_checkValue = check;
    help.setPassword("tessaro-pw");

    auto h = openRead(dir.file("plain.bin"));
    DataBuffer stored;
    OutputDataBuffer odb(&stored);
    uint64_t bytesOut = 0, bytesIn = 0;
    uint32_t crc = 0;
    ASSERT_TRUE(help.storeFileToOutput(h.get(), &odb, bytesOut, bytesIn, crc, log));
    // Only the 12-byte header is added, as the cipher keeps the length. The CRC below still covers
    // the plain bytes.
    EXPECT_EQ(bytesOut, bytesIn + 12);
    EXPECT_EQ(crc, check);
    EXPECT_EQ(
        zipfileCheck(dir, oneEntryZip(asString(stored), true, 0, check, 90000), data, "tessaro-pw"),
        "OK\n");

    DataBuffer packed;
    OutputDataBuffer odb2(&packed);
    uint64_t csize = 0, usize = 0;
    // The same helper encrypts again, and zipfile can read the result only if the keys start
    // afresh from the password and not from where the stored entry left them.
    ASSERT_TRUE(
        help.deflateMemToOutput(data.data(), 90000, &odb2, true, crc, csize, usize, 9, log));
    EXPECT_EQ(crc, check);
    // The compressed size counts the encryption header too, as a zip entry's size field requires.
    EXPECT_EQ(csize, packed.getSize());
    EXPECT_EQ(
        zipfileCheck(dir, oneEntryZip(asString(packed), true, 8, check, 90000), data, "tessaro-pw"),
        "OK\n");

    // And back through the decode builder with our own decoder.
    PwdProtect dec;
    dec.setPassword("tessaro-pw", log);
    // The keys come from the password, so this call has to follow setPassword.
    dec.initKeys();
    PipelineHelp plain;
    DataBuffer decoded;
    OutputDataBuffer odb3(&decoded);
    ASSERT_TRUE(plain.decodeMemToOutput(stored.getData(), stored.getSize(), &odb3, &dec, log));
    // Decoding hands back the 12 header bytes as well, so the entry's data starts after them.
    EXPECT_EQ(asString(decoded).substr(12), asString(data));
    // Without a decoder the bytes pass unchanged.
    MemoryDataSource src;
    src.setData(stored.getData(), stored.getSize(), false);
    DataBuffer copied;
    OutputDataBuffer odb4(&copied);
    ASSERT_TRUE(plain.decodeSourceToOutput(&src, &odb4, nullptr, log));
    EXPECT_TRUE(copied.equals(stored));
}

TEST(PipelineHelp, InflateMemoryAndSourcesRejectBadData) {
    Bytes data = helpSample(100000);
    Bytes packed = rawDeflate(data, 6);
    PipelineHelp help;
    TextLog log;
    DataBuffer out;
    OutputDataBuffer odb(&out);
    uint32_t crc = 0;
    ASSERT_TRUE(help.inflateMemToOutput(packed.data(), static_cast<uint32_t>(packed.size()), &odb,
                                        crc, log, false));
    EXPECT_EQ(asString(out), asString(data));
    EXPECT_EQ(crc, zcrc(data));

    // Truncated or corrupt data is not a success.
    DataBuffer out2;
    OutputDataBuffer odb2(&out2);
    // Half of the stream has no final block, so the call must fail even though every byte given
    // may decode well.
    EXPECT_FALSE(help.inflateMemToOutput(packed.data(), static_cast<uint32_t>(packed.size() / 2),
                                         &odb2, crc, log, false));
    // crc still held the checksum of the successful call above, so the 0 shows that a failed call
    // resets it.
    EXPECT_EQ(crc, 0u);
    const unsigned char junk[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The first byte announces block type 3, which deflate reserves, so this fails at once and not
    // for lack of data.
    EXPECT_FALSE(help.inflateMemToOutput(junk, sizeof junk, &odb2, crc, log, false));
    EXPECT_FALSE(help.inflateMemToOutput(nullptr, 5, &odb2, crc, log, false));
    EXPECT_TRUE(log.has("E:No input data"));

    RefusingOutput refusing;
    EXPECT_FALSE(help.inflateMemToOutput(packed.data(), static_cast<uint32_t>(packed.size()),
                                         &refusing, crc, log, false));
    // The data itself is good here, so the message must come from the output that refuses it.
    EXPECT_TRUE(log.has("E:Sink write failed."));

    // From a source, with trailing bytes after the stream.
    Bytes withTail = packed;
    // Four bytes follow the complete stream. The decoder has to stop at the final block and report
    // the rest as overrun instead of failing.
    withTail.insert(withTail.end(), {'T', 'A', 'I', 'L'});
    MemoryDataSource src;
    src.setData(withTail.data(), static_cast<uint32_t>(withTail.size()), false);
    DataBuffer out3;
    OutputDataBuffer odb3(&out3);
    uint32_t overrun = 0;
    ASSERT_TRUE(help.inflateSourceToOutput(&src, &odb3, log, overrun, crc, true));
    EXPECT_EQ(asString(out3), asString(data));
    EXPECT_EQ(crc, zcrc(data));
    // The lower bound is what the test relies on: at least the four added bytes must be counted.
    EXPECT_GE(overrun, 4u);
    MemoryDataSource bad;
    bad.setData(junk, sizeof junk, false);
    EXPECT_FALSE(help.inflateSourceToOutput(&bad, &odb3, log, overrun, crc, true));
    EXPECT_TRUE(log.has("E:Inflate failed."));
}

TEST(PipelineHelp, InflateFilesFromMemoryAndAsAStream) {
    TempDir dir;
    TextLog log;
    PipelineHelp help;
    uint32_t crc = 0;
    // An empty name is refused before the output is needed, so a null output does no harm here.
    EXPECT_FALSE(help.inflateFileToOutput("", nullptr, crc, log, false));
    EXPECT_TRUE(log.has("E:Inflate failed: no input filename"));

    // A stored block of 5 bytes (10 bytes in all), and a file over 4,000,000
    // bytes of incompressible data, both checked by CRC.
    const unsigned char stored[] = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'};
    // The block reads as follows: 01 marks a final stored block, 05 00 is the length 5, and FA FF
    // is its complement, 0xFFFF - 5 = 0xFFFA. The count of 10 is passed because the third byte is
    // zero and would end a plain C string.
    ASSERT_TRUE(
        writeAll(dir.file("small.def"), std::string(reinterpret_cast<const char*>(stored), 10)));
    DataBuffer out;
    OutputDataBuffer odb(&out);
    ASSERT_TRUE(help.inflateFileToOutput(dir.file("small.def").c_str(), &odb, crc, log, false));
    EXPECT_EQ(asString(out), "hello");
    EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>("hello"), 5));

    Bytes big(5000000);
    // A fixed seed gives the same bytes on every run. Unsigned arithmetic wraps by definition, and
    // the top byte is used because the low bits of such a generator repeat after short cycles.
    uint32_t seed = 5;
    for (auto& b : big) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    Bytes packed = rawDeflate(big, 1);
    // Makes sure the compressed file really is over the limit; if the data shrank below it, this
    // part would test the in-memory way instead.
    ASSERT_GT(packed.size(), 4000000u);
    ASSERT_TRUE(writeAll(dir.file("big.def"), asString(packed)));
    DataBuffer out2;
    OutputDataBuffer odb2(&out2);
    ASSERT_TRUE(help.inflateFileToOutput(dir.file("big.def").c_str(), &odb2, crc, log, false));
    // The checksum and the length stand for a full comparison of the 5,000,000 bytes.
    EXPECT_EQ(crc, zcrc(big));
    EXPECT_EQ(out2.getSize(), big.size());

    // The same data under 4,000,000 bytes goes the in-memory way: same CRC.
    Bytes half(big.begin(), big.begin() + 3000000);
    // 3,000,000 bytes that hardly compress stay well below the limit once packed.
    ASSERT_TRUE(writeAll(dir.file("half.def"), asString(rawDeflate(half, 1))));
    DataBuffer out3;
    OutputDataBuffer odb3(&out3);
    ASSERT_TRUE(help.inflateFileToOutput(dir.file("half.def").c_str(), &odb3, crc, log, false));
    EXPECT_EQ(crc, zcrc(half));

    // A corrupt file fails.
    ASSERT_TRUE(writeAll(dir.file("bad.def"), std::string(50, '\xFF')));
    // Fifty bytes of 0xFF start with the reserved block type, so the file is small, readable and
    // still not a deflate stream.
    EXPECT_FALSE(help.inflateFileToOutput(dir.file("bad.def").c_str(), &odb3, crc, log, false));
}
