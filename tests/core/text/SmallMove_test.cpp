#include "core/text/SmallMove.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace tessaro {
namespace {

// Every length up to past the inline limit, moved forward and backward over
// itself and between separate blocks, gives what memmove gives.
TEST(SmallMove, MatchesMemmoveForEveryLengthAndOverlap) {
    for (size_t n = 0; n <= 24; ++n)
        for (int shift : {-9, -5, -3, -1, 0, 1, 2, 4, 7, 40}) {
            std::vector<unsigned char> ours(96), want(96);
            for (size_t i = 0; i < ours.size(); ++i)
                ours[i] = want[i] = static_cast<unsigned char>(i * 7 + 1);
            const size_t from = 20;
            const size_t to = static_cast<size_t>(static_cast<long>(from) + shift);
            moveBytes(ours.data() + to, ours.data() + from, n);
            std::memmove(want.data() + to, want.data() + from, n);
            EXPECT_EQ(ours, want) << "length " << n << ", shift " << shift;
        }
}

} // namespace
} // namespace tessaro
