/*
 * Checks how registry keys are opened from slash-separated paths, how stored values of different
 * types come back as text, and how read and write access differ. Before each test the fixture
 * resets the registry and fills it through the platform calls, and it resets it again afterwards,
 * so a write in one test cannot reach another. The tests then open a key, query values into a
 * StringBuffer and close the key, while a log object records what the query reports.
 */
#include "core/log/LogBase.h"
#include "core/os/RegistryKeys.h"
#include "core/text/StringBuffer.h"
#include "platform/errors.h"
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::platform;

namespace {

// Data entries are stored as name=value without a kind prefix; only errors get one. The value is
// added to a std::string directly, so it must not be null.
class DataLog : public LogBase {
public:
    std::vector<std::string> entries;
    bool LogData(const char* name, const char* value) override {
        entries.push_back(std::string(name) + "=" + value);
        return true;
    }
    bool LogError(const char* text) override {
        entries.push_back(std::string("error:") + text);
        return true;
    }
};

class RegistryKeys : public ::testing::Test {
protected:
    // A failed ASSERT in here makes the test framework skip the test body, so the tests can rely
    // on the values being present.
    void SetUp() override {
        registryReset();
        const char* path = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
        // Larger than 2147483647, so reading it as a signed 32-bit number would give a negative
        // text.
        ASSERT_TRUE(registrySetDword(kHkeyCurrentUser, path, "ProxyEnable", 4000000000u));
        ASSERT_TRUE(registrySetString(kHkeyCurrentUser, path, "ProxyServer", "proxy:3128"));
        ASSERT_TRUE(registrySetString(kHkeyCurrentUser, path, "AutoConfigURL", "%HOME%\\pac",
                                      kRegExpandSz));
        ASSERT_TRUE(registrySetString(kHkeyCurrentUser, path, "Empty", "", kRegBinary));
        // The zero in the middle shows whether a reader goes by the stored length or stops at the
        // first NUL.
        const unsigned char raw[5] = {'a', 'b', 0, 'c', 'd'};
        ASSERT_TRUE(registrySetBinary(kHkeyCurrentUser, path, "Raw", raw, 5));
        ASSERT_TRUE(registrySetBinary(kHkeyCurrentUser, path, "EmptyBinary", raw, 0));
        ASSERT_TRUE(registrySetBinary(kHkeyCurrentUser, path, "ShortDword", raw, 2));
        // A string stored without its NUL must not be read past its end.
        RegKey k = 0;
        ASSERT_EQ(regOpenKeyEx(kHkeyCurrentUser, path, 0, kKeyRead | kKeyWrite, &k), 0u);
        // The length 3 leaves out the NUL that ends the literal.
        ASSERT_EQ(regSetValueEx(k, "NoNul", kRegSz, reinterpret_cast<const uint8_t*>("xyz"), 3),
                  0u);
        regCloseKey(k);
        ASSERT_TRUE(registrySetString(kHkeyLocalMachine, "Software\\Tessaro", "Store", "MY"));
    }
    void TearDown() override { registryReset(); }
};

} // namespace

TEST_F(RegistryKeys, ValuesReadAsText) {
    DataLog log;
    // The leading, doubled and trailing slashes must be dropped and the others turned into
    // separators for this to reach the key filled in SetUp.
    RegKey key =
        openHkcuKey("/Software//Microsoft/Windows/CurrentVersion/Internet Settings/", false, &log);
    ASSERT_NE(key, 0u);
    // Numbers come back in decimal, binary values byte for byte, and the %HOME% in an expandable
    // string is left unexpanded.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"ProxyEnable", "4000000000"},
        {"ProxyServer", "proxy:3128"},
        {"AutoConfigURL", "%HOME%\\pac"},
        {"Raw", std::string("ab\0cd", 5)},
        {"ShortDword", "ab"},
        {"NoNul", "xyz"},
        {"Empty", std::string("\0", 1)}, // binary: the stored NUL itself
    };
    for (const auto& c : cases) {
        // The starting text shows that a query appends to its output and does not replace it.
        StringBuffer out("pre:");
        ASSERT_TRUE(queryRegistryValue(key, c.name, out, log)) << c.name;
        // Compares by size, not up to the first NUL: for Raw that is 4 bytes of "pre:" plus 5 of
        // data.
        EXPECT_EQ(std::string(out.getString(), static_cast<size_t>(out.getSize())), "pre:" + c.text)
            << c.name;
    }
    // An empty value is false with nothing logged; a missing one is logged.
    log.entries.clear();
    StringBuffer out;
    EXPECT_FALSE(queryRegistryValue(key, "EmptyBinary", out, log));
    EXPECT_TRUE(log.entries.empty());
    EXPECT_FALSE(queryRegistryValue(key, "Missing", out, log));
    // A missing value logs the system's error text first, then the name that was asked for.
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0], "RegistryQueryError=The system cannot find the file specified.");
    EXPECT_EQ(log.entries[1], "ValueName=Missing");
    closeRegKey(key);

    // The key was created as "Software\Tessaro", so the lookup must ignore case.
    key = openHklmKey("software/tessaro", false, &log);
    ASSERT_NE(key, 0u);
    out.clear();
    ASSERT_TRUE(queryRegistryValue(key, "Store", out, log));
    EXPECT_STREQ(out.getString(), "MY");
    closeRegKey(key);
}

TEST_F(RegistryKeys, PathsAndWriteAccess) {
    // A missing key, an empty path, a path of slashes only and a null path all give 0, never the
    // root key itself.
    EXPECT_EQ(openHkcuKey("Software/Nope", false, nullptr), 0u);
    EXPECT_EQ(openHkcuKey("", false, nullptr), 0u);
    EXPECT_EQ(openHkcuKey("///", false, nullptr), 0u);
    EXPECT_EQ(openHkcuKey(nullptr, false, nullptr), 0u);

    // Two handles on one key that differ only in write access. The same write is refused through
    // the first and accepted through the second.
    RegKey ro = openHklmKey("Software/Tessaro", false, nullptr);
    RegKey rw = openHklmKey("Software/Tessaro", true, nullptr);
    ASSERT_NE(ro, 0u);
    ASSERT_NE(rw, 0u);
    const uint8_t v[] = {'C', 'A', 0};
    EXPECT_EQ(regSetValueEx(ro, "Store", kRegSz, v, 3), kErrorAccessDenied);
    EXPECT_EQ(regSetValueEx(rw, "Store", kRegSz, v, 3), kErrorSuccess);
    DataLog log;
    StringBuffer out;
    // The read-only handle was opened before the write and must still see the new value.
    ASSERT_TRUE(queryRegistryValue(ro, "Store", out, log));
    EXPECT_STREQ(out.getString(), "CA");
    closeRegKey(ro);
    closeRegKey(rw);
    // Roots and 0 are never closed.
    closeRegKey(kHkeyLocalMachine);
    closeRegKey(0);
    // Opening a key below the root again proves that the root survived the close call.
    RegKey again = 0;
    EXPECT_EQ(regOpenKeyExA(kHkeyLocalMachine, "Software\\Tessaro", 0, kKeyRead, &again),
              kErrorSuccess);
    closeRegKey(again);
}
