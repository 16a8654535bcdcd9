/*
 * Fixes the exact behaviour of StringBuffer: how its block grows, how it treats NULs, null
 * pointers and its own text as input, and what its guard byte stops. Much of it is tables whose
 * rows hold a lambda, run on a buffer made for that row and compared over the full length through
 * text(). For number, hex, replacement and case rules, a python3 script supplies the expected
 * lines through pythonOutput and splitLines, and the line count is asserted before lines are used.
 * Private fields are reached only through StringBufferTestAccess.
 */
#include "core/text/StringBuffer.h"
#include "platform/errors.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
// Reaches the guard byte so a test can damage it the way a stray write would.
struct StringBufferTestAccess {
    // Returned by reference so that a test can both damage the byte and put it back.
    static uint8_t& guard(StringBuffer& sb) { return sb.m_guard; }
    // The offsets are measured on a live object. The destructor test applies them to the raw
    // storage afterwards, when the members may no longer be named.
    static size_t offsetOfGuard(StringBuffer& sb) {
        return reinterpret_cast<char*>(&sb.m_guard) - reinterpret_cast<char*>(&sb);
    }
    static size_t offsetOfText(StringBuffer& sb) {
        return reinterpret_cast<char*>(&sb.m_text) - reinterpret_cast<char*>(&sb);
    }
    static size_t offsetOfCapacity(StringBuffer& sb) {
        return reinterpret_cast<char*>(&sb.m_capacity) - reinterpret_cast<char*>(&sb);
    }
    static size_t offsetOfLength(StringBuffer& sb) {
        return reinterpret_cast<char*>(&sb.m_length) - reinterpret_cast<char*>(&sb);
    }
    static size_t offsetOfStep(StringBuffer& sb) {
        return reinterpret_cast<char*>(&sb.m_growthStep) - reinterpret_cast<char*>(&sb);
    }
};
} // namespace tessaro

using namespace tessaro;
using Access = StringBufferTestAccess;

