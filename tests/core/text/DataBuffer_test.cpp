/*
 * Drives a growable byte buffer through its calls and checks length, capacity, ownership and
 * contents after each step. Most tests build a small buffer, often a full one so that the next
 * append has to grow, and then compare it with literals, with a mirror kept beside it or with
 * Python's output. Capacities are checked as exact numbers, so a change to the growth rules has to
 * be matched in the tables here. Blocks pass between tests and buffers as malloc memory, and
 * whichever side holds ownership at the end frees them. The padding tests run once per pair of
 * scheme and block size, and the guard tests run their damaged buffers in child processes.
 */
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessaro {
// Reaches the guard byte of a live buffer, to check that a corrupted buffer
// stops the process.
class DataBufferTestPeer {
public:
    // Called inside death-test statements, so the damaged buffer lives in the child process and
    // the test process itself goes on.
    static void corruptGuard(DataBuffer& db) { db.m_guard = 0x11; }
};
} // namespace tessaro

using namespace tessaro;

namespace {

// A full buffer: length == capacity == n, in an owned block.
void makeFull(DataBuffer& db, uint32_t n) {
    // The block must come from malloc because the buffer takes it over. Callers pass a nonzero n:
    // malloc(0) may return null, which the next check would report as a failure.
    void* block = std::malloc(n);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_NE(block, nullptr);
    std::memset(block, 'x', n);
    ASSERT_TRUE(db.adoptData(block, n));
}

// An empty buffer without a block gives the range null to null, which makes an empty vector.
std::vector<unsigned char> bytesOf(const DataBuffer& db) {
    return std::vector<unsigned char>(db.getData(), db.getData() + db.getSize());
}

// The binascii script in the hex test repeats this formula, so the two must change together. The
// factor 37 is odd, so 256 bytes in a row are all different and a shifted or lost byte shows up.
// Index 7 gives 270, stored as 14.
std::vector<unsigned char> pattern(uint32_t n) {
    std::vector<unsigned char> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 37 + 11);
    return v;
}

// Runs a command and returns its standard output (test code only).
std::string runCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A command that cannot be started gives an empty string, which callers notice by its size or
    // by a missing line end.
    if (p == nullptr) return out;
    char buf[65536];
    size_t got;
    // Appending by count keeps NUL bytes. The UTF-8 comparison needs this, since its output begins
    // with the encoding of code unit 0.
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, got);
    pclose(p);
    return out;
}

} // namespace

TEST(DataBuffer, Construction) {
    DataBuffer empty;
    EXPECT_EQ(empty.getData(), nullptr);
    EXPECT_EQ(empty.getString(), nullptr);
    EXPECT_EQ(empty.getSize(), 0u);
    EXPECT_EQ(empty.getCapacity(), 0u);
    EXPECT_FALSE(empty.isBorrowed());

    // Not freed here: the buffer owns the block once it is constructed. Both length and capacity
    // are 5, so no room is left for a terminator.
    void* block = std::malloc(5);
    std::memcpy(block, "hello", 5);
    DataBuffer adopted(block, 5);
    EXPECT_EQ(adopted.getData(), block);
    EXPECT_EQ(adopted.getSize(), 5u);
    EXPECT_EQ(adopted.getCapacity(), 5u);
    EXPECT_FALSE(adopted.isBorrowed());

    // The typed argument selects the constructor that takes a capacity; the buffer starts with no
    // bytes but with room for 64.
    DataBuffer sized(uint32_t{64});
    EXPECT_EQ(sized.getSize(), 0u);
    EXPECT_EQ(sized.getCapacity(), 64u);
    // Raises the length over bytes that were never written, so the loop below shows that this
    // constructor hands out zeroed memory.
    sized.setDataSize(64);
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(sized.getData()[i], 0) << i;
    sized.setDataSize(1000); // never beyond the capacity
    EXPECT_EQ(sized.getSize(), 64u);
}

// The growth of append on a full buffer, one row per tier; the first block
// holds just what is appended (small buffers are made in bulk).
struct GrowthCase {
    // Bytes held before the append, which is also the capacity then; 0 means a buffer without a
    // block.
    uint32_t length;
    uint32_t n;
    // Capacity after the append. The step is chosen by length and n together: 49999 is below the
    // 50000 tier and gets 20000 more, 69999 in all, while 50000 gets 50000 more and becomes
    // 100000.
    uint32_t expected;
};

TEST(DataBuffer, AppendGrowthTiers) {
    // Below the first tier the step is the larger of n and 20000: length 1 with n 1 gives 20001,
    // and length 100 with n 30000 gives 30100. In the last row n is above even the 12000000 step,
    // so the result is the plain sum, 43000000.
    const GrowthCase cases[] = {
        {0, 1, 1},
        {0, 30000, 30000},
        {1, 1, 20001},
        {100, 30000, 30100},
        {49999, 1, 69999},
        {50000, 1, 100000},
        {60000, 1, 110000},
        {60000, 50000, 110000}, // n not below the tier step: L + n
        {100000, 1, 200000},
        {1000000, 1, 2000000},
        {2000000, 1, 4000000},
        {3000000, 1, 6000000},
        {4000000, 1, 8000000},
        {8000000, 1, 16000000},
        {12000000, 1, 24000000},
        {13000000, 30000000, 43000000},
    };
    for (const auto& c : cases) {
        DataBuffer db;
        // Length 0 is left without a block, because a first block follows a different rule from a
        // full one.
        if (c.length != 0) makeFull(db, c.length);
        std::vector<unsigned char> extra(c.n, 'y');
        ASSERT_TRUE(db.append(extra.data(), c.n));
        EXPECT_EQ(db.getCapacity(), c.expected) << "length " << c.length << " n " << c.n;
        EXPECT_EQ(db.getSize(), c.length + c.n);
        EXPECT_EQ(db.lastByte(), 'y');
    }
}

