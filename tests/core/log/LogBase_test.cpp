/*
 * Pins down what the formatting helpers of LogBase pass on to its virtual operations, with
 * RecordingLog standing in as the log and keeping what arrives as comparable entries. Entries only
 * accumulate, so each case starts with a fresh recorder. The other tests check that LogNull
 * accepts calls without rendering anything, and that LogContextExitor pairs entering a context
 * with leaving it.
 */
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "platform/errors.h"
#include "platform/ticks.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// Records what the formatting operations write through the virtual ones.
class RecordingLog : public LogBase {
public:
    // The defaulted comparison lets whole vectors of entries be compared, so order and count are
    // checked along with the content.
    struct Entry {
        std::string kind, name, value;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;

    // Errors carry no name, so that field stays empty. Null text is recorded as "(null)", because
    // a std::string must not be built from a null pointer.
    bool LogError(const char* text) override {
        entries.push_back({"error", "", text ? text : "(null)"});
        return true;
    }
    // Only value may be null here; name goes straight into a std::string.
    bool LogData(const char* name, const char* value) override {
        entries.push_back({"data", name, value ? value : "(null)"});
        return true;
    }
    bool LogHex(const char* name, uint32_t value) override {
        char text[16];
        // The longest result, "0xffffffff" with its terminator, takes 11 of the 16 bytes.
        std::snprintf(text, sizeof text, "0x%x", value);
        entries.push_back({"hex", name, text});
        return true;
    }

    using LogBase::logElapsedBetween;
};

// gtest uses this operator to print the entries when a comparison fails.
std::ostream& operator<<(std::ostream& os, const RecordingLog::Entry& e) {
    return os << e.kind << "(" << e.name << "=" << e.value << ")";
}

} // namespace

TEST(LogNull, AcceptsEverythingAndRendersNothing) {
    LogNull log;
    // The calls go through the base reference, the way code that is handed a LogBase makes them.
    LogBase& base = log;
    EXPECT_TRUE(base.LogError("e"));
    EXPECT_TRUE(base.LogInfo("i"));
    EXPECT_TRUE(base.LogRaw("r"));
    EXPECT_TRUE(base.clear());
    EXPECT_TRUE(base.EnterContext("ctx", true));
    EXPECT_TRUE(base.LogData("n", "v"));
    EXPECT_TRUE(base.LogData(nullptr, nullptr));
    EXPECT_TRUE(base.LogDataLong("n", -5));
    EXPECT_TRUE(base.LogDataInt64("n", INT64_MIN));
    EXPECT_TRUE(base.LogHex("n", 0xFFFFFFFFu));
    base.LogTickCount("t");
    EXPECT_TRUE(base.LeaveContext());
    EXPECT_TRUE(base.LeaveContext()); // more leaves than enters are harmless
    // Succeeds although the directory does not exist; Logger reports false for such a path.
    EXPECT_TRUE(base.saveXmlToFile(nullptr, "/nonexistent/dir/log.xml"));
    base.LogDataHex("h", "abc", 3);
    base.LogDataHexOrError("h", nullptr, 0);
    base.LogElapsedMs("e", 0);
    base.LogLastWindowsError();
    base.LogWindowsError(5);
    { LogContextExitor ctx(base, "scoped"); }

    StringBuffer text("keep");
    base.getText(text);
    base.getXml(text);
    base.getHtml(text);
    EXPECT_TRUE(text.equals("keep")); // nothing rendered, nothing touched
}

TEST(LogBase, LogDataHexFormatsAsHexDump) {
    std::vector<unsigned char> bytes(17);
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    // Digits are upper case, a space follows every second byte and a line feed every sixteenth.
    // Three bytes give "0001 02"; the 16th byte adds its space and then the line feed, so a 17th
    // starts a new line. No bytes still log one entry, with an empty value.
    struct Case {
        uint32_t n;
        std::string expected;
    } const cases[] = {
        {0, ""},
        {1, "00"},
        {3, "0001 02"},
        {16, "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F \n"},
        {17, "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F \n10"},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        log.LogDataHex("bytes", bytes.data(), c.n);
        ASSERT_EQ(log.entries.size(), 1u) << c.n;
        EXPECT_EQ(log.entries[0], (RecordingLog::Entry{"data", "bytes", c.expected})) << c.n;
    }
}