namespace {

// Passing the size keeps bytes behind an embedded NUL; getString() alone would end the comparison
// there.
std::string text(const StringBuffer& sb) {
    return std::string(sb.getString(), sb.getSize());
}

// Runs a python3 script and returns what it printed.
std::string pythonOutput(const std::string& script) {
    // Runs that shared a file name would overwrite each other's script, so the name varies with
    // the gtest seed and the address of the script string.
    auto path = std::filesystem::temp_directory_path() /
                ("sb_oracle_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "_" + std::to_string(reinterpret_cast<uintptr_t>(&script)) + ".py");
    FILE* f = std::fopen(path.c_str(), "w");
    // Failure gives an empty text. The callers compare the number of lines with what they expect,
    // so this becomes a failed test and not a silent pass.
    if (!f) return "";
    std::fwrite(script.data(), 1, script.size(), f);
    // The file must be closed before python3 starts, otherwise part of the script could still sit
    // in the stdio buffer.
    std::fclose(f);
    std::string cmd = "python3 " + path.string();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        size_t n;
        // Output longer than the buffer arrives in several pieces, so reading goes on until fread
        // returns 0. Only standard output is captured; Python's error text does not get into the
        // result.
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove(path);
    return out;
}

// A final newline adds no empty entry, so "a\nb\n" gives two lines, while a blank line between
// others counts as one.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Lower-case digits match Python's hex(). The unsigned loop variable keeps the index for bytes
// from 0x80 up inside the table.
std::string toHex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

} // namespace

// ---- Construction and growth ----------------------------------------------

TEST(StringBuffer, ConstructionTable) {
    // The NUL in the middle shows that the constructors taking a length do not stop at it.
    const char bytes[] = {'a', 0, 'b'};
    StringBuffer tagged("xyz");
    tagged.setCharsetTag(StringBuffer::kTagUtf8);
    // A text's block is its length plus the NUL: "hello" gives 6 and the copy of an empty buffer
    // gives 1. The null C string is the exception with 4. A step of 0 is replaced by 200, and a
    // capacity of 0 makes both capacity and step 200. Copies take over the charset tag but start
    // with a step of 200.
    struct Case {
        const char* name;
        std::function<StringBuffer*()> make;
        int32_t capacity, length, step, tag;
    } cases[] = {
        {"default", [] { return new StringBuffer(); }, 202, 0, 202, 0},
        {"c string", [] { return new StringBuffer("hello"); }, 6, 5, 200, 0},
        {"null c string", [] { return new StringBuffer(static_cast<const char*>(nullptr)); }, 4, 0,
         200, 0},
        {"copy", [&] { return new StringBuffer(tagged); }, 4, 3, 200, 2},
        {"copy of empty",
         [] {
             StringBuffer e;
             e.setCharsetTag(StringBuffer::kTagUtf8);
             return new StringBuffer(e);
         },
         1, 0, 200, 2},
        {"bytes with step", [&] { return new StringBuffer(bytes, 3, 17); }, 4, 3, 17, 0},
        {"bytes, step 0", [&] { return new StringBuffer(bytes, 3, 0); }, 4, 3, 200, 0},
        {"capacity", [] { return new StringBuffer(int32_t{64}); }, 64, 0, 64, 0},
        {"capacity 0", [] { return new StringBuffer(int32_t{0}); }, 200, 0, 200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer* sb = c.make();
        EXPECT_EQ(sb->getCapacity(), c.capacity);
        EXPECT_EQ(sb->getSize(), c.length);
        EXPECT_EQ(sb->getGrowthStep(), c.step);
        EXPECT_EQ(sb->getCharsetTag(), c.tag);
        // The byte behind the text must be a NUL even where no characters were stored.
        EXPECT_EQ(sb->getString()[sb->getSize()], 0);
        EXPECT_TRUE(sb->isValidObject());
        delete sb;
    }
    StringBuffer withNul(bytes, 3, 0);
    EXPECT_EQ(text(withNul), std::string(bytes, 3));
}

TEST(StringBuffer, GrowthFollowsHalfTheCapacity) {
    std::string chunk(300, 'x');
    // Worked for a fresh buffer, with length 0 and step 202: appending 300 gives 0 + 202 + 300 + 1
    // = 503, and half of that is the new step 251. appendN gives 502, whose half is also 251.
    // Appending 201 leaves one byte for the NUL and fits, while 202 forces growth to 405.
    struct Case {
        const char* name;
        std::function<void(StringBuffer&)> op;
        int32_t capacity, step, length;
    } cases[] = {
        // length + step + n + 1, then the step becomes half the capacity
        {"append", [&](StringBuffer& sb) { sb.append(chunk.c_str()); }, 503, 251, 300},
        {"appendCharN", [](StringBuffer& sb) { sb.appendCharN('x', 300); }, 503, 251, 300},
        {"reserveMore", [](StringBuffer& sb) { sb.reserveMore(300); }, 503, 251, 0},
        // appendN grows to length + n + step, without the + 1
        {"appendN", [&](StringBuffer& sb) { sb.appendN(chunk.data(), 300); }, 502, 251, 300},
        // prepend grows like append but leaves the step alone
        {"prepend", [&](StringBuffer& sb) { sb.prepend(chunk.c_str()); }, 503, 202, 300},
        // exactly filling the block still needs room for the NUL
        {"append 202", [](StringBuffer& sb) { sb.appendCharN('y', 202); }, 405, 202, 202},
        {"append 201", [](StringBuffer& sb) { sb.appendCharN('y', 201); }, 202, 202, 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer sb;
        c.op(sb);
        EXPECT_EQ(sb.getCapacity(), c.capacity);
        EXPECT_EQ(sb.getGrowthStep(), c.step);
        EXPECT_EQ(sb.getSize(), c.length);
        EXPECT_EQ(sb.getString()[sb.getSize()], 0);
    }

    // One byte at a time: growth happens when length + 1 reaches capacity.
    StringBuffer small(int32_t{4});
    // Three characters and the NUL fill the four bytes exactly, so the next character has to grow
    // the block.
    small.append("abc");
    EXPECT_EQ(small.getCapacity(), 4);
    small.appendChar('d');
    EXPECT_EQ(small.getCapacity(), 3 + 4 + 1 + 1);
    EXPECT_EQ(text(small), "abcd");
}

TEST(StringBuffer, GrowthStepStopsAt500000) {
    // The int32_t braces select the constructor that takes a capacity.
    StringBuffer capped(int32_t{500000});
    // The new capacity is 1100001. Half of it would be 550000, so this growth already meets the
    // limit on the step.
    capped.appendCharN('a', 600000);
    EXPECT_EQ(capped.getCapacity(), 500000 + 600000 + 1);
    EXPECT_EQ(capped.getGrowthStep(), 500000);
    capped.appendCharN('b', 2000000);
    EXPECT_EQ(capped.getGrowthStep(), 500000);

    StringBuffer rising(int32_t{400000});
    // The text and its NUL need one byte more than the block has, so it grows to 0 + 400000 +
    // 400000 + 1. Half of 800001, rounded down, leaves the step at 400000, still below the limit.
    rising.appendCharN('a', 400000);
    EXPECT_EQ(rising.getCapacity(), 800001);
    EXPECT_EQ(rising.getGrowthStep(), 400000);
    // Length 400000 plus 400001 reaches the capacity of 800001 exactly, which leaves no room for
    // the NUL and so forces growth.
    rising.appendCharN('a', 400001);
    EXPECT_EQ(rising.getCapacity(), 800001 + 400000 + 1);
    EXPECT_EQ(rising.getGrowthStep(), 500000); // half would be 600001
    EXPECT_EQ(rising.getSize(), 800001);
}

// Small appends to many megabytes: each growth gives the capacity of the
// rule (length + step + n + 1, the step half the capacity up to 500000),
// whatever room the block beneath has kept, and the text stays whole.
TEST(StringBuffer, ManyGrowthsFollowTheRule) {
    const char* pieces[] = {"RCPT TO:<", "someone@example.com", ">\r\n", "250 OK", "\r\n"};
    StringBuffer sb;
    std::string mirror;
    int growths = 0;
    for (int i = 0; mirror.size() < 20000000; ++i) {
        const char* p = pieces[i % 5];
        const int32_t n = static_cast<int32_t>(std::strlen(p));
        // Length, capacity and step are read before the append because the rule works on the old
        // values.
        const int32_t length = sb.getSize(), capacity = sb.getCapacity(), step = sb.getGrowthStep();
        ASSERT_TRUE(sb.append(p));
        mirror += p;
        // The comparison is >= because the NUL needs a byte too. The five pieces add up to 39
        // bytes. After five rounds the length is 195, and the next 9 bytes make 204, at or above
        // 202. The block then grows to 195 + 202 + 9 + 1 = 407 and the step to 203.
        if (length + n >= capacity) {
            ++growths;
            const int32_t grown = length + step + n + 1;
            ASSERT_EQ(sb.getCapacity(), grown) << "length " << length;
            // The step does not fall: half the new capacity counts only if it is larger than the
            // present step.
            ASSERT_EQ(sb.getGrowthStep(), std::max(step, std::min(grown / 2, 500000)));
        } else {
            ASSERT_EQ(sb.getCapacity(), capacity);
        }
    }
    // Once the step is at its limit, a growth adds about 500000 bytes, so twenty million bytes
    // need well over 30 of them. A lower count would mean the rule was not followed.
    EXPECT_GT(growths, 30);
    EXPECT_EQ(sb.getGrowthStep(), 500000);
    EXPECT_EQ(text(sb), mirror);
    EXPECT_EQ(sb.getString()[sb.getSize()], 0);
}

TEST(StringBuffer, ShrinkTakeAndClear) {
    StringBuffer sb;
    sb.append("abc");
    // The block goes from 202 bytes to 4, which is the three characters and the NUL.
    EXPECT_TRUE(sb.shrinkToFit());
    EXPECT_EQ(sb.getCapacity(), 4);
    EXPECT_EQ(text(sb), "abc");

    StringBuffer tight(int32_t{8});
    tight.append("abcd"); // capacity 8 is not above length + 4
    tight.shrinkToFit();
    EXPECT_EQ(tight.getCapacity(), 8);

    int32_t len = -1;
    // The block now belongs to the caller, who releases it with free(), not delete.
    char* block = sb.takeString(&len);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(block, "abc");
    std::free(block);
    EXPECT_EQ(sb.getSize(), 0);
    // Without a block, the buffer reports its growth step as its capacity, and the append that
    // follows shows it is usable again.
    EXPECT_EQ(sb.getCapacity(), sb.getGrowthStep());
    EXPECT_TRUE(sb.append("again"));
    EXPECT_EQ(text(sb), "again");

    StringBuffer secret("pa55word");
    // The pointer is kept so that the old block can be looked at after clearing, which works only
    // because blankAndClear keeps that block.
    const char* p = secret.getString();
    secret.blankAndClear();
    EXPECT_EQ(secret.getSize(), 0);
    // The comparison starts at the second byte, because the first one now holds the NUL that ends
    // the empty text. The seven bytes behind it must be blanks, not the old characters.
    EXPECT_EQ(std::string(p + 1, 7), std::string(7, ' '));

    // setExactN: a first block of exactly the text's size; a block that is
    // there already stays; growth afterwards follows the growth step.
    StringBuffer exact;
    // The length is passed, so the NUL inside the literal is stored as a character.
    EXPECT_TRUE(exact.setExactN("a\0c", 3));
    EXPECT_EQ(exact.getCapacity(), 4);
    EXPECT_EQ(text(exact), std::string("a\0c", 3));
    EXPECT_TRUE(exact.append("de"));
    // The exact first block left the step at 202, so growth adds length 3, the 2 new bytes, the
    // step and the NUL: 208.
    EXPECT_EQ(exact.getCapacity(), 3 + 2 + 202 + 1);
    EXPECT_TRUE(exact.setExactN(exact.getString() + 1, 4)); // from its own text
    EXPECT_EQ(text(exact), std::string("\0cde", 4));
    EXPECT_EQ(exact.getCapacity(), 208);
    // A null pointer empties the text whatever length comes with it, and no bytes are read.
    EXPECT_TRUE(exact.setExactN(nullptr, 5));
    EXPECT_EQ(exact.getSize(), 0);
}

// Empty buffers get their block at the first write. Every edit must work on a
// buffer that has none yet (a write to the shared empty text would fault),
// and the first write must give the same capacity an allocated block would.
TEST(StringBuffer, EditsOfAnEmptyBufferBeforeItsFirstWrite) {
    // The makers give buffers that hold no text, reached in different ways. Each is combined with
    // every edit below, so a new edit needs only one more row.
    struct Maker {
        const char* name;
        std::function<StringBuffer*()> make;
    } makers[] = {
        {"default", [] { return new StringBuffer(); }},
        {"empty c string", [] { return new StringBuffer(""); }},
        {"null c string", [] { return new StringBuffer(static_cast<const char*>(nullptr)); }},
        {"copy of empty",
         [] {
             StringBuffer e;
             return new StringBuffer(e);
         }},
        {"no bytes", [] { return new StringBuffer("x", 0, 9); }},
        {"after takeString",
         [] {
             auto* sb = new StringBuffer("abc");
             std::free(sb->takeString());
             return sb;
         }},
        {"after shrinkToFit",
         [] {
             auto* sb = new StringBuffer();
             sb->shrinkToFit();
             return sb;
         }},
    };
    // The last column is the text after the edit. Edits that only change or remove characters must
    // leave it empty.
    struct Edit {
        const char* name;
        std::function<void(StringBuffer&)> op;
        std::string expect;
    } edits[] = {
        {"nothing", [](StringBuffer&) {}, ""},
        {"clear", [](StringBuffer& s) { s.clear(); }, ""},
        {"blankAndClear", [](StringBuffer& s) { s.blankAndClear(); }, ""},
        {"shorten", [](StringBuffer& s) { s.shorten(3); }, ""},
        {"trims",
         [](StringBuffer& s) {
             s.trimWhitespace();
             s.trimSpacesAndTabs();
             s.trimTrailingCrLf();
         },
         ""},
        {"chops",
         [](StringBuffer& s) {
             s.chopAtChar('a');
             s.chopAtLastChar('a');
             s.chopAtLastChar('\0');
             s.truncateAtSubstring("a", true);
         },
         ""},
        {"removals",
         [](StringBuffer& s) {
             s.removeChar('a');
             s.removeCharFrom('a', 0);
             s.removeChunk(0, 0);
             s.removeWildcardChars();
         },
         ""},
        {"in-place maps",
         [](StringBuffer& s) {
             s.collapseWhitespace();
             s.keepNameChars();
             s.stripDirectory();
             s.replaceChar('a', 'b');
             s.replaceAnyOfFive("abcde", 'x');
             s.toLF();
             s.toLowerCase();
             s.toUpperCase();
             s.unscramble();
             s.scramble();
         },
         ""},
        {"rewrites",
         [](StringBuffer& s) {
             s.replaceFirstOccurrence("a", "b");
             s.replaceAllOccurrences("a", "b");
             s.encodeXmlEntities();
             s.encodeXmlEntitiesKeepRefs();
             s.toCRLF();
             s.prependZeroIfOddLength();
         },
         ""},
        {"setString", [](StringBuffer& s) { s.setString("set"); }, "set"},
        {"setString empty", [](StringBuffer& s) { s.setString(""); }, ""},
        {"setSb", [](StringBuffer& s) { s.setSb(StringBuffer("sb")); }, "sb"},
        {"setExactN", [](StringBuffer& s) { s.setExactN("ex", 2); }, "ex"},
        {"setExactN empty", [](StringBuffer& s) { s.setExactN("", 0); }, ""},
        {"prepend", [](StringBuffer& s) { s.prepend("pre"); }, "pre"},
        {"prepend empty", [](StringBuffer& s) { s.prepend(""); }, ""},
        {"appendChar", [](StringBuffer& s) { s.appendChar('c'); }, "c"},
        {"appendCharN", [](StringBuffer& s) { s.appendCharN('n', 3); }, "nnn"},
        {"appendInt", [](StringBuffer& s) { s.appendInt(-12); }, "-12"},
        {"appendHexBytes", [](StringBuffer& s) { s.appendHexBytes("\x01\xff", 2); }, "01FF"},
        {"appendN nothing", [](StringBuffer& s) { s.appendN("abc", 0); }, ""},
        {"reserveMore", [](StringBuffer& s) { s.reserveMore(10); }, ""},
        {"assign", [](StringBuffer& s) { s = StringBuffer("as"); }, "as"},
        {"pCharAt write",
         [](StringBuffer& s) {
             // The password holders wipe the whole block through pCharAt.
             volatile char* p = s.pCharAt(0);
             // The loop writes as many bytes as getCapacity() reports, so pCharAt must already
             // have supplied a block of that size. Returning the shared empty text here would make
             // these writes fault.
             for (int32_t i = 0; i < s.getCapacity(); ++i)
                 p[i] = 0;
         },
         ""},
    };
    for (const auto& m : makers) {
        for (const auto& e : edits) {
            SCOPED_TRACE(std::string(m.name) + " / " + e.name);
            // A new buffer for each pair keeps an earlier edit from supplying the block whose
            // absence is being tested.
            std::unique_ptr<StringBuffer> sb(m.make());
            e.op(*sb);
            EXPECT_EQ(text(*sb), e.expect);
            EXPECT_EQ(sb->getString()[sb->getSize()], 0);
            // Appending after the edit shows that length, capacity and block still agree. Copying
            // the buffer and taking its block then test the same state by other ways.
            EXPECT_TRUE(sb->append("+tail"));
            EXPECT_EQ(text(*sb), e.expect + "+tail");
            StringBuffer copy(*sb);
            EXPECT_TRUE(copy.equalsSb(*sb));
            int32_t n = -1;
            char* taken = sb->takeString(&n);
            // The length from takeString is used, so the check does not rely on the closing NUL.
            EXPECT_EQ(std::string(taken, static_cast<size_t>(n)), e.expect + "+tail");
            std::free(taken);
        }
    }
    StringBuffer fresh;
    // The source is the text the buffer itself points to before it has a block. Setting it and
    // appending the buffer to itself must both leave it empty.
    EXPECT_TRUE(fresh.setString(fresh.getString()));
    EXPECT_TRUE(fresh.appendSb(fresh));
    EXPECT_EQ(fresh.getSize(), 0);
    // The temporary buffer is gone at the end of this line, but the block it handed out stays
    // valid. Even without text the caller gets a block of its own to free, not a null pointer.
    char* empty = StringBuffer().takeString();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
    std::free(empty);
}
TEST(StringBuffer, RefusesLengthsBeyond32Bits) {
    StringBuffer sb("abc");
    // One byte is enough because the calls must refuse before reading; a call that went ahead
    // would run far past it.
    char dummy = 0;
    // Refused before any byte is read or any block allocated.
    EXPECT_FALSE(sb.appendN(&dummy, INT32_MAX));
    // 3 + (INT32_MAX - 3) still fits in 32 bits, but leaves no room for the NUL.
    EXPECT_FALSE(sb.appendN(&dummy, INT32_MAX - 3));
    // Here the sum itself is INT32_MAX + 1, so it must be checked without letting a signed
    // addition overflow.
    EXPECT_FALSE(sb.appendCharN('x', INT32_MAX - 2));
    EXPECT_FALSE(sb.reserveMore(INT32_MAX));
    // Two digits for each byte: 1073741824 bytes would need 2147483648 characters, one more than
    // INT32_MAX.
    EXPECT_FALSE(sb.appendHexBytes(&dummy, INT32_MAX / 2 + 1));
    // This form takes three characters for each byte, two digits and a blank, so a third of the
    // range is already too much.
    EXPECT_FALSE(sb.appendHexSpaced(&dummy, INT32_MAX / 3 + 1));
    // The digits alone come to INT32_MAX - 1 characters, and the blanks and newlines of the dump
    // push the total over.
    EXPECT_FALSE(sb.appendHexDump(&dummy, INT32_MAX / 2));
    EXPECT_EQ(text(sb), "abc");
    // The capacity is still that of "abc" with its NUL, so none of the refused calls grew the
    // block first.
    EXPECT_EQ(sb.getCapacity(), 4);
}

// ---- Guard byte -------------------------------------------------------------

TEST(StringBufferDeathTest, DamagedGuardStopsTheProcess) {
    // In this style gtest starts the test program anew for each death test and does not simply
    // fork the running one, which matters when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This buffer stays sound. In the row that appends to it the damaged buffer is the argument,
    // which shows that the source of a copy is checked too.
    StringBuffer other("other");
    struct Op {
        const char* name;
        std::function<void(StringBuffer&)> run;
    } checked[] = {
        {"append", [](StringBuffer& sb) { sb.append("x"); }},
        {"appendN", [](StringBuffer& sb) { sb.appendN("x", 1); }},
        {"clear", [](StringBuffer& sb) { sb.clear(); }},
        {"setString", [](StringBuffer& sb) { sb.setString("x"); }},
        {"prepend", [](StringBuffer& sb) { sb.prepend("x"); }},
        {"replaceAllOccurrences", [](StringBuffer& sb) { sb.replaceAllOccurrences("a", "b"); }},
        {"toLowerCase", [](StringBuffer& sb) { sb.toLowerCase(); }},
        {"trimWhitespace", [](StringBuffer& sb) { sb.trimWhitespace(); }},
        {"takeString", [](StringBuffer& sb) { std::free(sb.takeString()); }},
        {"equals", [](StringBuffer& sb) { (void)sb.equals("x"); }},
        {"contains", [](StringBuffer& sb) { (void)sb.contains("x"); }},
        {"beginsWith", [](StringBuffer& sb) { (void)sb.beginsWith("x"); }},
        {"lastChar", [](StringBuffer& sb) { (void)sb.lastChar(); }},
        {"intValue", [](StringBuffer& sb) { (void)sb.intValue(); }},
        {"appended to another", [&](StringBuffer& sb) { other.appendSb(sb); }},
        {"copied", [](StringBuffer& sb) { StringBuffer copy(sb); }},
    };
    for (const auto& op : checked) {
        SCOPED_TRACE(op.name);
        StringBuffer sb("abc");
        // A sound guard holds 0xAA, and 0x55 is that pattern with all bits flipped.
        Access::guard(sb) = 0x55;
        // The operation runs in a child process, so the parent's buffer is not changed by it. The
        // text given here must appear in what the child writes to standard error.
        EXPECT_DEATH(op.run(sb), "guard byte damaged");
        // The damage was done in the parent, so it is undone here before sb goes out of scope.
        Access::guard(sb) = 0xAA;
    }

    // The plain getters answer without checking.
    StringBuffer sb("abc");
    // 0 is also what the destructor leaves in the guard. isValidObject() reports it, while the
    // calls below still answer.
    Access::guard(sb) = 0;
    EXPECT_FALSE(sb.isValidObject());
    EXPECT_STREQ(sb.getString(), "abc");
    EXPECT_EQ(sb.getSize(), 3);
    EXPECT_EQ(sb.charAt(1), 'b');
    EXPECT_EQ(sb.countChar('a'), 1);
    EXPECT_TRUE(sb.endsWith("bc"));
    EXPECT_TRUE(sb.endsWithIgnoreCase("BC"));
    sb.setCharsetTag(1);
    EXPECT_EQ(sb.getCharsetTag(), 1);
    Access::guard(sb) = 0xAA;
    EXPECT_TRUE(sb.isValidObject());
}

TEST(StringBuffer, DestroyedBufferIsMarkedDead) {
    // Storage owned by the test keeps the bytes in place after the destructor has run; memory from
    // new could not be looked at once it was deleted.
    alignas(StringBuffer) unsigned char storage[sizeof(StringBuffer)];
    auto* sb = new (storage) StringBuffer("some text");
    // The offsets have to be taken now, while the object is alive.
    size_t guardAt = Access::offsetOfGuard(*sb);
    size_t fields[] = {Access::offsetOfCapacity(*sb), Access::offsetOfLength(*sb),
                       Access::offsetOfStep(*sb)};
    size_t textAt = Access::offsetOfText(*sb);
    sb->~StringBuffer();

    EXPECT_EQ(storage[guardAt], 0);
    for (size_t at : fields) {
        uint32_t v;
        // memcpy reads the bytes without treating them as a live object.
        std::memcpy(&v, storage + at, sizeof v);
        EXPECT_EQ(v, 0xDDDDDDDDu);
    }
    uintptr_t p;
    std::memcpy(&p, storage + textAt, sizeof p);
    // Only the low 32 bits of the pointer are compared, so the check does not depend on what the
    // upper half of a 64-bit pointer holds.
    EXPECT_EQ(p & 0xFFFFFFFFu, 0xDDDDDDDDu);
}

// ---- Access and search -----------------------------------------------------

TEST(StringBuffer, AccessAndCharacterQueries) {
    StringBuffer sb("a,b,,c");
    EXPECT_EQ(sb.charAt(0), 'a');
    // An index outside the text gives 0 and not a stray read; 6 is the length, one past the last
    // character.
    EXPECT_EQ(sb.charAt(-1), 0);
    EXPECT_EQ(sb.charAt(6), 0);
    EXPECT_EQ(sb.lastChar(), 'c');
    EXPECT_EQ(*sb.pCharAt(2), 'b');
    EXPECT_EQ(sb.countChar(','), 3);
    EXPECT_TRUE(sb.containsChar('c'));
    EXPECT_FALSE(sb.containsChar('z'));
    EXPECT_EQ(StringBuffer().lastChar(), 0);

    StringBuffer tag;
    // One buffer is used for all the values, so 3 coming after 2 shows that an unknown tag resets
    // to 0 and does not keep the old one.
    for (int t : {0, 1, 2, 3, -1, 255}) {
        tag.setCharsetTag(t);
        EXPECT_EQ(tag.getCharsetTag(), (t == 1 || t == 2) ? t : 0) << t;
    }
}

TEST(StringBuffer, Is7bit) {
    // Bytes 2 and 3 are the two halves of one UTF-8 letter. A count of 2 stops just before them
    // and 3 takes in the first, while 0, a negative count and a count past the end look at the
    // whole text.
    StringBuffer sb("ab\xC3\xA9z");
    EXPECT_FALSE(sb.is7bit(0));
    EXPECT_TRUE(sb.is7bit(2));
    EXPECT_FALSE(sb.is7bit(3));
    EXPECT_FALSE(sb.is7bit(99)); // beyond the length: the whole text
    EXPECT_FALSE(sb.is7bit(-1));
    EXPECT_TRUE(StringBuffer().is7bit(0));
}

// sscanf with %d supplies the expected values for numbers that fit. The text with an embedded NUL
// is written as two literals, because \0 followed directly by 2 would be read as one octal escape.
TEST(StringBuffer, IntValueReadsLikeScanf) {
    const char* inputs[] = {"42",  "  -17abc", "+5",    "abc",        "",
                            "-",   "\t\n 9x",  "0x10",  "2147483647", "-2147483648",
                            "007", "- 3",      "12 34", "\v\f-0",     "+-1"};
    for (const char* in : inputs) {
        int expected = 0;
        // When sscanf converts nothing, as for "abc", "- 3" or an empty text, the expected value
        // is 0. "0x10" also gives 0, because %d stops at the x.
        if (std::sscanf(in, "%d", &expected) != 1) expected = 0;
        EXPECT_EQ(StringBuffer(in).intValue(), expected) << '"' << in << '"';
    }
    // Out-of-range numbers saturate instead of wrapping.
    EXPECT_EQ(StringBuffer("99999999999").intValue(), INT32_MAX);
    EXPECT_EQ(StringBuffer("-99999999999").intValue(), INT32_MIN);
    // Only the text before an embedded NUL counts.
    EXPECT_EQ(StringBuffer("1\0"
                           "2",
                           3, 0)
                  .intValue(),
              1);
}

TEST(StringBuffer, AppendUntilSubstring) {
    StringBuffer sb("key: value\r\nnext");
    StringBuffer out("[");
    int32_t distance = -1;
    // The distance counts from the start position, not from the beginning of the text: the search
    // starts at 5, the line end is at 10, and the five characters between are appended.
    EXPECT_TRUE(sb.appendUntilSubstring("\r\n", 5, distance, out));
    EXPECT_EQ(distance, 5);
    EXPECT_EQ(text(out), "[value");

    // The text is 16 characters long. Starting at 15 still finds the last "t" at distance 0, while
    // starting at 16 or at -1 finds nothing.
    struct Case {
        const char* find;
        int32_t start;
        bool found;
        int32_t distance;
    } cases[] = {
        {":", 0, true, 3},      {"key", 0, true, 0}, {"zzz", 0, false, 0},   {nullptr, 0, false, 0},
        {"next", 16, false, 0}, {"t", 15, true, 0},  {"next", -1, false, 0}, {"key", 1, false, 0},
    };
    for (const auto& c : cases) {
        StringBuffer o;
        // The -1 makes it visible that a failed search also writes the distance, as 0.
        distance = -1;
        EXPECT_EQ(sb.appendUntilSubstring(c.find, c.start, distance, o), c.found)
            << (c.find ? c.find : "(null)") << " from " << c.start;
        EXPECT_EQ(distance, c.distance);
        EXPECT_EQ(o.getSize(), c.found ? c.distance : 0);
    }

    // The output may be the buffer itself.
    StringBuffer self("ab|cd");
    EXPECT_TRUE(self.appendUntilSubstring("|", 0, distance, self));
    EXPECT_EQ(text(self), "ab|cdab");
}

TEST(StringBuffer, SearchesStopAtTheFirstNul) {
    const char raw[] = "ab\0cd-cd";
    // The length of 8 takes in the NUL at index 2 and both "cd" behind it.
    StringBuffer sb(raw, 8, 0);
    EXPECT_TRUE(sb.contains("ab"));
    EXPECT_FALSE(sb.contains("cd"));
    EXPECT_TRUE(sb.containsChar('d')); // byte operations see the whole length
    EXPECT_EQ(sb.countChar('d'), 2);
    EXPECT_FALSE(sb.truncateAtSubstring("cd", false));
    EXPECT_EQ(sb.replaceAllOccurrences("cd", "x"), 0);
    // The text grows from 8 to 9 bytes, so the tail behind the NUL has to be moved along and not
    // cut off.
    EXPECT_EQ(sb.replaceAllOccurrences("b", "BB"), 1);
    // Bytes behind the NUL survive a replacement in front of it.
    EXPECT_EQ(text(sb), std::string("aBB\0cd-cd", 9));
    EXPECT_TRUE(sb.replaceFirstOccurrence("a", ""));
    EXPECT_EQ(text(sb), std::string("BB\0cd-cd", 8));
    // Equality needs the same length, so a NUL cannot hide a different tail.
    EXPECT_FALSE(sb.equals("BB"));
    EXPECT_FALSE(sb.equalsIgnoreCase("bb"));
    EXPECT_TRUE(sb.beginsWith("BB"));
    EXPECT_TRUE(sb.endsWith("-cd"));
    // Searching for the NUL character finds the embedded one at index 2 and cuts there. Only then
    // does the text equal "BB".
    EXPECT_EQ(sb.chopAtChar('\0'), 2);
    EXPECT_TRUE(sb.equals("BB"));
}

// ---- Appending and setting -------------------------------------------------

TEST(StringBuffer, AppendsIgnoreNullAndHandleAliasing) {
    StringBuffer sb("ab");
    // Null pointers and lengths of zero or less count as success without a change, so callers can
    // pass an absent text without testing for it.
    EXPECT_TRUE(sb.append(nullptr));
    EXPECT_TRUE(sb.appendN(nullptr, 5));
    EXPECT_TRUE(sb.appendN("x", 0));
    EXPECT_TRUE(sb.appendN("x", -3));
    EXPECT_TRUE(sb.appendCharN('z', 0));
    EXPECT_TRUE(sb.prepend(nullptr));
    EXPECT_EQ(text(sb), "ab");

    // A text appended to, prepended to or set from itself, across growth.
    StringBuffer self("0123456789");
    for (int i = 0; i < 6; ++i)
        self.append(self.getString());
    EXPECT_EQ(self.getSize(), 640);
    EXPECT_EQ(text(self).substr(630), "0123456789");
    self.appendSb(self);
    EXPECT_EQ(self.getSize(), 1280);
    // The source is the last five of 1280 bytes and lies in the block being written. The result
    // "56789" shows it was not overwritten before it was read.
    self.setString(self.getString() + 1275);
    EXPECT_EQ(text(self), "56789");
    // The source "89" is part of the text that has to move back to make room in front, yet it must
    // arrive unchanged.
    self.prepend(self.getString() + 3);
    EXPECT_EQ(text(self), "8956789");
    // With a capacity of 1000 nothing is reallocated, so this covers the other path, where the
    // source shifts inside the same block.
    StringBuffer big(int32_t{1000});
    big.append("xy");
    big.prepend(big.getString());
    EXPECT_EQ(text(big), "xyxy");

    StringBuffer set("old");
    set.setCharsetTag(2);
    EXPECT_TRUE(set.setString(nullptr));
    EXPECT_EQ(set.getSize(), 0);
    StringBuffer src("new text");
    EXPECT_TRUE(set.setSb(src));
    EXPECT_EQ(text(set), "new text");
    EXPECT_EQ(set.getCharsetTag(), 2); // setSb copies bytes, not the tag
    StringBuffer assigned;
    src.setCharsetTag(1);
    // Assignment takes over the tag along with the bytes, unlike setSb above.
    assigned = src;
    EXPECT_EQ(text(assigned), "new text");
    EXPECT_EQ(assigned.getCharsetTag(), 1);

    StringBuffer odd("ABC");
    // Three characters get a leading 0. The second call finds four and leaves them, so repeating
    // it does no harm.
    odd.prependZeroIfOddLength();
    EXPECT_EQ(text(odd), "0ABC");
    odd.prependZeroIfOddLength();
    EXPECT_EQ(text(odd), "0ABC");
}

TEST(StringBuffer, DecimalFormattingMatchesPython) {
    // INT32_MIN is the value whose negation does not fit in 32 bits, so a formatter that just
    // flips the sign would fail on it.
    std::vector<int32_t> values = {0, 1, -1, 9, 10, -10, INT32_MAX, INT32_MIN, 1000000};
    // The fixed seed gives the same numbers in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i)
        values.push_back(static_cast<int32_t>(rng()));
    std::string script = "vals = [";
    for (int32_t v : values)
        script += std::to_string(v) + ",";
    // The mask gives the same 32 bits read as unsigned: for -1 the line is "-1 4294967295".
    script += "]\nfor v in vals:\n    print(v, v & 0xffffffff)\n";
    auto expected = splitLines(pythonOutput(script));
    ASSERT_EQ(expected.size(), values.size()) << "python3 oracle unavailable";
    for (size_t i = 0; i < values.size(); ++i) {
        StringBuffer sb;
        sb.appendInt(values[i]);
        sb.appendChar(' ');
        sb.appendUInt(static_cast<uint32_t>(values[i]));
        EXPECT_EQ(text(sb), expected[i]);
        // The signed form is the part of the line in front of the blank.
        EXPECT_EQ(std::string(formatIntStatic(values[i])),
                  expected[i].substr(0, expected[i].find(' ')));
    }
}

TEST(StringBuffer, FormatIntStaticIsPerThread) {
    // The pointer refers to storage that the function keeps. If threads shared it, the call on the
    // other thread would replace "123" before it is compared.
    const char* mine = formatIntStatic(123);
    std::string theirs;
    std::thread t([&] { theirs = formatIntStatic(-456); });
    t.join();
    EXPECT_STREQ(mine, "123");
    EXPECT_EQ(theirs, "-456");
}

TEST(StringBuffer, HexFormsMatchPython) {
    std::mt19937 rng(11);
    std::vector<std::string> inputs;
    // The lengths lie around the places where the layout changes: a blank after every second byte
    // and a newline after every sixteenth.
    for (int n : {1, 2, 3, 15, 16, 17, 31, 32, 33, 100, 1000}) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(rng());
        inputs.push_back(s);
    }
    // The bytes go into the script as hex, so quotes, newlines and NULs among them cannot break
    // the Python source.
    std::string script = "import binascii\nfor h in [";
    for (const auto& s : inputs)
        script += "'" + toHex(s) + "',";
    // Each input gives three lines. The dump contains newlines itself, so it is printed as hex;
    // otherwise one input would take up more lines than the index i * 3 allows for.
    script += R"(]:
    b = binascii.unhexlify(h)
    plain = b.hex().upper()
    dump = ''
    for i, x in enumerate(b):
        dump += '%02X' % x
        if i % 2 == 1: dump += ' '
        if i % 16 == 15: dump += '\n'
    spaced = ''.join('%02x ' % x for x in b)
    print(plain)
    print(dump.encode().hex())
    print(spaced.encode().hex())
)";
    auto expected = splitLines(pythonOutput(script));
    ASSERT_EQ(expected.size(), inputs.size() * 3) << "python3 oracle unavailable";
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        int32_t n = static_cast<int32_t>(in.size());
        StringBuffer plain, dump, spaced;
        plain.appendHexBytes(in.data(), n);
        dump.appendHexDump(in.data(), n);
        spaced.appendHexSpaced(in.data(), n);
        EXPECT_EQ(text(plain), expected[i * 3]) << n;
        EXPECT_EQ(toHex(text(dump)), expected[i * 3 + 1]) << n;
        EXPECT_EQ(toHex(text(spaced)), expected[i * 3 + 2]) << n;
    }

