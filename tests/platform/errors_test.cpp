/*
 * Checks the last-error value, the translation of errno into Windows error codes and the text
 * looked up for a code. The last error belongs to the calling thread and outlives a test, so the
 * tests that set it put it back to 0 at the end.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace tessaro::platform;

TEST(PlatformErrors, LastErrorBelongsToTheThread) {
    setLastError(kErrorAccessDenied);
    // 99 is neither the start value nor a code set here, so the 0 below proves that the thread ran
    // and began with no error.
    uint32_t seenByOther = 99;
    std::thread t([&] {
        seenByOther = getLastError();
        setLastError(kErrorDiskFull);
    });
    // The join makes seenByOther readable here and ensures that the other thread's kErrorDiskFull
    // is already set when this thread's value is checked.
    t.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(getLastError(), kErrorAccessDenied);
    setLastError(0);
}

TEST(PlatformErrors, ErrnoMapsOntoWindowsCodes) {
    struct Case {
        int err;
        uint32_t code;
    } cases[] = {
        {0, 0},
        {ENOENT, 2},
        {ENOTDIR, 3},
        {EACCES, 5},
        {EPERM, 5},
        {EBUSY, 32},
        {EEXIST, 80},
        {EINVAL, 87},
        {ENOSPC, 112},
        {ENAMETOOLONG, 206},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {ECONNRESET, 10054},
        {EHOSTUNREACH, 10065},
        {EWOULDBLOCK, 10035},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorFromErrno(c.err), c.code) << c.err;

    EXPECT_EQ(setLastErrorFromErrno(ENOENT), kErrorFileNotFound);
    EXPECT_EQ(getLastError(), kErrorFileNotFound);
    setLastError(0);

    // An errno without a counterpart keeps its value behind a marker bit and
    // still has a text.
    uint32_t code = errorFromErrno(ECHILD);
    EXPECT_EQ(code, kErrnoCodeBit | ECHILD);
    ASSERT_NE(errorMessageText(code), nullptr);
    EXPECT_STRNE(errorMessageText(code), "");
}

TEST(PlatformErrors, EveryLibraryCodeHasAText) {
    const uint32_t codes[] = {2,   3,    5,     21,    32,    38,    80,    87,    112,   123,
                              183, 1460, 10035, 10054, 10060, 10061, 10065, 11001, 11002, 11004};
    for (uint32_t c : codes) {
        const char* t = errorMessageText(c);
        ASSERT_NE(t, nullptr) << c;
        EXPECT_GT(std::strlen(t), 5u) << c;
    }
    EXPECT_STREQ(errorMessageText(kErrorFileNotFound),
                 "The system cannot find the file specified.\r\n");
    // An unknown code gives null, not a generic text, so a caller has to test the pointer before
    // using it.
    EXPECT_EQ(errorMessageText(0x1234567), nullptr);
}