TEST(LogBase, LogDataHexOrErrorNeedsData) {
    const unsigned char data[] = {0xAB, 0xCD};
    const std::vector<RecordingLog::Entry> noData = {{"error", "", "No binary data to log"}};
    // Either a zero length or a null pointer is enough to get the error in place of a dump.
    RecordingLog empty;
    empty.LogDataHexOrError("x", data, 0);
    EXPECT_EQ(empty.entries, noData);
    RecordingLog null;
    null.LogDataHexOrError("x", nullptr, 5);
    EXPECT_EQ(null.entries, noData);
    RecordingLog some;
    some.LogDataHexOrError("x", data, 2);
    EXPECT_EQ(some.entries, (std::vector<RecordingLog::Entry>{{"data", "x", "ABCD "}}));
}

TEST(LogBase, LogElapsedMs) {
    // Spans from 900000000 ms upwards are not logged, and 899999999 is the last that is. A start
    // later than now logs nothing either: unsigned, 4999 - 5000 is 4294967295, itself far beyond
    // that limit.
    struct Case {
        uint32_t start, now;
        const char* expected; // null: nothing logged
    } const cases[] = {
        {1000, 1000, "Elapsed time: 0 millisec"},
        {1000, 3500, "Elapsed time: 2500 millisec"},
        {0, 899999999, "Elapsed time: 899999999 millisec"},
        {0, 900000000, nullptr},
        {5000, 4999, nullptr}, // start later than now
    };
    for (const auto& c : cases) {
        RecordingLog log;
        // Taking both readings as arguments makes the limits testable without waiting for the
        // clock.
        log.logElapsedBetween("took", c.start, c.now);
        if (c.expected == nullptr) {
            EXPECT_TRUE(log.entries.empty()) << c.start << " " << c.now;
        } else {
            EXPECT_EQ(log.entries,
                      (std::vector<RecordingLog::Entry>{{"data", "took", c.expected}}));
        }
    }

    // Through the clock: a start in the future logs nothing, one in the
    // (recent) past logs the elapsed form.
    RecordingLog future;
    future.LogElapsedMs("took", platform::tickCountMs() + 3600000);
    EXPECT_TRUE(future.entries.empty());
    RecordingLog now;
    now.LogElapsedMs("took", platform::tickCountMs());
    ASSERT_EQ(now.entries.size(), 1u);
    // rfind from position 0 tests for a prefix. The number itself is left open, because the clock
    // may tick between the two calls.
    EXPECT_EQ(now.entries[0].value.rfind("Elapsed time: ", 0), 0u);
    EXPECT_NE(now.entries[0].value.find(" millisec"), std::string::npos);
}

TEST(LogBase, WindowsErrorsUseTheSystemTexts) {
    // The expected text comes from the same system lookup, so the test does not depend on its
    // wording. The size check keeps two empty texts from passing as a match.
    StringBuffer expected;
    expected.appendWindowsErrorText(platform::kErrorFileNotFound);
    ASSERT_GT(expected.getSize(), 0);

    RecordingLog last;
    // Set directly before the call under test, since other system calls may change the last error.
    platform::setLastError(platform::kErrorFileNotFound);
    last.LogLastWindowsError();
    EXPECT_EQ(last.entries,
              (std::vector<RecordingLog::Entry>{{"data", "WindowsError", expected.getString()},
                                                {"hex", "WindowsErrorCode", "0x2"}}));

    RecordingLog given;
    given.LogWindowsError(platform::kErrorFileNotFound);
    EXPECT_EQ(given.entries,
              (std::vector<RecordingLog::Entry>{{"data", "WindowsError", expected.getString()}}));

    RecordingLog zero;
    // Code 0 means no error, so nothing is written.
    zero.LogWindowsError(0);
    EXPECT_TRUE(zero.entries.empty());
}

TEST(LogBase, ContextExitorLeavesOnEveryPath) {
    // LogBase has no pure virtual operations, so a log can override just the two it watches.
    struct CountingLog : LogBase {
        int depth = 0;
        bool EnterContext(const char*, bool) override {
            ++depth;
            return true;
        }
        bool LeaveContext() override {
            --depth;
            return true;
        }
    } log;
    auto op = [&](bool early) {
        // The constructor enters the context and the destructor leaves it, so both returns below
        // bring depth from 1 back to 0.
        LogContextExitor ctx(log, "op");
        EXPECT_EQ(log.depth, 1);
        if (early) return false;
        return true;
    };
    op(true);
    EXPECT_EQ(log.depth, 0);
    op(false);
    EXPECT_EQ(log.depth, 0);
}
