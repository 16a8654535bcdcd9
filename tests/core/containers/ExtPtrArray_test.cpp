/*
 * Tests a growable array of object pointers, mainly who deletes the items and when. An array told
 * to own its items deletes what it still holds when destroyed; otherwise they stay with the caller
 * unless removeAllObjects is called. Items taken out by removal, pop or replacement belong to the
 * caller in both cases. A live-instance counter makes mistakes visible, and the remaining tests
 * cover growth, raw memory blocks, sorting and logging.
 */
#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// Counts live instances so ownership mistakes show as a wrong count; ASan
// reports the double delete or leak itself.
struct Tracked : TessaroObject {
    static int live;
    int32_t id;
    explicit Tracked(int32_t i) : id(i) { ++live; }
    ~Tracked() override { --live; }
};
int Tracked::live = 0;

// Gives -1 for a null slot as well as for an index out of range, so real ids in these tests must
// not be -1.
int32_t idAt(const ExtPtrArray& a, int32_t i) {
    auto* t = static_cast<Tracked*>(a.elementAt(i));
    return t ? t->id : -1;
}

std::vector<int32_t> ids(const ExtPtrArray& a) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < a.getSize(); ++i)
        v.push_back(idAt(a, i));
    return v;
}

} // namespace

TEST(ExtPtrArray, GrowthDoublesUntilStepCap) {
    struct Case {
        int32_t appends, capacity, growBy;
    };
    // Growth adds the step and then sets the step to the new capacity, up to the cap. The 6th
    // append gives 5 + 5 = 10; the 81921st gives 81920 + 81920 = 163840 and a step of 100,000, so
    // the next growth reaches 263840.
    const Case cases[] = {
        {1, 5, 5},
        {5, 5, 5},
        {6, 10, 10},
        {11, 20, 20},
        {21, 40, 40},
        {41, 80, 80},
        {81920, 81920, 81920},
        // 5 * 2^15 exceeds the cap: the step stops at 100,000 and stays.
        {81921, 163840, 100000},
        {163841, 263840, 100000},
        {263841, 363840, 100000},
    };
    for (const Case& c : cases) {
        ExtPtrArray a;
        for (int32_t i = 0; i < c.appends; ++i)
            a.appendPtr(nullptr);
        EXPECT_EQ(a.getSize(), c.appends);
        EXPECT_EQ(a.getCapacity(), c.capacity) << c.appends << " appends";
        EXPECT_EQ(a.getGrowBy(), c.growBy) << c.appends << " appends";
    }
}

TEST(ExtPtrArray, SizedConstructorAllocatesAtOnce) {
    ExtPtrArray a(3, 0);
    EXPECT_EQ(a.getCapacity(), 3);
    // A step of 0 could not grow the array, so it is replaced by 5.
    EXPECT_EQ(a.getGrowBy(), 5);
    ASSERT_NE(a.getItems(), nullptr);
    EXPECT_EQ(a.getItems()[2], nullptr);
    ExtPtrArray b(0, 7);
    // A requested capacity of 0 likewise becomes 5.
    EXPECT_EQ(b.getCapacity(), 5);
    for (int i = 0; i < 6; ++i)
        b.appendPtr(nullptr);
    EXPECT_EQ(b.getCapacity(), 12); // 5 + 7
    EXPECT_EQ(b.getGrowBy(), 12);
}

TEST(ExtPtrArray, IndexOperations) {
    ExtPtrArray a;
    // Whatever is left at the end of the test is deleted by the array; items taken out must be
    // deleted here.
    a.setOwnsItems(true);
    EXPECT_EQ(a.elementAt(0), nullptr);
    EXPECT_EQ(a.lastElement(), nullptr);
    EXPECT_EQ(a.pop(), nullptr);
    EXPECT_EQ(a.removeAt(0), nullptr);

    // setAt beyond the end pads with nulls.
    a.setAt(3, new Tracked(3));
    EXPECT_EQ(ids(a), (std::vector<int32_t>{-1, -1, -1, 3}));

    // insertAt clamps its index.
    a.insertAt(-5, new Tracked(10));
    a.insertAt(100, new Tracked(20));
    a.insertAt(2, new Tracked(30));
    EXPECT_EQ(ids(a), (std::vector<int32_t>{10, -1, 30, -1, -1, 3, 20}));
    EXPECT_EQ(idAt(a, 7), -1);
    EXPECT_EQ(a.elementAt(-1), nullptr);

    // setAt replaces without deleting: the caller keeps the old item.
    TessaroObject* old = a.elementAt(0);
    a.setAt(0, new Tracked(11));
    delete old;

    // Removal passes ownership to the caller, and the unique_ptr takes care of the delete.
    std::unique_ptr<TessaroObject> removed(a.removeAt(2));
    EXPECT_EQ(static_cast<Tracked*>(removed.get())->id, 30);
    std::unique_ptr<TessaroObject> last(a.pop());
    EXPECT_EQ(static_cast<Tracked*>(last.get())->id, 20);
    EXPECT_EQ(ids(a), (std::vector<int32_t>{11, -1, -1, -1, 3}));
    EXPECT_EQ(idAt(a, a.getSize() - 1), 3);
    EXPECT_EQ(static_cast<Tracked*>(a.lastElement())->id, 3);
    EXPECT_EQ(a.removeAt(5), nullptr);
    EXPECT_EQ(a.getSize(), 5);
    // Slots vacated by removals hold null again.
    EXPECT_EQ(a.getItems()[5], nullptr);
}

