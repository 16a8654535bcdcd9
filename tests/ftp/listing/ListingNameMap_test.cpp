/*
 * Checks a map from listed names to entry indexes, first on a few awkward keys and then on 5000
 * generated ones, where overwriting must not add entries.
 */
#include "ftp/listing/ListingNameMap.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

using tessaro::ftplisting::ListingNameMap;

namespace {

TEST(ListingNameMap, LaterIndexWinsAndKeysAreExactBytes) {
    ListingNameMap m;
    EXPECT_EQ(m.find("a"), -1); // nothing stored yet
    m.put("a", 0);
    m.put("ab", 1);
    m.put("", 2);
    // The explicit length keeps the NUL byte; a plain literal would end there and become the key
    // "a".
    m.put(std::string_view("a\0b", 3), 3);
    m.put("a", 4);
    EXPECT_EQ(m.find("a"), 4);
    EXPECT_EQ(m.find("ab"), 1);
    EXPECT_EQ(m.find(""), 2);
    EXPECT_EQ(m.find(std::string_view("a\0b", 3)), 3);
    EXPECT_EQ(m.find("A"), -1);
    EXPECT_EQ(m.find("b"), -1);
    // Five puts leave four keys, as the second "a" replaced the first.
    EXPECT_EQ(m.size(), 4u);
    m.put("negative", -1); // refused: -1 means absent
    EXPECT_EQ(m.find("negative"), -1);
    m.clear();
    EXPECT_EQ(m.find("a"), -1);
    EXPECT_EQ(m.size(), 0u);
}

TEST(ListingNameMap, GrowsWithAndWithoutReserve) {
    for (bool reserve : {false, true}) {
        ListingNameMap m;
        if (reserve) m.reserve(5000);
        for (int i = 0; i < 5000; ++i)
            m.put("name " + std::to_string(i), i);
        // Every seventh name is stored again, so 7 now maps to 100007 while 8 keeps 8, and the
        // size stays 5000.
        for (int i = 0; i < 5000; i += 7)
            m.put("name " + std::to_string(i), i + 100000);
        ASSERT_EQ(m.size(), 5000u);
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ(m.find("name " + std::to_string(i)), i % 7 == 0 ? i + 100000 : i) << i;
        EXPECT_EQ(m.find("name 5000"), -1);
    }
}

} // namespace
