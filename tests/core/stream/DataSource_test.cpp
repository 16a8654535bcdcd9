#include "core/log/LogNull.h"
#include "core/stream/DataSource.h"
#include "core/stream/MemoryDataSource.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// Hands out at most three bytes per read, as a socket or pipe may, and can
// fail its n-th read.
class TricklingSource : public MemoryDataSource {
public:
    int failOnCall = -1;
    int calls = 0;
    bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase& log) override {
        if (bytesRead) *bytesRead = 0;
        if (calls++ == failOnCall) return false;
        return MemoryDataSource::readChunk(buffer, std::min<uint32_t>(maxBytes, 3), bytesRead, log);
    }
};

} // namespace

TEST(DataSource, ReadExactGathersShortReads) {
    const std::string data = "0123456789abcdefghij"; // 20 bytes
    struct Case {
        uint32_t itemSize, itemCount;
        int failOnCall;
        uint32_t expected; // bytes read
    } cases[] = {
        {1, 10, -1, 10},                     // several short reads make up the count
        {4, 5, -1, 20},                      // the whole source
        {7, 3, -1, 20},                      // the source ends first: what there was
        {0, 9, -1, 0},                       // nothing asked
        {5, 0, -1, 0},         {2, 5, 2, 0}, // a failing read loses the partial result
        {65536, 65537, -1, 0},               // the product does not fit 32 bits
    };
    for (const Case& c : cases) {
        TricklingSource src;
        src.setData(reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<uint32_t>(data.size()), false);
        src.failOnCall = c.failOnCall;
        std::vector<unsigned char> buf(64, 0xEE);
        LogNull log;
        // The too-large case never reaches the buffer.
        const uint32_t n = src.readExact(buf.data(), c.itemSize, c.itemCount, log);
        EXPECT_EQ(n, c.expected) << c.itemSize << "x" << c.itemCount;
        if (c.expected > 0) {
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), data.substr(0, n));
            EXPECT_EQ(buf[n], 0xEE); // nothing written past what was read
        }
    }
}
