/*
 * Exercises the containers through their public calls and checks links, contents and ownership.
 * ListCounted counts the values now alive in one static counter, so the tests that use it set it
 * to 0 first and read it again after a removal, a replacement or the end of a scope. names() turns
 * a list into strings while checking both link directions and the count, and find() picks the item
 * to remove. The StringPair and IntStr tests stand apart and check how empty strings and fresh
 * objects behave.
 */
#include "core/containers/IntStr.h"
#include "core/containers/NamedObject.h"
#include "core/containers/StringPair.h"
#include "core/containers/TS_List.h"
#include "core/containers/TS_ListItem.h"
#include "core/text/StringBuffer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// The destructor overrides a virtual one, so deleting a value through a TessaroObject pointer
// still lowers the counter. A leaked value leaves it too high and a double delete too low.
struct ListCounted : TessaroObject {
    static int live;
    ListCounted() { ++live; }
    ~ListCounted() override { --live; }
};
int ListCounted::live = 0;

// Names from the newest item to the oldest, checked against the walk the
// other way so both link directions stay consistent.
std::vector<std::string> names(const TS_List& list) {
    std::vector<std::string> forward, backward;
    for (TS_ListItem* i = list.getNewest(); i; i = i->getNext())
        forward.emplace_back(i->getValue()->getName());
    // getPrev() leads from older to newer, so each name goes in at the front. For a, b, c the walk
    // gives a, b, c and backward ends as c, b, a, the same order as forward.
    for (TS_ListItem* i = list.getOldest(); i; i = i->getPrev())
        backward.insert(backward.begin(), i->getValue()->getName());
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(static_cast<int32_t>(forward.size()), list.getCount());
    return forward;
}

// Returns an item the list still owns, the newest one if a name occurs twice. A missing name gives
// null, which removeItem() answers with false, so the expectation fails instead of the test
// crashing.
TS_ListItem* find(const TS_List& list, const char* name) {
    for (TS_ListItem* i = list.getNewest(); i; i = i->getNext())
        if (std::string(i->getValue()->getName()) == name) return i;
    return nullptr;
}

using V = std::vector<std::string>;

} // namespace

TEST(TS_List, AddAndRemoveKeepLinksAndOwnership) {
    ListCounted::live = 0;
    {
        // The inner scope destroys both lists before the last check of the counter.
        TS_List list;
        list.addNamedObject(nullptr);
        EXPECT_EQ(list.getCount(), 0);
        for (const char* n : {"a", "b", "c", "d"})
            list.addNamedObject(new NamedObject(n, new ListCounted));
        EXPECT_EQ(names(list), (V{"d", "c", "b", "a"}));
        EXPECT_EQ(ListCounted::live, 4);

        EXPECT_TRUE(list.removeItem(find(list, "b"))); // middle
        EXPECT_EQ(names(list), (V{"d", "c", "a"}));
        EXPECT_TRUE(list.removeItem(find(list, "d"))); // newest
        EXPECT_EQ(names(list), (V{"c", "a"}));
        EXPECT_TRUE(list.removeItem(find(list, "a"))); // oldest
        EXPECT_EQ(names(list), (V{"c"}));
        // Four values were added and three items removed, so one is left. A removal that only
        // unlinked the item would still show 4.
        EXPECT_EQ(ListCounted::live, 1);

        // An item of another list, or null, changes nothing.
        TS_List other;
        other.addNamedObject(new NamedObject("x", new ListCounted));
        EXPECT_FALSE(list.removeItem(other.getNewest()));
        EXPECT_FALSE(list.removeItem(nullptr));
        EXPECT_EQ(names(list), (V{"c"}));
        EXPECT_EQ(names(other), (V{"x"}));

        EXPECT_TRUE(list.removeItem(find(list, "c"))); // the only one
        EXPECT_EQ(list.getNewest(), nullptr);
        EXPECT_EQ(list.getOldest(), nullptr);
        // Adding to a list that has become empty must set both ends again, and names() would show
        // an end left null.
        list.addNamedObject(new NamedObject("e", new ListCounted));
        EXPECT_EQ(names(list), (V{"e"}));
        EXPECT_TRUE(list.getNewest()->sameValue(list.getOldest()));
        EXPECT_FALSE(list.getNewest()->sameValue(other.getNewest()));
        EXPECT_FALSE(list.getNewest()->sameValue(nullptr));
        // The values of "e" and of "x" in the other list are alive, while that of "c" went with
        // its item.
        EXPECT_EQ(ListCounted::live, 2);
    }
    // Both lists deleted their items, names and values.
    EXPECT_EQ(ListCounted::live, 0);
}