// Appends of small pieces to many megabytes: every growth lands on the tier
// of the table above, whatever room the block beneath has kept, and no byte
// is lost on the way (the pieces that fit go the inline way).
TEST(DataBuffer, ManyGrowthsKeepTheTiers) {
    // Pairs of threshold and step, highest first. The order matters because the lookup below takes
    // the first row that fits.
    const uint32_t tiers[][2] = {{12000000, 12000000}, {8000000, 8000000}, {4000000, 4000000},
                                 {3000000, 3000000},   {2000000, 2000000}, {1000000, 1000000},
                                 {100000, 100000},     {50000, 50000}};
    // A row applies when the length has reached its threshold and n is smaller than it. Length
    // 60000 with n 1 passes over the 100000 row, matches 50000 and gives 110000; with n 50000 no
    // row matches, and the larger of n and 20000 is added, again giving 110000.
    auto expected = [&](uint32_t length, uint32_t n) {
        for (const auto& t : tiers)
            if (n < t[0] && length >= t[0]) return length + t[1];
        return length + std::max<uint32_t>(n, 20000);
    };
    DataBuffer db;
    std::string mirror;
    unsigned char piece[23];
    int growths = 0;
    for (uint32_t i = 0; mirror.size() < 30000000; ++i) {
        // Piece lengths run from 1 to 23 and start over, so growth is met at uneven lengths rather
        // than at round ones.
        const uint32_t n = 1 + i % sizeof piece;
        for (uint32_t k = 0; k < n; ++k)
            piece[k] = static_cast<unsigned char>(i + k);
        // Both are read before the append, which may change them; the growth rule works on the old
        // length.
        const uint32_t length = db.getSize(), capacity = db.getCapacity();
        ASSERT_TRUE(db.append(piece, n));
        mirror.append(reinterpret_cast<const char*>(piece), n);
        // Growth is due exactly when the new length passes the old capacity. The very first piece
        // is 1 byte long and makes a block of 1, so the second piece already grows it by 20000.
        if (length + n > capacity) {
            ++growths;
            ASSERT_EQ(db.getCapacity(), capacity == 0 ? n : expected(length, n))
                << "length " << length;
        } else {
            ASSERT_EQ(db.getCapacity(), capacity);
        }
    }
    // Makes sure the loop really exercised growth. Getting from about 110000 to past 1000000 bytes
    // in steps of 100000 takes nine growths by itself.
    EXPECT_GT(growths, 15);
    ASSERT_EQ(db.getSize(), mirror.size());
    EXPECT_EQ(std::memcmp(db.getData(), mirror.data(), mirror.size()), 0);
    // Bytes from the buffer's own block, with room for them: no growth.
    const uint32_t before = db.getSize();
    // This may move the block, so the source pointer for the append is taken from getData() only
    // afterwards.
    ASSERT_TRUE(db.ensureBuffer(before + 100));
    ASSERT_TRUE(db.append(db.getData() + 10, 50));
    EXPECT_EQ(std::memcmp(db.getData() + before, mirror.data() + 10, 50), 0);
}

// Each way of adding bytes leaves its own amount of spare room when a full buffer grows:
// appendByte 10000 beyond the old length, appendCharN 10000 beyond the new one, appendUtf8Char
// 20000 beyond the old one, and appendExact and prepend none.
TEST(DataBuffer, OtherGrowthRules) {
    DataBuffer db;
    makeFull(db, 5);
    ASSERT_TRUE(db.appendByte('a'));
    EXPECT_EQ(db.getCapacity(), 10005u);

    DataBuffer chars;
    makeFull(chars, 7);
    ASSERT_TRUE(chars.appendCharN('z', 3));
    EXPECT_EQ(chars.getCapacity(), 7u + 3 + 10000);
    // A count of zero succeeds and adds nothing.
    EXPECT_TRUE(chars.appendCharN('z', 0));
    EXPECT_EQ(chars.getSize(), 10u);

    DataBuffer utf8;
    makeFull(utf8, 9);
    // The return value is the number of bytes written; U+20AC takes three in UTF-8.
    EXPECT_EQ(utf8.appendUtf8Char(u'\u20AC'), 3u);
    EXPECT_EQ(utf8.getCapacity(), 9u + 20000);

    DataBuffer exact;
    makeFull(exact, 10);
    ASSERT_TRUE(exact.appendExact("abc", 3));
    EXPECT_EQ(exact.getCapacity(), 13u);

    // A first block holds just what is appended, as with append.
    DataBuffer oneByte, threeChars, oneChar;
    ASSERT_TRUE(oneByte.appendByte('a'));
    EXPECT_EQ(oneByte.getCapacity(), 1u);
    ASSERT_TRUE(threeChars.appendCharN('-', 3));
    EXPECT_EQ(threeChars.getCapacity(), 3u);
    EXPECT_EQ(oneChar.appendUtf8Char(u'\u20AC'), 3u);
    EXPECT_EQ(oneChar.getCapacity(), 3u);
    // The one-byte block is full, so this is a growth and no longer a first block: 1 + 10000.
    ASSERT_TRUE(oneByte.appendByte('b'));
    EXPECT_EQ(oneByte.getCapacity(), 10001u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(oneByte.getData()), 2), "ab");
    // The buffer is full at 13, so two bytes in front need a new block of exactly 15, with the old
    // bytes moved up by two.
    ASSERT_TRUE(exact.prepend("12", 2));
    EXPECT_EQ(exact.getCapacity(), 15u);
    EXPECT_EQ(std::memcmp(exact.getData(), "12xxxxxxxxxxabc", 15), 0);

    DataBuffer ensured;
    ASSERT_TRUE(ensured.ensureBuffer(100));
    EXPECT_EQ(ensured.getCapacity(), 100u);
    ASSERT_TRUE(ensured.ensureBuffer(50)); // never shrinks
    EXPECT_EQ(ensured.getCapacity(), 100u);
    ASSERT_TRUE(ensured.append("ab", 2));
    EXPECT_EQ(ensured.getCapacity(), 100u); // room enough: no growth
    // With 2 bytes held the capacity drops from 100 to 6, so four spare bytes remain behind the
    // data.
    ASSERT_TRUE(ensured.shrinkToFit());
    EXPECT_EQ(ensured.getCapacity(), 6u);
    EXPECT_TRUE(ensured.equalsBytes("ab", 2));
}