TEST(ExtPtrArray, OwnershipAndClearing) {
    // The counter is shared by the tests in this program, so it starts from a known value.
    Tracked::live = 0;
    {
        ExtPtrArray owning;
        owning.setOwnsItems(true);
        for (int i = 0; i < 12; ++i)
            owning.appendPtr(new Tracked(i));
        // A null among owned items must not disturb the destructor or the count.
        owning.appendPtr(nullptr);
        EXPECT_EQ(Tracked::live, 12);
    }
    EXPECT_EQ(Tracked::live, 0);

    ExtPtrArray borrowing;
    // These live on the stack, so the array must let go of them without deleting.
    Tracked a(1), b(2);
    borrowing.appendPtr(&a);
    borrowing.appendPtr(&b);
    borrowing.removeAllNoDelete();
    EXPECT_EQ(borrowing.getSize(), 0);
    EXPECT_EQ(Tracked::live, 2);

    // removeAllObjects deletes even in an array that does not own its items,
    // and the array stays usable.
    borrowing.appendPtr(new Tracked(3));
    borrowing.appendPtr(new Tracked(4));
    borrowing.removeAllObjects();
    EXPECT_EQ(borrowing.getSize(), 0);
    EXPECT_EQ(Tracked::live, 2);
    borrowing.appendPtr(&a);
    EXPECT_EQ(idAt(borrowing, 0), 1);
    // Empties the array before the stack objects it points to go out of scope.
    borrowing.removeAllNoDelete();
}

TEST(ExtPtrArray, PlainBlocksAreFreedAsMemory) {
    ExtPtrArray a;
    for (const char* s : {"one", "two", "three"}) {
        // These are character arrays, not TessaroObject instances, so they must be released with
        // freeAllItems and not through a destructor call.
        char* block = new char[std::strlen(s) + 1];
        std::strcpy(block, s);
        a.appendBlock(block);
    }
    a.appendBlock(nullptr);
    EXPECT_STREQ(a.blockAt(1), "two");
    EXPECT_EQ(a.blockAt(9), nullptr);
    a.freeAllItems();
    EXPECT_EQ(a.getSize(), 0);
}

TEST(ExtPtrArray, SortPtrsOrdersItems) {
    ExtPtrArray a;
    a.setOwnsItems(true);
    for (int32_t v : {5, 1, 4, 2, 3})
        a.appendPtr(new Tracked(v));
    // The comparison receives the addresses of two slots, as with qsort, so it has to follow one
    // pointer before it can cast to the item type.
    a.sortPtrs([](const void* x, const void* y) {
        const auto* l = static_cast<const Tracked*>(*static_cast<TessaroObject* const*>(x));
        const auto* r = static_cast<const Tracked*>(*static_cast<TessaroObject* const*>(y));
        return l->id < r->id ? -1 : (l->id > r->id ? 1 : 0);
    });
    EXPECT_EQ(ids(a), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

namespace {
// Keeps the name and value of LogData calls as text, so a test can see what was logged and in
// which order.
struct RecordingLog : LogBase {
    std::vector<std::string> lines;
    bool LogData(const char* name, const char* value) override {
        lines.push_back(std::string(name) + "=" + value);
        return true;
    }
};
} // namespace

TEST(ExtPtrArray, LogStringsSkipsNulls) {
    ExtPtrArray a;
    a.setOwnsItems(true);
    a.appendPtr(new StringBuffer("first"));
    a.appendPtr(nullptr);
    a.appendPtr(new StringBuffer("second"));
    RecordingLog log;
    a.logStrings(log, "item");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"item=first", "item=second"}));
}