    // Grouping counts the dumped bytes, not the column: the "> " already in the buffer does not
    // shift it. The blank after the eighth pair stays in front of the newline.
    unsigned char seq[16];
    for (int i = 0; i < 16; ++i)
        seq[i] = static_cast<unsigned char>(i);
    StringBuffer dump("> ");
    dump.appendHexDump(seq, 16);
    EXPECT_EQ(text(dump), "> 0001 0203 0405 0607 0809 0A0B 0C0D 0E0F \n");
}

TEST(StringBuffer, WindowsErrorText) {
    StringBuffer sb("  open failed: ");
    EXPECT_TRUE(sb.appendWindowsErrorText(platform::kErrorFileNotFound));
    // The whole text is trimmed, including the blanks in front of it.
    EXPECT_EQ(text(sb), "open failed: The system cannot find the file specified.");

    // An unknown code returns false and leaves the text alone, including the outer blanks that a
    // successful call would trim.
    StringBuffer none("  keep  ");
    EXPECT_FALSE(none.appendWindowsErrorText(0x1234567));
    EXPECT_EQ(text(none), "  keep  ");

    // appendLastWindowsError takes its code from this stored value.
    platform::setLastError(platform::kWsaConnectionRefused);
    StringBuffer last;
    EXPECT_TRUE(last.appendLastWindowsError());
    EXPECT_EQ(text(last),
              "No connection could be made because the target machine actively refused it.");
    // The stored error outlives the test, so it is set back to 0.
    platform::setLastError(0);
}