// Sizes that would pass 32 bits are refused without touching anything. A
// borrowed block that claims a huge size lets us reach that edge without
// allocating: the refusal must come before any memory access.
TEST(DataBuffer, SizeOverflowIsRefused) {
    unsigned char small[16] = {};
    // Leaves 15 bytes below the 32-bit maximum. Adding 32 would wrap round to 16, which looks
    // smaller than the capacity, so the sum has to be checked before it is used.
    const uint32_t huge = 0xFFFFFFF0u;
    DataBuffer db;
    ASSERT_TRUE(db.borrowData(small, huge));
    unsigned char extra[32] = {};
    const char16_t text[] = u"0123456789";
    EXPECT_FALSE(db.append(extra, 32));
    EXPECT_FALSE(db.appendExact(extra, 32));
    EXPECT_FALSE(db.prepend(extra, 32));
    EXPECT_FALSE(db.appendCharN('a', 32));
    // Ten units and the terminator make 22 bytes, more than the 15 that are left.
    EXPECT_FALSE(db.appendUtf16WithNul(text));
    EXPECT_EQ(db.getSize(), huge);
    EXPECT_EQ(db.getData(), small);
    EXPECT_TRUE(db.isBorrowed());

    // At the maximum size even one byte is refused. appendUtf8Char reports this by returning 0
    // bytes written.
    ASSERT_TRUE(db.borrowData(small, DataBuffer::kMaxSize));
    EXPECT_FALSE(db.appendByte('a'));
    EXPECT_EQ(db.appendUtf8Char(u'a'), 0u);
    EXPECT_EQ(db.getSize(), DataBuffer::kMaxSize);
    EXPECT_EQ(db.getData(), small);
}

TEST(DataBuffer, BorrowedMemoryIsNeverFreedNorWrittenBeyond) {
    // Four bytes are lent and the four 0xEE bytes behind them are not; they would change if an
    // append wrote in place past the lent part.
    unsigned char caller[8] = {'a', 'b', 'c', 'd', 0xEE, 0xEE, 0xEE, 0xEE};
    DataBuffer db;
    ASSERT_TRUE(db.borrowData(caller, 4));
    EXPECT_TRUE(db.isBorrowed());
    EXPECT_EQ(db.getData(), caller);
    EXPECT_EQ(db.getCapacity(), 4u);

    // In-place writes go to the caller's memory.
    db.replaceByte('b', 'B');
    EXPECT_EQ(caller[1], 'B');

    // Growth moves the bytes into an owned block.
    ASSERT_TRUE(db.append("e", 1));
    EXPECT_FALSE(db.isBorrowed());
    EXPECT_NE(db.getData(), caller);
    EXPECT_TRUE(db.equalsBytes("aBcde", 5));
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(caller[i], 0xEE) << i;

    // Borrowing again releases the owned block (ASan reports a leak if not)
    // and never frees the caller's memory on destruction.
    ASSERT_TRUE(db.borrowData(caller, 8));
    // A null pointer with a nonzero length is refused, and the buffer ends up empty instead of
    // keeping the block it held before.
    EXPECT_FALSE(db.borrowData(nullptr, 3));
    EXPECT_EQ(db.getData(), nullptr);
    EXPECT_EQ(db.getSize(), 0u);
}

