/*
 * Feeds data to TessaroCompress piece by piece and checks what comes out with decoders that share
 * no code with it. The helper run drives one begin, a more for each further piece and a closing
 * end, gathering the output after each call; pyDecode then turns the bytes back through python, so
 * the tests compare round trips, not compressed bytes. The compressor holds its stream between
 * calls, so their order counts: a deflate end with no begin before it must be refused. The last
 * test also matches the refusal texts in the log.
 */
#include "core/log/Logger.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "tar/TessaroCompress.h"
#include "tests/support/ArchiveTestUtil.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

std::string compressLogText(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}

// Feeds the data in pieces of `chunk` bytes and collects the output, as the
// archive writer's pump does.
bool run(TessaroCompress& c, const std::string& data, size_t chunk, std::string& out, Logger& log,
         ProgressMonitor* pm = nullptr) {
    DataBuffer buf;
    out.clear();
    size_t pos = 0;
    bool first = true;
    // The body runs at least once, so empty data still gets a begin with zero bytes before end.
    // With 70000 bytes and a chunk of 30000 the pieces are 30000, 30000 and 10000: one begin, two
    // more calls. A chunk of 0 would never advance through non-empty data.
    do {
        size_t n = std::min(chunk, data.size() - pos);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
        bool ok = first ? c.begin(p, static_cast<uint32_t>(n), buf, log, pm)
                        : c.more(p, static_cast<uint32_t>(n), buf, log, pm);
        if (!ok) return false;
        out.append(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
        // The compressor appends to the buffer, so bytes already copied to out would be collected
        // twice if they stayed here.
        buf.clear();
        first = false;
        pos += n;
    } while (pos < data.size());
    // The end of the stream is written only now; without this output the decoders would meet a
    // truncated stream.
    if (!c.end(buf, log, pm)) return false;
    out.append(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
    return true;
}

// The statement in how reads the file's bytes from d and must leave its result in r. The path goes
// into a single-quoted python string, so it may hold no quote or backslash.
std::string pyDecode(const std::string& file, const char* how) {
    return runPy(std::string("import zlib,bz2,sys\nd=open('") + file + "','rb').read()\n" + how +
                 "\nsys.stdout.buffer.write(r)\n");
}

} // namespace

// Raw deflate and bzip2 fed 1 byte, 20,000 bytes or 1 MiB at a time decode
// to the input with python's zlib (raw, wbits -15) and bz2.
TEST(TessaroCompress, ChunkedInputMakesOneValidStream) {
    const std::string data = textData(1200000) + randomData(200000) + runData(300000);
    struct Alg {
        int32_t id;
        const char* decode;
    };
    const Alg algs[] = {{TessaroCompress::kDeflate, "r=zlib.decompress(d,-15)"},
                        {TessaroCompress::kBzip2, "r=bz2.decompress(d)"}};
    for (const Alg& a : algs) {
        for (size_t chunk : {size_t(1), size_t(20000), size_t(1) << 20}) {
            // One byte at a time means one call per byte, so that round takes 50,000 bytes instead
            // of 1.7 million.
            const std::string in = chunk == 1 ? data.substr(0, 50000) : data;
            TessaroCompress c;
            c.setAlgorithm(a.id);
            Logger log;
            std::string out;
            ASSERT_TRUE(run(c, in, chunk, out, log))
                << a.id << " " << chunk << compressLogText(log);
            TempDir dir;
            writeFile(dir.file("z"), out);
            EXPECT_TRUE(pyDecode(dir.file("z"), a.decode) == in) << a.id << " " << chunk;
            if (a.id == TessaroCompress::kBzip2) {
                EXPECT_EQ(shellStatus("bzip2 -t < " + dir.file("z")), 0);
            }
        }
    }
}

// One compressor writes two archives in a row; each is a complete stream of
// its own. An empty first chunk still starts a fresh deflate stream.
TEST(TessaroCompress, TwoArchivesFromOneCompressor) {
    for (int32_t alg :
         {TessaroCompress::kDeflate, TessaroCompress::kBzip2, TessaroCompress::kCopy}) {
        TessaroCompress c;
        c.setAlgorithm(alg);
        Logger log;
        std::string a, b;
        ASSERT_TRUE(run(c, textData(70000), 30000, a, log)) << compressLogText(log);
        ASSERT_TRUE(run(c, runData(90000), 25000, b, log)) << compressLogText(log);
        TempDir dir;
        writeFile(dir.file("a"), a);
        writeFile(dir.file("b"), b);
        const char* how = alg == TessaroCompress::kDeflate ? "r=zlib.decompress(d,-15)"
                          : alg == TessaroCompress::kBzip2 ? "r=bz2.decompress(d)"
                                                           : "r=d";
        EXPECT_TRUE(pyDecode(dir.file("a"), how) == textData(70000)) << alg;
        EXPECT_TRUE(pyDecode(dir.file("b"), how) == runData(90000)) << alg;
    }
    TessaroCompress c;
    c.setAlgorithm(TessaroCompress::kDeflate);
    Logger log;
    DataBuffer buf;
    // The buffer is not cleared between these three calls, so at the end it holds the whole
    // stream.
    ASSERT_TRUE(c.begin(nullptr, 0, buf, log, nullptr));
    const std::string tail = textData(1000);
    ASSERT_TRUE(
        c.more(reinterpret_cast<const unsigned char*>(tail.data()), 1000, buf, log, nullptr));
    ASSERT_TRUE(c.end(buf, log, nullptr));
    TempDir dir;
    writeFile(dir.file("z"),
              std::string(reinterpret_cast<const char*>(buf.getData()), buf.getSize()));
    EXPECT_TRUE(pyDecode(dir.file("z"), "r=zlib.decompress(d,-15)") == tail);
}

TEST(TessaroCompress, RefusalsSayWhy) {
    struct Case {
        int32_t alg;
        bool callBegin;
        const char* logged;
    };
    const Case cases[] = {
        {TessaroCompress::kDeflate, false, "Deflate not initialized."},
        {TessaroCompress::kLzw, true, "LZW begin/more/end not implemented yet."},
        {4, true, "PPMD not available for TAR."},
    };
    for (const Case& k : cases) {
        TessaroCompress c;
        c.setAlgorithm(k.alg);
        Logger log;
        DataBuffer buf;
        const unsigned char byte = 'x';
        // Without callBegin, end is called on a compressor that was never started; the other two
        // algorithms must already fail at begin.
        bool ok = k.callBegin ? c.begin(&byte, 1, buf, log, nullptr) : c.end(buf, log, nullptr);
        EXPECT_FALSE(ok);
        EXPECT_NE(compressLogText(log).find(k.logged), std::string::npos) << compressLogText(log);
    }
    // A monitor without a heartbeat never stops a large input.
    ProgressMonitor pm(nullptr, 0);
    TessaroCompress c;
    c.setAlgorithm(TessaroCompress::kDeflate);
    Logger log;
    std::string out;
    // The chunk equals the input size, so all 500,000 bytes go through a single begin under the
    // monitor, followed by end.
    EXPECT_TRUE(run(c, randomData(500000), 500000, out, log, &pm));
}