// ---- In-place edits (table) --------------------------------------------------

TEST(StringBuffer, InPlaceEdits) {
    using Op = std::function<void(StringBuffer&)>;
    // removeChunk returns the length afterwards: (1, 3) on "0123" leaves 1, while (1, 4) reaches
    // past the end, changes nothing and returns 4. INT32_MAX as the count must be refused the same
    // way, though adding it to the start would overflow. removeCharFrom with 2 keeps the "-" at
    // index 1.
    struct Case {
        const char* name;
        std::string in;
        // Where the edit returns a result, the lambda checks it as well, so a row covers both the
        // return value and the text.
        Op op;
        // The two line-end conversions are not opposites. toCRLF drops a CR that stands alone, so
        // "c\rd" becomes "cd". toLF keeps it and removes only a CR directly before an LF, so
        // "\r\r\n" becomes "\r\n".
        std::string out;
    } cases[] = {
        {"trimWhitespace", " \t\r\n a b \r\n\t ", [](auto& s) { s.trimWhitespace(); }, "a b"},
        {"trimWhitespace all", " \r\n", [](auto& s) { s.trimWhitespace(); }, ""},
        {"trimWhitespace keeps vtab", "\va\v", [](auto& s) { s.trimWhitespace(); }, "\va\v"},
        {"trimSpacesAndTabs", "\t a\r\n \t", [](auto& s) { s.trimSpacesAndTabs(); }, "a\r\n"},
        {"shorten", "abcdef", [](auto& s) { s.shorten(2); }, "abcd"},
        {"shorten past start", "abc", [](auto& s) { s.shorten(10); }, ""},
        {"shorten negative", "abc", [](auto& s) { s.shorten(-1); }, "abc"},
        {"chopAtChar", "key=value=x", [](auto& s) { EXPECT_EQ(s.chopAtChar('='), 3); }, "key"},
        {"chopAtChar absent", "key", [](auto& s) { EXPECT_EQ(s.chopAtChar('='), 3); }, "key"},
        {"truncateAtSubstring", "body\r\n\r\ntail",
         [](auto& s) { EXPECT_TRUE(s.truncateAtSubstring("\r\n\r\n", false)); }, "body"},
        {"truncateAtSubstring keep", "body\r\n\r\ntail",
         [](auto& s) { EXPECT_TRUE(s.truncateAtSubstring("\r\n\r\n", true)); }, "body\r\n\r\n"},
        {"truncateAtSubstring empty", "abc",
         [](auto& s) { EXPECT_FALSE(s.truncateAtSubstring("", true)); }, "abc"},
        {"truncateAtSubstring null", "abc",
         [](auto& s) { EXPECT_FALSE(s.truncateAtSubstring(nullptr, false)); }, "abc"},
        {"removeChar", "a-b-c-", [](auto& s) { s.removeChar('-'); }, "abc"},
        {"removeCharFrom", "a-b-c-", [](auto& s) { s.removeCharFrom('-', 2); }, "a-bc"},
        {"removeCharFrom at end", "a-b", [](auto& s) { s.removeCharFrom('-', 3); }, "a-b"},
        {"removeChunk", "0123456789", [](auto& s) { EXPECT_EQ(s.removeChunk(2, 3), 7); },
         "0156789"},
        {"removeChunk to end", "0123", [](auto& s) { EXPECT_EQ(s.removeChunk(1, 3), 1); }, "0"},
        {"removeChunk too long", "0123", [](auto& s) { EXPECT_EQ(s.removeChunk(1, 4), 4); },
         "0123"},
        {"removeChunk huge", "0123", [](auto& s) { EXPECT_EQ(s.removeChunk(1, INT32_MAX), 4); },
         "0123"},
        {"removeChunk at length", "0123", [](auto& s) { EXPECT_EQ(s.removeChunk(4, 0), 4); },
         "0123"},
        {"collapseWhitespace", " a \t\r\n b\t\tc  ", [](auto& s) { s.collapseWhitespace(); },
         " a b c "},
        {"keepNameChars", "a b<c>!-.:_9\"'\x01\xC3\xA9/", [](auto& s) { s.keepNameChars(); },
         "abc!-.:_9\xC3\xA9"},
        {"stripDirectory", "C:\\dir/sub\\file.txt", [](auto& s) { s.stripDirectory(); },
         "file.txt"},
        {"stripDirectory slash", "/usr/lib/", [](auto& s) { s.stripDirectory(); }, ""},
        {"stripDirectory none", "file.txt", [](auto& s) { s.stripDirectory(); }, "file.txt"},
        {"replaceChar", "a.b.c", [](auto& s) { s.replaceChar('.', '/'); }, "a/b/c"},
        {"replaceAnyOfFive", "a <b> \"c\" 'd'", [](auto& s) { s.replaceAnyOfFive(" <>\"'", '-'); },
         "a--b---c---d-"},
        {"replaceAnyOfFive short set", "a b,c", [](auto& s) { s.replaceAnyOfFive(",", ';'); },
         "a b;c"},
        {"toCRLF", "a\nb\r\nc\rd\n", [](auto& s) { EXPECT_TRUE(s.toCRLF()); }, "a\r\nb\r\ncd\r\n"},
        {"toLF", "a\r\nb\rc\n\r\r\n", [](auto& s) { s.toLF(); }, "a\nb\rc\n\r\n"},
        {"encodeXmlEntities", "<a href=\"x\">&amp;'</a>",
         [](auto& s) { EXPECT_TRUE(s.encodeXmlEntities()); },
         "&lt;a href=&quot;x&quot;&gt;&amp;amp;'&lt;/a&gt;"},
        {"encodeXmlEntities none", "plain", [](auto& s) { EXPECT_TRUE(s.encodeXmlEntities()); },
         "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer sb(c.in.data(), static_cast<int32_t>(c.in.size()), 0);
        c.op(sb);
        EXPECT_EQ(text(sb), c.out);
        EXPECT_EQ(sb.getString()[sb.getSize()], 0);
    }
}

// ---- Replacing -------------------------------------------------------------

TEST(StringBuffer, ReplaceOccurrences) {
    // Matches are taken from the left and do not overlap: "aaa" holds "aa" once, and the remaining
    // "a" stays. A null replacement deletes just as an empty one does, while an empty or null
    // search text matches nothing.
    struct Case {
        const char *in, *find, *repl, *out;
        int32_t count;
    } all[] = {
        {"aaa", "aa", "b", "ba", 1},
        {"aaaa", "a", "aa", "aaaaaaaa", 4}, // replaced text is not examined again
        {"abcabc", "b", "XY", "aXYcaXYc", 2},
        {"a.b.c", ".", "", "abc", 2},
        {"a.b.c", ".", nullptr, "abc", 2},
        {"abc", "", "x", "abc", 0},
        {"abc", nullptr, "x", "abc", 0},
        {"abc", "z", "x", "abc", 0},
        {"", "a", "x", "", 0},
        {"xyz", "xyz", "", "", 1},
    };
    for (const auto& c : all) {
        StringBuffer sb(c.in);
        EXPECT_EQ(sb.replaceAllOccurrences(c.find, c.repl), c.count) << c.in;
        EXPECT_EQ(text(sb), c.out) << c.in;
    }

    // Occurrences count up to an embedded NUL; the bytes behind it stay.
    const char withNul[] = "a\nb\0\nc";
    // sizeof counts the literal's own closing NUL, so one is taken off to leave the six real
    // bytes.
    StringBuffer nul(withNul, sizeof withNul - 1, 0);
    // The count is 1 because the second newline lies behind the NUL.
    EXPECT_EQ(nul.replaceAllOccurrences("\n", "\r\n"), 1);
    EXPECT_EQ(std::string(nul.getString(), nul.getSize()), std::string("a\r\nb\0\nc", 7));

    StringBuffer first("one two two");
    EXPECT_TRUE(first.replaceFirstOccurrence("two", "2"));
    EXPECT_EQ(text(first), "one 2 two");
    // This differs from replaceAllOccurrences, where a null replacement deletes what was found.
    // Here the result says found, but the text stays.
    EXPECT_TRUE(first.replaceFirstOccurrence("two", nullptr)); // found, text unchanged
    EXPECT_EQ(text(first), "one 2 two");
    EXPECT_FALSE(first.replaceFirstOccurrence("three", "3"));
    EXPECT_FALSE(first.replaceFirstOccurrence("", "3"));
    EXPECT_FALSE(first.replaceFirstOccurrence(nullptr, "3"));
    EXPECT_EQ(text(first), "one 2 two");
}

TEST(StringBuffer, ReplaceAllMatchesPython) {
    std::mt19937 rng(3);
    // Search texts such as "aa" and "aba" can overlap themselves, which is where the choice of
    // match matters.
    const char* finds[] = {"a", "ab", "aa", "ba", "aba"};
    const char* repls[] = {"", "b", "XYZ", "aa"};
    struct Case {
        std::string in;
        const char* find;
        const char* repl;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        // Lengths run from 0 to 39, so empty texts occur too. With only three letters, many of the
        // texts contain the search text.
        int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k)
            s += "abc"[rng() % 3];
        cases.push_back({s, finds[rng() % 5], repls[rng() % 4]});
    }
    std::string script = "cases = [";
    for (const auto& c : cases)
        script += "('" + c.in + "','" + c.find + "','" + c.repl + "'),";
    // Python's count and replace take matches from the left without overlap, the same rule as
    // here. The brackets keep an empty result visible on its line.
    script += "]\nfor s, f, r in cases:\n    print(s.count(f), '[' + s.replace(f, r) + ']')\n";
    auto expected = splitLines(pythonOutput(script));
    ASSERT_EQ(expected.size(), cases.size()) << "python3 oracle unavailable";
    for (size_t i = 0; i < cases.size(); ++i) {
        StringBuffer sb(cases[i].in.c_str());
        int32_t count = sb.replaceAllOccurrences(cases[i].find, cases[i].repl);
        EXPECT_EQ(std::to_string(count) + " [" + text(sb) + "]", expected[i])
            << cases[i].in << " / " << cases[i].find;
    }
}