TEST(DataBuffer, OwnershipMoves) {
    unsigned char caller[4] = {1, 2, 3, 4};

    // takeFrom carries the block, sizes and borrowed flag.
    DataBuffer borrowing;
    ASSERT_TRUE(borrowing.borrowData(caller, 4));
    DataBuffer taker;
    // Gives the taker a block of its own first, so that takeFrom has something to release before
    // it takes over the other's state.
    ASSERT_TRUE(taker.append("zz", 2));
    ASSERT_TRUE(taker.takeFrom(borrowing));
    EXPECT_TRUE(taker.isBorrowed());
    EXPECT_EQ(taker.getData(), caller);
    EXPECT_EQ(borrowing.getData(), nullptr);
    EXPECT_EQ(borrowing.getSize(), 0u);

    // takeData of a borrowed block gives the caller an owned copy to free.
    unsigned char* copy = taker.takeData();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, caller);
    EXPECT_EQ(std::memcmp(copy, caller, 4), 0);
    // The copy belongs to the caller after takeData, and free matches the way the buffer
    // allocates.
    std::free(copy);
    EXPECT_EQ(taker.getData(), nullptr);
    EXPECT_FALSE(taker.isBorrowed());

    // takeData of an owned block hands over that very block.
    DataBuffer owned;
    ASSERT_TRUE(owned.append("abc", 3));
    const unsigned char* before = owned.getData();
    unsigned char* block = owned.takeData();
    EXPECT_EQ(block, before);
    std::free(block);
    EXPECT_EQ(owned.getSize(), 0u);

    // copyFrom makes an owned copy with the other's capacity.
    DataBuffer src;
    // A capacity of 50 with only 3 bytes in use tells a copy of the capacity apart from a copy
    // fitted to the length.
    ASSERT_TRUE(src.ensureBuffer(50));
    ASSERT_TRUE(src.append("xyz", 3));
    DataBuffer dst;
    ASSERT_TRUE(dst.borrowData(caller, 4));
    ASSERT_TRUE(dst.copyFrom(src));
    EXPECT_FALSE(dst.isBorrowed());
    EXPECT_EQ(dst.getCapacity(), 50u);
    EXPECT_TRUE(dst.equals(src));
    EXPECT_NE(dst.getData(), src.getData());

    // takeFromOrClear with null keeps the block but empties it.
    const unsigned char* kept = dst.getData();
    ASSERT_TRUE(dst.takeFromOrClear(nullptr));
    EXPECT_EQ(dst.getSize(), 0u);
    EXPECT_EQ(dst.getData(), kept);

    // abandonData forgets a block whose ownership moved elsewhere.
    DataBuffer giver;
    ASSERT_TRUE(giver.append("q", 1));
    // The pointer has to be saved first, since getData() gives null after abandonData and the
    // block could no longer be freed.
    unsigned char* moved = giver.getData();
    giver.abandonData();
    EXPECT_EQ(giver.getData(), nullptr);
    std::free(moved);

    // freeData drops everything.
    src.freeData();
    EXPECT_EQ(src.getData(), nullptr);
    EXPECT_EQ(src.getCapacity(), 0u);

    // secureClear zeroes what was held.
    DataBuffer secret;
    ASSERT_TRUE(secret.append("key!", 4));
    secret.secureClear();
    EXPECT_EQ(secret.getSize(), 0u);
    // secureClear sets the length to 0 but keeps the block. Raising the length again brings the
    // same four bytes back into view, and they must now be zero.
    secret.setDataSize(4);
    EXPECT_TRUE(secret.equalsBytes("\0\0\0\0", 4));
}

TEST(DataBuffer, AppendingFromItselfSurvivesGrowth) {
    DataBuffer db;
    makeFull(db, 30);
    // The source lies in the block that growth replaces.
    ASSERT_TRUE(db.append(db.getData(), db.getSize()));
    EXPECT_EQ(db.getSize(), 60u);
    EXPECT_EQ(db.getData()[59], 'x');

    DataBuffer exact;
    ASSERT_TRUE(exact.appendExact("abcd", 4));
    // appendExact left no spare room, so this call grows as well; the source is "bcd" inside the
    // block being replaced.
    ASSERT_TRUE(exact.appendExact(exact.getData() + 1, 3));
    EXPECT_TRUE(exact.equalsBytes("abcdbcd", 7));
    // Prepending also shifts the old bytes, so the source at offset 4 must be read as it was
    // before the move.
    ASSERT_TRUE(exact.prepend(exact.getData() + 4, 3));
    EXPECT_TRUE(exact.equalsBytes("bcdabcdbcd", 10));
}

TEST(DataBuffer, AccessAndTests) {
    DataBuffer db;
    EXPECT_EQ(db.getDataAt(0), nullptr);
    // An empty buffer answers 0 for its first and last byte, the same as for a real zero byte;
    // callers that care must look at the size.
    EXPECT_EQ(db.firstByte(), 0);
    EXPECT_EQ(db.lastByte(), 0);
    EXPECT_FALSE(db.containsByte('a'));
    EXPECT_TRUE(db.is7bit());
    EXPECT_FALSE(db.containsSubstring("", 0)); // no block
    // Null counts as equal when both lengths are zero, but not when a length is given, as checked
    // further down.
    EXPECT_TRUE(db.equalsBytes(nullptr, 0));

    ASSERT_TRUE(db.append("hello world", 11));
    EXPECT_EQ(*db.getDataAt(4), 'o');
    EXPECT_EQ(db.getDataAt(11), nullptr);
    EXPECT_EQ(db.firstByte(), 'h');
    EXPECT_EQ(db.lastByte(), 'd');
    EXPECT_TRUE(db.containsByte('w'));
    EXPECT_FALSE(db.containsByte('z'));
    EXPECT_TRUE(db.is7bit());
    EXPECT_FALSE(db.equalsBytes(nullptr, 11));
    // Equality needs the same length; a matching beginning is not enough.
    EXPECT_FALSE(db.equalsBytes("hello", 5));
    EXPECT_FALSE(db.equalsBytes("", 0));

    struct {
        const char* s;
        // Only this many leading bytes are searched, and 0 means the whole buffer. "world" takes
        // up bytes 6 to 10, so a limit of 11 finds it and 10 cuts off its last letter. A limit
        // beyond the length, such as 20, does no harm.
        uint32_t limit;
        bool found;
    } const search[] = {
        {"world", 0, true}, {"world", 11, true},  {"world", 10, false}, {"hello", 5, true},
        {"", 3, true},      {"worlds", 0, false}, {nullptr, 0, false},  {"o w", 20, true},
    };
    for (const auto& c : search)
        EXPECT_EQ(db.containsSubstring(c.s, c.limit), c.found)
            << (c.s ? c.s : "(null)") << " limit " << c.limit;

    // 0x80 is the lowest byte value with the high bit set.
    ASSERT_TRUE(db.appendByte(0x80));
    EXPECT_FALSE(db.is7bit());

    DataBuffer other;
    ASSERT_TRUE(other.append(db.getData(), db.getSize()));
    EXPECT_TRUE(db.equals(other));
    other.shorten(1);
    EXPECT_FALSE(db.equals(other));
}

