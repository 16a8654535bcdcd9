/*
 * Tests registry calls in the style of the Windows API against a store that starts empty and holds
 * only what the program puts there. Values arrive through the registrySet functions or through a
 * key opened for writing, and are read back through handles from open or create. The store is
 * shared by the whole test program, so the fixture resets it around each test. Results come back
 * as error codes, and handles have to be closed by the caller.
 */
#include "platform/errors.h"
#include "platform/registry.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro::platform;

namespace {

// Resetting before a test guards it against leftovers, and resetting after it keeps its keys from
// reaching whatever runs next.
class PlatformRegistry : public ::testing::Test {
protected:
    void SetUp() override { registryReset(); }
    void TearDown() override { registryReset(); }
};

} // namespace

TEST_F(PlatformRegistry, EmptyUntilSeeded) {
    RegKey k = 0;
    // The handle must still read 0 after the failed open, so no usable key is handed out.
    EXPECT_EQ(regOpenKeyEx(kHkeyCurrentUser, "Software", 0, kKeyRead, &k), kErrorFileNotFound);
    EXPECT_EQ(k, 0u);
    // The roots themselves are always there and never really close.
    uint32_t size = 0;
    // The missing value is reported, not a bad handle, which shows that the root works without
    // being opened first.
    EXPECT_EQ(regQueryValueEx(kHkeyLocalMachine, "x", nullptr, nullptr, &size), kErrorFileNotFound);
    EXPECT_EQ(regCloseKey(kHkeyLocalMachine), kErrorSuccess);
    EXPECT_TRUE(isPredefinedKey(kHkeyUsers));
    EXPECT_FALSE(isPredefinedKey(0x1000));
    EXPECT_EQ(regCloseKey(0x1234), kErrorInvalidHandle);
}