// ---- Case mapping ------------------------------------------------------------

TEST(StringBuffer, CaseMappingMatchesPythonLatin1AndKeepsUtf8Intact) {
    // The NUL is left out because the buffers below are built from a C string, which would end at
    // it.
    std::string all;
    for (int i = 1; i < 256; ++i)
        all += static_cast<char>(i);
    // Latin-1: a byte maps when Python maps the character to a single other
    // Latin-1 character; ASCII-only for UTF-8 text is bytes.lower()/upper().
    auto expected = splitLines(pythonOutput(R"(
def latin1(f):
    out = bytearray()
    for b in range(1, 256):
        m = f(chr(b))
        out.append(ord(m) if len(m) == 1 and ord(m) < 256 else b)
    return bytes(out).hex()
print(latin1(str.lower))
print(latin1(str.upper))
print(bytes(range(1, 256)).lower().hex())
print(bytes(range(1, 256)).upper().hex())
)"));
    ASSERT_EQ(expected.size(), 4u) << "python3 oracle unavailable";
    // Text without a tag follows the same mapping as text tagged ANSI. Only the UTF-8 tag limits
    // the mapping to ASCII letters.
    struct Case {
        int tag;
        bool lower;
        const std::string& want;
    } cases[] = {
        {StringBuffer::kTagAnsi, true, expected[0]}, {StringBuffer::kTagAnsi, false, expected[1]},
        {StringBuffer::kTagNone, true, expected[0]}, {StringBuffer::kTagNone, false, expected[1]},
        {StringBuffer::kTagUtf8, true, expected[2]}, {StringBuffer::kTagUtf8, false, expected[3]},
    };
    for (const auto& c : cases) {
        StringBuffer sb(all.c_str());
        sb.setCharsetTag(c.tag);
        if (c.lower)
            sb.toLowerCase();
        else
            sb.toUpperCase();
        EXPECT_EQ(toHex(text(sb)), c.want) << "tag " << c.tag << (c.lower ? " lower" : " upper");
    }

    // The signs and the letters without a single-byte partner never move.
    StringBuffer signs("\xD7\xF7\xDF\xFF");
    // A plain shift by 0x20 would turn the multiplication sign D7 into the division sign F7, and
    // the lower-case letter FF into DF, another lower-case letter.
    signs.setCharsetTag(StringBuffer::kTagAnsi);
    signs.toLowerCase();
    signs.toUpperCase();
    EXPECT_EQ(text(signs), "\xD7\xF7\xDF\xFF");

    // UTF-8 "Ärger ÿ" keeps its multi-byte sequences.
    StringBuffer utf8("\xC3\x84rger \xC3\xBF");
    utf8.setCharsetTag(StringBuffer::kTagUtf8);
    utf8.toUpperCase();
    EXPECT_EQ(text(utf8), "\xC3\x84RGER \xC3\xBF");
    // The Latin-1 mapping would change the lead byte C3 to E3 here and break both sequences, so
    // bytes from 0x80 up must stay as they are.
    utf8.toLowerCase();
    EXPECT_EQ(text(utf8), "\xC3\x84rger \xC3\xBF");
}

// ---- Comparing -------------------------------------------------------------

TEST(StringBuffer, Comparisons) {
    using Fn = bool (StringBuffer::*)(const char*) const;
    // Each row names the method through a member pointer, so methods of the same signature share
    // one loop. A null argument equals an empty text in equals and equalsIgnoreCase, but matches
    // nothing in beginsWith, endsWith and contains. An empty prefix or suffix matches. Ignoring
    // case covers ASCII letters only, so C4 and E4 stay different.
    struct Case {
        const char* name;
        Fn fn;
        const char *text, *arg;
        bool result;
    } cases[] = {
        {"equals", &StringBuffer::equals, "abc", "abc", true},
        {"equals case", &StringBuffer::equals, "abc", "ABC", false},
        {"equals shorter", &StringBuffer::equals, "abc", "ab", false},
        {"equals null empty", &StringBuffer::equals, "", nullptr, true},
        {"equals null", &StringBuffer::equals, "a", nullptr, false},
        {"equalsIgnoreCase", &StringBuffer::equalsIgnoreCase, "Content-Type", "CONTENT-type", true},
        {"equalsIgnoreCase latin1", &StringBuffer::equalsIgnoreCase, "\xC4", "\xE4", false},
        {"equalsIgnoreCase null", &StringBuffer::equalsIgnoreCase, "", nullptr, true},
        {"beginsWith", &StringBuffer::beginsWith, "HTTP/1.1 200", "HTTP/", true},
        {"beginsWith empty", &StringBuffer::beginsWith, "abc", "", true},
        {"beginsWith null", &StringBuffer::beginsWith, "abc", nullptr, false},
        {"beginsWith longer", &StringBuffer::beginsWith, "ab", "abc", false},
        {"beginsWithIgnoreCase", &StringBuffer::beginsWithIgnoreCase, "Subject: x",
         "SUBJECT:", true},
        {"beginsWithIgnoreCase no", &StringBuffer::beginsWithIgnoreCase, "Subject", "Sub-", false},
        {"endsWith", &StringBuffer::endsWith, "file.TXT", ".TXT", true},
        {"endsWith case", &StringBuffer::endsWith, "file.TXT", ".txt", false},
        {"endsWith empty", &StringBuffer::endsWith, "abc", "", true},
        {"endsWith null", &StringBuffer::endsWith, "abc", nullptr, false},
        {"endsWith longer", &StringBuffer::endsWith, "bc", "abc", false},
        {"endsWithIgnoreCase", &StringBuffer::endsWithIgnoreCase, "file.TXT", ".txt", true},
        {"contains", &StringBuffer::contains, "a needle here", "needle", true},
        {"contains no", &StringBuffer::contains, "a needle here", "pin", false},
        {"contains null", &StringBuffer::contains, "abc", nullptr, false},
    };
    for (const auto& c : cases) {
        StringBuffer sb(c.text);
        // The parentheses around sb.*c.fn are needed because the call operator binds tighter than
        // .* does.
        EXPECT_EQ((sb.*c.fn)(c.arg), c.result) << c.name;
    }

    StringBuffer a("abc"), b("abc"), upper("ABC"), longer("abcd");
    EXPECT_TRUE(a.equalsSb(b));
    EXPECT_FALSE(a.equalsSb(upper));
    EXPECT_TRUE(a.equalsIgnoreCaseSb(upper));
    EXPECT_FALSE(a.equalsIgnoreCaseSb(longer));

    // The result is exactly -1, 0 or 1, not just a sign. "\x80" sorts after "a", so bytes compare
    // as unsigned. A null argument counts as an empty text.
    struct Order {
        const char *text, *arg;
        int result;
    } order[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1},
                 {"ab", "abc", -1}, {"abc", "ab", 1},   {"\x80", "a", 1},
                 {"", "", 0},       {"", nullptr, 0},   {"a", nullptr, 1}};
    for (const auto& o : order)
        EXPECT_EQ(StringBuffer(o.text).compare(o.arg), o.result) << o.text;
}