// The test goes through long texts in steps: a high byte is found wherever
// it lies, in a step or in the rest after the last one, and so is a NUL by
// the form that refuses it (among bytes of 1, whose neighbours borrow).
TEST(DataBuffer, SevenBitTestFindsAHighByteAnywhere) {
    for (const char fill : {'a', '\x01'}) {
        // Trying each length from 0 to 100 with each position in it covers bytes in the first
        // step, in later ones and in the remainder, without the test having to know the step size.
        for (uint32_t n = 0; n <= 100; ++n) {
            DataBuffer db;
            ASSERT_TRUE(db.appendCharN(fill, n));
            // The pointer stays valid throughout the inner loop, which overwrites single bytes and
            // never grows the buffer.
            const unsigned char* p = db.getData();
            EXPECT_TRUE(db.is7bit()) << n;
            EXPECT_TRUE(bytesAre7bitWithoutNul(p, n)) << n;
            for (uint32_t at = 0; at < n; ++at) {
                for (unsigned char high : {0x80, 0xFF}) {
                    db.getData()[at] = high;
                    EXPECT_FALSE(db.is7bit()) << n << " at " << at;
                    EXPECT_FALSE(bytesAre7bitWithoutNul(p, n)) << n << " at " << at;
                }
                // Zero is a 7-bit value, so the two tests must give different answers here.
                db.getData()[at] = 0;
                EXPECT_TRUE(db.is7bit()) << n << " at " << at;
                EXPECT_FALSE(bytesAre7bitWithoutNul(p, n)) << n << " at " << at;
                // The highest value both tests accept. It also leaves this position harmless, so
                // that the next round is decided by its own byte alone.
                db.getData()[at] = 0x7F;
                EXPECT_TRUE(db.is7bit()) << n << " at " << at;
                EXPECT_TRUE(bytesAre7bitWithoutNul(p, n)) << n << " at " << at;
            }
        }
    }
}

TEST(DataBuffer, RemovingInPlace) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything; each
        // gets a fresh buffer holding "abcdefghij".
        void (*op)(DataBuffer&);
        const char* expected;
    } const cases[] = {
        {"shorten 3", [](DataBuffer& d) { d.shorten(3); }, "abcdefg"},
        {"shorten all", [](DataBuffer& d) { d.shorten(99); }, ""},
        {"discardFront 4", [](DataBuffer& d) { d.discardFront(4); }, "efghij"},
        {"discardFront all", [](DataBuffer& d) { d.discardFront(10); }, ""},
        {"removeChunk middle", [](DataBuffer& d) { d.removeChunk(2, 3); }, "abfghij"},
        {"removeChunk past end", [](DataBuffer& d) { d.removeChunk(6, 50); }, "abcdef"},
        {"removeChunk negative", [](DataBuffer& d) { d.removeChunk(-1, 2); }, "abcdefghij"},
        {"removeChunk zero", [](DataBuffer& d) { d.removeChunk(2, 0); }, "abcdefghij"},
        {"removeChunk beyond", [](DataBuffer& d) { d.removeChunk(10, 1); }, "abcdefghij"},
        {"replaceByte", [](DataBuffer& d) { d.replaceByte('c', '#'); }, "ab#defghij"},
        {"reverse", [](DataBuffer& d) { d.reverse(); }, "jihgfedcba"},
        {"byteSwap32 tail 2", [](DataBuffer& d) { d.byteSwap32(); }, "dcbahgfeji"},
        {"byteSwap32 tail 3",
         [](DataBuffer& d) {
             // Seven bytes remain: "abcd" becomes "dcba", and the rest of three, "efg", is
             // reversed too and becomes "gfe".
             d.shorten(3);
             d.byteSwap32();
         },
         "dcbagfe"},
        {"byteSwap32 tail 1",
         [](DataBuffer& d) {
             // Nine bytes remain, and the single byte after two groups of four stays as it is.
             d.shorten(1);
             d.byteSwap32();
         },
         "dcbahgfei"},
    };
    for (const auto& c : cases) {
        DataBuffer db;
        ASSERT_TRUE(db.append("abcdefghij", 10));
        c.op(db);
        // strlen gives the right length because none of the expected texts contains a NUL.
        EXPECT_TRUE(db.equalsBytes(c.expected, static_cast<uint32_t>(std::strlen(c.expected))))
            << c.name << ": got "
            << std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
    }
}