TEST(NamedObject, NameAndValueOwnership) {
    ListCounted::live = 0;
    {
        NamedObject noName(nullptr, nullptr);
        EXPECT_STREQ(noName.getName(), "");
        EXPECT_EQ(noName.getNameSb(), nullptr);
        EXPECT_EQ(noName.getValue(), nullptr);

        NamedObject obj("key", new ListCounted);
        EXPECT_STREQ(obj.getName(), "key");
        TessaroObject* v = obj.getValue();
        obj.setValue(v); // same object: kept, not deleted
        EXPECT_EQ(obj.getValue(), v);
        EXPECT_EQ(ListCounted::live, 1);
        obj.setValue(new ListCounted); // replaces and deletes the old one
        EXPECT_EQ(ListCounted::live, 1);
        obj.setValue(nullptr);
        EXPECT_EQ(ListCounted::live, 0);
        // Leaves a value in place so that the destructor of obj has something to delete.
        obj.setValue(new ListCounted);
    }
    EXPECT_EQ(ListCounted::live, 0);
}

TEST(StringPair, EmptySidesAreAbsent) {
    struct Case {
        const char* name;
        const char* value;
        bool hasName, hasValue;
    };
    const Case cases[] = {{"n", "v", true, true},
                          {"", "v", false, true},
                          {nullptr, nullptr, false, false},
                          {"n", "", true, false}};
    for (const Case& c : cases) {
        StringPair p(c.name, c.value);
        EXPECT_EQ(p.peekNameSb() != nullptr, c.hasName);
        EXPECT_EQ(p.peekValueSb() != nullptr, c.hasValue);
        EXPECT_STREQ(p.getName(), c.hasName ? c.name : "");
        EXPECT_STREQ(p.getValue(), c.hasValue ? c.value : "");

        // The writing getters make a missing side and keep an existing one.
        StringBuffer* name = p.getNameSb();
        // From here on both sides exist, even where the case began with null or "". The peek calls
        // before this had to leave an absent side absent.
        StringBuffer* value = p.getValueSb();
        ASSERT_NE(name, nullptr);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(p.peekNameSb(), name);
        EXPECT_EQ(p.peekValueSb(), value);
        EXPECT_EQ(p.getNameSb(), name);
        EXPECT_STREQ(name->getString(), c.hasName ? c.name : "");
        EXPECT_STREQ(value->getString(), c.hasValue ? c.value : "");
        // The buffer belongs to the pair, so the change shows through getValue(): "v" becomes
        // "vw", and an absent value becomes "w".
        value->append("w");
        EXPECT_STREQ(p.getValue(), c.hasValue ? (std::string(c.value) + "w").c_str() : "w");
    }
}

TEST(IntStr, StartsEmpty) {
    IntStr s;
    EXPECT_EQ(s.m_score, 0);
    EXPECT_EQ(s.m_str.getSize(), 0);
    s.m_str.append("mx1.example.com");
    s.m_score = 10;
    EXPECT_STREQ(s.m_str.getString(), "mx1.example.com");
}

// Emptying a list deletes every item with its value and leaves a list that
// works as a new one.
TEST(TS_List, RemoveAllAndDetachAllEmptyAndStayUsable) {
    ListCounted::live = 0;
    TS_List list;
    // Emptying a list that holds nothing must work too.
    list.removeAll();
    for (const char* n : {"a", "b", "c"})
        list.addNamedObject(new NamedObject(n, new ListCounted));
    list.removeAll();
    EXPECT_EQ(ListCounted::live, 0);
    EXPECT_EQ(names(list), V{});
    EXPECT_EQ(list.getNewest(), nullptr);
    EXPECT_EQ(list.getOldest(), nullptr);
    list.addNamedObject(new NamedObject("d", new ListCounted));
    EXPECT_EQ(names(list), (V{"d"}));

    // Detaching hands the items over, newest first, and deletes nothing.
    list.addNamedObject(new NamedObject("e", new ListCounted));
    // detachAll() gets a bare pointer and no size, so the array needs room for every item in the
    // list, here "d" and "e".
    std::vector<TS_ListItem*> items(2);
    list.detachAll(items.data());
    EXPECT_EQ(names(list), V{});
    EXPECT_EQ(list.getNewest(), nullptr);
    EXPECT_EQ(list.getOldest(), nullptr);
    EXPECT_EQ(ListCounted::live, 2);
    EXPECT_STREQ(items[0]->getValue()->getName(), "e");
    EXPECT_STREQ(items[1]->getValue()->getName(), "d");
    // The caller owns detached items. Deleting one also deletes its named object and value, which
    // brings the counter from 2 to 0.
    for (TS_ListItem* item : items)
        delete item;
    EXPECT_EQ(ListCounted::live, 0);
    list.addNamedObject(new NamedObject("f", new ListCounted));
    EXPECT_EQ(names(list), (V{"f"}));
    list.removeAll();
}