// ---- Name and value ----------------------------------------------------------

TEST(StringBuffer, ParseNameValue) {
    // The first "=" splits the text, so "k=v=w" has the value "v=w". Blanks around the name and in
    // front of the value are dropped, while those inside quotes stay. A quote missing at either
    // end is tolerated, and without "=" the whole trimmed text is the name.
    struct Case {
        const char *in, *name, *value;
    } cases[] = {
        {"  charset =  \"utf 8 x\"  ", "charset", "utf 8 x"},
        {"\r\n name=value", "name", "value"},
        {"boundary=\"abc", "boundary", "abc"},
        {"q=abc\"", "q", "abc"},
        {"a = \t\r\n", "a", ""},
        {"  just a name  ", "just a name", ""},
        {"k=v=w", "k", "v=w"},
        {"=v", "", "v"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as "old", so a row with an empty name or value shows that the output
        // is emptied and not left alone.
        StringBuffer sb(c.in), name("old"), value("old");
        EXPECT_TRUE(sb.parseNameValue(name, value));
        EXPECT_EQ(text(name), c.name) << c.in;
        EXPECT_EQ(text(value), c.value) << c.in;
    }
    // The name output may be the parsed buffer itself.
    StringBuffer self("x = 1"), value;
    // The value has to be taken out before the name replaces the text it comes from.
    EXPECT_TRUE(self.parseNameValue(self, value));
    EXPECT_EQ(text(self), "x");
    EXPECT_EQ(text(value), "1");
}

TEST(StringBuffer, XmlEncodingThatKeepsReferences) {
    // A reference stays only when it is complete: a known name or digits, closed by a semicolon.
    // Names respect case, so &AMP; is encoded, and "&amp" without its semicolon becomes
    // "&amp;amp". Quotes are left alone here, whereas encodeXmlEntities turns a double quote into
    // &quot;.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&b<c>", "a&amp;b&lt;c&gt;"},
        {"a&amp;b a&#38;b a&#x26;b", "a&amp;b a&#38;b a&#x26;b"},
        {"&lt;&gt;&quot;&apos; &copy; &Aacute;&ccedil;&yuml;&nbsp;", // known names stay
         "&lt;&gt;&quot;&apos; &copy; &Aacute;&ccedil;&yuml;&nbsp;"},
        {"&bogus; &AMP; &amp &#; &#x; &#12 &", // not references: encoded
         "&amp;bogus; &amp;AMP; &amp;amp &amp;#; &amp;#x; &amp;#12 &amp;"},
        {"\"quotes\" 'stay' \xC3\xA9", "\"quotes\" 'stay' \xC3\xA9"},
        {"", ""},
    };
    for (const Case& c : cases) {
        StringBuffer sb(c.in);
        ASSERT_TRUE(sb.encodeXmlEntitiesKeepRefs());
        EXPECT_STREQ(sb.getString(), c.out) << c.in;
        // Encoding what is already encoded changes nothing.
        ASSERT_TRUE(sb.encodeXmlEntitiesKeepRefs());
        // This holds because the first pass writes only references that the second pass recognises
        // and keeps.
        EXPECT_STREQ(sb.getString(), c.out) << c.in;
    }
    // The other encoder still escapes every "&".
    StringBuffer all("a&amp;b");
    ASSERT_TRUE(all.encodeXmlEntities());
    EXPECT_STREQ(all.getString(), "a&amp;amp;b");
}

TEST(StringBuffer, WildcardMatchAndDigits) {
    // The matcher has its own table; here the flag passes through and a
    // null pattern matches nothing.
    StringBuffer name("report.TXT");
    // The second argument asks for matching that respects case, so the same pattern fails when it
    // is true.
    EXPECT_TRUE(name.matches("*.txt", false));
    EXPECT_FALSE(name.matches("*.txt", true));
    EXPECT_FALSE(name.matches(nullptr, false));
    EXPECT_TRUE(StringBuffer("").matches("*", true));

    // An empty text counts as all digits, so a caller that needs a number has to test for
    // emptiness as well. A sign, a blank or a point makes it false. The last row is the UTF-8 form
    // of an Arabic-Indic digit, which shows that only ASCII digits count.
    struct Digits {
        const char* text;
        bool all;
    } digits[] = {{"0123456789", true}, {"", true},     {"12a", false},     {" 12", false},
                  {"-1", false},        {"1.5", false}, {"\xD9\xA3", false}};
    for (const Digits& d : digits)
        EXPECT_EQ(StringBuffer(d.text).isAllDigits(), d.all) << d.text;
}
