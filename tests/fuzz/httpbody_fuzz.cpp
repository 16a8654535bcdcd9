// libFuzzer target for what an HTTP response brings: the head parser, the
// incremental chunked decoder fed in pieces of sizes drawn from the input,
// and the content decoding of the body.
// Build and run with
//   tools/fuzz.sh httpbody 60
// Checked: no crash or leak; the chunked decoder gives the same outcome,
// body and consumed count however the bytes are split; a body never grows
// past what was fed; a decoded body never passes its bound; a body decoded
// in a file (after a few bytes the file held before) comes out as the one
// decoded in memory, or fails alike and leaves the file as it was; the fast
// and the portable UTF-8 checks agree on the body; the text made of it
// holds no NUL.
#include "charset/EncodingConvert.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/CpuFeatures.h"
#include "http/HttpClient.h"
#include "http/HttpConnPool.h"
#include "http/HttpResponseHeader.h"
#include "http/HttpResult.h"
#include "http/get/ChunkedDecoder.h"
#include "http/get/ContentDecoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

class Collect : public ChunkSink {
public:
    bool chunkData(const unsigned char* d, uint32_t n) override {
        body.append(reinterpret_cast<const char*>(d), n);
        return true;
    }
    std::string body;
};

struct Outcome {
    bool done = false;
    bool failed = false;
    size_t used = 0;
    std::string body;
    std::string trailer;
};

Outcome decode(const uint8_t* data, size_t size, const uint8_t* splits, size_t nsplits) {
    Outcome o;
    ChunkedDecoder d;
    Collect sink;
    size_t at = 0, k = 0;
    while (at < size && !d.done() && !d.failed()) {
        size_t piece = nsplits ? (splits[k++ % nsplits] % 32) + 1 : size;
        if (piece > size - at) piece = size - at;
        uint32_t used = d.feed(data + at, static_cast<uint32_t>(piece), sink);
        at += used;
        if (used < piece) break;
    }
    o.done = d.done();
    o.failed = d.failed();
    o.used = at;
    o.body = sink.body;
    o.trailer = d.trailer().getString();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 65536) return 0;
    // Four bytes of split sizes, then the response.
    const uint8_t* splits = data;
    data += 4;
    size -= 4;
    LogNull log;
    const void* end = memmem(data, size, "\r\n\r\n", 4);
    size_t headLen = end ? static_cast<const uint8_t*>(end) - data + 4 : 0;
    HttpResponseHeader head;
    head.parseN(reinterpret_cast<const char*>(data), static_cast<uint32_t>(headLen), log);
    const uint8_t* body = data + headLen;
    const size_t bodyLen = size - headLen;

    Outcome whole = decode(body, bodyLen, nullptr, 0);
    Outcome split = decode(body, bodyLen, splits, 4);
    if (whole.done != split.done || whole.failed != split.failed) abort();
    if (whole.done &&
        (whole.body != split.body || whole.used != split.used || whole.trailer != split.trailer))
        abort();
    if (whole.body.size() > bodyLen) abort();

    // The UTF-8 check a text body meets answers the same with and without
    // its sixteen-bytes-at-a-time path.
    const uint32_t n = static_cast<uint32_t>(bodyLen);
    const bool fast = isWellFormedUtf8(body, n);
    cpu::setAccelerationEnabled(false);
    const bool portable = isWellFormedUtf8(body, n);
    cpu::setAccelerationEnabled(true);
    if (fast != portable) abort();

    // Decoded bodies stay within their bound, however small the coded one.
    DataBuffer decoded;
    decoded.append(whole.body.data(), static_cast<uint32_t>(whole.body.size()));
    const uint64_t bound = 1u << 20;
    HttpResult result;
    result.header.parseN(reinterpret_cast<const char*>(data), static_cast<uint32_t>(headLen), log);
    const bool inMemory =
        HttpClient::decodeContentCoding(result, decoded, bound, UINT64_MAX, log, nullptr);
    if (!inMemory && decoded.getSize() != 0) abort();
    if (decoded.getSize() > bound) abort();

    // The same body decoded in a file, behind what the file held before,
    // comes out alike; a failure leaves the file as it was.
    ContentDecoder decoder;
    if (!whole.body.empty() && decoder.readCodings(head, log) && decoder.coded()) {
        static const std::string path = "/tmp/ts-httpbody-fuzz-" + std::to_string(::getpid());
        const std::string before = "held before\n";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << before << whole.body;
        XString x;
        x.setFromUtf8(path.c_str());
        bool tooLarge = false;
        const bool inFile =
            decoder.decodeFile(x, before.size(), bound, false, tooLarge, log, nullptr);
        std::ifstream f(path, std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
        std::remove(path.c_str());
        // A login challenge whose body does not decode is answered with the
        // body left out; the file decoding knows no such rule.
        const bool decodedInMemory = inMemory && !result.challengeBodyLeftOut;
        if (inFile != decodedInMemory) abort();
        const std::string same(reinterpret_cast<const char*>(decoded.getData()), decoded.getSize());
        if (after != before + (inFile ? same : whole.body)) abort();
    }

    // The text of the decoded body (its charset from the head, a mark or a
    // META tag), by the page's rules and by those of the answers to
    // uploads, holds no NUL (every NUL shows as a blank) and is UTF-8.
    for (const bool pageRules : {true, false}) {
        DataBuffer copy;
        copy.append(decoded.getData(), decoded.getSize());
        StringBuffer text;
        (void)httpBodyToUtf8(copy, result, text, log, pageRules); // the text is checked
        const auto* t = reinterpret_cast<const uint8_t*>(text.getString());
        const auto tn = static_cast<uint32_t>(text.getSize());
        if (std::memchr(t, 0, tn) != nullptr) abort();
        if (!isWellFormedUtf8(t, tn)) abort();
    }
    return 0;
}
