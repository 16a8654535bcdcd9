/*
 * Tests a hash map from byte strings to owned objects, and the score list ScoredStrings. A key's
 * bucket is the CRC-32 of its MD5 digest modulo the bucket count, which Python confirms
 * independently. Each bucket holds a list with the newest entry first, so the order in which
 * values are listed can be predicted. The map deletes values when they are replaced, removed or
 * cleared and when it is destroyed; a live-instance counter checks this throughout.
 */
#include "core/containers/ExtPtrArray.h"
#include "core/containers/HashMap.h"
#include "core/containers/IntStr.h"
#include "core/containers/NamedObject.h"
#include "core/containers/ScoredStrings.h"
#include "core/text/StringBuffer.h"
#include "tests/charset/PythonOracle.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::test;

namespace {

// Value type that counts its live instances, so both a leak and an early delete change the number.
struct Counted : TessaroObject {
    static int live;
    explicit Counted(int v = 0) : value(v) { ++live; }
    ~Counted() override { --live; }
    int value;
};
int Counted::live = 0;

// A bucket count to ask for and the number of keys to put in.
struct MapSize {
    uint32_t buckets;
    int keys;
};

// Builds scattered but unique keys: the first number is a scrambled i and the suffix is i itself.
// For i = 13, 7919 * 13 = 102947, less 100003 leaves 2944, giving "key-2944/13".
std::string keyOf(int i) {
    return "key-" + std::to_string(i * 7919 % 100003) + "/" + std::to_string(i);
}

TEST(HashMap, BucketIsCrc32OfMd5ModuloTheBucketCount) {
    // Python computes the expected values, so without it the test is skipped rather than failed.
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    // The keys cover the empty string, differing case, an embedded NUL, UTF-8 bytes and a key of
    // 300 bytes.
    std::vector<Bytes> keys = {bytesOf(""),
                               bytesOf("a"),
                               bytesOf("A"),
                               bytesOf("hello"),
                               bytesOf("key-12345"),
                               Bytes{'a', 0, 'b'},
                               bytesOf("\xC3\xA9t\xC3\xA9"),
                               Bytes(300, 'z')};
    // A count of 0 selects the default of 100 buckets, which is why the list of divisors in the
    // Python code begins with 100. The two lists must stay in the same order.
    const uint32_t counts[] = {0u, 1u, 7u, 100u, 400u, 499u, 65537u};
    // One interpreter run: for every key, its bucket under each count.
    std::vector<Bytes> want =
        pythonMap("','.join(str(__import__('zlib').crc32(__import__('hashlib').md5(data)"
                  ".digest()) % m) for m in (100, 1, 7, 100, 400, 499, 65537)).encode()",
                  keys);
    ASSERT_EQ(want.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string got;
        for (uint32_t buckets : counts) {
            HashMap map(buckets);
            EXPECT_EQ(map.getBucketCount(), buckets ? buckets : 100u);
            StringBuffer key(keys[i].data(), int32_t(keys[i].size()), 0);
            // Joins the buckets with commas, the same form in which Python returns them for one
            // key.
            if (!got.empty()) got += ",";
            got += std::to_string(map.bucketOf(key));
        }
        EXPECT_EQ(got, std::string(want[i].begin(), want[i].end())) << i;
    }
}

TEST(HashMap, HundredThousandKeysAreAllFound) {
    // Long bucket lists with the default 100 buckets (200 entries each), and
    // 100,000 keys in the sizes the library gives large maps. Every list is
    // walked entry by entry, so 100,000 keys in 100 buckets would only test
    // the machine's memory latency.
    for (MapSize c : {MapSize{0, 20000}, MapSize{499, 100000}, MapSize{100032, 100000}}) {
        SCOPED_TRACE(c.buckets);
        Counted::live = 0;
        {
            HashMap map(c.buckets);
            const int n = c.keys;
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE(map.hashInsertObject(keyOf(i).c_str(), new Counted(i)));
            EXPECT_EQ(map.countEntries(), uint32_t(n));
            EXPECT_EQ(Counted::live, n);
            for (int i = 0; i < n; ++i) {
                TessaroObject* v = nullptr;
                // Odd keys are looked up by C string and even ones by StringBuffer; both ways must
                // lead to the same entry.
                if (i % 2) {
                    v = map.hashLookupObject(keyOf(i).c_str());
                } else {
                    StringBuffer sb(keyOf(i).c_str());
                    v = map.hashLookupSb(sb);
                }
                ASSERT_NE(v, nullptr) << i;
                ASSERT_EQ(static_cast<Counted*>(v)->value, i);
            }
            EXPECT_FALSE(map.containsKey("key-absent"));
            // Remove every other key; the rest stay reachable.
            for (int i = 0; i < n; i += 2)
                map.hashDelete(keyOf(i).c_str());
            // Deleting an entry deletes its value as well. The key numbers are even, so exactly
            // half remain.
            EXPECT_EQ(Counted::live, n / 2);
            EXPECT_EQ(map.countEntries(), uint32_t(n / 2));
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(map.containsKey(keyOf(i).c_str()), i % 2 == 1) << i;
        }
        EXPECT_EQ(Counted::live, 0);
    }
}

TEST(HashMap, KeysAreExactBytes) {
    Counted::live = 0;
    HashMap map(0);
    EXPECT_EQ(map.getBucketCount(), 100u);
    map.hashInsertObject("Key", new Counted(1));
    map.hashInsertObject("key", new Counted(2));
    map.hashInsertObject("", new Counted(3));
    EXPECT_EQ(static_cast<Counted*>(map.hashLookupObject("Key"))->value, 1);
    EXPECT_EQ(static_cast<Counted*>(map.hashLookupObject("key"))->value, 2);
    EXPECT_EQ(static_cast<Counted*>(map.hashLookupObject(""))->value, 3);
    // A third spelling must not match either of the two stored ones.
    EXPECT_EQ(map.hashLookupObject("KEY"), nullptr);

    // Keys with NUL bytes are told apart from each other and from their
    // prefix, and found again.
    StringBuffer ab("a\0b", 3, 0), ac("a\0c", 3, 0), a("a");
    map.hashInsertSb(ab, new Counted(10));
    map.hashInsertSb(ac, new Counted(11));
    map.hashInsertSb(a, new Counted(12));
    EXPECT_EQ(static_cast<Counted*>(map.hashLookupSb(ab))->value, 10);
    EXPECT_EQ(static_cast<Counted*>(map.hashLookupSb(ac))->value, 11);
    EXPECT_EQ(static_cast<Counted*>(map.hashLookupSb(a))->value, 12);
    map.hashInsertSb(ab, new Counted(20));
    // Three plain keys and three from buffers make 6; inserting ab again replaced its value and
    // added no entry.
    EXPECT_EQ(map.countEntries(), 6u);
    map.hashDelete(ac);
    EXPECT_EQ(map.hashLookupSb(ac), nullptr);
    EXPECT_EQ(static_cast<Counted*>(map.hashLookupSb(ab))->value, 20);
    // Seven values went in after the reset. Replacing ab deleted one and removing ac another,
    // which leaves 5.
    EXPECT_EQ(Counted::live, 5);

    // A null key stores nothing and leaves the value with the caller.
    Counted* kept = new Counted(99);
    EXPECT_FALSE(map.hashInsertObject(nullptr, kept));
    EXPECT_EQ(kept->value, 99);
    delete kept;
    EXPECT_EQ(map.hashLookupObject(nullptr), nullptr);
    EXPECT_FALSE(map.containsKey(nullptr));
    uint32_t bucket = 123;
    EXPECT_EQ(map.findEntry(static_cast<const char*>(nullptr), bucket), nullptr);
    // The cast picks the C string overload, since hashDelete also accepts a StringBuffer.
    map.hashDelete(static_cast<const char*>(nullptr));
    EXPECT_EQ(map.countEntries(), 5u);
}

TEST(HashMap, ReplacingAValueDeletesTheOldOne) {
    Counted::live = 0;
    {
        HashMap map;
        auto* first = new Counted(1);
        map.hashInsertObject("k", first);
        // Replacing normally deletes the old value, so the map has to notice that old and new are
        // one object; otherwise it would keep a pointer to a deleted one.
        map.hashInsertObject("k", first); // the same object: nothing happens
        EXPECT_EQ(Counted::live, 1);
        EXPECT_EQ(map.hashLookupObject("k"), first);
        map.hashInsertObject("k", new Counted(2));
        EXPECT_EQ(Counted::live, 1);
        EXPECT_EQ(map.countEntries(), 1u);
        EXPECT_EQ(static_cast<Counted*>(map.hashLookupObject("k"))->value, 2);

        uint32_t bucket = 0;
        NamedObject* entry = map.findEntry("k", bucket);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->getName(), "k");
        EXPECT_EQ(bucket, map.bucketOf(StringBuffer("k")));
        // The bucket number is filled in even when the key is not found.
        uint32_t missBucket = 0;
        EXPECT_EQ(map.findEntry("missing", missBucket), nullptr);
        EXPECT_EQ(missBucket, map.bucketOf(StringBuffer("missing")));

        map.hashDelete("k");
        // Deleting a key that is already gone does nothing.
        map.hashDelete("k");
        EXPECT_EQ(Counted::live, 0);
        // These two are left for the destructor, which the count after the block checks.
        map.hashInsertObject("x", new Counted(3));
        map.hashInsertObject("y", new Counted(4));
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(HashMap, StringValues) {
    HashMap map;
    EXPECT_TRUE(map.hashInsertString("name", "value"));
    // A null value is stored as an empty string, so the key exists and the lookup succeeds.
    EXPECT_TRUE(map.hashInsertString("empty", nullptr));
    StringBuffer out("old");
    EXPECT_TRUE(map.hashLookupString("name", out));
    EXPECT_STREQ(out.getString(), "value");
    EXPECT_TRUE(map.hashLookupString("empty", out));
    EXPECT_EQ(out.getSize(), 0);
    out.append("old");
    // A miss also empties the output, which otherwise would still hold the old text.
    EXPECT_FALSE(map.hashLookupString("other", out));
    EXPECT_EQ(out.getSize(), 0);
    EXPECT_FALSE(map.hashLookupString(nullptr, out));
    EXPECT_FALSE(map.hashInsertString(nullptr, "v"));
    // A value of another type under the key: the key is there, no text.
    map.hashInsertObject("obj", new Counted(1));
    out.append("old");
    EXPECT_TRUE(map.hashLookupString("obj", out));
    EXPECT_EQ(out.getSize(), 0);
}

TEST(HashMap, AllValuesComeBucketByBucketNewestFirst) {
    // Sixty keys in seven buckets force several entries into one list, so the order within a
    // bucket matters.
    HashMap map(7);
    // std::map walks its keys in ascending order, which gives the bucket order the test expects.
    std::map<uint32_t, std::vector<int>> expected; // bucket -> values, newest first
    for (int i = 0; i < 60; ++i) {
        std::string k = keyOf(i);
        map.hashInsertObject(k.c_str(), new Counted(i));
        auto& v = expected[map.bucketOf(StringBuffer(k.c_str()))];
        v.insert(v.begin(), i);
    }
    // Replacing a value keeps the entry's place.
    map.hashInsertObject(keyOf(5).c_str(), new Counted(1005));
    // The model swaps 5 for 1005 where it stands, matching an entry that stays put when its value
    // is replaced.
    for (auto& [bucket, values] : expected)
        for (int& v : values)
            if (v == 5) v = 1005;

    std::vector<int> want;
    for (auto& [bucket, values] : expected)
        want.insert(want.end(), values.begin(), values.end());

    ExtPtrArray out;
    out.appendPtr(nullptr); // values are appended behind what is there
    map.getAllValues(out);
    ASSERT_EQ(out.getSize(), 61);
    EXPECT_EQ(out.elementAt(0), nullptr);
    std::vector<int> got;
    for (int i = 1; i < out.getSize(); ++i)
        got.push_back(static_cast<Counted*>(out.elementAt(i))->value);
    EXPECT_EQ(got, want);
}

TEST(ScoredStrings, SortsByScoreBothWays) {
    ScoredStrings s;
    s.setScore(10, "mx10.example");
    s.setScore(5, "mx5.example");
    s.setScore(20, "mx20.example");
    s.setScore(1, "renamed");
    s.setScore(30, "renamed"); // replaces the score, no second entry
    // A null string is not stored, so four entries remain.
    s.setScore(3, nullptr);

    // Lists the entries as "score:text" in the requested direction.
    auto listed = [&](bool ascending) {
        ExtPtrArray out;
        s.getSortedByScore(out, ascending);
        std::vector<std::string> texts;
        for (int i = 0; i < out.getSize(); ++i) {
            auto* e = static_cast<IntStr*>(out.elementAt(i));
            texts.push_back(std::to_string(e->m_score) + ":" + e->m_str.getString());
        }
        return texts;
    };
    EXPECT_EQ(listed(true), (std::vector<std::string>{"5:mx5.example", "10:mx10.example",
                                                      "20:mx20.example", "30:renamed"}));
    EXPECT_EQ(listed(false), (std::vector<std::string>{"30:renamed", "20:mx20.example",
                                                       "10:mx10.example", "5:mx5.example"}));
    int32_t score = 0;
    EXPECT_TRUE(s.getScore("renamed", score));
    EXPECT_EQ(score, 30);
    EXPECT_FALSE(s.getScore("absent", score));

    // Items already in the output stay in front and never meet the
    // comparison.
    Counted other(7);
    // The array is not told to own its items, because other is a stack object.
    ExtPtrArray out;
    out.appendPtr(&other);
    s.getSortedByScore(out, true);
    // One item that was already there plus the four scored entries; the sort covers just the added
    // part. Comparing other as an IntStr would read the wrong type.
    ASSERT_EQ(out.getSize(), 5);
    EXPECT_EQ(out.elementAt(0), &other);
    EXPECT_EQ(static_cast<IntStr*>(out.elementAt(1))->m_score, 5);

    IntStr a, b;
    a.m_score = 1;
    b.m_score = 2;
    // The comparison functions take addresses of slots holding base class pointers, so such
    // variables are needed here.
    TessaroObject* pa = &a;
    TessaroObject* pb = &b;
    EXPECT_EQ(ScoredStrings::compareScoreAscending(&pa, &pb), -1);
    EXPECT_EQ(ScoredStrings::compareScoreAscending(&pb, &pa), 1);
    EXPECT_EQ(ScoredStrings::compareScoreAscending(&pa, &pa), 0);
    EXPECT_EQ(ScoredStrings::compareScoreDescending(&pa, &pb), 1);
}

} // namespace

TEST(HashMap, ClearDeletesEveryEntryAndKeepsTheBuckets) {
    // Maps deleted list by list (few buckets) and one large enough to be
    // deleted in address order.
    for (MapSize c : {MapSize{7, 50}, MapSize{100, 20000}, MapSize{100032, 20000}}) {
        SCOPED_TRACE(c.buckets);
        Counted::live = 0;
        HashMap map(c.buckets);
        // The second round fills the cleared map again, which would fail if clearing left stale
        // entries in the buckets.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < c.keys; ++i)
                map.hashInsertObject(("k" + std::to_string(i)).c_str(), new Counted(i));
            ASSERT_EQ(Counted::live, c.keys);
            map.clear();
            EXPECT_EQ(Counted::live, 0);
            EXPECT_EQ(map.countEntries(), 0u);
            EXPECT_EQ(map.getBucketCount(), c.buckets);
            EXPECT_FALSE(map.containsKey("k3"));
        }
        // After clearing, a key used before can take a value of another type.
        map.hashInsertString("k3", "again");
        StringBuffer v;
        EXPECT_TRUE(map.hashLookupString("k3", v));
        EXPECT_STREQ(v.getString(), "again");
    }
}