TEST(DataBuffer, XorOf) {
    DataBuffer a, b, out;
    ASSERT_TRUE(a.append("\x0F\xF0\xAA", 3));
    ASSERT_TRUE(b.append("\xFF\xFF\x55", 3));
    ASSERT_TRUE(out.append("old", 3));
    // The result replaces "old" rather than following it: 0F^FF is F0, F0^FF is 0F and AA^55 is
    // FF.
    ASSERT_TRUE(out.xorOf(a, b));
    EXPECT_TRUE(out.equalsBytes("\xF0\x0F\xFF", 3));

    // Different lengths: false and nothing changes.
    ASSERT_TRUE(b.appendByte(1));
    EXPECT_FALSE(out.xorOf(a, b));
    EXPECT_TRUE(out.equalsBytes("\xF0\x0F\xFF", 3));

    // Operands may be the target itself.
    ASSERT_TRUE(a.xorOf(a, out));
    EXPECT_TRUE(a.equalsBytes("\xFF\xFF\x55", 3));
    ASSERT_TRUE(a.xorOf(a, a));
    EXPECT_TRUE(a.equalsBytes("\0\0\0", 3));

    DataBuffer e1, e2;
    // Two empty operands have equal lengths, so the call succeeds and empties the target.
    ASSERT_TRUE(out.xorOf(e1, e2));
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(DataBuffer, Utf16Operations) {
    DataBuffer db;
    ASSERT_TRUE(db.appendUtf16WithNul(u"a\u20ACb"));
    // Units are stored low byte first, so U+20AC becomes AC 20. The literal is split after \x20
    // because the letter b would otherwise be read as another hex digit.
    EXPECT_TRUE(db.equalsBytes("a\0\xAC\x20"
                               "b\0\0\0",
                               8));
    // A null text adds just the two-byte terminator, taking the size from 8 to 10.
    ASSERT_TRUE(db.appendUtf16WithNul(nullptr));
    EXPECT_EQ(db.getSize(), 10u);

    db.clear();
    ASSERT_TRUE(db.appendUtf16WithNul(u"x/y/z"));
    db.replaceUtf16Unit(u'/', u'\\');
    EXPECT_TRUE(db.equalsBytes("x\0\\\0y\0\\\0z\0\0\0", 12));
    db.replaceUtf16Unit(u'x', 0); // a zero replacement is refused
    EXPECT_EQ(db.firstByte(), 'x');

    // The y is the third unit, at byte 4. It is overwritten with zero and the length becomes 4 + 2
    // = 6.
    db.chopAtUtf16Unit(u'y');
    // The unit found becomes the terminator, and the length counts it.
    EXPECT_TRUE(db.equalsBytes("x\0\\\0\0\0", 6));
    db.chopAtUtf16Unit(u'q'); // absent: unchanged
    EXPECT_EQ(db.getSize(), 6u);

    DataBuffer one;
    ASSERT_TRUE(one.appendByte('/'));
    one.replaceUtf16Unit(u'/', u'x'); // fewer than 2 bytes
    EXPECT_EQ(one.firstByte(), '/');
}

// Every UTF-16 code unit, surrogates included, against Python's encoder.
TEST(DataBuffer, AppendUtf8CharMatchesPython) {
    DataBuffer db;
    uint32_t total = 0;
    // The units are passed one at a time, so surrogates are never paired and each is encoded on
    // its own in three bytes. The returned counts must add up to 128 + 1920 * 2 + 63488 * 3 =
    // 194432.
    for (uint32_t u = 0; u < 0x10000; ++u)
        total += db.appendUtf8Char(static_cast<char16_t>(u));
    ASSERT_EQ(total, db.getSize());
    std::string expected =
        runCommand("python3 -c \"import sys; sys.stdout.buffer.write(''.join(chr(i) for i in "
                   "range(65536)).encode('utf-8', 'surrogatepass'))\"");
    // Comparing sizes first keeps memcmp within both blocks and also catches a Python run that
    // gave no output.
    ASSERT_EQ(expected.size(), db.getSize());
    EXPECT_EQ(std::memcmp(expected.data(), db.getData(), expected.size()), 0);
}

// Hex against Python's binascii, across the 500-character piece boundary.
TEST(DataBuffer, HexMatchesBinascii) {
    // Each byte becomes two characters, so 249, 250 and 251 bytes lie just below, on and above 500
    // characters.
    const uint32_t lengths[] = {0, 1, 249, 250, 251, 500, 1000, 4097};
    // The script is handed to the shell in single quotes, so it must not contain any itself.
    std::string script = "import binascii\nfor n in (";
    for (uint32_t n : lengths)
        script += std::to_string(n) + ",";
    script += "):\n print(binascii.hexlify(bytes((i * 37 + 11) & 255 for i in "
              "range(n))).decode().upper())\n";
    std::string out = runCommand("python3 -c '" + script + "'");
    size_t pos = 0;
    for (uint32_t n : lengths) {
        // The script prints one line per length in the same order; length 0 gives an empty line,
        // which still has to be consumed.
        size_t eol = out.find('\n', pos);
        ASSERT_NE(eol, std::string::npos) << "oracle output ended early";
        std::string expected = out.substr(pos, eol - pos);
        pos = eol + 1;

        DataBuffer db;
        std::vector<unsigned char> data = pattern(n);
        ASSERT_TRUE(db.append(data.data(), n));
        // The text already present shows that the hex digits are appended and do not replace what
        // is there.
        StringBuffer viaBuffer("pre:");
        ASSERT_TRUE(db.appendHexTo(viaBuffer));
        EXPECT_EQ(std::string(viaBuffer.getString()), "pre:" + expected) << n;
        StringBuffer viaFree;
        ASSERT_TRUE(appendHexUpper(data.data(), n, viaFree));
        EXPECT_EQ(std::string(viaFree.getString()), expected) << n;
    }
}

TEST(DataBuffer, AppendSbAndRanges) {
    StringBuffer sb("text");
    DataBuffer db;
    ASSERT_TRUE(db.appendSb(sb));
    ASSERT_TRUE(db.appendSb(StringBuffer()));
    EXPECT_TRUE(db.equalsBytes("text", 4));

    DataBuffer src;
    ASSERT_TRUE(src.append("0123456789", 10));
    // Five bytes are asked for from offset 8, but the source has ten, so "89" is added.
    ASSERT_TRUE(db.appendRange(src, 8, 5));  // at most what is there
    ASSERT_TRUE(db.appendRange(src, 10, 5)); // offset at the end: nothing
    ASSERT_TRUE(db.appendRange(src, 2, 3));
    EXPECT_TRUE(db.equalsBytes("text89234", 9));
    ASSERT_TRUE(db.appendDb(src));
    EXPECT_EQ(db.getSize(), 19u);
}

// --- Padding ---

struct PadParam {
    // 0 fills with the pad count, 1 with random bytes ending in the count, 2 with random bytes
    // alone, 3 with zeros and 4 with spaces.
    int scheme;
    int blockSize;
};

class DataBufferPadding : public ::testing::TestWithParam<PadParam> {};

TEST_P(DataBufferPadding, RoundTripOverLengths) {
    const int scheme = GetParam().scheme;
    const int bs = GetParam().blockSize;
    // Going up to 40 passes at least two whole blocks for both sizes, so exact multiples come up
    // as well as every remainder.
    for (uint32_t len = 0; len <= 40; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        const std::vector<unsigned char> data = pattern(len);
        DataBuffer db;
        ASSERT_TRUE(db.append(data.data(), len));
        ASSERT_TRUE(db.padForEncryption(scheme, bs));

        const uint32_t r = len % bs;
        const uint32_t full = bs - r;
        const bool alwaysPads = scheme == 0 || scheme == 1;
        // Schemes 0 and 1 add a whole block when the data already fills its blocks, so there is
        // always a count to read back: 16 bytes with block 16 become 32. The others add nothing
        // then. With 5 bytes and block 8, all of them add 3.
        const uint32_t p = alwaysPads ? full : (r == 0 ? 0 : full);
        ASSERT_EQ(db.getSize(), len + p);
        EXPECT_EQ(db.getSize() % bs, 0u);
        EXPECT_EQ(std::vector<unsigned char>(db.getData(), db.getData() + len), data);
        const unsigned char* pad = db.getData() + len;
        for (uint32_t i = 0; i < p; ++i) {
            switch (scheme) {
            case 0:
                EXPECT_EQ(pad[i], p);
                break;
            case 1:
                // Only the last byte is predictable here; the bytes before it are random, and for
                // scheme 2 all of them are, so it has no case.
                if (i == p - 1) {
                    EXPECT_EQ(pad[i], p);
                }
                break;
            case 3:
                EXPECT_EQ(pad[i], 0);
                break;
            case 4:
                EXPECT_EQ(pad[i], ' ');
                break;
            }
        }

        ASSERT_TRUE(db.unpadAfterDecryption(scheme, bs));
        if (alwaysPads) {
            EXPECT_EQ(bytesOf(db), data);
        } else {
            // Schemes 2 to 4 cannot be told from data and stay in place.
            EXPECT_EQ(db.getSize(), len + p);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SchemesAndBlocks, DataBufferPadding,
                         ::testing::Values(PadParam{0, 8}, PadParam{0, 16}, PadParam{1, 8},
                                           PadParam{1, 16}, PadParam{2, 8}, PadParam{2, 16},
                                           PadParam{3, 8}, PadParam{3, 16}, PadParam{4, 8},
                                           PadParam{4, 16}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // two numbers are joined with one.
                             return "scheme" + std::to_string(info.param.scheme) + "_block" +
                                    std::to_string(info.param.blockSize);
                         });

TEST(DataBuffer, PaddingBlockSizeAndUnknownScheme) {
    DataBuffer db;
    ASSERT_TRUE(db.append("12345", 5));
    // Five bytes are filled up to 16 although 32 was asked for, so the pad count in the last byte
    // is 11.
    ASSERT_TRUE(db.padForEncryption(0, 32)); // anything but 8 means 16
    EXPECT_EQ(db.getSize(), 16u);
    EXPECT_EQ(db.lastByte(), 11);
    ASSERT_TRUE(db.padForEncryption(7, 16)); // unknown scheme: nothing
    EXPECT_EQ(db.getSize(), 16u);
    ASSERT_TRUE(db.unpadAfterDecryption(7, 16));
    EXPECT_EQ(db.getSize(), 16u);
}

// The filler of schemes 1 and 2 comes from the OS random source, so two
// paddings of the same data differ (15 equal random bytes: 2^-120).
TEST(DataBuffer, RandomPaddingIsNotRepeated) {
    for (int scheme : {1, 2}) {
        DataBuffer a, b;
        ASSERT_TRUE(a.appendByte('k'));
        ASSERT_TRUE(b.appendByte('k'));
        ASSERT_TRUE(a.padForEncryption(scheme, 16));
        ASSERT_TRUE(b.padForEncryption(scheme, 16));
        ASSERT_EQ(a.getSize(), 16u);
        // Compares bytes 1 to 14 and leaves out the last one, which under scheme 1 is the count 15
        // in both buffers.
        EXPECT_NE(std::memcmp(a.getData() + 1, b.getData() + 1, 14), 0) << scheme;
    }
}

// Wrong padding is reported and nothing is cut.
TEST(DataBuffer, BadPaddingIsRejected) {
    struct Case {
        const char* name;
        int scheme;
        int blockSize;
        // Most rows break one rule about the last byte, the count. In "pad byte differs" the count
        // is 5, so the padding starts at index 2 and the 4 at index 4 gives it away; in "first pad
        // byte differs" the wrong byte sits right where the padding begins.
        std::vector<unsigned char> bytes;
    } const cases[] = {
        {"empty", 0, 16, {}},
        {"count zero", 0, 16, {1, 2, 3, 0}},
        {"count above block 16", 0, 16, std::vector<unsigned char>(32, 17)},
        {"count above block 8", 0, 8, std::vector<unsigned char>(16, 9)},
        {"count above length", 0, 16, {4, 4, 4}},
        {"count 200 in 16 bytes", 0, 16, std::vector<unsigned char>(16, 200)},
        {"pad byte differs", 0, 16, {'a', 'b', 5, 5, 4, 5, 5}},
        {"first pad byte differs", 0, 8, {'a', 'b', 'c', 'd', 4, 5, 5, 5, 5}},
        {"scheme 1 empty", 1, 16, {}},
        {"scheme 1 count zero", 1, 8, {9, 9, 9, 0}},
        {"scheme 1 count above block", 1, 8, std::vector<unsigned char>(16, 12)},
        {"scheme 1 count above length", 1, 16, {1, 9}},
    };
    for (const auto& c : cases) {
        DataBuffer db;
        ASSERT_TRUE(db.append(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
        EXPECT_FALSE(db.unpadAfterDecryption(c.scheme, c.blockSize)) << c.name;
        // The bytes are compared in full, since a rejected call must leave the length as well as
        // the contents alone.
        EXPECT_EQ(bytesOf(db), c.bytes) << c.name;
    }

    // Scheme 1 checks only the count: its filler is random.
    DataBuffer ok;
    // The last byte says 3, so three bytes go, whatever the two before it hold.
    ASSERT_TRUE(ok.append("ab\x01\x02\x03", 5));
    EXPECT_TRUE(ok.unpadAfterDecryption(1, 8));
    EXPECT_TRUE(ok.equalsBytes("ab", 2));
}

// --- Guard ---

TEST(DataBufferDeathTest, CorruptGuardStopsTheProcess) {
    // In this style the child runs the test binary afresh instead of carrying on from a fork,
    // which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DataBuffer db;
            DataBufferTestPeer::corruptGuard(db);
            db.append("x", 1);
        },
        "DataBuffer guard byte corrupt");
    // The check is not tied to append: padding a damaged buffer has to stop the process as well.
    EXPECT_DEATH(
        {
            DataBuffer db;
            DataBufferTestPeer::corruptGuard(db);
            EXPECT_TRUE(db.padForEncryption(0, 16));
        },
        "DataBuffer guard byte corrupt");
    // Here the target is intact and the source is damaged, so takeFrom must check the other
    // buffer's guard before taking its block.
    EXPECT_DEATH(
        {
            DataBuffer a;
            DataBuffer b;
            DataBufferTestPeer::corruptGuard(b);
            a.takeFrom(b);
        },
        "DataBuffer guard byte corrupt");
}

// Whole-buffer encoding by name, appended; base64 against RFC 4648's
// vectors, hex and quoted-printable on one sample.
TEST(DataBuffer, EncodeToByName) {
    struct Case {
        const char* name;
        std::string in;
        const char* out;
    } cases[] = {{"base64", "", ""},          {"base64", "f", "Zg=="},
                 {"base64", "fo", "Zm8="},    {"base64", "foobar", "Zm9vYmFy"},
                 {"hex", "\x01\xAB", "01AB"}, {"qp", "a=b", "a=3Db"}};
    for (const Case& c : cases) {
        DataBuffer d;
        d.append(c.in.data(), static_cast<uint32_t>(c.in.size()));
        // The leading ">" must survive, which shows that the encoded text is appended.
        StringBuffer out(">");
        EXPECT_TRUE(d.encodeTo(c.name, out)) << c.name;
        EXPECT_EQ(std::string(out.getString()), std::string(">") + c.out) << c.name;
    }
    DataBuffer d;
    d.append("x", 1);
    StringBuffer out;
    // An encoding name that is not known is reported by returning false.
    EXPECT_FALSE(d.encodeTo("rot13", out));
}