TEST_F(PlatformRegistry, SeededValuesReadBackByTypeAndSize) {
    const char* path = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // Seeding creates the whole path, as nothing exists after the reset.
    ASSERT_TRUE(registrySetDword(kHkeyCurrentUser, path, "ProxyEnable", 1));
    ASSERT_TRUE(registrySetString(kHkeyCurrentUser, path, "ProxyServer", "proxy.local:8080"));
    ASSERT_TRUE(registrySetString(kHkeyCurrentUser, path, "Env", "%TEMP%\\x", kRegExpandSz));
    const unsigned char blob[3] = {0, 1, 2};
    ASSERT_TRUE(registrySetBinary(kHkeyCurrentUser, path, "Blob", blob, 3));

    // Names fold ASCII case; empty path components are skipped.
    RegKey k = 0;
    ASSERT_EQ(regOpenKeyEx(kHkeyCurrentUser,
                           "software\\\\MICROSOFT\\windows\\currentversion\\internet settings\\", 0,
                           kKeyRead, &k),
              kErrorSuccess);
    ASSERT_NE(k, 0u);

    uint32_t type = 0, size = 0;
    // A null buffer asks only for the type and the size needed.
    ASSERT_EQ(regQueryValueEx(k, "proxyserver", &type, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(size, 17u); // the text and its NUL
    char small[4];
    uint32_t smallSize = sizeof small;
    // When the buffer is too small, the size is overwritten with the 17 bytes needed, so a caller
    // can allocate and try again.
    EXPECT_EQ(
        regQueryValueEx(k, "ProxyServer", &type, reinterpret_cast<uint8_t*>(small), &smallSize),
        kErrorMoreData);
    EXPECT_EQ(smallSize, 17u);
    char text[32];
    // The size is both capacity and result, so it has to be set again before each query.
    size = sizeof text;
    ASSERT_EQ(regQueryValueEx(k, "ProxyServer", &type, reinterpret_cast<uint8_t*>(text), &size),
              kErrorSuccess);
    EXPECT_STREQ(text, "proxy.local:8080");

    uint8_t dw[4];
    size = 4;
    ASSERT_EQ(regQueryValueEx(k, "ProxyEnable", &type, dw, &size), kErrorSuccess);
    EXPECT_EQ(type, kRegDword);
    // The number is stored low byte first: 1 reads back as 1, 0, 0, 0.
    EXPECT_EQ(dw[0] | dw[1] << 8 | dw[2] << 16 | dw[3] << 24, 1);

    size = sizeof text;
    ASSERT_EQ(regQueryValueEx(k, "Env", &type, reinterpret_cast<uint8_t*>(text), &size),
              kErrorSuccess);
    EXPECT_EQ(type, kRegExpandSz);
    // The text comes back with %TEMP% unexpanded; only the type tells the caller that it holds
    // variables.
    EXPECT_STREQ(text, "%TEMP%\\x");
    size = sizeof text;
    ASSERT_EQ(regQueryValueEx(k, "Blob", &type, reinterpret_cast<uint8_t*>(text), &size),
              kErrorSuccess);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(text, blob, 3), 0);

    EXPECT_EQ(regQueryValueEx(k, "Missing", &type, nullptr, &size), kErrorFileNotFound);
    // Read access does not allow writing.
    EXPECT_EQ(regSetValueEx(k, "New", kRegSz, reinterpret_cast<const uint8_t*>("a"), 2),
              kErrorAccessDenied);
    EXPECT_EQ(regCloseKey(k), kErrorSuccess);
    // A closed handle is no longer known, so a second close fails.
    EXPECT_EQ(regCloseKey(k), kErrorInvalidHandle);
}

TEST_F(PlatformRegistry, StepwiseOpenCreateAndDelete) {
    RegKey a = 0, b = 0, c = 0;
    // Creates the missing parent A as well, which the open of "A" below relies on.
    ASSERT_EQ(regCreateKeyEx(kHkeyLocalMachine, "A\\B", kKeyRead | kKeyWrite, &a), kErrorSuccess);
    ASSERT_EQ(regSetValueEx(a, nullptr, kRegSz, reinterpret_cast<const uint8_t*>("dflt"), 5),
              kErrorSuccess);
    ASSERT_EQ(regOpenKeyEx(kHkeyLocalMachine, "A", 0, kKeyRead, &b), kErrorSuccess);
    // Opened relative to handle b, this reaches the same key as a, so c sees what was written
    // through a.
    ASSERT_EQ(regOpenKeyEx(b, "b", 0, kKeyRead, &c), kErrorSuccess);
    char text[8];
    uint32_t size = sizeof text;
    // The default value answers to a null and to an empty name.
    ASSERT_EQ(regQueryValueEx(c, "", nullptr, reinterpret_cast<uint8_t*>(text), &size),
              kErrorSuccess);
    EXPECT_STREQ(text, "dflt");

    EXPECT_EQ(regDeleteValue(a, ""), kErrorSuccess);
    EXPECT_EQ(regDeleteValue(a, ""), kErrorFileNotFound);

    // Deleting the tree makes handles below it stale.
    EXPECT_EQ(regDeleteTree(kHkeyLocalMachine, "a"), kErrorSuccess);
    // The handle is still known but its key is gone, hence an error other than the one for an
    // invalid handle.
    EXPECT_EQ(regQueryValueEx(c, nullptr, nullptr, nullptr, &size), kErrorKeyDeleted);
    RegKey d = 0;
    EXPECT_EQ(regOpenKeyEx(kHkeyLocalMachine, "A", 0, kKeyRead, &d), kErrorFileNotFound);
    EXPECT_EQ(regDeleteTree(kHkeyLocalMachine, "A"), kErrorFileNotFound);
    // Stale handles still have to be closed, and closing them succeeds.
    for (RegKey k : {a, b, c})
        EXPECT_EQ(regCloseKey(k), kErrorSuccess);

    // Reset empties every root.
    ASSERT_TRUE(registrySetDword(kHkeyUsers, "X", "v", 7));
    registryReset();
    EXPECT_EQ(regOpenKeyEx(kHkeyUsers, "X", 0, kKeyRead, &d), kErrorFileNotFound);
}
